#pragma once
// Splits a peer's byte stream into JSON-RPC messages when the peer may use either framing: one JSON object
// per line, or a "Content-Length:" header block, a blank line (CR LF CR LF) and that many bytes of JSON.
// Both may be mixed in one stream; each message is read by the framing it starts with: a header block
// (lines "Name: value" ended by CR LF, from the front of the unread bytes to the blank line) is a frame,
// anything else is one line. Lines that are not JSON objects (log output, blank lines, arrays) and
// frame bodies that are not objects are dropped. A header block without a usable length (missing,
// negative, overflowing or not a number) stops framing: the bytes stay and nothing more is delivered.
// A frame, line or unframed rest larger than the limit ends the stream as `oversized`.
// Pure; one reader thread owns a framer.
#include "platform/Json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zerva::rpc {

class StreamFramer {
public:
    static constexpr size_t kDefaultMaxFrameBytes = size_t{64} << 20;

    struct Output {
        std::vector<Json> messages; // complete messages, in stream order
        bool oversized = false;     // the peer broke the size limit; ignore the rest of the stream
    };

    explicit StreamFramer(size_t maxFrameBytes = kDefaultMaxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

    Output feed(std::string_view bytes);

private:
    enum class Step { message, dropped, wait, stalled, oversized };
    enum class HeaderBlock { none, partial, complete };
    // Whether `buffer` starts with a header block; `headerEnd` is then where its CR LF CR LF begins.
    static HeaderBlock scanHeaderBlock(std::string_view buffer, size_t& headerEnd);
    Step next(Json& message);
    Step nextHeaderFrame(size_t headerEnd, Json& message);
    Step nextLine(Json& message);

    size_t maxFrameBytes_;
    std::string buffer_;
    bool broken_ = false; // oversized seen: nothing more is framed
};

} // namespace zerva::rpc
