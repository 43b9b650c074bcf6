#pragma once
// JSON text written straight from a program's own values, without building a Json tree first: for files of
// hundreds of MiB, where the tree would copy every string once more and its dump escape them byte by byte.
// The bytes are exactly those dumpPretty writes for the same value (two-space indent, "key": value, "{}" and
// "[]" when empty, strings escaped as nlohmann does with invalid UTF-8 replaced, the final line feed),
// provided the caller writes each object's keys in the sorted order nlohmann::json keeps them in.
// A borrowing writer does not copy long strings that need no escaping: its pieces() refer to them, so they
// can go to a file without being copied once more in memory. A streaming writer hands its text to a sink
// as it goes, in pieces of about its flush size, long strings escaped piece by piece and their plain runs
// passed on as they are: what it holds never grows with the text it writes.
//
// Thread rule: a writer and its text belong to one thread.
#include "platform/Status.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva {

class JsonPrettyWriter {
public:
    // Strings this long are borrowed rather than copied when they need no escaping.
    static constexpr size_t kBorrowedSize = 1024;

    // `expectedSize`: what to reserve for the writer's own bytes. With `borrowing`, long strings passed to
    // string() must stay alive and unchanged for as long as pieces() is used.
    explicit JsonPrettyWriter(size_t expectedSize = 0, bool borrowing = false);

    // Each piece of the text in order; a failure stops the writing and is what finish() returns.
    using Sink = std::function<Status(std::string_view)>;
    // A streaming writer: `sink` gets the text whenever the writer holds `flushBytes` or more of it.
    JsonPrettyWriter(Sink sink, size_t flushBytes);

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The next member of the current object; the value follows with one of the calls below.
    void key(std::string_view name);
    void string(std::string_view value);
    void integer(int64_t value);
    void boolean(bool value);
    // The line feed dumpPretty ends its text with.
    void endText();

    // The text in order: the writer's own bytes and the strings it borrowed. Valid while the writer lives
    // and is not written to.
    std::vector<std::string_view> pieces() const;
    // The whole text, borrowed strings copied in; the writer is left empty.
    std::string takeText();
    // A streaming writer's last piece to its sink; the first failure of the sink, if any.
    Status finish();

    // `value` quoted and escaped as nlohmann's dump escapes it (control characters as \b \t \n \f \r or
    // \u00xx, quotes and backslashes escaped, valid UTF-8 kept as it is, invalid UTF-8 replaced by U+FFFD).
    static void appendQuoted(std::string& text, std::string_view value);
    // The bytes at the start of `value` that stand in a JSON string as they are: no control character,
    // quote or backslash, and well-formed UTF-8 only.
    static size_t plainPrefix(std::string_view value);
    // The bytes appendQuoted writes for `value` (an estimate when it is not valid UTF-8), for a text that
    // must be written into room of its exact size.
    static size_t quotedSize(std::string_view value);
    // Whether appendQuoted only escapes `value` (it is valid UTF-8), so that it can be escaped in pieces.
    static bool escapable(std::string_view value);
    // Makes `text` into `head`, `text` quoted as appendQuoted quotes it, and `tail`, in its own buffer, so
    // that a long text is not held twice. False, `text` left as it was, when its buffer has not the room (a
    // prompt taken from its frame mostly has: the frame held it escaped) or it is not valid UTF-8.
    static bool quoteInPlace(std::string& text, std::string_view head, std::string_view tail);
    // Appends the escaped form of `value` (no quotes) from byte `at`, about `maxBytes` of it, ending on a
    // whole character; returns where it stopped. `value` must be escapable.
    static size_t appendEscapedPiece(std::string& out, std::string_view value, size_t at, size_t maxBytes);

private:
    struct Level {
        bool empty = true; // no member or element written yet
    };
    void open(char bracket);
    void close(char bracket);
    // Separator and indent before a value of an array or a key of an object; nothing after a key.
    void beforeItem();
    void indent(size_t depth);
    // A streaming writer's text so far to its sink, when it holds at least `atLeast` bytes.
    void flush(size_t atLeast = 0);
    // A long string in pieces; false when it is not valid UTF-8 (and nothing was written).
    bool streamQuoted(std::string_view value);

    std::string text_;
    // Each borrowed string and where in text_ it goes.
    std::vector<std::pair<size_t, std::string_view>> borrowed_;
    bool borrowing_ = false;
    std::vector<Level> levels_;
    bool afterKey_ = false;
    Sink sink_;
    size_t flushBytes_ = 0;
    Status status_;
};

} // namespace zerva
