#pragma once
// A connected live-channel peer as the router sees it: the local server's connection or the relay's
// virtual socket. The router holds sinks weakly (std::weak_ptr) and may call sendJSON from any thread.
#include "platform/Json.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace zerva {

class WebSocketClientSink {
public:
    virtual ~WebSocketClientSink() = default;

    // Upper-case UUID text; fixed for the sink's life.
    virtual const std::string& connectionID() const = 0;
    // Sends `object` as one text message. Any thread; returns at once; never fails towards the caller
    // (a value that cannot be serialised, or a peer that has gone, drops the message silently). Messages
    // sent from one thread leave in the order of the calls.
    virtual void sendJSON(const Json& object) = 0;
    // The same for a value already written as dumpCompact writes it (a long reply's text is then escaped
    // once, into the message it goes out in). The default parses it back for sendJSON.
    virtual void sendText(std::string text) {
        if (auto object = loose::parse(text)) sendJSON(*object);
    }
    // Ends the channel with a close frame of `code` (1008: its credential is no longer valid). Any thread;
    // returns at once. The default does nothing: a peer the router cannot end (the relay's, whose
    // channels belong to a paired phone's key, not to the token).
    virtual void closeChannel(uint16_t code) { (void)code; }
    // Appends the message's next piece to `out`; false once that piece was the last.
    using TextPieces = std::function<bool(std::string& out)>;
    // The same for a message made piece by piece, each piece asked for once the peer has taken the one
    // before (a long reply is then not copied whole into its message). No other message goes out between
    // its pieces. `next` may run later, on another thread: it must own what it reads. The default gathers
    // the pieces, in room for `expectedSize` bytes, for sendText.
    virtual void sendTextPieces(TextPieces next, size_t expectedSize) {
        std::string text;
        text.reserve(expectedSize + 16);
        while (next(text)) {
        }
        sendText(std::move(text));
    }
};

} // namespace zerva
