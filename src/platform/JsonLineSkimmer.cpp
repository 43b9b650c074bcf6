/*
 * Copies JSON text through while tracking just enough structure to tell keys from values, and cuts
 * the body out of chosen long strings. All state lives in the object, so a piece may end anywhere,
 * even between a backslash and the byte it escapes. Each string is classified at its opening
 * quote, measured as its bytes pass, and remembered as key or type at its closing quote. Ending
 * the text resets everything, so whether something was left out must be asked before that.
 */
#include "platform/JsonLineSkimmer.hpp"

#include <algorithm>
#include <cstring>

namespace zerva {

JsonLineSkimmer::JsonLineSkimmer(std::vector<std::string> keys, size_t minBytes,
                                 std::function<bool(std::string_view type)> leaveOutFor)
    : keys_(std::move(keys)), minBytes_(std::max<size_t>(minBytes, 1)), leaveOutFor_(std::move(leaveOutFor)) {
}

void JsonLineSkimmer::append(std::string& out, std::string_view bytes) {
    size_t run = 0;                  // bytes from here to the current one are still to be appended
    const char* nextQuote = nullptr; // the first '"' at or after the current byte (or the end), once found
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (!inString_) {
            switch (c) {
            case '"':
                beginString();
                break;
            case ':':
                valuePlace_ = true;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            case '{':
            case '[':
                ++depth_;
                valuePlace_ = false;
                break;
            case '}':
            case ']':
                // A stray closer must not wrap the unsigned depth around.
                if (depth_ > 0) --depth_;
                valuePlace_ = false;
                break;
            default:
                valuePlace_ = false;
            }
            continue;
        }
        if (!escaped_ && c != '\\' && c != '"') {
            // A string's plain bytes up to its next quote or backslash in one step (memchr: the stream's
            // deltas spend most of their bytes here), unless a value to leave out could reach its length.
            const char* from = bytes.data() + i;
            const char* end = bytes.data() + bytes.size();
            // The quote found earlier is reused after each backslash, so a string full of escapes
            // isn't searched to its end every time. Once passed, as an escaped quote will be, it
            // is looked up again.
            if (!nextQuote || nextQuote < from) {
                nextQuote = static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end - from)));
                if (!nextQuote) nextQuote = end;
            }
            const char* stop = nextQuote;
            if (const void* slash = std::memchr(from, '\\', static_cast<size_t>(stop - from)))
                stop = static_cast<const char*>(slash);
            const size_t n = static_cast<size_t>(stop - from);
            if (skipping_) {
                if (!nulSeen_ && std::memchr(from, '\0', n)) {
                    out.push_back('\0');
                    nulSeen_ = true;
                }
                run = i + n;
                // `n` is at least 1 here, and the loop's own increment lands on the stopping byte.
                i += n - 1;
                continue;
            }
            // A candidate that would reach the limit within this run falls through to the
            // single-byte path, which finds the exact byte where it does.
            if (!candidate_ || bodyBytes_ + n < minBytes_) {
                if (candidate_ && !nulSeen_) nulSeen_ = std::memchr(from, '\0', n) != nullptr;
                bodyBytes_ += n;
                // With 60 bytes held and a run of 10, 4 are taken and the name is marked too long.
                const size_t named = std::min(n, kNameBytes - std::min(kNameBytes, name_.size()));
                name_.append(from, named);
                nameTooLong_ = nameTooLong_ || named < n;
                i += n - 1;
                continue;
            }
        }
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            if (skipping_) run = i; // the closing quote stays
            endString();
            continue;
        }
        if (skipping_) {
            // What was left out would have been kept, and the text not JSON: it stays not JSON.
            if (c == '\0' && !nulSeen_) out.push_back('\0');
            nulSeen_ = nulSeen_ || c == '\0';
            run = i + 1;
            continue;
        }
        nulSeen_ = nulSeen_ || c == '\0';
        ++bodyBytes_;
        if (name_.size() < kNameBytes)
            name_.push_back(c);
        else
            nameTooLong_ = true;
        if (candidate_ && bodyBytes_ >= minBytes_) {
            candidate_ = false;
            // The value is kept, and since `candidate_` is already cleared the question isn't put
            // again for this string.
            if (nulSeen_ || (leaveOutFor_ && !leaveOutFor_(type_))) continue;
            out.append(bytes.substr(run, i + 1 - run));
            // Takes back the whole body, including what earlier calls appended, so the caller must
            // leave `out` untouched in between. With a limit of 4, `"text":"ab` followed by `cd`
            // becomes `"text":"abcd` and is cut to `"text":"`.
            out.resize(out.size() - bodyBytes_);
            run = i + 1;
            skipping_ = leftOut_ = true;
        }
    }
    out.append(bytes.substr(run));
}

void JsonLineSkimmer::beginString() {
    inString_ = true;
    escaped_ = false;
    isValue_ = valuePlace_;
    valuePlace_ = false;
    skipping_ = false;
    nulSeen_ = false;
    bodyBytes_ = 0;
    name_.clear();
    nameTooLong_ = false;
    // Strings inside an array follow '[' or ',' and so are never candidates, even under a chosen
    // key. Keys are compared as written, with escapes undecoded.
    candidate_ = isValue_ && std::find(keys_.begin(), keys_.end(), key_) != keys_.end();
}

// A name over the limit is stored as empty, not cut short, so its first 64 bytes can't pass for a
// real key or type.
void JsonLineSkimmer::endString() {
    inString_ = false;
    if (!isValue_)
        key_ = nameTooLong_ ? std::string() : name_;
    else if (depth_ == 1 && key_ == "type")
        type_ = nameTooLong_ ? std::string() : name_;
    skipping_ = false;
    candidate_ = false;
    valuePlace_ = false;
}

// Also recovers from a text that broke off inside a string, whose quote state would otherwise
// invert the next one.
void JsonLineSkimmer::endText() {
    inString_ = escaped_ = valuePlace_ = isValue_ = candidate_ = skipping_ = nulSeen_ = leftOut_ = false;
    depth_ = 0;
    bodyBytes_ = 0;
    name_.clear();
    key_.clear();
    type_.clear();
    nameTooLong_ = false;
}

} // namespace zerva
