/*
 * Checks random strings, numbers and bytes, UUIDs, and the digest, base64, X25519 and comparison
 * functions. Fixed results are held against known values. Random ones can only be tested for size,
 * range and alphabet, and by drawing twice and expecting a difference, with sizes chosen so that a
 * chance failure is out of the question in practice.
 */
#include "platform/Crypto.hpp"
#include "platform/Random.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace zerva;

TEST(Random, StringUsesOnlyAlphabetAndCoversIt) {
    const std::string alphabet = "abc";
    std::set<char> seen;
    for (int i = 0; i < 50; ++i)
        for (char c : Random::string(20, alphabet)) {
            EXPECT_NE(alphabet.find(c), std::string::npos);
            seen.insert(c);
        }
    // With 1000 characters drawn from three letters, a missing letter means a faulty choice and
    // not bad luck.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Random, UniformStaysInRange) {
    // The bound itself is excluded: 57 allows 0 to 56.
    for (int i = 0; i < 1000; ++i)
        EXPECT_LT(Random::uniform(57), 57u);
}

TEST(Random, BytesFillEveryRequestedByte) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(n);
        std::string b = Random::bytes(n);
        ASSERT_EQ(b.size(), n);
        // Short draws may well be equal, two single bytes once in 256 times, so only 16 bytes and
        // more are compared.
        if (n >= 16) {
            EXPECT_NE(b, Random::bytes(n));
        }
    }
    // A request filled only in part would leave a zero tail: its last 64 KiB hold every byte value.
    std::string big = Random::bytes(size_t{1} << 20);
    // Among 65536 random bytes each value is expected 256 times, so a missing one points to a tail
    // that was not filled.
    std::set<unsigned char> tail(big.end() - 65536, big.end());
    EXPECT_EQ(tail.size(), 256u);
}

TEST(Uuid, FormsAndValidation) {
    auto up = Uuid::make();
    auto low = Uuid::makeLower();
    EXPECT_TRUE(Uuid::isValid(up));
    EXPECT_TRUE(Uuid::isValid(low));
    // Index 14 is the first digit of the third group, the version: 4 marks a random UUID.
    EXPECT_EQ(up[14], '4');
    for (char c : up)
        EXPECT_FALSE(c >= 'a' && c <= 'f');
    for (char c : low)
        EXPECT_FALSE(c >= 'A' && c <= 'F');
    EXPECT_NE(Uuid::make(), Uuid::make());
    EXPECT_EQ(Uuid::normalized("0f8fad5b-d9cb-469f-a165-70867728950e"),
              "0F8FAD5B-D9CB-469F-A165-70867728950E");
    // One digit short, then a wrong separator, then a letter that is no hex digit.
    EXPECT_FALSE(Uuid::isValid("0f8fad5b-d9cb-469f-a165-70867728950"));
    EXPECT_FALSE(Uuid::isValid("0f8fad5bxd9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(Uuid::isValid("0g8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST(Crypto, KnownDigestsAndBase64) {
    EXPECT_EQ(Crypto::toHex(Crypto::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Crypto::toHex(Crypto::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Lengths 0 to 6 go through each kind of padding: none, two signs and one.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto enc = Crypto::base64Encode(s);
        EXPECT_EQ(Crypto::base64Decode(enc), s);
    }
    EXPECT_EQ(Crypto::base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Crypto::base64Encode("fo"), "Zm8=");
    // Missing padding, a foreign character and padding in the middle are each refused, not decoded
    // in part.
    EXPECT_FALSE(Crypto::base64Decode("Zm8"));
    EXPECT_FALSE(Crypto::base64Decode("Zm8*"));
    EXPECT_FALSE(Crypto::base64Decode("Z=8="));
}

TEST(Crypto, X25519PublicKeyMatchesKnownVector) {
    // Alice's key pair from RFC 7748 section 6.1.
    auto priv = Crypto::base64Decode("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
    ASSERT_TRUE(priv);
    auto pub = Crypto::x25519PublicKey(*priv);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Crypto::toHex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_FALSE(Crypto::x25519PublicKey("short"));
    auto fresh = Crypto::x25519GeneratePrivateKey();
    EXPECT_EQ(fresh.size(), 32u);
    // 32 bytes make 11 groups of three, the last one padded, and so 44 characters.
    EXPECT_EQ(Crypto::base64Encode(fresh).size(), 44u);
}

TEST(Crypto, GeneratedX25519KeysAreClampedAndAgree) {
    const std::string a = Crypto::x25519GeneratePrivateKey();
    const std::string b = Crypto::x25519GeneratePrivateKey();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    for (const std::string& key : {a, b}) {
        // Clamping clears the low three bits of the first byte. In the last byte it clears the top
        // bit and sets the next one, so 0xFF would become 0x7F.
        EXPECT_EQ(static_cast<unsigned char>(key[0]) & 7, 0);
        EXPECT_EQ(static_cast<unsigned char>(key[31]) & 0xC0, 0x40);
    }
    auto pairA = Crypto::X25519KeyPair::fromPrivateKey(a);
    auto pairB = Crypto::X25519KeyPair::fromPrivateKey(b);
    ASSERT_TRUE(pairA && pairB);
    EXPECT_EQ(Crypto::x25519PublicKey(a), pairA->publicKey());
    auto ab = pairA->sharedSecret(pairB->publicKey());
    // Without this check, two failed exchanges would compare as equal below.
    ASSERT_TRUE(ab);
    EXPECT_EQ(ab, pairB->sharedSecret(pairA->publicKey()));
}

TEST(Crypto, ConstantTimeEquals) {
    EXPECT_TRUE(Crypto::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(Crypto::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(Crypto::constantTimeEquals("abc", "abcd"));
    EXPECT_TRUE(Crypto::constantTimeEquals("", ""));
}
