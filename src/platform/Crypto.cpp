/*
 * Turns byte strings into digests, text encodings, keys, secrets and sealed messages, most of it
 * through OpenSSL's EVP calls. Library objects sit in unique_ptr owners, so an early return frees
 * what was made up to then. Sizes of keys, nonces and tags are checked before their pointers reach
 * the library, which is given no length for some of them. Failures come back as nullopt, or as an
 * empty string from the digests. One-shot key agreement goes through the key pair class, and
 * sealing to a new string goes through the in-place form.
 */
#include "platform/Crypto.hpp"

#include "platform/Random.hpp"

#include <cstring>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace zerva::Crypto {

namespace {

// The library reports the length it wrote, so one buffer of the largest digest size serves every
// algorithm. A failed digest gives an empty string, which a caller can tell from a real one only
// by its length.
std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), len);
}

// A deleter type rather than a function pointer, so a Pkey can be built from the raw pointer
// alone. EVP_PKEY_free accepts null.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

} // namespace

std::string sha1(std::string_view data) {
    return digest(EVP_sha1(), data);
}
std::string sha256(std::string_view data) {
    return digest(EVP_sha256(), data);
}

std::string toHex(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The loop variable is unsigned because a plain char may be negative, and c >> 4 would then
    // index before the table. Byte 0xA7 gives 'a' (10) and then '7'.
    for (unsigned char c : bytes) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    base64Append(out, bytes);
    return out;
}

void base64Append(std::string& out, std::string_view bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap round for inputs shorter
    // than two bytes. Three bytes are packed into 24 bits and cut into four 6-bit indexes, so
    // "Man" becomes "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // One byte is left over. Its 8 bits fill one character and the top two bits of a second: "M"
    // (0x4D) gives indexes 19 and 16, so "TQ==". When the size is a multiple of three, neither
    // branch runs and no padding is added.
    if (i + 1 == bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
}

// Decodes four characters at a time into 24 bits. Empty text passes the size check, skips the loop
// and gives an empty string, not nullopt.
std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised only at the end of the last group. Elsewhere '=' has no value and
        // the text is refused, as in "TQ==TQ==", "T===" or "TQ=A".
        if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            int d;
            // Padding positions count as zero bits, so the real bits keep their places in v. For
            // "TQ==" v is 0x4D0000, and with pad 2 only its top byte, 'M', is output.
            if (k >= 4 - pad) {
                d = 0;
            } else {
                d = value(c);
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

std::string x25519GeneratePrivateKey() {
    // An X25519 private key is 32 random bytes; they are clamped here as the library's own generator
    // stores them, without starting the library (a first start writes a key before any crypto is needed).
    std::string out = Random::bytes(32);
    // Clears the three lowest bits of the little-endian scalar, making it a multiple of 8: 0xFF
    // becomes 0xF8.
    out[0] = static_cast<char>(static_cast<unsigned char>(out[0]) & 248);
    // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
    out[31] = static_cast<char>((static_cast<unsigned char>(out[31]) & 127) | 64);
    return out;
}

std::optional<std::string> x25519PublicKey(std::string_view privateKey) {
    if (privateKey.size() != 32) return std::nullopt;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(privateKey.data()), 32));
    if (!key) return std::nullopt;
    std::string out(32, '\0');
    // The length goes in as the room available and comes back as the bytes written, so it is
    // checked again after the call.
    size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
        len != 32)
        return std::nullopt;
    return out;
}

// Three outcomes: nullopt when the check could not be set up, true for a match, and false for
// everything else. EVP_DigestVerify can also return a negative error, so its result is compared
// with 1 and not used as a truth value.
std::optional<bool> ed25519Verify(std::string_view publicKey, std::string_view message,
                                  std::string_view signature) {
    if (publicKey.size() != 32) return std::nullopt;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(publicKey.data()), 32));
    if (!key) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; the library refuses a
    // named one.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    // Ed25519 is one-shot: the whole message in one call.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Held as shared const by the key pair's copies, so neither the key nor the stored public half
// changes after construction.
struct X25519KeyPair::State {
    Pkey key;
    std::string publicKey;
};

namespace {

// Takes ownership of `raw` at once, so the key is freed on failure too. Null is accepted and gives
// nullopt, which lets callers pass the result of a library call unchecked.
std::optional<X25519KeyPair::State> stateOf(EVP_PKEY* raw) {
    X25519KeyPair::State state{Pkey(raw), std::string(32, '\0')};
    size_t len = 32;
    if (!state.key ||
        EVP_PKEY_get_raw_public_key(state.key.get(), reinterpret_cast<unsigned char*>(state.publicKey.data()),
                                    &len) != 1 ||
        len != 32)
        return std::nullopt;
    return state;
}

} // namespace

std::optional<X25519KeyPair> X25519KeyPair::fromPrivateKey(std::string_view rawPrivateKey) {
    if (rawPrivateKey.size() != 32) return std::nullopt;
    auto state = stateOf(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(rawPrivateKey.data()), 32));
    if (!state) return std::nullopt;
    return X25519KeyPair(std::make_shared<const State>(std::move(*state)));
}

std::optional<X25519KeyPair> X25519KeyPair::generate() {
    // Must start as null: EVP_PKEY_keygen then allocates the key itself, and stateOf takes it
    // over.
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return std::nullopt;
    auto state = stateOf(raw);
    if (!state) return std::nullopt;
    return X25519KeyPair(std::make_shared<const State>(std::move(*state)));
}

const std::string& X25519KeyPair::publicKey() const {
    return state_->publicKey;
}

