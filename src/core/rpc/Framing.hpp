#pragma once
// How messages become bytes. Over pipes: one compact JSON value per line (encodeLine, LineSplitter). Over
// transports that frame messages themselves (a WebSocket text frame, one HTTP body): the compact text
// alone (encodeText, decodeText). Pure; a LineSplitter belongs to one reader thread.
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::rpc {

// Compact JSON text followed by one line feed. Compact text never holds a raw line feed, so a frame is
// always exactly one line. Invalid UTF-8 inside strings is replaced rather than throwing.
std::string encodeLine(const Json& message);

// Compact JSON text of one message, for a WebSocket text frame or an HTTP body.
std::string encodeText(const Json& message);
// One message from such a frame: a JSON object or, for batches, an array; none for anything else.
std::optional<Json> decodeText(std::string_view text);
// The same for a frame the caller gives up: a long string in it is moved into the value, not copied.
std::optional<Json> decodeTakenText(std::string text);

// Parses one line as a JSON object (surrounding white space and a CR ignored); none for anything else.
std::optional<Json> decodeLine(std::string_view line);

class LineSplitter {
public:
    // Lines completed by `bytes`, without their line feed; bytes after the last line feed wait for more.
    // A line longer than `maxLineBytes` is dropped whole (it could never be a message we accept).
    explicit LineSplitter(size_t maxLineBytes = 64u << 20) : maxLineBytes_(maxLineBytes) {}
    std::vector<std::string> feed(std::string_view bytes);
    // The unterminated rest at the end of the stream, when not empty.
    std::optional<std::string> finish();

private:
    size_t maxLineBytes_;
    std::string buffer_;
    bool discarding_ = false; // inside an over-long line, until its line feed
};

} // namespace zerva::rpc
