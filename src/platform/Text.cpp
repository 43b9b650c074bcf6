/*
 * Splits, trims, folds, compares and validates UTF-8 text held in byte strings, with utf8proc
 * supplying the Unicode data. The whitespace, lowercase and code point functions step through
 * decodeAt, which makes an ill-formed byte a step of one with cp -1, so bad input cannot stall a
 * loop. The grapheme functions rest on GraphemeCursor, and the case-insensitive comparisons on
 * caseFold, which cleans its input with sanitizeUtf8 first. Offsets and sizes are in bytes, while
 * the n of the grapheme functions counts characters as a reader sees them.
 */
#include "platform/Text.hpp"

#include <utf8proc.h>

namespace zerva::Text {

namespace {

// Decodes one code point at `pos`; returns its byte length (>= 1) and sets `cp` (-1 when invalid).
size_t decodeAt(std::string_view s, size_t pos, utf8proc_int32_t& cp) {
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    // The library reports ill-formed input as a negative length and empty input as 0; both become
    // a step of one byte so that callers move on.
    if (n <= 0) {
        cp = -1;
        return 1;
    }
    return static_cast<size_t>(n);
}

void appendCodepoint(std::string& out, utf8proc_int32_t cp) {
    char buf[4];
    out.append(buf, encodeCodepoint(static_cast<char32_t>(cp), buf));
}

} // namespace

// Returns the next grapheme cluster as a view into the text, or nullopt at the end. Between calls
// start_ is where the pending cluster begins and pos_ lies behind the last code point read, whose
// value is in prev_. A break shows only once the following code point is read, so that code point
// is already consumed when the cluster before it is returned. For "ab" the first call reads both
// letters and returns "a", the second returns "b".
std::optional<std::string_view> GraphemeCursor::next() {
    const size_t size = text_.size();
    while (pos_ < size) {
        const auto byte = static_cast<unsigned char>(text_[pos_]);
        // Two ASCII characters always part, CR LF excepted: no need to ask the break rules.
        if (byte < 0x80 && pos_ > start_ && prev_ >= 0 && prev_ < 0x80 && !(prev_ == '\r' && byte == '\n')) {
            const std::string_view out = text_.substr(start_, pos_ - start_);
            start_ = pos_++;
            prev_ = byte;
            state_ = 0;
            return out;
        }
        utf8proc_int32_t cp;
        const size_t len = decodeAt(text_, pos_, cp);
        // An ill-formed byte, marked by -1, parts from both its neighbours, and the break rules
        // are not asked about it.
        const bool brk =
            pos_ > start_ && (prev_ < 0 || cp < 0 || utf8proc_grapheme_break_stateful(prev_, cp, &state_));
        const size_t at = pos_;
        prev_ = cp;
        pos_ += len;
        if (brk) {
            const std::string_view out = text_.substr(start_, at - start_);
            start_ = at;
            // The library's state describes the cluster just closed, for example flag letters
            // already paired, and must not leak into the next.
            state_ = 0;
            return out;
        }
    }
    // The last cluster has no following code point to close it, so the end of the text does.
    if (pos_ > start_) {
        const std::string_view out = text_.substr(start_, pos_ - start_);
        start_ = pos_;
        return out;
    }
    return std::nullopt;
}

size_t graphemeCount(std::string_view text) {
    GraphemeCursor cursor(text);
    size_t count = 0;
    while (cursor.next())
        ++count;
    return count;
}

size_t graphemePrefixLength(std::string_view text, size_t n) {
    GraphemeCursor cursor(text);
    // Ends after n clusters or at the end of the text, whichever comes first.
    for (size_t i = 0; i < n && cursor.next(); ++i) {
    }
    return cursor.offset();
}

std::string graphemePrefix(std::string_view text, size_t n) {
    return std::string(text.substr(0, graphemePrefixLength(text, n)));
}

std::string graphemeSuffix(std::string_view text, size_t n) {
    // Where a character begins depends on all before it: one pass counts, a second stops n before the end.
    const size_t count = graphemeCount(text);
    if (count <= n) return std::string(text);
    // With 5 characters and n = 2, the first 3 are skipped.
    return std::string(text.substr(graphemePrefixLength(text, count - n)));
}

// Builds a preview of at most n characters: leading whitespace goes, line feeds become blanks, and
// only a window at the start of the rest is rewritten, so a long text is not copied. For n = 3 the
// window holds up to 8 characters.
std::string oneLinePrefix(std::string_view text, size_t n) {
    size_t begin = 0;
    while (begin < text.size()) {
        utf8proc_int32_t cp;
        const size_t len = decodeAt(text, begin, cp);
        if (cp < 0 || !isWhitespaceCodepoint(static_cast<char32_t>(cp))) break;
        begin += len;
    }
    const std::string_view rest = text.substr(begin);
    // A blank in a line feed's place can join the mark after it, so two characters of the text may make
    // one of the preview: twice the characters always give enough.
    const std::string_view window = rest.substr(0, graphemePrefixLength(rest, 2 * n + 2));
    std::string line = replaceAll(window, "\n", " ");
    // Blanks at the window's end stay when more text follows them.
    if (!isBlank(rest.substr(window.size()))) return graphemePrefix(line, n);
    // Only blanks are left behind the window, so the window's own trailing blanks are the end of
    // the text and are trimmed.
    return graphemePrefix(trim(line), n);
}

bool isWhitespaceCodepoint(char32_t c) {
    // Tab to carriage return and U+0085 are control characters by category, so the separator
    // categories below would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    if (c > 0x10FFFF) return false;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool isLetterOrNumberCodepoint(char32_t c) {
    if (c > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// `chars` is a set of single bytes, not a string to match, so it should hold ASCII characters
// only; a longer character would be taken apart.
std::string trimChars(std::string_view text, std::string_view chars) {
    const size_t begin = text.find_first_not_of(chars);
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, text.find_last_not_of(chars) - begin + 1));
}

// Returns a view into `s` without whitespace at either end; an ill-formed byte counts as text and
// stops the trimming.
std::string_view trimmedView(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        utf8proc_int32_t cp;
        size_t len = decodeAt(s, begin, cp);
        if (cp < 0 || !isWhitespaceCodepoint(static_cast<char32_t>(cp))) break;
        begin += len;
    }
    // From the end first: an ASCII byte is a character of its own (never part of a longer sequence), so a
    // text that ends in one needs no walk over all its characters.
    size_t last = s.size();
    while (last > begin && static_cast<unsigned char>(s[last - 1]) < 0x80) {
        if (!isWhitespaceCodepoint(static_cast<char32_t>(s[last - 1]))) return s.substr(begin, last - begin);
        --last;
    }
    // What is left ends in a non-ASCII byte or is used up. UTF-8 is decoded forwards here, so the
    // walk notes the end of the last character that is not whitespace. In "a", U+3000, blank, the
    // loop above drops the blank and this one leaves end at 1.
    const std::string_view head = s.substr(0, last);
    size_t end = begin;
    size_t pos = begin;
    while (pos < head.size()) {
        utf8proc_int32_t cp;
        size_t len = decodeAt(head, pos, cp);
        pos += len;
        if (cp < 0 || !isWhitespaceCodepoint(static_cast<char32_t>(cp))) end = pos;
    }
    return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) {
    return std::string(trimmedView(s));
}

