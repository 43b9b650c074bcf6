/*
 * Builds and opens the tunnel's datagrams. encode() writes the header and seals the payload with
 * that header as associated data; decode() takes the same layout apart, after cheap checks that
 * need no key. Nothing is kept between calls, so holding the key and remembering nonces are left
 * to the caller.
 */
#include "core/net/P2PPacketCodec.hpp"

#include "core/net/ProtocolLabels.hpp"
#include "platform/Crypto.hpp"
#include "platform/Random.hpp"

namespace zerva::P2PPacketCodec {

namespace {

void appendUInt32BE(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

} // namespace

// Gives 0 when fewer than four bytes remain at `offset`, which looks the same as a real zero, so
// callers check the size first, as decode() does. The bytes 00 00 01 02 give 258.
uint32_t readUInt32BE(std::string_view bytes, size_t offset) {
    if (offset + 4 > bytes.size()) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// Mirrors the values of P2PPacketType, so decode() can cast a byte that passes; a new enumerator
// must be admitted here too.
bool isPacketType(uint8_t value) {
    return (value >= 1 && value <= 3) || (value >= 16 && value <= 19);
}

std::string encode(std::string_view key, P2PPacketType type, uint32_t streamID, uint32_t seq, uint32_t ack,
                   std::string_view payload) {
    std::string packet(kMagic);
    packet.reserve(kMinPacketSize + payload.size());
    packet.push_back(static_cast<char>(type));
    packet.push_back('\0');
    appendUInt32BE(packet, streamID);
    appendUInt32BE(packet, seq);
    appendUInt32BE(packet, ack);
    std::optional<std::string> nonce = Crypto::secureRandomBytes(kNonceSize);
    if (!nonce) return packet;
    // `packet` is exactly the 18 header bytes at this point. Appending the nonce before sealing
    // would change the associated data, and decode() would then reject the datagram.
    std::optional<std::string> sealed = Crypto::chacha20Poly1305Seal(key, *nonce, payload, packet);
    if (!sealed) return packet;
    packet += *nonce;
    packet += *sealed;
    return packet;
}

std::optional<P2PPacket> decode(std::string_view key, std::string_view datagram) {
    if (datagram.size() < kMinPacketSize) return std::nullopt;
    if (datagram.substr(0, 4) != kMagic) return std::nullopt;
    const auto typeByte = static_cast<uint8_t>(datagram[4]);
    if (!isPacketType(typeByte)) return std::nullopt;
    std::string_view header = datagram.substr(0, kHeaderSize);
    // The length check above keeps the subtractions below from wrapping: a 46-byte datagram leaves
    // a 28-byte box, split into 12 bytes of nonce, none of ciphertext and 16 of tag.
    std::string_view box = datagram.substr(kHeaderSize);
    std::optional<std::string> payload = Crypto::chacha20Poly1305Open(
        key, box.substr(0, kNonceSize), box.substr(kNonceSize, box.size() - kNonceSize - kTagSize),
        box.substr(box.size() - kTagSize), header);
    if (!payload) return std::nullopt;
    return P2PPacket{static_cast<P2PPacketType>(typeByte), readUInt32BE(datagram, 6),
                     readUInt32BE(datagram, 10), readUInt32BE(datagram, 14), std::move(*payload)};
}

std::string_view nonceOf(std::string_view datagram) {
    if (datagram.size() < kMinPacketSize) return {};
    return datagram.substr(kHeaderSize, kNonceSize);
}

std::string deriveKey(std::string_view pairingToken) {
    // Each call gives a different key here, so the caller has to keep the result; it cannot be
    // derived again.
    if (pairingToken.empty()) return Random::bytes(kKeySize);
    std::string material(ProtocolLabels::kUDPTunnelKeyPrefix);
    material += pairingToken;
    return Crypto::sha256(material);
}

} // namespace zerva::P2PPacketCodec
