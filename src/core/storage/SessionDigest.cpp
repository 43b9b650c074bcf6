/*
 * Builds a session's digest, meaning its summary fields, message count, lowercase search text and
 * a snippet of the last message, either from a loaded session or straight from the file's JSON
 * text. The second way makes one forward pass with a single cursor and builds no JSON tree: known
 * keys land in reusable slots, and other values are checked and dropped. Each message is judged as
 * soon as its object closes and is then folded into running totals, so only the latest content is
 * held besides the search text. The session's own fields are judged at the very end, since JSON
 * keys may come in any order and a later duplicate wins. A false result from a reading method
 * means malformed JSON and abandons the whole file, whereas a well-formed but unusable message is
 * only counted as skipped.
 */
#include "core/storage/SessionDigest.hpp"

#include "core/storage/SpaceIsolation.hpp"
#include "platform/Text.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zerva {

namespace {

// Counted in graphemes by Text::graphemePrefix, not in bytes.
constexpr size_t kSnippetLength = 120;

// Text::lowercase appended in place; contents are mostly ASCII, which needs no temporary.
void appendLowercase(std::string& out, std::string_view text) {
    // The scan finishes before anything is appended, because one non-ASCII byte sends the whole
    // text through Text::lowercase. Otherwise `at` marks where the new bytes start, so text
    // already in `out` is not gone over again.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            out += Text::lowercase(text);
            return;
        }
    }
    const size_t at = out.size();
    out.append(text);
    for (size_t i = at; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
}

// The last value given to one key of an object (a later duplicate replaces an earlier one).
struct Slot {
    // `other` covers objects, arrays, true and false: the key was present, but its value is not
    // kept.
    enum class Kind { absent, null, string, number, other };
    Kind kind = Kind::absent;
    std::string text;              // a string's bytes, unescaped
    // Stays empty for a valid number that is no int64, such as 1.5, so the kind alone does not
    // prove there is a value.
    std::optional<int64_t> number; // a number's value where strict::reqInt takes it

    void reset() {
        kind = Kind::absent;
        text.clear();
        number.reset();
    }
    bool isString() const { return kind == Kind::string; }
    // Absent or null: what strict::optString reads as no value.
    bool isNone() const { return kind == Kind::absent || kind == Kind::null; }
};

// What one "messages" array gave: the parts of the digest, and how many elements were left out.
struct MessagesState {
    bool present = false; // the last "messages" key held an array
    // Elements that passed the checks in readMessage; those that did not go to `skipped`.
    int64_t count = 0;
    int64_t skipped = 0;
    // Set by the first accepted user message, so that later ones leave firstUserMarksRoom alone.
    bool userSeen = false;
    bool firstUserMarksRoom = false;
    // Lowercased contents, each followed by a newline; stays empty when search text was not asked
    // for.
    std::string searchText;
    // The content of the latest accepted message in its original letter case, from which the
    // snippet is cut.
    std::string lastContent;

    void reset() {
        present = false;
        count = 0;
        skipped = 0;
        userSeen = false;
        firstUserMarksRoom = false;
        searchText.clear();
        lastContent.clear();
    }
};

// A reader of one file's text under the rules of nlohmann's parser (RFC 8259, UTF-8 checked in strings,
// a leading byte order mark skipped, a NUL byte outside a string ending the input) and of the strict
// decoding of a session. A check of the session's own keys fails the whole file, one of a message leaves
// that message out, as the general path does.
class DigestReader {
public:
    // The reader keeps pointers into `text`, so the caller's bytes must outlive it. An instance
    // serves one read(): the cursor does not go back, and finish() moves strings out of the slots.
    DigestReader(std::string_view text, bool searchText)
        : p_(text.data()), end_(text.data() + text.size()), searchText_(searchText) {}

    std::optional<SessionDigest> read() {
        if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
            // A first byte of 0xEF must begin a complete byte order mark; a partial one fails the
            // file.
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
                static_cast<unsigned char>(p_[2]) != 0xBF)
                return std::nullopt;
            p_ += 3;
        }
        skipSpace();
        if (peek() != '{') return std::nullopt;
        if (!readSession()) return std::nullopt;
        skipSpace();
        // peek() gives NUL both at the end and on a real NUL byte, so whatever follows such a byte
        // after the closing brace is ignored, while any other trailing byte fails.
        if (peek() != '\0') return std::nullopt;
        return finish();
    }