// Empty text is blank; an ill-formed byte is not.
bool isBlank(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        utf8proc_int32_t cp;
        pos += decodeAt(text, pos, cp);
        if (cp < 0 || !isWhitespaceCodepoint(static_cast<char32_t>(cp))) return false;
    }
    return true;
}

// Maps one code point to one code point and keeps ill-formed bytes as they are. The result can
// differ from the input in byte length.
std::string lowercase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++pos;
            continue;
        }
        utf8proc_int32_t cp;
        size_t len = decodeAt(s, pos, cp);
        if (cp < 0)
            out.append(s.substr(pos, len));
        else
            appendCodepoint(out, utf8proc_tolower(cp));
        pos += len;
    }
    return out;
}

// Gives the form in which texts that differ only in case are equal. Folding can lengthen text ("ß"
// becomes "ss"), so offsets in the result do not fit the original.
std::string caseFold(std::string_view s) {
    // utf8proc_map refuses ill-formed UTF-8, so it is replaced first.
    std::string valid = sanitizeUtf8(s);
    utf8proc_uint8_t* mapped = nullptr;
    auto n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
        &mapped, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    if (n < 0 || !mapped) return lowercase(valid);
    std::string out(reinterpret_cast<char*>(mapped), static_cast<size_t>(n));
    // utf8proc_map allocates the result with malloc and leaves it to the caller to free.
    std::free(mapped);
    return out;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    return caseFold(haystack).find(caseFold(needle)) != std::string::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return caseFold(a) == caseFold(b);
}

