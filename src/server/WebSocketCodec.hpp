#pragma once
// RFC 6455 framing: pure functions that turn bytes into frames or a close code, and frames into bytes. No
// state, no I/O, no thread rule. A server requires its peer's frames masked (MaskRule::required); frames
// this codec encodes are never masked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zerva::WebSocketCodec {

enum class Opcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct Frame {
    bool fin = true;
    Opcode opcode = Opcode::text;
    std::string payload; // unmasked
    bool operator==(const Frame&) const = default;
};

inline constexpr std::string_view kHandshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr uint64_t kMaxFramePayload = 67108864;      // 64 MiB; larger gives 1009
inline constexpr uint64_t kMaxFragmentedMessage = 16777216; // 16 MiB in total; larger gives 1009
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseMessageTooBig = 1009;

struct Incomplete {
    bool operator==(const Incomplete&) const = default;
};
struct ProtocolError {
    uint16_t code;
    bool operator==(const ProtocolError&) const = default;
};
using DecodeResult = std::variant<Frame, ProtocolError, Incomplete>;

// Base64 of SHA-1 over the trimmed key followed by the handshake GUID.
std::string acceptKey(std::string_view key);

enum class MaskRule { any, required };

// Decodes the frame at `offset` of `buffer`. On a frame, advances `offset` past it; on a protocol error,
// the caller must discard the whole buffer; on Incomplete nothing is consumed. A 64-bit length above
// 64 MiB, and an unmasked frame where masks are required, are refused from the header alone.
DecodeResult decodeFrameAt(std::string_view buffer, size_t& offset, MaskRule rule = MaskRule::any);
// The bytes of the whole frame at `offset` (header, key and payload) once its header is in; none before
// that, and none for a header decodeFrameAt refuses.
std::optional<uint64_t> frameSizeAt(std::string_view buffer, size_t offset, MaskRule rule = MaskRule::any);
// decodeFrameAt, but a frame that ends `buffer` is unmasked in the buffer's own bytes and takes them for its
// payload, leaving `buffer` empty and `offset` 0: a long message is not copied.
DecodeResult takeFrameAt(std::string& buffer, size_t& offset, MaskRule rule = MaskRule::any);
// The same on a buffer that is consumed from the front: a decoded frame's bytes are removed, a protocol
// error empties the buffer.
DecodeResult decodeNextFrameStrict(std::string& buffer);
// Frames only: none for both Incomplete and errors.
std::optional<Frame> decodeNextFrame(std::string& buffer);

// Header and payload of one unmasked frame, shortest length form.
std::string encodeFrame(Opcode opcode, std::string_view payload, bool fin = true);
inline std::string encodeText(std::string_view text) {
    return encodeFrame(Opcode::text, text, true);
}
// The same frame made in `text`'s own buffer (which mostly has room for the header already), so that a
// long message is not copied once more.
std::string encodeOwnedText(std::string text);
// The same for any frame whose payload starts at byte `offset` of its buffer (the bytes before it are
// replaced by the header).
std::string encodeOwned(Opcode opcode, std::string payload, bool fin, size_t offset = 0);

} // namespace zerva::WebSocketCodec
