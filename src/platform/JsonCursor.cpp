/*
 * Walks a JSON text with one forward-moving position, checking the grammar as it goes and decoding
 * only the strings the caller asks for. A caller enters an object, then alternates between
 * fetching a key and consuming its value by reading, skipping or entering it, and asks at the end
 * whether the whole text was used up. The functions share the position, the count of entered
 * objects, a flag saying whether a separator is due, and a failure flag that nothing here clears.
 * Skipping runs the same string, number and literal checks as reading, but with no output buffer.
 */
#include "platform/JsonCursor.hpp"

#include "platform/Json.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// Lead byte first, then six bits per continuation byte: U+20AC takes the three-byte branch and
// gives E2 82 AC.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

} // namespace

// Returns false so that callers can write `return fail()`. The position stays where the error was
// met, and output already decoded is not undone.
bool JsonCursor::fail() {
    failed_ = true;
    return false;
}

void JsonCursor::skipBlanks() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

bool JsonCursor::enterObject() {
    if (failed_) return false;
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '{' || depth_ >= kMaxJsonDepth) return fail();
    ++pos_;
    ++depth_;
    // The first member has no ',' before it.
    afterValue_ = false;
    return true;
}

// One flag serves all nesting levels: entering an object clears it, and leaving one sets it for
// the parent. The value after a returned key must be consumed before the next call, or that value
// would be taken for a key.
bool JsonCursor::nextMember(std::string& key) {
    if (failed_) return false;
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        --depth_;
        afterValue_ = true; // the object was its parent's member value
        return false;
    }
    // The '}' was tested before the comma, and after a comma only a quote will do, so `{"a":1,}`
    // fails.
    if (afterValue_) {
        if (pos_ >= text_.size() || text_[pos_] != ',') return fail();
        ++pos_;
        skipBlanks();
    }
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
    key.clear();
    if (!string(&key)) return false;
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
    ++pos_;
    skipBlanks();
    afterValue_ = false;
    return true;
}

bool JsonCursor::readString(std::string& out) {
    if (failed_) return false;
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
    out.clear();
    if (!string(&out)) return false;
    afterValue_ = true;
    return true;
}

// A missing string is not an error here: at most blanks are passed, and the caller can still
// choose another way to consume the value.
bool JsonCursor::atString() {
    skipBlanks();
    return !failed_ && pos_ < text_.size() && text_[pos_] == '"';
}

// Expects the position on an opening quote, which callers have checked. It appends to `out`
// without clearing it, and with a null `out` it only validates.
bool JsonCursor::string(std::string* out) {
    ++pos_; // the opening quote
    const size_t size = text_.size();
    for (;;) {
        const size_t run = pos_;
        // Stops at a quote, a backslash, a control character or an ill-formed byte, so well-formed
        // multi-byte characters are copied along with the ASCII in one append.
        pos_ += JsonPrettyWriter::plainPrefix(text_.substr(pos_));
        if (out) out->append(text_.substr(run, pos_ - run));
        if (pos_ >= size) return fail();
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c == '\\') {
            if (!escape(out)) return false;
        } else if (c >= 0x80) {
            if (out) out->append(kReplacementBytes); // each such byte, as Text::sanitizeUtf8 replaces it
            ++pos_;
        } else {
            return fail(); // a control character
        }
    }
}

