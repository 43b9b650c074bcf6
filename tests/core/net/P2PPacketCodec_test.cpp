// The tunnel datagram and key: sizes, refused types, authenticated header bytes, fresh nonces.
#include "core/net/P2PPacketCodec.hpp"
#include "core/net/P2PUDPTunnelServer.hpp"
#include "core/net/ProtocolLabels.hpp"
#include "platform/Crypto.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

// A SHA-256 digest is 32 bytes, the key length ChaCha20-Poly1305 takes.
const std::string kKey = Crypto::sha256("a test key");

} // namespace

TEST(P2PPacketCodec, EmptyPayloadIs46BytesAndOneShorterIsInvalid) {
    std::string packet = P2PPacketCodec::encode(kKey, P2PPacketType::keepalive, 0, 0, 0, "");
    // 18 header bytes, a 12-byte nonce and a 16-byte tag make 46. The payload adds its own length
    // and no padding, so 1120 bytes give 1166 below.
    ASSERT_EQ(packet.size(), 46u);
    EXPECT_EQ(packet.substr(0, 4), "ZP3P");
    ASSERT_TRUE(P2PPacketCodec::decode(kKey, packet));
    EXPECT_FALSE(P2PPacketCodec::decode(kKey, packet.substr(0, 45)));

    std::string chunk(1120, 'x');
    std::string largest = P2PPacketCodec::encode(kKey, P2PPacketType::data, 7, 1, 0, chunk);
    EXPECT_EQ(largest.size(), 1166u);
    auto decoded = P2PPacketCodec::decode(kKey, largest);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->payload, chunk);
}

TEST(P2PPacketCodec, HeaderFieldsAreBigEndianAndRoundTrip) {
    std::string packet =
        P2PPacketCodec::encode(kKey, P2PPacketType::ack, 0x01020304, 0xA0B0C0D0, 0xFFFFFFFE, "hello");
    EXPECT_EQ(static_cast<uint8_t>(packet[4]), 18);
    EXPECT_EQ(packet[5], '\0');
    EXPECT_EQ(P2PPacketCodec::readUInt32BE(packet, 6), 0x01020304u);
    // Compares the raw bytes, so the check does not depend on readUInt32BE being right.
    EXPECT_EQ(std::string(packet.substr(6, 4)), std::string("\x01\x02\x03\x04", 4));
    auto decoded = P2PPacketCodec::decode(kKey, packet);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, P2PPacketType::ack);
    EXPECT_EQ(decoded->streamID, 0x01020304u);
    EXPECT_EQ(decoded->seq, 0xA0B0C0D0u);
    EXPECT_EQ(decoded->ack, 0xFFFFFFFEu);
    EXPECT_EQ(decoded->payload, "hello");
}

// The header travels in the clear but is covered by the tag. A changed stream ID, seq or ack still
// looks well formed, so only the tag can give it away.
TEST(P2PPacketCodec, EveryHeaderByteIsAuthenticated) {
    const std::string packet = P2PPacketCodec::encode(kKey, P2PPacketType::data, 3, 1, 0, "payload");
    for (size_t i = 0; i < P2PPacketCodec::kHeaderSize; ++i) {
        std::string changed = packet;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(P2PPacketCodec::decode(kKey, changed)) << "header byte " << i;
    }
    // Tampering with the nonce, ciphertext or tag fails too; a wrong key as well.
    for (size_t i : {size_t(18), size_t(30), packet.size() - 1}) {
        std::string changed = packet;
        changed[i] = static_cast<char>(changed[i] ^ 0x80);
        EXPECT_FALSE(P2PPacketCodec::decode(kKey, changed)) << "byte " << i;
    }
    EXPECT_FALSE(P2PPacketCodec::decode(Crypto::sha256("another key"), packet));
}

TEST(P2PPacketCodec, ReservedByteSealedByTheSenderIsAccepted) {
    // A sender that sets the reserved byte before sealing: authenticated as it stands, not examined.
    std::string header = "ZP3P";
    header += static_cast<char>(P2PPacketType::keepalive);
    header += static_cast<char>(0x7F);
    // Stream ID, seq and ack, all zero, complete the 18 header bytes: 4 magic, 1 type, 1 reserved
    // and 12 here.
    header += std::string(12, '\0');
    const std::string nonce(12, '\x05');
    // The header goes in as associated data and the plaintext is empty, so the sealed result is
    // the 16-byte tag alone.
    auto sealed = Crypto::chacha20Poly1305Seal(kKey, nonce, "", header);
    ASSERT_TRUE(sealed);
    auto decoded = P2PPacketCodec::decode(kKey, header + nonce + *sealed);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, P2PPacketType::keepalive);
}