private:
    // The order must match kNames in fieldOf, which turns a name's index into a Field. `count` is
    // no field; it sizes fields_.
    enum class Field {
        id,
        agentID,
        title,
        cwd,
        model,
        provider,
        externalSessionID,
        createdAt,
        updatedAt,
        revision,
        generation,
        count
    };
    // Tied in the same way to kNames in messageFieldOf, with `count` sizing message_.
    enum class MessageField {
        id,
        role,
        content,
        reasoning,
        toolName,
        toolCallID,
        toolStatus,
        createdAt,
        count
    };

    // The byte at the cursor; NUL at the end, which the parser also takes for the end of the input.
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    // Gives 0 past the end, which is no hex digit, backslash or continuation byte, so looking
    // ahead in a cut-off text fails the checks instead of reading beyond the buffer.
    unsigned char byteAt(const char* at) const { return at < end_ ? static_cast<unsigned char>(*at) : 0; }

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    // Skips white space before the character but not after it; on success the cursor stands just
    // behind `c`.
    bool expect(char c) {
        skipSpace();
        if (peek() != c) return false;
        ++p_;
        return true;
    }

    static int hexValue(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 when they are not.
    int codeUnit() {
        // Each digit shifts the value by four bits: "00e9" gives 0xE9. On failure the cursor is
        // left at the offending byte.
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hexValue(byteAt(p_));
            if (digit < 0) return -1;
            value = value * 16 + digit;
            ++p_;
        }
        return value;
    }

    // Encodes one code point as UTF-8: U+20AC becomes E2 82 AC. Surrogates must not get here, and
    // readString replaces lone ones before calling.
    static void appendCodepoint(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp <= 0x7FF) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp <= 0xFFFF) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Whether the `n` bytes after the lead byte at the cursor lie in the ranges given (low, high per byte).
    bool continuation(std::initializer_list<unsigned char> ranges) {
        // The cursor moves only when every byte fits. A missing byte reads as 0, below the low
        // bounds used here, so a character cut off by the end of the text fails.
        const char* at = p_ + 1;
        for (auto r = ranges.begin(); r != ranges.end(); r += 2, ++at) {
            unsigned char b = byteAt(at);
            if (b < r[0] || b > r[1]) return false;
        }
        p_ = at;
        return true;
    }

    // A string at the cursor (on its opening quote), unescaped into `out` when given, else only checked.
    bool readString(std::string* out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            // Plain ASCII is passed over in one run and appended at once; the loop stops at a
            // quote, a backslash, a control character or a non-ASCII byte, which are handled
            // below.
            while (p_ < end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++p_;
            }
            if (out) out->append(run, static_cast<size_t>(p_ - run));
            const unsigned char c = byteAt(p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false; // a control character, or the end of the text
            if (c == '\\') {
                ++p_;
                const char e = peek();
                ++p_;
                char plain = 0;
                switch (e) {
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
                    int first = codeUnit();
                    if (first < 0) return false;
                    unsigned cp = static_cast<unsigned>(first);
                    // A lone surrogate is read as U+FFFD, as the general parse reads it.
                    if (first >= 0xD800 && first <= 0xDBFF) {
                        const auto at = p_;
                        int second = -1;
                        if (byteAt(p_) == '\\' && byteAt(p_ + 1) == 'u') {
                            p_ += 2;
                            second = codeUnit();
                        }
                        if (second >= 0xDC00 && second <= 0xDFFF) {
                            // Each half carries ten bits: D83D and DE00 give (0x3D << 10) + 0x200
                            // + 0x10000 = 0x1F600.
                            cp = ((cp - 0xD800) << 10) + (static_cast<unsigned>(second) - 0xDC00) + 0x10000;
                        } else {
                            p_ = at;
                            cp = 0xFFFD;
                        }
                    } else if (first >= 0xDC00 && first <= 0xDFFF) {
                        // A low surrogate that no high one came before.
                        cp = 0xFFFD;
                    }
                    if (out) appendCodepoint(*out, cp);
                    // Goes on with the outer loop, past the append of `plain`, which this case
                    // leaves unset.
                    continue;
                }
                default:
                    return false;
                }
                if (out) *out += plain;
                continue;
            }
            // A multi-byte character: the ranges well-formed UTF-8 allows after each lead byte.
            const char* start = p_;
            // Stays false for bytes that cannot lead a character: 0x80 to 0xC1 and 0xF5 upwards.
            // The narrower second-byte ranges rule out overlong forms after E0 and F0, surrogates
            // after ED, and values above U+10FFFF after F4.
            bool ok = false;
            if (c >= 0xC2 && c <= 0xDF)
                ok = continuation({0x80, 0xBF});
            else if (c == 0xE0)
                ok = continuation({0xA0, 0xBF, 0x80, 0xBF});
            else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
                ok = continuation({0x80, 0xBF, 0x80, 0xBF});
            else if (c == 0xED)
                ok = continuation({0x80, 0x9F, 0x80, 0xBF});
            else if (c == 0xF0)
                ok = continuation({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
            else if (c >= 0xF1 && c <= 0xF3)
                ok = continuation({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
            else if (c == 0xF4)
                ok = continuation({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
            if (!ok) return false;
            if (out) out->append(start, static_cast<size_t>(p_ - start));
        }
    }

    // A number at the cursor. Fails where the parser fails: bad form, or a float beyond double's range.
    // `integral` receives what strict::reqInt makes of it (nullopt when it is no 64-bit integer).
    bool readNumber(std::optional<int64_t>* integral) {
        // Kept because the form is checked first and the value is worked out from the same bytes
        // afterwards.
        const char* start = p_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++p_;
        }
        auto isDigit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
        if (!isDigit()) return false;
        // A leading zero ends the integer part. For "012" only "0" is taken, and the caller then
        // fails on the "1", which is neither a comma nor a closing bracket.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (isDigit())
                ++p_;
        }
        bool isFloat = false;
        if (peek() == '.') {
            isFloat = true;
            ++p_;
            if (!isDigit()) return false;
            while (isDigit())
                ++p_;
        }
        if (peek() == 'e' || peek() == 'E') {
            isFloat = true;
            ++p_;
            if (peek() == '+' || peek() == '-') ++p_;
            if (!isDigit()) return false;
            while (isDigit())
                ++p_;
        }
        if (!isFloat) {
            // Integers the parser keeps as integers: int64 when negative, uint64 when not.
            uint64_t magnitude = 0;
            bool overflow = false;
            for (const char* d = start + (negative ? 1 : 0); d < p_; ++d) {
                auto digit = static_cast<uint64_t>(*d - '0');
                // Tests before multiplying, since unsigned arithmetic would wrap silently. With
                // 1844674407370955161 so far, a 5 still fits and gives UINT64_MAX, while a 6
                // overflows.
                if (magnitude > (UINT64_MAX - digit) / 10) {
                    overflow = true;
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
            // A magnitude of 2^63 is allowed for negatives only and is mapped to INT64_MIN
            // directly, because it does not fit an int64 before negation. Larger negatives go on
            // to the float path.
            if (!overflow && negative && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
                if (integral)
                    *integral = magnitude == static_cast<uint64_t>(INT64_MAX) + 1
                                    ? INT64_MIN
                                    : -static_cast<int64_t>(magnitude);
                return true;
            }
            // From 2^63 up to UINT64_MAX the number is valid JSON but has no int64 value, so
            // reading succeeds with `integral` empty.
            if (!overflow && !negative) {
                if (integral) {
                    if (magnitude <= static_cast<uint64_t>(INT64_MAX))
                        *integral = static_cast<int64_t>(magnitude);
                    else
                        integral->reset();
                }
                return true;
            }
        }
        // A float, or an integer too long for 64 bits: the parser reads it with strtod and refuses infinity.
        std::string token(start, static_cast<size_t>(p_ - start));
        // strtod needs a terminated string, which the view does not promise, hence the copied
        // token.
        const double d = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(d)) return false;
        if (integral) {
            // Whole floats count as integers: 1e3 gives 1000 and 1.5 gives nothing. The bounds lie
            // just inside the int64 range, so the cast cannot overflow.
            if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18)
                *integral = static_cast<int64_t>(d);
            else
                integral->reset();
        }
        return true;
    }

    bool readLiteral(std::string_view word) {
        // The length is compared first, so memcmp stays inside the text. What follows the word is
        // left to the caller, which fails on the "x" of "nullx".
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // Any value at the cursor (after white space), checked and dropped. `depth` counts the arrays and objects
    // around it.
    bool skipValue(int depth) {
        skipSpace();
        switch (peek()) {
        case '"':
            return readString(nullptr);
        case '{':
        case '[':
            return skipContainer(depth + 1);
        case 't':
            return readLiteral("true");
        case 'f':
            return readLiteral("false");
        case 'n':
            return readLiteral("null");
        // Any other byte, the end of the text included, is tried as a number and fails there for
        // want of a digit.
        default:
            return readNumber(nullptr);
        }
    }

    bool skipContainer(int depth) {
        // skipValue and skipContainer call each other, so this limit also bounds the stack used by
        // deeply nested input.
        if (depth > kMaxJsonDepth) return false;
        const bool isObject = peek() == '{';
        const char close = isObject ? '}' : ']';
        ++p_;
        skipSpace();
        // Only here may a container close without a value. After a comma the loop demands another
        // member, so "[1,]" fails.
        if (peek() == close) {
            ++p_;
            return true;
        }
        for (;;) {
            if (isObject) {
                skipSpace();
                if (peek() != '"' || !readString(nullptr) || !expect(':')) return false;
            }
            if (!skipValue(depth)) return false;
            skipSpace();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() != close) return false;
            ++p_;
            return true;
        }
    }

    // A value at the cursor (after white space) into `slot`: strings and numbers kept, the rest noted by
    // kind only.
    bool readSlot(Slot& slot, int depth) {
        // Must come first: readString appends, so a repeated key would otherwise join both values
        // instead of keeping the last.
        slot.reset();
        skipSpace();
        switch (peek()) {
        case '"':
            slot.kind = Slot::Kind::string;
            return readString(&slot.text);
        case 'n':
            slot.kind = Slot::Kind::null;
            return readLiteral("null");
        case '{':
        case '[':
        case 't':
        case 'f':
            slot.kind = Slot::Kind::other;
            // The depth is passed on unchanged, because skipValue adds the level of a nested
            // container itself.
            return skipValue(depth);
        default:
            slot.kind = Slot::Kind::number;
            return readNumber(&slot.number);
        }
    }

    // The members of an object at the cursor, each handed to `member(key, depth)`, which reads its value.
    template <typename Member> bool readObject(int depth, Member&& member) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        skipSpace();
        if (peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (peek() != '"') return false;
            // One buffer serves all nesting levels, and reading a message's keys overwrites it. A
            // callback must therefore be done with its `key` reference before it reads a nested
            // object.
            key_.clear();
            if (!readString(&key_) || !expect(':')) return false;
            if (!member(key_, depth)) return false;
            skipSpace();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() != '}') return false;
            ++p_;
            return true;
        }
    }

    static std::optional<Field> fieldOf(std::string_view key) {
        // Listed in the order of Field, because the index is cast to it. An unknown key gives
        // nullopt and its value is skipped.
        static constexpr std::string_view kNames[] = {
            "id",        "agentID",   "title",    "cwd",       "model", "provider", "externalSessionID",
            "createdAt", "updatedAt", "revision", "generation"};
        for (size_t i = 0; i < std::size(kNames); ++i)
            if (kNames[i] == key) return static_cast<Field>(i);
        return std::nullopt;
    }

    static std::optional<MessageField> messageFieldOf(std::string_view key) {
        // Must keep the order of MessageField for the same cast.
        static constexpr std::string_view kNames[] = {"id",       "role",       "content",    "reasoning",
                                                      "toolName", "toolCallID", "toolStatus", "createdAt"};
        for (size_t i = 0; i < std::size(kNames); ++i)
            if (kNames[i] == key) return static_cast<MessageField>(i);
        return std::nullopt;
    }

    bool readSession() {
        // The session object is level 1, so its messages array is level 2 and each message level
        // 3.
        return readObject(1, [this](const std::string& key, int depth) {
            if (key == "messages") {
                // Only an array will do: absent, null or any other value fails the session.
                messages_.reset();
                // The totals of an earlier "messages" key are already gone here. If the later
                // value is no array, `present` stays false and finish() refuses the session, even
                // though the JSON is valid.
                skipSpace();
                if (peek() != '[') return skipValue(depth);
                messages_.present = true;
                return readMessages(depth + 1);
            }
            if (auto field = fieldOf(key)) return readSlot(fields_[static_cast<size_t>(*field)], depth);
            return skipValue(depth);
        });
    }

    bool readMessages(int depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        skipSpace();
        if (peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (peek() == '{') {
                // False here means broken JSON. A message that merely fails its checks returns
                // true and has been counted as skipped.
                if (!readMessage(depth + 1)) return false;
            } else {
                // An element that is no object, such as 5 or null, must still be well formed; it
                // then counts as skipped.
                if (!skipValue(depth)) return false;
                ++messages_.skipped;
            }
            skipSpace();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() != ']') return false;
            ++p_;
            return true;
        }
    }

    bool readMessage(int depth) {
        // The slots are shared by all messages, so without this a missing key would take the value
        // of the message before.
        for (Slot& slot : message_)
            slot.reset();
        const bool read = readObject(depth, [this](const std::string& key, int d) {
            if (auto field = messageFieldOf(key)) return readSlot(message_[static_cast<size_t>(*field)], d);
            return skipValue(d);
        });
        if (!read) return false;
        auto at = [this](MessageField f) -> const Slot& { return message_[static_cast<size_t>(f)]; };
        const Slot& role = at(MessageField::role);
        const Slot& content = at(MessageField::content);
        const Slot& created = at(MessageField::createdAt);
        // A role that is no string, or that roleFrom does not accept, leaves this empty and the
        // message out.
        std::optional<PylonMessage::Role> parsedRole =
            role.isString() ? PylonMessage::roleFrom(role.text) : std::nullopt;
        bool ok = at(MessageField::id).isString() && parsedRole && content.isString() && created.isString() &&
                  parseStoredDate(created.text).has_value();
        // These may be absent, null or a string; {"toolName": 5} leaves the message out although
        // the digest does not use the value.
        for (MessageField f : {MessageField::reasoning, MessageField::toolName, MessageField::toolCallID,
                               MessageField::toolStatus})
            ok = ok && (at(f).isNone() || at(f).isString());
        if (!ok) {
            ++messages_.skipped;
            return true;
        }
        ++messages_.count;
        // Only accepted messages get this far, so a skipped user message does not decide the mark.
        if (*parsedRole == PylonMessage::Role::user && !messages_.userSeen) {
            messages_.userSeen = true;
            messages_.firstUserMarksRoom = SpaceIsolation::isSpaceSessionTitleOrPrompt(content.text);
        }
        if (searchText_) {
            appendLowercase(messages_.searchText, content.text);
            // The newline keeps the end of one message and the start of the next from running
            // together into a false match.
            messages_.searchText += '\n';
        }
        // Overwritten by each accepted message, so the snippet is cut only once, in finish().
        messages_.lastContent.assign(content.text);
        return true;
    }

    // Runs after the whole text has been read, when each slot holds the last value of its key. All
    // checks come before the first move, and any failure gives nullopt for the whole session.
    std::optional<SessionDigest> finish() {
        if (!messages_.present) return std::nullopt;
        auto at = [this](Field f) -> Slot& { return fields_[static_cast<size_t>(f)]; };
        // These must be present as strings, though an empty string passes here; the two dates must
        // also parse further down.
        for (Field f : {Field::id, Field::agentID, Field::title, Field::cwd, Field::model, Field::provider,
                        Field::createdAt, Field::updatedAt})
            if (!at(f).isString()) return std::nullopt;
        const Slot& external = at(Field::externalSessionID);
        if (!external.isNone() && !external.isString()) return std::nullopt;
        const Slot& revision = at(Field::revision);
        const Slot& generation = at(Field::generation);
        // Both counters must be numbers with an int64 value: 3 and 3.0 are taken, while 3.5, "3"
        // and null fail the session.
        if (revision.kind != Slot::Kind::number || !revision.number) return std::nullopt;
        if (generation.kind != Slot::Kind::number || !generation.number) return std::nullopt;
        auto created = parseStoredDate(at(Field::createdAt).text);
        auto updated = parseStoredDate(at(Field::updatedAt).text);
        if (!created || !updated) return std::nullopt;

        SessionDigest digest;
        PylonSession& s = digest.summary;
        s.id = std::move(at(Field::id).text);
        s.agentID = std::move(at(Field::agentID).text);
        s.title = std::move(at(Field::title).text);
        s.cwd = std::move(at(Field::cwd).text);
        s.model = std::move(at(Field::model).text);
        s.provider = std::move(at(Field::provider).text);
        // Absent and null both leave the summary's field at its default.
        if (external.isString()) s.externalSessionID = external.text;
        s.createdAt = *created;
        s.updatedAt = *updated;
        s.revision = *revision.number;
        s.generation = *generation.number;
        // The summary holds no messages itself, so their number is carried separately.
        s.summaryMessageCount = messages_.count;
        digest.skippedMessages = messages_.skipped;
        s.summaryFirstUserMarksRoom = messages_.firstUserMarksRoom;
        digest.searchText = messages_.searchText; // an exact copy: the reader's buffer has grown by doubling
        // Without an accepted message there is no content to cut, and the snippet keeps its
        // default.
        if (messages_.count > 0)
            digest.lastMessageSnippet = Text::graphemePrefix(messages_.lastContent, kSnippetLength);
        return digest;
    }

    const char* p_;
    const char* end_;
    // Whether readMessage collects search text; the count, room mark and snippet are gathered
    // either way.
    const bool searchText_;
    std::string key_;
    // Indexed by Field; a slot whose key never appears stays `absent`.
    Slot fields_[static_cast<size_t>(Field::count)];
    Slot message_[static_cast<size_t>(MessageField::count)];
    MessagesState messages_;
};

} // namespace

