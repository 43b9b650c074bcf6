#pragma once
// Newline-delimited framing: one compact JSON value per line. encodeLine() makes a frame; LineSplitter
// cuts a byte stream into lines. Pure; a LineSplitter belongs to one reader thread.
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::rpc {

// Compact JSON text followed by one line feed. Compact text never holds a raw line feed, so a frame is
// always exactly one line. Invalid UTF-8 inside strings is replaced rather than throwing.
std::string encodeLine(const Json& message);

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