std::optional<std::string> X25519KeyPair::sharedSecret(std::string_view peerPublicKey) const {
    if (peerPublicKey.size() != 32) return std::nullopt;
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(peerPublicKey.data()), 32));
    if (!peer) return std::nullopt;
    // A fresh context for each agreement keeps the derivation's working state out of the shared
    // key.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(state_->key.get(), nullptr), EVP_PKEY_CTX_free);
    std::string out(32, '\0');
    size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
        // The buffer may already hold part of a secret, so it is wiped before it is released.
        secureErase(out);
        return std::nullopt;
    }
    return out;
}

// Builds a key pair for this one call, which also computes a public half that is then dropped. For
// repeated agreements with one private key, keeping an X25519KeyPair saves that work.
std::optional<std::string> x25519SharedSecret(std::string_view privateKey, std::string_view publicKey) {
    std::optional<X25519KeyPair> key = X25519KeyPair::fromPrivateKey(privateKey);
    return key ? key->sharedSecret(publicKey) : std::nullopt;
}

std::optional<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx) return std::nullopt;
    // A writable array, because the parameter constructor takes a non-const char pointer. The 0
    // passed with it makes the library measure the name itself.
    char digestName[] = "SHA256";
    // OSSL_PARAM takes non-const pointers; the library only reads these buffers.
    auto octets = [](const char* key, std::string_view bytes) {
        return OSSL_PARAM_construct_octet_string(key, const_cast<char*>(bytes.data()), bytes.size());
    };
    // The entries hold pointers, not copies, so the name and the three views must stay valid until
    // the derive call returns. The end marker is required, as the library reads the list up to it.
    // With no mode given, HKDF does both extract and expand.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
                           octets(OSSL_KDF_PARAM_KEY, ikm), octets(OSSL_KDF_PARAM_SALT, salt),
                           octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
    std::string out(length, '\0');
    // HKDF yields at most 255 blocks of the digest's size, here 255 * 32 = 8160 bytes; a longer
    // request is refused and ends as nullopt.
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
        secureErase(out);
        return std::nullopt;
    }
    return out;
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Gives a context ready for data, or an empty pointer when a size is wrong or the library fails.
CipherCtx chachaContext(bool encrypt, std::string_view key, std::string_view nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || key.size() != 32 || nonce.size() != 12) return CipherCtx(nullptr, EVP_CIPHER_CTX_free);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    // Initialised in two steps: the cipher must be chosen before the nonce length can be set, and
    // that length must be set before the nonce is read.
    if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, iv, encrypt ? 1 : 0) != 1)
        return CipherCtx(nullptr, EVP_CIPHER_CTX_free);
    return ctx;
}

// A null output buffer marks the bytes as authenticated only. This must run after the key is set
// and before any text is fed. Empty data is skipped and counts as success.
bool feedAad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
    int len = 0;
    return aad.empty() ||
           EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                            static_cast<int>(aad.size())) == 1;
}

} // namespace

std::optional<std::string> chacha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                                std::string_view plaintext, std::string_view aad) {
    std::string out;
    // Leaves room for the 16-byte tag, so appending it needs no reallocation.
    out.reserve(plaintext.size() + 16);
    out.assign(plaintext);
    std::optional<std::string> tag = chacha20Poly1305SealInPlace(key, nonce, out, aad);
    if (!tag) return std::nullopt;
    return out += *tag;
}

std::optional<std::string> chacha20Poly1305SealInPlace(std::string_view key, std::string_view nonce,
                                                       std::string& text, std::string_view aad) {
    // The library takes lengths as int; the 1 GiB limit keeps both casts below in range.
    if (text.size() > (1u << 30) || aad.size() > (1u << 30)) return std::nullopt;
    CipherCtx ctx = chachaContext(true, key, nonce);
    if (!ctx || !feedAad(ctx.get(), aad)) return std::nullopt;
    auto* bytes = reinterpret_cast<unsigned char*>(text.data());
    std::string tag(16, '\0');
    int len = 0, tail = 0;
    // A stream cipher: the library encrypts in place when its input and output are the same bytes.
    if (EVP_CipherUpdate(ctx.get(), bytes, &len, bytes, static_cast<int>(text.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), bytes + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1)
        return std::nullopt;
    return tag;
}

std::optional<std::string> chacha20Poly1305Open(std::string_view key, std::string_view nonce,
                                                std::string_view ciphertext, std::string_view tag,
                                                std::string_view aad) {
    if (tag.size() != 16 || ciphertext.size() > (1u << 30) || aad.size() > (1u << 30)) return std::nullopt;
    CipherCtx ctx = chachaContext(false, key, nonce);
    if (!ctx || !feedAad(ctx.get(), aad)) return std::nullopt;
    std::string out(ciphertext.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, tail = 0;
    // Plaintext is written to `out` before it is authenticated. The expected tag must be set
    // before the final call, which does the comparison; until that succeeds the bytes must not
    // leave this function, so a failure wipes them.
    if (EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                         static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(tag.data())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + len, &tail) != 1) {
        secureErase(out);
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> secureRandomBytes(size_t n) {
    std::string out(n, '\0');
    // A request for zero bytes gives an empty string without asking the library.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return std::nullopt;
    return out;
}

// These two run on every authenticated request: done here, they do not open OpenSSL, whose first opening
// needs a free descriptor (and would end the process in a request made while descriptors run out).
void secureErase(std::string& secret) {
    // Overwriting comes first because clear() sets the size to 0, after which the length to wipe
    // would be lost.
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The sizes must match before the bytes are compared, since CRYPTO_memcmp reads a.size() bytes
    // from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace zerva::Crypto