// The room mark comes from the first user message. When the list has none, as in a session already
// stripped of its messages, the mark the session carried is kept.
PylonSession summaryOf(const PylonSession& session) {
    PylonSession s = withoutMessages(session);
    s.summaryMessageCount = session.messageCount();
    s.summaryFirstUserMarksRoom = session.summaryFirstUserMarksRoom;
    for (const PylonMessage& message : session.messages)
        if (message.role == PylonMessage::Role::user) {
            s.summaryFirstUserMarksRoom = SpaceIsolation::isSpaceSessionTitleOrPrompt(message.content);
            // Later user messages must not change the mark, which matches userSeen in the reader.
            break;
        }
    return s;
}

// The counterpart of decode() for a session already in memory. It always builds the search text,
// and it leaves skippedMessages at its default because nothing is left out here.
SessionDigest SessionDigest::of(const PylonSession& session) {
    SessionDigest digest;
    digest.summary = summaryOf(session);
    size_t size = 0;
    // One extra byte per message for its newline: "abc" and "de" reserve 4 + 3 = 7. It is only an
    // estimate, as lowercasing non-ASCII text can change its length.
    for (const PylonMessage& m : session.messages)
        size += m.content.size() + 1;
    digest.searchText.reserve(size);
    for (const PylonMessage& m : session.messages) {
        appendLowercase(digest.searchText, m.content);
        digest.searchText += '\n';
    }
    if (!session.messages.empty())
        digest.lastMessageSnippet = Text::graphemePrefix(session.messages.back().content, kSnippetLength);
    return digest;
}

// Gives nullopt for malformed JSON or an unusable session field, while an unusable message only
// raises skippedMessages. With `searchText` false the digest's search text stays empty, which
// spares building it when only the summary is wanted.
std::optional<SessionDigest> SessionDigest::decode(std::string_view fileText, bool searchText) {
    return DigestReader(fileText, searchText).read();
}

} // namespace zerva
