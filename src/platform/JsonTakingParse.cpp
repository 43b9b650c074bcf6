// loose::parseTaking: the longest string of a long text is decoded in the text's own bytes and moved into
// the value, the rest parsed as usual around a stand-in for it; and the escapes of lone surrogates made
// U+FFFD for a parse that refused them.
#include "platform/Json.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <cstring>

namespace zerva::loose {
namespace {

// Below this a string is parsed as any other: the copies cost less than the scan.
constexpr size_t kTakenStringBytes = size_t(64) << 10;

// A string literal of the text: [open, close] are its quotes.
struct Literal {
    size_t open = 0;
    size_t close = 0;
    size_t size() const { return close - open + 1; }
};

// The longest string literal that is a value (not a key); none when the text has an unclosed one.
std::optional<Literal> longestValueString(std::string_view text) {
    std::optional<Literal> longest;
    size_t i = 0;
    while (i < text.size()) {
        const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
        if (!quote) break;
        const size_t open = static_cast<const char*>(quote) - text.data();
        size_t j = open + 1;
        while (j < text.size() && text[j] != '"')
            j += text[j] == '\\' ? 2 : 1;
        if (j >= text.size()) return std::nullopt;
        Literal literal{open, j};
        size_t next = j + 1;
        while (next < text.size() &&
               (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
            ++next;
        const bool key = next < text.size() && text[next] == ':';
        if (!key && (!longest || literal.size() > longest->size())) longest = literal;
        i = j + 1;
    }
    return longest;
}

// The four hex digits at `at`, or -1.
int32_t hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int32_t value = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int digit = Text::hexDigitValue(text[at + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Decodes the literal's contents to the front of `text`, which it then holds alone; false where the parser
// would refuse the literal (a control character, a bad escape, ill-formed UTF-8; a lone surrogate is
// replaced). A decoded character never takes more bytes than its escape, so the writing never overtakes the
// reading.
bool decodeInPlace(std::string& text, const Literal& literal) {
    char* out = text.data();
    size_t written = 0;
    const std::string_view in(text.data(), literal.close);
    size_t i = literal.open + 1;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x20) return false;
        if (c != '\\') {
            out[written++] = static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 >= in.size()) return false;
        const char escape = in[i + 1];
        i += 2;
        switch (escape) {
        case '"':
            out[written++] = '"';
            break;
        case '\\':
            out[written++] = '\\';
            break;
        case '/':
            out[written++] = '/';
            break;
        case 'b':
            out[written++] = '\b';
            break;
        case 'f':
            out[written++] = '\f';
            break;
        case 'n':
            out[written++] = '\n';
            break;
        case 'r':
            out[written++] = '\r';
            break;
        case 't':
            out[written++] = '\t';
            break;
        case 'u': {
            int32_t cp = hex4(in, i);
            if (cp < 0) return false;
            i += 4;
            // A lone surrogate is replaced, as parseChecked replaces it.
            if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const int32_t low =
                    i + 6 <= in.size() && in[i] == '\\' && in[i + 1] == 'u' ? hex4(in, i + 2) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    cp = 0xFFFD;
                }
            }
            char bytes[4];
            const size_t n = Text::encodeCodepoint(static_cast<char32_t>(cp), bytes);
            std::memcpy(out + written, bytes, n);
            written += n;
            break;
        }
        default:
            return false;
        }
    }
    text.resize(written);
    // An escape decodes to whole characters: the text is well formed exactly when its raw runs are.
    return Text::isValidUtf8(text);
}

// The string values equal to `stand`, at most two.
void findStandIns(Json& value, const std::string& stand, std::vector<Json*>& found) {
    if (found.size() > 1) return;
    if (value.is_string()) {
        if (value.get_ref<const std::string&>() == stand) found.push_back(&value);
    } else if (value.is_structured()) {
        for (Json& element : value)
            findStandIns(element, stand, found);
    }
}

} // namespace

std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
    // The escape's code unit at `at`, or -1.
    auto escapeAt = [&](size_t at) -> int32_t {
        return at + 2 <= text.size() && text[at] == '\\' && text[at + 1] == 'u' ? hex4(text, at + 2) : -1;
    };
    auto isHigh = [](int32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; };
    auto isLow = [](int32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; };
    std::optional<std::string> out;
    size_t copied = 0;
    // Outside strings valid JSON holds no backslash, so every backslash starts an escape of two or six.
    for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        const int32_t cp = escapeAt(i);
        if (cp < 0 || (!isHigh(cp) && !isLow(cp))) {
            i += 2;
            continue;
        }
        if (isHigh(cp) && isLow(escapeAt(i + 6))) {
            i += 12;
            continue;
        }
        if (!out) out.emplace().reserve(text.size());
        out->append(text.substr(copied, i - copied));
        *out += "\\ufffd";
        i += 6;
        copied = i;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

ParseOutcome parseCheckedTaking(std::string text) {
    std::optional<Literal> literal;
    if (text.size() >= kTakenStringBytes) literal = longestValueString(text);
    // The parser stops at a NUL byte, which could leave the literal unread: such a text is parsed as it is.
    if (!literal || literal->size() < kTakenStringBytes || std::memchr(text.data(), '\0', text.size()))
        return parseChecked(text);
    // A stand-in no message could name: a second one found means the text holds it too.
    const std::string id = Uuid::makeLower();
    const std::string stand = "\x01" + id;
    std::string rest;
    rest.reserve(text.size() - literal->size() + id.size() + 8);
    rest.append(text, 0, literal->open);
    rest += "\"\\u0001";
    rest += id;
    rest += '"';
    rest.append(text, literal->close + 1);
    // The same text but for one string: it nests as deeply.
    ParseOutcome parsed = parseChecked(rest);
    std::string().swap(rest);
    if (!parsed.value) return parsed;
    std::vector<Json*> found;
    findStandIns(*parsed.value, stand, found);
    if (found.size() > 1) return parseChecked(text);
    if (!decodeInPlace(text, *literal)) return {};
    // Held by a duplicate key that a later one replaced: gone from the value, as in any parse.
    if (!found.empty()) *found.front() = std::move(text);
    return parsed;
}

std::optional<Json> parseTaking(std::string text) {
    return parseCheckedTaking(std::move(text)).value;
}

} // namespace zerva::loose
