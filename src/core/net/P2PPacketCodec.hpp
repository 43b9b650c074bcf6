#pragma once
// The UDP tunnel's datagram: an 18-byte header in the clear ("ZP3P", type, a reserved byte, stream number,
// sequence and acknowledgement numbers, big-endian) followed by a ChaCha20-Poly1305 box (nonce, ciphertext,
// tag) whose associated data is that header. The phone app speaks the same bytes. Pure functions over an
// explicit key; P2PUDPTunnelServer wraps them with its own key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

enum class P2PPacketType : uint8_t {
    punch = 1,
    punchAck = 2,
    keepalive = 3,
    open = 16,
    data = 17,
    ack = 18,
    close = 19,
};

struct P2PPacket {
    P2PPacketType type = P2PPacketType::keepalive;
    uint32_t streamID = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    std::string payload;
};

namespace P2PPacketCodec {

inline constexpr std::string_view kMagic = "ZP3P";
inline constexpr size_t kHeaderSize = 18;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinPacketSize = kHeaderSize + kNonceSize + kTagSize; // 46: empty payload
inline constexpr size_t kMaxDataPayload = 1120;
inline constexpr size_t kKeySize = 32;

// The datagram for a fresh random nonce. When sealing fails (a key that is not 32 bytes, no random bytes)
// the result is the header alone, which every receiver rejects as too short.
std::string encode(std::string_view key, P2PPacketType type, uint32_t streamID, uint32_t seq, uint32_t ack,
                   std::string_view payload);
// None for anything shorter than 46 bytes, without the magic, of an unknown type, or failing authentication
// under `key` (every header byte is authenticated, the reserved one included).
std::optional<P2PPacket> decode(std::string_view key, std::string_view datagram);
// The box's nonce of a datagram of at least 46 bytes (empty otherwise); the replay cache keys on it.
std::string_view nonceOf(std::string_view datagram);

uint32_t readUInt32BE(std::string_view bytes, size_t offset);
bool isPacketType(uint8_t value);

// SHA-256 of the fixed tunnel prefix followed by the token's UTF-8 bytes; a fresh random key when the token
// is empty.
std::string deriveKey(std::string_view pairingToken);

} // namespace P2PPacketCodec
} // namespace zerva
