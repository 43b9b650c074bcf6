/*
 * Tests the encryption of relay messages on two levels: the bare X25519, HKDF-SHA256 and
 * ChaCha20-Poly1305 calls against published vectors, then whole envelopes. Sealing takes the
 * sender's private key and the recipient's public key and yields an envelope with a fresh
 * ephemeral key and salt; opening takes the recipient's private key and, optionally, the sender
 * key to expect. One test pins the random values through the testing entry points so that exact
 * bytes can be compared, while round trips and tampering use newly generated keys. Failures are
 * compared by error kind, which makes the order of the checks inside open visible. The tests share
 * only constants and helpers, so they can run in any order.
 */
#include "core/net/E2EERelayCrypto.hpp"
#include "platform/Crypto.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace zerva;
using Kind = E2EERelayError::Kind;

namespace {

// Reads two digits at a time, so "0700" becomes the bytes 07 00. The bound is i + 1 < size, not i
// < size - 1, because the size is unsigned and an empty string would wrap around. A lone last
// digit is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Gives count consecutive byte values, so counting(0xf0, 10) is f0 to f9. Inputs made this way are
// easy to rebuild in another language when a vector has to be recomputed.
std::string counting(int from, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<char>(from + i));
    return out;
}

// Uses EXPECT because the ASSERT macros only compile in functions that return void.
E2EEPrivateKey keyOf(const std::string& base64) {
    auto key = E2EERelayCrypto::privateKey(base64);
    EXPECT_TRUE(key.ok());
    return key.value();
}

// Serves as both the pylon id and the sender device id, so an envelope in these tests carries it
// twice.
const std::string kPylon = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

} // namespace

