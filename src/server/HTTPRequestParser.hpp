#pragma once
// The HTTP/1.1 request subset of the gateway port: one request at the front of a byte buffer becomes a
// parsed request, a terminal refusal (431, 501, 400, 413) or a silent close. Limits are checked before any
// body is buffered. One parser per connection; not thread-safe; no I/O.
#include "core/router/HTTPRequestData.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace zerva {

class HTTPRequestParser {
public:
    static constexpr size_t kMaxHeaderBlock = 65536; // bytes before CR LF CR LF
    static constexpr int64_t kMaxBody = 52428800;    // largest accepted content-length

    struct NeedMore {};
    struct Request {
        std::string method; // upper-cased
        std::string rawTarget;
        HTTPHeaderMap headers; // lower-cased names; a later duplicate wins
        std::string body;
    };
    struct TerminalError {
        int status;
        std::string statusText;
    };
    struct CloseWithoutReply {}; // header block not UTF-8, or a request line of fewer than two tokens
    using Result = std::variant<NeedMore, Request, TerminalError, CloseWithoutReply>;

    // Looks at the front of `buffer`. A Request's bytes (head, terminator, body) are removed from it;
    // on any other result the buffer is left as it is.
    Result parse(std::string& buffer);

private:
    struct Head {
        std::string method;
        std::string rawTarget;
        HTTPHeaderMap headers;
        size_t headEnd = 0; // offset of the first body byte
        size_t bodyLength = 0;
    };
    std::variant<NeedMore, Head, TerminalError, CloseWithoutReply> parseHead(const std::string& buffer);

    size_t scanned_ = 0;       // bytes already searched for the terminator
    std::optional<Head> head_; // parsed head waiting for its body
};

} // namespace zerva
