#include "platform/JsonPrettyWriter.hpp"

#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <charconv>
#include <cstring>

namespace zerva {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether one of the eight bytes needs more than a copy: a control character, a quote, a backslash or a byte
// of a multi-byte sequence, which must be checked for valid UTF-8. Exact as to whether there is one.
bool needsCare(uint64_t word) {
    const uint64_t quote = word ^ (kOnes * '"');
    const uint64_t backslash = word ^ (kOnes * '\\');
    const uint64_t below = (word - kOnes * 0x20) & ~word;
    const uint64_t quoted = (quote - kOnes) & ~quote;
    const uint64_t escaped = (backslash - kOnes) & ~backslash;
    return ((below | quoted | escaped | word) & kHighBits) != 0;
}

// Bytes of the well-formed UTF-8 sequence at `i` (the forms nlohmann accepts), 0 when there is none.
size_t utf8Length(std::string_view text, size_t i) {
    return Text::utf8CharBytes(text.substr(i));
}

// The escape of `c`, or none for a byte that stands as it is.
std::string_view escapeOf(unsigned char c, char (&buffer)[6]) {
    switch (c) {
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    default:
        if (c >= 0x20) return {};
        static constexpr char kHex[] = "0123456789abcdef";
        buffer[0] = '\\';
        buffer[1] = 'u';
        buffer[2] = '0';
        buffer[3] = '0';
        buffer[4] = kHex[c >> 4];
        buffer[5] = kHex[c & 0xF];
        return {buffer, 6};
    }
}

void appendEscape(std::string& text, unsigned char c) {
    char buffer[6];
    text += escapeOf(c, buffer);
}

// Invalid UTF-8 is rare and nlohmann's replacement has its own rules about which bytes one U+FFFD stands
// for: such a text is left to the library, so the two never differ.
void appendByLibrary(std::string& text, std::string_view value) {
    nlohmann::detail::serializer<Json> out(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                           Json::error_handler_t::replace);
    out.dump(Json(std::string(value)), false, false, 0);
}

} // namespace

size_t JsonPrettyWriter::plainPrefix(std::string_view text) {
    const char* data = text.data();
    size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            if (!needsCare(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            const size_t length = utf8Length(text, i);
            if (length == 0) return i;
            i += length;
            continue;
        }
        if (c < 0x20 || c == '"' || c == '\\') return i;
        ++i;
    }
    return i;
}

namespace {

// Whether every byte that is not plain is an ASCII byte with an escape: the text is valid UTF-8.
bool escapableAsItIs(std::string_view text) {
    for (size_t i = 0;;) {
        i += JsonPrettyWriter::plainPrefix(text.substr(i));
        if (i == text.size()) return true;
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
        ++i;
    }
}

} // namespace

void JsonPrettyWriter::appendQuoted(std::string& text, std::string_view value) {
    const size_t start = text.size();
    text.push_back('"');
    // Taken whole, the escaping stops short only at a byte that is not UTF-8.
    if (appendEscapedPiece(text, value, 0, value.size()) < value.size()) {
        text.resize(start);
        appendByLibrary(text, value);
        return;
    }
    text.push_back('"');
}

size_t JsonPrettyWriter::quotedSize(std::string_view value) {
    size_t size = 2;
    char buffer[6];
    for (size_t i = 0;;) {
        const size_t plain = JsonPrettyWriter::plainPrefix(value.substr(i));
        size += plain;
        i += plain;
        if (i == value.size()) return size;
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) return value.size() + value.size() / 8 + 2;
        size += escapeOf(c, buffer).size();
        ++i;
    }
}

bool JsonPrettyWriter::quoteInPlace(std::string& text, std::string_view head, std::string_view tail) {
    if (!escapableAsItIs(text)) return false;
    const size_t total = head.size() + quotedSize(text) + tail.size();
    if (total > text.capacity()) return false;
    // From the end: each of the text's bytes is read before the line, which is never shorter, reaches it.
    char buffer[6];
    const size_t size = text.size();
    text.resize(total);
    char* out = text.data();
    size_t at = total - tail.size();
    std::memcpy(out + at, tail.data(), tail.size());
    out[--at] = '"';
    for (size_t i = size; i-- > 0;) {
        const std::string_view escape = escapeOf(static_cast<unsigned char>(out[i]), buffer);
        if (escape.empty()) {
            out[--at] = out[i];
            continue;
        }
        at -= escape.size();
        std::memcpy(out + at, escape.data(), escape.size());
    }
    out[--at] = '"';
    std::memcpy(out, head.data(), head.size());
    return true;
}

bool JsonPrettyWriter::escapable(std::string_view value) {
    return escapableAsItIs(value);
}

