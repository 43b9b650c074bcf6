#pragma once
// Regular expressions over PCRE2 (UTF mode, JIT when available). A compiled Regex is immutable and may be
// shared between threads; each match call uses its own match data.
#include "platform/Status.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class Regex {
public:
    // `unicodeProperties`: \d, \s, \w and the POSIX classes take Unicode properties, not ASCII only.
    enum Flags : unsigned { none = 0, caseInsensitive = 1, multiline = 2, dotAll = 4, unicodeProperties = 8 };

    struct Match {
        // Group 0 is the whole match; an unset group has a nullopt entry.
        std::vector<std::optional<std::string_view>> groups;
        size_t begin = 0, end = 0; // byte offsets of group 0
        std::string_view group(size_t i) const {
            return i < groups.size() && groups[i] ? *groups[i] : std::string_view();
        }
    };

    // Fails with invalidArgument naming the pattern and the offset of the error.
    static Result<Regex> compile(std::string_view pattern, unsigned flags = none);

    bool matches(std::string_view subject) const; // anywhere in the subject
    std::optional<Match> search(std::string_view subject, size_t from = 0) const;
    std::vector<Match> findAll(std::string_view subject) const;
    // Replaces every match by `replacement` (literal text).
    std::string replaceAll(std::string_view subject, std::string_view replacement) const;

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

} // namespace zerva
