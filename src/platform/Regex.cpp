/*
 * Compiles patterns with PCRE2 and runs them over byte strings. compile turns the flags into
 * library options and hands the compiled code to a shared Impl, which the finished Regex keeps.
 * The matching methods all go through search: matches asks only whether it found something,
 * findAll calls it again from where the last match ended, and replaceAll stitches its result from
 * findAll.
 */
#include "platform/Regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace zerva {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    // Runs when the last Regex sharing this Impl goes; pcre2_code_free accepts null, so an Impl
    // without code is fine.
    ~Impl() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
    // With PCRE2_MATCH_INVALID_UTF a subject holding ill-formed UTF-8 is still searched instead of
    // ending in an error.
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (flags & caseInsensitive) options |= PCRE2_CASELESS;
    if (flags & multiline) options |= PCRE2_MULTILINE;
    if (flags & dotAll) options |= PCRE2_DOTALL;
    if (flags & unicodeProperties) options |= PCRE2_UCP;
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &err, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        return Status::error(Status::Code::invalidArgument, "regex \"" + std::string(pattern) + "\" at " +
                                                                std::to_string(offset) + ": " +
                                                                reinterpret_cast<char*>(msg));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // falls back to the interpreter when JIT is unavailable
    auto impl = std::make_shared<Impl>();
    impl->code = code;
    return Regex(std::move(impl));
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t from) const {
    if (from > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(impl_->code, nullptr), pcre2_match_data_free);
    auto run = [&](uint32_t options) {
        // The whole subject goes in with `from` as an offset, not a shortened view, so lookbehind
        // and ^ still see the text before it.
        return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                           options, md.get(), nullptr);
    };
    int rc = run(0);
    // The JIT's small stack can run out on long subjects; the interpreter keeps its frames on the heap.
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) rc = run(PCRE2_NO_JIT);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    uint32_t count = pcre2_get_ovector_count(md.get());
    Match m;
    for (uint32_t i = 0; i < count; ++i) {
        // rc is one more than the highest group that was set. For (a)|(b) on "a", rc is 2 and
        // count 3, so group 2 becomes nullopt.
        if (ov[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc) {
            m.groups.push_back(std::nullopt);
        } else {
            // The groups are views into the subject, which must outlive the Match.
            m.groups.push_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
    }
    m.begin = ov[0];
    m.end = ov[1];
    return m;
}

bool Regex::matches(std::string_view subject) const {
    return search(subject).has_value();
}

std::vector<Regex::Match> Regex::findAll(std::string_view subject) const {
    std::vector<Match> out;
    size_t from = 0;
    while (from <= subject.size()) {
        auto m = search(subject, from);
        if (!m) break;
        // An empty match would be found again at the same place for ever, so the next search
        // starts one byte further. For a* on "baa" the matches are 0-0, 1-3 and 3-3, then from is
        // 4 and the loop ends.
        from = m->end > m->begin ? m->end : m->end + 1;
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
    std::string out;
    size_t last = 0;
    for (const auto& m : findAll(subject)) {
        out.append(subject.substr(last, m.begin - last));
        out.append(replacement);
        last = m.end;
    }
    out.append(subject.substr(last));
    return out;
}

} // namespace zerva