size_t JsonPrettyWriter::appendEscapedPiece(std::string& out, std::string_view value, size_t at,
                                            size_t maxBytes) {
    const size_t end = std::min(value.size(), at + std::max<size_t>(maxBytes, 4));
    while (at < end) {
        const std::string_view window = value.substr(at, end - at);
        const size_t plain = JsonPrettyWriter::plainPrefix(window);
        out.append(window.data(), plain);
        at += plain;
        if (at == end) break;
        const auto c = static_cast<unsigned char>(value[at]);
        if (c >= 0x80) break; // a character the window's end cuts: the next piece starts with it
        appendEscape(out, c);
        ++at;
    }
    return at;
}

JsonPrettyWriter::JsonPrettyWriter(size_t expectedSize, bool borrowing) : borrowing_(borrowing) {
    text_.reserve(expectedSize);
}

JsonPrettyWriter::JsonPrettyWriter(Sink sink, size_t flushBytes)
    : sink_(std::move(sink)), flushBytes_(flushBytes) {
    text_.reserve(flushBytes + kBorrowedSize);
}

void JsonPrettyWriter::flush(size_t atLeast) {
    if (!sink_ || text_.size() < atLeast || text_.empty()) return;
    if (status_.ok()) status_ = sink_(text_);
    text_.clear();
}

Status JsonPrettyWriter::finish() {
    flush();
    return status_;
}

bool JsonPrettyWriter::streamQuoted(std::string_view value) {
    // Invalid UTF-8 is replaced by the library over the whole text: checked before anything goes out.
    if (!escapableAsItIs(value)) return false;
    text_.push_back('"');
    for (size_t i = 0;;) {
        const size_t plain = JsonPrettyWriter::plainPrefix(value.substr(i));
        if (plain >= kBorrowedSize) {
            flush();
            if (status_.ok()) status_ = sink_(value.substr(i, plain));
        } else {
            text_.append(value.data() + i, plain);
        }
        i += plain;
        if (i == value.size()) break;
        appendEscape(text_, static_cast<unsigned char>(value[i]));
        ++i;
        flush(flushBytes_);
    }
    text_.push_back('"');
    return true;
}

void JsonPrettyWriter::key(std::string_view name) {
    beforeItem();
    appendQuoted(text_, name);
    text_ += ": ";
    afterKey_ = true;
}

void JsonPrettyWriter::string(std::string_view value) {
    beforeItem();
    if (sink_) {
        if (value.size() < kBorrowedSize || !streamQuoted(value)) appendQuoted(text_, value);
        flush(flushBytes_);
        return;
    }
    if (borrowing_ && value.size() >= kBorrowedSize && JsonPrettyWriter::plainPrefix(value) == value.size()) {
        text_.push_back('"');
        borrowed_.emplace_back(text_.size(), value);
        text_.push_back('"');
        return;
    }
    // Room for a long text and a few escapes at once, instead of growing (and copying) the text in steps.
    if (value.size() >= kBorrowedSize) text_.reserve(text_.size() + value.size() + value.size() / 16 + 2);
    appendQuoted(text_, value);
}

void JsonPrettyWriter::integer(int64_t value) {
    beforeItem();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
}

void JsonPrettyWriter::boolean(bool value) {
    beforeItem();
    text_ += value ? "true" : "false";
}

void JsonPrettyWriter::endText() {
    text_.push_back('\n');
}

std::vector<std::string_view> JsonPrettyWriter::pieces() const {
    std::vector<std::string_view> out;
    out.reserve(2 * borrowed_.size() + 1);
    size_t from = 0;
    for (const auto& [at, value] : borrowed_) {
        out.emplace_back(text_.data() + from, at - from);
        out.push_back(value);
        from = at;
    }
    out.emplace_back(text_.data() + from, text_.size() - from);
    return out;
}

std::string JsonPrettyWriter::takeText() {
    std::string text;
    if (borrowed_.empty()) {
        text = std::move(text_);
    } else {
        size_t size = 0;
        for (std::string_view piece : pieces())
            size += piece.size();
        text.reserve(size);
        for (std::string_view piece : pieces())
            text += piece;
    }
    text_.clear();
    borrowed_.clear();
    levels_.clear();
    afterKey_ = false;
    return text;
}

void JsonPrettyWriter::open(char bracket) {
    beforeItem();
    text_.push_back(bracket);
    levels_.push_back({});
}

void JsonPrettyWriter::close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty) {
        text_.push_back('\n');
        indent(levels_.size());
    }
    text_.push_back(bracket);
}

void JsonPrettyWriter::beforeItem() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    text_ += level.empty ? "\n" : ",\n";
    level.empty = false;
    indent(levels_.size());
}

void JsonPrettyWriter::indent(size_t depth) {
    text_.append(2 * depth, ' ');
}

} // namespace zerva
