#pragma once
// Unicode-aware text helpers over utf8proc. Lengths count user-perceived characters (extended grapheme
// clusters). Invalid UTF-8 bytes count as one character each and are never dropped silently.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::Text {

// The user-perceived characters of a text one after another, each found as it is asked for: a walk that
// stops early reads no further, and none keeps more than the character at hand.
class GraphemeCursor {
public:
    explicit GraphemeCursor(std::string_view text) : text_(text) {}
    // The next character (a view into the text), or nullopt after the last.
    std::optional<std::string_view> next();
    // Where the next character begins: the bytes of the characters handed out so far.
    size_t offset() const { return start_; }

private:
    std::string_view text_;
    size_t start_ = 0;  // the start of the character being read
    size_t pos_ = 0;    // the first byte not decoded yet
    int32_t prev_ = -1; // the code point before pos_ (-1: an invalid byte, or none yet)
    int32_t state_ = 0; // the break rules' state within the character
};

size_t graphemeCount(std::string_view text);
// The first `n` user-perceived characters; the bytes they take.
std::string graphemePrefix(std::string_view text, size_t n);
size_t graphemePrefixLength(std::string_view text, size_t n);
// The last `n` user-perceived characters.
std::string graphemeSuffix(std::string_view text, size_t n);
// The first `n` characters of `text` trimmed with its line feeds made blanks, as one line shows a preview:
// graphemePrefix(trim(replaceAll(text, "\n", " ")), n), reading no more of a long text than those need.
std::string oneLinePrefix(std::string_view text, size_t n);

// White space and line breaks: Unicode separators (Zs, Zl, Zp, so U+00A0, U+3000, U+2028/2029),
// U+0009-U+000D and U+0085.
bool isWhitespaceCodepoint(char32_t c);
// Unicode letters (L*) and numbers (N*).
bool isLetterOrNumberCodepoint(char32_t c);
std::string trim(std::string_view text);
// The same as a view into `text`.
std::string_view trimmedView(std::string_view text);
bool isBlank(std::string_view text);
// `text` without the bytes of `chars` at either end (an ASCII set: blanks, quotes, slashes, ...).
std::string trimChars(std::string_view text, std::string_view chars);

// Simple per-codepoint lower-casing (ASCII fast path).
std::string lowercase(std::string_view text);
// Case folded for comparisons that ignore case.
std::string caseFold(std::string_view text);
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// The order people expect of names and versions: case-folded, with runs of ASCII digits compared by their
// numeric value ("2.9.1" before "2.10.0", "v9" before "V10"). Negative, zero or positive.
int compareNatural(std::string_view a, std::string_view b);

bool isValidUtf8(std::string_view text);
// The length of the well-formed character at the start of `text` (1-4), or 0 when it starts with a byte
// that is not one; for text that does not start with ASCII.
size_t utf8CharBytes(std::string_view text);
// The longest start of `text` of at most `maxBytes` bytes that does not end inside a UTF-8 character.
std::string_view utf8BytePrefix(std::string_view text, size_t maxBytes);
// Replaces invalid sequences by U+FFFD, one for each byte that starts no well-formed character.
std::string sanitizeUtf8(std::string_view text);

// Decodes the code points of valid UTF-8; an invalid byte yields U+FFFD and moves on by one byte.
std::u32string codepoints(std::string_view text);
std::string fromCodepoints(std::u32string_view cps);
// Writes the UTF-8 bytes of one code point (up to U+10FFFF) to `out`; returns how many.
size_t encodeCodepoint(char32_t cp, char (&out)[4]);

// ASCII helpers used in protocol parsing.
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
// 0-15 for a hexadecimal digit of either case, -1 for any other character.
int hexDigitValue(char c);
bool contains(std::string_view text, std::string_view part);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool asciiStartsWithIgnoringCase(std::string_view text, std::string_view prefix);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

} // namespace zerva::Text