TEST(P2PPacketCodec, UndefinedTypesAndWrongMagicAreRefused) {
    const std::string packet = P2PPacketCodec::encode(kKey, P2PPacketType::punch, 0, 0, 0, "token");
    // The values just outside the two defined ranges, 1 to 3 and 16 to 19, plus the largest byte.
    // A changed type byte would also break the tag, so isPacketType is asked separately.
    for (int type : {0, 4, 15, 20, 255}) {
        std::string changed = packet;
        changed[4] = static_cast<char>(type);
        EXPECT_FALSE(P2PPacketCodec::isPacketType(static_cast<uint8_t>(type)));
        EXPECT_FALSE(P2PPacketCodec::decode(kKey, changed)) << type;
    }
    for (int type : {1, 2, 3, 16, 17, 18, 19})
        EXPECT_TRUE(P2PPacketCodec::isPacketType(static_cast<uint8_t>(type))) << type;
    std::string wrongMagic = packet;
    wrongMagic[3] = 'Q';
    EXPECT_FALSE(P2PPacketCodec::decode(kKey, wrongMagic));
}

TEST(P2PPacketCodec, TwoEncodingsDifferAndBothDecode) {
    std::string a = P2PPacketCodec::encode(kKey, P2PPacketType::data, 1, 1, 0, "same bytes");
    std::string b = P2PPacketCodec::encode(kKey, P2PPacketType::data, 1, 1, 0, "same bytes");
    // The inputs are identical, so the difference comes from the fresh nonce of each call. Reusing
    // a nonce under one key would expose the XOR of the two payloads.
    EXPECT_NE(a, b);
    EXPECT_NE(P2PPacketCodec::nonceOf(a), P2PPacketCodec::nonceOf(b));
    // The first 18 bytes are the unencrypted header, which depends on the arguments alone.
    EXPECT_EQ(a.substr(0, 18), b.substr(0, 18));
    ASSERT_TRUE(P2PPacketCodec::decode(kKey, a));
    ASSERT_TRUE(P2PPacketCodec::decode(kKey, b));
    EXPECT_EQ(P2PPacketCodec::decode(kKey, a)->payload, P2PPacketCodec::decode(kKey, b)->payload);
}

TEST(P2PPacketCodec, KeyIsTheHashOfThePrefixAndToken) {
    // The prefix is the fixed 11-byte label; the vector is computed independently of deriveKey.
    ASSERT_EQ(ProtocolLabels::kUDPTunnelKeyPrefix.size(), 11u);
    // Non-ASCII on purpose: the token is hashed as its raw bytes.
    const std::string token = "配对Token-123";
    const std::string expected = Crypto::sha256(std::string(ProtocolLabels::kUDPTunnelKeyPrefix) + token);
    EXPECT_EQ(P2PPacketCodec::deriveKey(token), expected);
    EXPECT_EQ(P2PPacketCodec::deriveKey(token), P2PPacketCodec::deriveKey(token));
    // SHA-256("zerva-p2p1|token"): a fixed vector the phone app can check against.
    EXPECT_EQ(Crypto::toHex(P2PPacketCodec::deriveKey("token")),
              "ce561f2aa0c05863297549b3bf26f1bb7f76c025e4861b68894b3fa4b7d795d0");

    P2PUDPTunnelServer server(token);
    EXPECT_EQ(server.p2pKeyBase64(), Crypto::base64Encode(expected));
    // Base64 turns 32 bytes into 11 groups of 4 characters, padding included.
    EXPECT_EQ(server.p2pKeyBase64().size(), 44u);
    // The server was never started: encoding and decoding need only its key, not a socket.
    const std::string packet = server.encodePacket(P2PPacketType::keepalive, 0, 0, 0, "");
    EXPECT_TRUE(P2PPacketCodec::decode(expected, packet));

    // Replaces the key in place, so the same server object can no longer read the packet it made
    // above.
    server.updatePairingToken("another token");
    EXPECT_NE(server.p2pKeyBase64(), Crypto::base64Encode(expected));
    EXPECT_FALSE(server.decodePacket(packet)) << "packets under the old key stop decoding";
}

// Hashing the fixed prefix with an empty token would give a key anyone could compute, so each
// derivation draws a random one instead.
TEST(P2PPacketCodec, EmptyTokensGiveRandomKeys) {
    P2PUDPTunnelServer first("");
    P2PUDPTunnelServer second("");
    EXPECT_NE(first.p2pKeyBase64(), second.p2pKeyBase64());
    const std::string before = first.p2pKeyBase64();
    // Even an unchanged empty token changes the key, so a phone holding the earlier one would no
    // longer match.
    first.updatePairingToken("");
    EXPECT_NE(first.p2pKeyBase64(), before);
    EXPECT_EQ(first.p2pKeyBase64().size(), 44u);
    // Two calls disagree here, unlike with a real token, so a caller has to keep the result and
    // not derive it again.
    EXPECT_NE(P2PPacketCodec::deriveKey(""), P2PPacketCodec::deriveKey(""));
    EXPECT_EQ(P2PPacketCodec::deriveKey("").size(), 32u);
}