// Each side combines its own private key with the other's public key, and both must reach the same
// secret. Checking the public keys first tells a wrong derivation of the key apart from a wrong
// exchange.
TEST(E2EECryptoPrimitives, X25519MatchesRFC7748Section6_1) {
    const std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(Crypto::toHex(*Crypto::x25519PublicKey(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(Crypto::toHex(*Crypto::x25519PublicKey(bob)),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(Crypto::toHex(*Crypto::x25519SharedSecret(alice, *Crypto::x25519PublicKey(bob))), shared);
    EXPECT_EQ(Crypto::toHex(*Crypto::x25519SharedSecret(bob, *Crypto::x25519PublicKey(alice))), shared);
    // A low-order point gives the all-zero secret, which is refused.
    EXPECT_FALSE(Crypto::x25519SharedSecret(alice, std::string(32, '\0')));
}

TEST(E2EECryptoPrimitives, HkdfMatchesRFC5869CaseA1) {
    // The arguments are input key, salt, info and output length. 42 bytes is more than one SHA-256
    // output of 32, so the expansion has to run a second round and cut it to 10 bytes.
    auto okm = Crypto::hkdfSha256(std::string(22, '\x0b'), counting(0, 13), counting(0xf0, 10), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(Crypto::toHex(*okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(E2EECryptoPrimitives, ChaChaPolyMatchesRFC8439Section2_8_2) {
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
        "for the future, sunscreen would be it.";
    const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string key = counting(0x80, 32);
    const std::string nonce = unhex("070000004041424344454647");
    // The result is the ciphertext with the 16-byte tag appended. The cipher does not pad, so the
    // ciphertext is as long as the plaintext: 114 bytes in, 130 out.
    auto sealed = Crypto::chacha20Poly1305Seal(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed);
    const std::string ciphertext = "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8"
                                   "ca9671282fafb69da92728b1a71de"
                                   "0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
                                   "45585808b4831d7bc3ff4def08e4b"
                                   "7a9de576d26586cec64b6116";
    EXPECT_EQ(Crypto::toHex(*sealed), ciphertext + "1ae10b594f09e26a7e902ecbd0600691");
    // Open takes ciphertext and tag separately, hence the split at plaintext.size(). The view
    // points into sealed, which must stay alive and unchanged while box is used; the tampering
    // below therefore works on a copy.
    std::string_view box(*sealed);
    EXPECT_EQ(Crypto::chacha20Poly1305Open(key, nonce, box.substr(0, plaintext.size()),
                                           box.substr(plaintext.size()), aad),
              plaintext);
    std::string tampered = *sealed;
    // One flipped bit in the ciphertext, with the tag left as it was, must make open return
    // nothing rather than altered text.
    tampered[0] ^= 1;
    EXPECT_FALSE(Crypto::chacha20Poly1305Open(key, nonce,
                                              std::string_view(tampered).substr(0, plaintext.size()),
                                              std::string_view(tampered).substr(plaintext.size()), aad));
}

// Pins the envelope format byte for byte. A round trip alone would still pass if seal and open
// changed together, while this test fails as soon as either no longer matches envelopes already in
// circulation.
TEST(E2EERelayCrypto, KnownAnswerEnvelope) {
    // Computed independently (Python's cryptography package) with the same placeholder label and values.
    const E2EEPrivateKey sender = keyOf("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
    const E2EEPrivateKey recipient = keyOf("ISBsQWNbKfvvVhvyCT6qLDQwBsL8Iif1TXu6RV8+J3F=");
    const std::string recipientPub = "WGmv9FBUlzLLqu1eXfmzCm2jHLDldCutWtShp2jxpns=";
    ASSERT_EQ(recipient.publicKeyBase64(), recipientPub);
    // Label, ephemeral private key (bytes 65 to 96), 16-byte salt and 12-byte nonce. With these
    // fixed, sealing has no random input left and gives the same envelope on each run.
    E2EERelayCrypto::FixedSealMaterial material{"test-label-0|", counting(65, 32), counting(0xa0, 16),
                                                counting(0xc0, 12)};
    // The space and newline around the recipient key must be trimmed before use, since the result
    // is compared with an envelope made from the bare key.
    auto sealed = E2EERelayCrypto::sealWithMaterialForTesting(
        "hello relay", sender, kPylon, " " + recipientPub + "\n", kPylon, "relay", material);
    ASSERT_TRUE(sealed.ok()) << sealed.error().description();
    // The last field holds nonce, ciphertext and tag in one: 12 + 11 + 16 = 39 bytes for "hello
    // relay", which is 52 base64 characters.
    const E2EEEnvelope expected{1,
                                kPylon,
                                "relay",
                                kPylon,
                                "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=",
                                "ZLEBsdC+WocEvQePmJUAH8A+jp+VIvGI3RKNmEbUhGY=",
                                Crypto::base64Encode(counting(0xa0, 16)),
                                "wMHCw8TFxsfIycrLvhwuoYTj2X3wNgIpxhuzD0zhX8J/gXE6gqPz"};
    EXPECT_EQ(*sealed, expected);
    auto opened = E2EERelayCrypto::openWithLabelForTesting(expected, recipient, sender.publicKeyBase64(),
                                                           "test-label-0|");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, "hello relay");
    // The production label differs from the placeholder, so the vector does not open under it.
    EXPECT_EQ(E2EERelayCrypto::open(expected, recipient).error().kind, Kind::invalidCiphertext);
}

TEST(E2EERelayCrypto, RoundTripAndFreshValues) {
    const E2EEPrivateKey sender = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    const E2EEPrivateKey recipient = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    const E2EEPrivateKey stranger = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    // Two seals with identical arguments; whatever differs between them can only come from the
    // values drawn anew for each call.
    auto a = E2EERelayCrypto::seal("payload", sender, kPylon, recipient.publicKeyBase64(), kPylon, "relay");
    auto b = E2EERelayCrypto::seal("payload", sender, kPylon, recipient.publicKeyBase64(), kPylon, "relay");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*E2EERelayCrypto::open(*a, recipient, sender.publicKeyBase64()), "payload");
    EXPECT_NE(a->ephemeralPub, b->ephemeralPub);
    EXPECT_NE(a->salt, b->salt);
    EXPECT_NE(a->combined, b->combined);
    // A wrong recipient is reported just like a damaged envelope, because only the failed
    // authentication reveals it.
    EXPECT_EQ(E2EERelayCrypto::open(*a, stranger).error().kind, Kind::invalidCiphertext);
    EXPECT_EQ(E2EEEnvelope::fromJson(a->toJson()), *a);
    // The rvalue call is made on a copy, as it may take the strings out of the object, and a is
    // still needed for the comparison.
    E2EEEnvelope taken = *a;
    EXPECT_EQ(std::move(taken).toJson(), a->toJson());
    // Sealed in its own buffer and encoded in parts: every length of the last group of three, and a long
    // text.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 100001u}) {
        std::string text(length, '\0');
        // Multiplying by 7 and cutting to a byte walks through all 256 values before repeating
        // (index 37 gives 259, stored as 3). The long text thus holds zero bytes and values above
        // 127, which text handling could spoil.
        for (size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>(i * 7);
        auto sealed =
            E2EERelayCrypto::seal(text, sender, kPylon, recipient.publicKeyBase64(), kPylon, "relay");
        ASSERT_TRUE(sealed.ok()) << length;
        // 12 bytes of nonce and 16 of tag surround the text, so length 0 still gives 28 bytes and
        // length 5 gives 33.
        EXPECT_EQ(Crypto::base64Decode(sealed->combined)->size(), 12 + length + 16) << length;
        EXPECT_EQ(*E2EERelayCrypto::open(*sealed, recipient, sender.publicKeyBase64()), text) << length;
    }
}

// Changes one field at a time to another well-formed value: keys keep 32 bytes, the salt keeps 16
// and the base64 still decodes. Size and format checks therefore pass, and the failure has to come
// from authentication. The version is not in the list because a foreign one gets its own error
// kind.
TEST(E2EERelayCrypto, EveryTamperedFieldFailsAuthentication) {
    const E2EEPrivateKey sender = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    const E2EEPrivateKey recipient = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    const std::string otherKey = keyOf(E2EERelayCrypto::generatePrivateKeyBase64()).publicKeyBase64();
    auto sealed =
        E2EERelayCrypto::seal("secret", sender, kPylon, recipient.publicKeyBase64(), kPylon, "relay");
    ASSERT_TRUE(sealed.ok());
    // Picks between two letters so that the first character changes whatever it was; writing a
    // fixed 'a' would do nothing to a string that already starts with one.
    auto flip = [](std::string& text) { text[0] = text[0] == 'a' ? 'b' : 'a'; };
    const std::pair<const char*, std::function<void(E2EEEnvelope&)>> cases[] = {
        {"pylon_id", [&](E2EEEnvelope& e) { flip(e.pylonID); }},
        {"channel_id", [&](E2EEEnvelope& e) { e.channelID = "apns"; }},
        {"sender_device_id", [&](E2EEEnvelope& e) { flip(e.senderDeviceID); }},
        {"sender_pub", [&](E2EEEnvelope& e) { e.senderPub = otherKey; }},
        {"ephemeral_pub", [&](E2EEEnvelope& e) { e.ephemeralPub = otherKey; }},
        {"salt", [&](E2EEEnvelope& e) { e.salt = Crypto::base64Encode(std::string(16, 'x')); }},
        {"combined",
         [&](E2EEEnvelope& e) {
             std::string box = *Crypto::base64Decode(e.combined);
             // In the 34 bytes for "secret", 0 to 11 are the nonce, 12 to 17 the ciphertext and 18
             // to 33 the tag, so index 14 lies in the ciphertext.
             box[14] ^= 1;
             e.combined = Crypto::base64Encode(box);
         }},
    };
    for (const auto& [name, tamper] : cases) {
        E2EEEnvelope envelope = *sealed;
        tamper(envelope);
        // No expected sender is passed; otherwise the sender_pub case would stop at the identity
        // check with a different kind.
        auto opened = E2EERelayCrypto::open(envelope, recipient);
        ASSERT_FALSE(opened.ok()) << name;
        EXPECT_EQ(opened.error().kind, Kind::invalidCiphertext) << name;
    }
    // Sealed for someone else's key: the recipient's own key is part of the derivation.
    auto forOther = E2EERelayCrypto::seal("secret", sender, kPylon, otherKey, kPylon, "relay");
    EXPECT_EQ(E2EERelayCrypto::open(*forOther, recipient).error().kind, Kind::invalidCiphertext);
}

// Gives open envelopes with more than one fault, or a fault at a known stage, and reads from the
// error which check ran first. Reordering the checks changes what the user is told, so the texts
// are compared too.
TEST(E2EERelayCrypto, OpenChecksInOrderWithTheirTexts) {
    const E2EEPrivateKey sender = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    const E2EEPrivateKey recipient = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    auto sealed = E2EERelayCrypto::seal("", sender, kPylon, recipient.publicKeyBase64(), kPylon, "relay");
    ASSERT_TRUE(sealed.ok());
    const std::string otherKey = keyOf(E2EERelayCrypto::generatePrivateKeyBase64()).publicKeyBase64();

    E2EEEnvelope v2 = *sealed;
    v2.v = 2;
    v2.salt = "***"; // the version is checked first
    // The error carries the rejected version number, which the description repeats as v2.
    EXPECT_EQ(E2EERelayCrypto::open(v2, recipient).error(), E2EERelayError::of(Kind::unsupportedVersion, 2));
    EXPECT_EQ(E2EERelayCrypto::open(v2, recipient).error().description(), "不支持的端到端加密协议版本（v2）");

    E2EEEnvelope badSalt = *sealed;
    badSalt.salt = "***";
    // The sender is checked before any decoding; a blank expected key skips the check.
    EXPECT_EQ(E2EERelayCrypto::open(badSalt, recipient, otherKey).error().kind,
              Kind::unexpectedSenderIdentity);
    EXPECT_EQ(E2EERelayCrypto::open(badSalt, recipient, otherKey).error().description(),
              "中继消息发送方身份与已配对设备公钥不匹配，已拦截");
    EXPECT_EQ(E2EERelayCrypto::open(badSalt, recipient, std::string("   ")).error().kind,
              Kind::invalidCiphertext);
    EXPECT_EQ(E2EERelayCrypto::open(badSalt, recipient).error().description(), "密文校验失败或已被篡改");

    E2EEEnvelope badCombined = *sealed;
    badCombined.combined = "no base64!";
    EXPECT_EQ(E2EERelayCrypto::open(badCombined, recipient).error().kind, Kind::invalidCiphertext);
    E2EEEnvelope shortKey = *sealed;
    // 31 bytes encode to valid base64, so decoding succeeds and the length check is what refuses
    // the key.
    shortKey.ephemeralPub = Crypto::base64Encode(std::string(31, 'k'));
    EXPECT_EQ(E2EERelayCrypto::open(shortKey, recipient).error().kind, Kind::invalidKeySize);

    E2EEEnvelope box27 = *sealed;
    // One byte less than the 12 + 16 that nonce and tag need, so it is refused for its size before
    // any decryption.
    box27.combined = Crypto::base64Encode(Crypto::base64Decode(sealed->combined)->substr(0, 27));
    EXPECT_EQ(E2EERelayCrypto::open(box27, recipient).error().kind, Kind::invalidParameterSize);
    // 28 bytes: an empty plaintext that authenticates.
    EXPECT_EQ(Crypto::base64Decode(sealed->combined)->size(), 28u);
    EXPECT_EQ(*E2EERelayCrypto::open(*sealed, recipient, "  " + sender.publicKeyBase64() + "\n"), "");

    // An identity field long enough to push the info past 4 KiB is refused before deriving.
    E2EEEnvelope longInfo = *sealed;
    // 5000 characters exceed 4096 on their own, whatever the other fields add. Sealing applies the
    // same limit, as the second check shows.
    longInfo.senderDeviceID = std::string(5000, 'd');
    EXPECT_EQ(E2EERelayCrypto::open(longInfo, recipient).error().kind, Kind::invalidCiphertext);
    EXPECT_EQ(E2EERelayCrypto::seal("x", sender, std::string(5000, 'd'), recipient.publicKeyBase64(), kPylon,
                                    "relay")
                  .error()
                  .kind,
              Kind::invalidCiphertext);
}

TEST(E2EERelayCrypto, RecipientKeyAndPrivateKeyForms) {
    const E2EEPrivateKey sender = keyOf(E2EERelayCrypto::generatePrivateKeyBase64());
    const std::string recipient = keyOf(E2EERelayCrypto::generatePrivateKeyBase64()).publicKeyBase64();
    auto sealWith = [&](const std::string& key) {
        return E2EERelayCrypto::seal("x", sender, kPylon, key, kPylon, "relay");
    };
    EXPECT_TRUE(sealWith("  " + recipient + "\n").ok());
    EXPECT_EQ(sealWith("*" + recipient.substr(1)).error().kind, Kind::invalidKeyMaterial);
    // Swaps the character at index 20 for a space and keeps the length. Whitespace is forgiven
    // around a key but not inside it.
    EXPECT_EQ(sealWith(recipient.substr(0, 20) + " " + recipient.substr(21)).error().kind,
              Kind::invalidKeyMaterial);
    EXPECT_EQ(sealWith(Crypto::base64Encode(std::string(31, 'k'))).error().kind, Kind::invalidKeySize);
    // An empty recipient key counts as zero decoded bytes and fails on size, whereas an empty
    // private key is refused as invalid material.
    EXPECT_EQ(sealWith("").error().kind, Kind::invalidKeySize);

    EXPECT_EQ(E2EERelayCrypto::privateKey("").error().kind, Kind::invalidKeyMaterial);
    EXPECT_EQ(E2EERelayCrypto::privateKey("a=bc").error().kind, Kind::invalidKeyMaterial);
    EXPECT_EQ(E2EERelayCrypto::privateKey(Crypto::base64Encode("short")).error().kind, Kind::invalidKeySize);
    // 32 bytes fill eleven groups of three, the last one padded, and 11 * 4 = 44 characters.
    EXPECT_EQ(E2EERelayCrypto::publicKeyBase64(E2EERelayCrypto::generatePrivateKeyBase64()).size(), 44u);
    EXPECT_EQ(E2EERelayCrypto::publicKeyBase64(""), "");
    EXPECT_EQ(E2EERelayCrypto::publicKeyBase64("\n AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP= "),
              "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");
}

TEST(E2EERelayCrypto, Fingerprint) {
    const std::string key = E2EERelayCrypto::publicKeyBase64(E2EERelayCrypto::generatePrivateKeyBase64());
    const std::string print = E2EERelayCrypto::fingerprint(key);
    // Eight bytes as two hex digits each, plus seven colons: 16 + 7 = 23. The colons fall on
    // indexes 2, 5 and so on up to 20, which is what i % 3 == 2 selects below.
    ASSERT_EQ(print.size(), 23u);
    for (size_t i = 0; i < print.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(print[i], ':');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(print[i])) && !std::islower(print[i]));
    }
    EXPECT_EQ(print, E2EERelayCrypto::fingerprint(" " + key + "\n"));
    // SHA-256("abc") begins BA7816BF8F01CFEA.
    EXPECT_EQ(E2EERelayCrypto::fingerprint("YWJj"), "BA:78:16:BF:8F:01:CF:EA");
    // Input that gives no bytes to hash yields an empty string instead of an error, so callers
    // have to check for it.
    EXPECT_EQ(E2EERelayCrypto::fingerprint(""), "");
    EXPECT_EQ(E2EERelayCrypto::fingerprint("ab*c"), "");
}

// Decoding fills in no defaults: each key is removed in turn from a fresh copy, and each gap must
// throw. Comparing the round trip with full also proves that encoding adds no further keys.
TEST(E2EERelayCrypto, EnvelopeJsonNeedsAllEightKeys) {
    const Json full = {{"v", 1},
                       {"pylon_id", "p"},
                       {"channel_id", "relay"},
                       {"sender_device_id", "d"},
                       {"sender_pub", "s"},
                       {"ephemeral_pub", "e"},
                       {"salt", "x"},
                       {"combined", "c"}};
    EXPECT_EQ(E2EEEnvelope::fromJson(full).toJson(), full);
    for (const auto& [key, value] : full.items()) {
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW(E2EEEnvelope::fromJson(missing), DecodeError) << key;
    }
    Json wrongType = full;
    // A number written as a string is refused, not converted.
    wrongType["v"] = "1";
    EXPECT_THROW(E2EEEnvelope::fromJson(wrongType), DecodeError);
}