// The position moves only when all four digits are good; on failure `value` may hold a partial
// result. "00e9" gives 14 * 16 + 9 = 233.
bool JsonCursor::hex4(unsigned& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int digit = Text::hexDigitValue(text_[pos_ + i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    pos_ += 4;
    return true;
}

bool JsonCursor::escape(std::string* out) {
    ++pos_; // the backslash
    if (pos_ >= text_.size()) return fail();
    const char c = text_[pos_++];
    char plain = 0;
    switch (c) {
    case '"':
        plain = '"';
        break;
    case '\\':
        plain = '\\';
        break;
    case '/':
        plain = '/';
        break;
    case 'b':
        plain = '\b';
        break;
    case 'f':
        plain = '\f';
        break;
    case 'n':
        plain = '\n';
        break;
    case 'r':
        plain = '\r';
        break;
    case 't':
        plain = '\t';
        break;
    case 'u': {
        unsigned cp = 0;
        if (!hex4(cp)) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A pair's other half follows, or this one is lone; what follows a lone one is read as usual.
            unsigned low = 0;
            const size_t at = pos_;
            if (text_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(low)) && low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
                pos_ = at;
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low half that no high half came before.
            cp = 0xFFFD;
        }
        if (out) appendUtf8(*out, cp);
        return true;
    }
    default:
        return fail();
    }
    if (out) out->push_back(plain);
    return true;
}

// Only checks the form and steps over it; no value is computed. What follows the number is left to
// the caller.
bool JsonCursor::number() {
    const auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    const auto digits = [&] {
        if (!digit()) return false;
        while (digit())
            ++pos_;
        return true;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    // A leading zero stands alone: of "01" only the '0' is taken, and the '1' then fails where a
    // ',', a closer or the end is expected.
    if (pos_ < text_.size() && text_[pos_] == '0')
        ++pos_;
    else if (!digits())
        return fail();
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!digits()) return fail();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digits()) return fail();
    }
    return true;
}

// Does not look past the word: in "truex" the 'x' is rejected by whatever reads next.
bool JsonCursor::literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail();
    pos_ += word.size();
    return true;
}

bool JsonCursor::scalar() {
    if (pos_ >= text_.size()) return fail();
    switch (text_[pos_]) {
    case '"':
        return string(nullptr);
    case 't':
        return literal("true");
    case 'f':
        return literal("false");
    case 'n':
        return literal("null");
    // Any other character lands here too, and fails for want of a digit.
    default:
        return number();
    }
}

// Nesting is kept in a string instead of recursion, so deep input doesn't use up the call stack.
// For `{"a":[1]}` the closers grow to "}" and "}]", then after the 1 both are popped and the value
// is complete.
bool JsonCursor::skipValue() {
    if (failed_) return false;
    // The containers open inside the value: '}' or ']' for each, innermost last.
    std::string closers;
    bool expectKey = false; // a member's key comes next (after '{' or a ',' inside an object)
    for (;;) {
        skipBlanks();
        if (expectKey) {
            expectKey = false;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !string(nullptr)) return fail();
            skipBlanks();
            if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
            ++pos_;
            skipBlanks();
        }
        if (pos_ < text_.size() && (text_[pos_] == '{' || text_[pos_] == '[')) {
            // Containers opened here are not added to `depth_`, so both are summed to hold the
            // same limit as enterObject.
            if (depth_ + static_cast<int>(closers.size()) >= kMaxJsonDepth) return fail();
            const bool object = text_[pos_] == '{';
            closers.push_back(object ? '}' : ']');
            ++pos_;
            skipBlanks();
            // An empty container is accepted only right after its opening. After a ',' the loop
            // demands another key or value, which is why `[1,]` fails.
            if (pos_ < text_.size() && text_[pos_] == closers.back()) {
                ++pos_;
                closers.pop_back();
            } else {
                expectKey = object;
                continue;
            }
        } else if (!scalar()) {
            return fail();
        }
        // After a value: the containers it ends, then a ',' before the next one.
        for (;;) {
            if (closers.empty()) {
                afterValue_ = true;
                return true;
            }
            skipBlanks();
            if (pos_ < text_.size() && text_[pos_] == closers.back()) {
                ++pos_;
                closers.pop_back();
                continue;
            }
            if (pos_ >= text_.size() || text_[pos_] != ',') return fail();
            ++pos_;
            // The innermost closer tells whether the ',' stands in an object, where a key must
            // follow, or in an array.
            expectKey = closers.back() == '}';
            break;
        }
    }
}

// Every entered object must have been left through nextMember, and anything but blanks after the
// value makes this false.
bool JsonCursor::finish() {
    skipBlanks();
    return !failed_ && depth_ == 0 && pos_ == text_.size();
}

} // namespace zerva
