#pragma once
// The HTTP/1.1 request subset of the gateway port: one request at the front of a byte buffer becomes a
// parsed request, a terminal refusal (431, 501, 400, 413) or a silent close. What RFC 9112 tells a server to
// refuse is answered 400 (see parseHead). Bodies come with a length or
// chunked; both are held to one size limit, checked before the bytes are buffered. Between head and body
// the parser stops at a gate, so the connection can check authorisation and answer `Expect: 100-continue`
// before the body is read. One parser per connection; not thread-safe; no I/O.
#include "core/router/HTTPRequestData.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zerva {

class HTTPRequestParser {
public:
    static constexpr size_t kMaxHeaderBlock = 65536;        // bytes before CR LF CR LF
    static constexpr int64_t kMaxBody = 52428800;           // largest body, declared or decoded
    static constexpr size_t kUncheckedBody = 1024 * 1024;   // larger bodies wait for the authorisation check
    static constexpr size_t kMaxChunkLine = 4096;           // a chunk-size line with its extensions
    static constexpr size_t kMaxTrailers = kMaxHeaderBlock; // trailer lines after the last chunk

    struct NeedMore {};
    struct Request {
        std::string method;    // upper-cased
        std::string rawTarget; // origin form: an absolute-form target loses its scheme and authority
        // Lower-cased names; a later duplicate wins, but for Transfer-Encoding (one list of all its lines)
        // and Content-Length (every value the same, else refused). An absolute-form target's authority
        // stands as the Host when none came.
        HTTPHeaderMap headers;
        std::string body; // moved out of the parser, never copied
    };
    // The head is parsed and a body follows; parsing stays here until openBodyGate(). `authorize` asks the
    // connection to check the head first: the declared body is large, or a chunked one has just grown past
    // kUncheckedBody. `sendContinue` means the client waits for "100 Continue" before it sends the body.
    struct BodyGate {
        bool authorize = false;
        bool sendContinue = false;
    };
    struct TerminalError {
        int status;
        std::string statusText;
    };
    struct CloseWithoutReply {}; // header block not UTF-8, or a request line of fewer than two tokens
    using Result = std::variant<NeedMore, Request, BodyGate, TerminalError, CloseWithoutReply>;

    // Consumes bytes from the front of `buffer`: the head once it is complete, body bytes as they come (the
    // buffer then keeps only what follows the request). A TerminalError or CloseWithoutReply ends the
    // parser's use: the connection answers and closes.
    Result parse(std::string& buffer);

    // The gate of the last BodyGate is passed: parse() goes on with the body. Passing the authorisation check
    // also lifts it for the rest of this body.
    void openBodyGate();

    // Method, target and headers of the request whose body is being read, for the authorisation check.
    struct HeadView {
        const std::string& method;
        const std::string& rawTarget;
        const HTTPHeaderMap& headers;
    };
    std::optional<HeadView> pendingHead() const;
    // True between a parsed head and its complete body.
    bool readingBody() const { return head_.has_value(); }

    // "/health" for "http://host/health", "/" for "http://host", other targets unchanged; with the
    // authority of an absolute-form target ("host:1" for "http://host:1/x"), none for any other form.
    struct SplitTarget {
        std::string originForm;
        std::optional<std::string> authority;
    };
    static SplitTarget splitAbsoluteForm(std::string target);

private:
    enum class ChunkState { size, data, dataEnd, trailers };
    struct Head {
        std::string method;
        std::string rawTarget;
        HTTPHeaderMap headers;
        bool chunked = false;
        size_t bodyLength = 0; // declared; unused when chunked
        bool expectsContinue = false;
        bool gateShown = false;  // the head's BodyGate was considered
        bool authorized = false; // the large-body check passed
        ChunkState chunkState = ChunkState::size;
        size_t chunkLeft = 0;
        size_t trailerBytes = 0;
        std::string body;
    };
    using HeadResult = std::variant<NeedMore, Head, TerminalError, CloseWithoutReply>;

    HeadResult parseHead(std::string& buffer);
    Result readBody(std::string& buffer);
    Result readChunked(std::string& buffer);
    Request finish();

    size_t scanned_ = 0;          // bytes already searched for the terminator
    std::optional<Head> head_;    // parsed head whose body is still being read
    bool gateWaiting_ = false;    // a BodyGate was returned and openBodyGate() not yet called
    bool gateAuthorizes_ = false; // ... and it asked for the authorisation check
};

} // namespace zerva