// Orders text with runs of digits compared as numbers: "file9" comes before "file10" because its
// run is shorter. Comparing lengths and then digits avoids any overflow on long runs. A result of
// 0 does not mean equal bytes, as "a01" and "A1" show.
int compareNatural(std::string_view a, std::string_view b) {
    const std::string x = caseFold(a), y = caseFold(b);
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (isDigit(x[i]) && isDigit(y[j])) {
            size_t ei = i, ej = j;
            while (ei < x.size() && isDigit(x[ei]))
                ++ei;
            while (ej < y.size() && isDigit(y[ej]))
                ++ej;
            // Leading zeros do not make a number larger; then the longer run is the larger number.
            size_t si = i, sj = j;
            // The last digit stays even when it is zero, so "0" and "000" both become a run of one
            // and compare equal.
            while (si + 1 < ei && x[si] == '0')
                ++si;
            while (sj + 1 < ej && y[sj] == '0')
                ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (int c = x.compare(si, ei - si, y, sj, ej - sj); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        // Compared as unsigned bytes, UTF-8 sorts in code point order; a signed char would put
        // non-ASCII text before ASCII.
        if (x[i] != y[j]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i == x.size() && j == y.size()) return 0;
    // One text is the start of the other, and the shorter comes first.
    return i == x.size() ? -1 : 1;
}

// Returns the length of the multi-byte character at the start of `s`, or 0 when there is none.
// ASCII gives 0 too, so callers must deal with it first, as validUtf8Bytes does.
size_t utf8CharBytes(std::string_view s) {
    // Reading past the end gives 0, which lies in none of the ranges asked for, so a cut-off
    // character is turned down without a length check.
    const auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const auto within = [&](size_t i, unsigned lo, unsigned hi) { return byte(i) >= lo && byte(i) <= hi; };
    const unsigned lead = byte(0);
    // The well-formed sequences of Unicode's table 3-7: no overlong form, no surrogate, none past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return within(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 80 80 would be an overlong form, hence the lower limit A0 after E0; ED A0 80 would be
        // a surrogate, hence the upper limit 9F after ED.
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
        return within(1, lo, hi) && within(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
        return within(1, lo, hi) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

namespace {

// The length of the longest start of `s` that is well-formed UTF-8.
size_t validUtf8Bytes(std::string_view s) {
    size_t pos = 0;
    const size_t size = s.size();
    while (pos < size) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const size_t len = utf8CharBytes(s.substr(pos));
        if (len == 0) break;
        pos += len;
    }
    return pos;
}

} // namespace

bool isValidUtf8(std::string_view s) {
    return validUtf8Bytes(s) == s.size();
}

// Cuts to at most maxBytes without splitting a character. For "a€" (61 E2 82 AC) and 3 bytes,
// start goes back to 2, the lead E2 asks for 3 bytes where only 2 fit, and the result is "a".
std::string_view utf8BytePrefix(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t end = maxBytes;
    // Back over the continuation bytes (10xxxxxx) before the cut to the start of their character.
    size_t start = end;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start > 0) {
        const unsigned char lead = static_cast<unsigned char>(s[start - 1]);
        const size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The character does not fit whole, so the cut moves before its lead byte; one that ends
        // exactly at the cut stays.
        if (width > end - start + 1) end = start - 1;
    }
    return s.substr(0, end);
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (;;) {
        const size_t valid = validUtf8Bytes(s);
        out.append(s.substr(0, valid));
        if (valid == s.size()) return out;
        out += "\xEF\xBF\xBD";
        // Drops a single byte for each U+FFFD written and then tries again, so a cut-off E2 82
        // becomes two of them. The result can be up to three times as long as the input.
        s.remove_prefix(valid + 1);
    }
}

std::u32string codepoints(std::string_view s) {
    std::u32string out;
    size_t pos = 0;
    while (pos < s.size()) {
        utf8proc_int32_t cp;
        pos += decodeAt(s, pos, cp);
        out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
    }
    return out;
}

// Writes up to four bytes without a terminator and returns how many; a value above U+10FFFF writes
// none and returns 0.
size_t encodeCodepoint(char32_t cp, char (&out)[4]) {
    return static_cast<size_t>(
        utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), reinterpret_cast<utf8proc_uint8_t*>(out)));
}

std::string fromCodepoints(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps)
        appendCodepoint(out, static_cast<utf8proc_int32_t>(c));
    return out;
}

// Changes A to Z only; the bytes of longer UTF-8 characters are all 0x80 or above and stay as they
// are.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr shortens the length to what is there, so a text shorter than the prefix simply
    // compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool asciiStartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && asciiLower(text.substr(0, prefix.size())) == asciiLower(prefix);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // Empty text is found at every position and would never move start forward, so the loop below
    // could not end.
    if (from.empty()) return std::string(text);
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(to);
        // The search goes on in the source behind the match, so text put in is not searched again:
        // "aa" to "b" turns "aaa" into "ba".
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

} // namespace zerva::Text
