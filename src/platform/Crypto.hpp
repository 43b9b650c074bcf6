#pragma once
// Hashes, Base64 and Curve25519 key agreement keys over OpenSSL EVP.
// Byte strings are carried in std::string. No function throws.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerva::Crypto {

std::string sha1(std::string_view data);   // 20 raw bytes
std::string sha256(std::string_view data); // 32 raw bytes
std::string toHex(std::string_view bytes); // lower-case

// Standard alphabet with padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// The same appended to `out` (whose room is the caller's to reserve).
void base64Append(std::string& out, std::string_view bytes);
// Strict: standard alphabet, padding required; nullopt on anything else.
std::optional<std::string> base64Decode(std::string_view text);

// A fresh X25519 private key, raw 32 bytes.
std::string x25519GeneratePrivateKey();
// The raw 32-byte public key of a raw 32-byte private key; nullopt when the key is not 32 bytes.
std::optional<std::string> x25519PublicKey(std::string_view privateKey);

// An X25519 private key held by the library with its public half computed once, so each agreement costs
// one scalar multiplication. Copies share the key; it is freed (and wiped by the library) with the last.
class X25519KeyPair {
public:
    // Nullopt when `rawPrivateKey` is not 32 bytes or the library refuses it.
    static std::optional<X25519KeyPair> fromPrivateKey(std::string_view rawPrivateKey);
    // A fresh key from the library's secure generator; nullopt when that fails.
    static std::optional<X25519KeyPair> generate();

    const std::string& publicKey() const; // raw 32 bytes
    // The 32-byte shared secret with a raw public key; nullopt for a key that is not 32 bytes or a refused
    // agreement (the all-zero secret of a low-order point).
    std::optional<std::string> sharedSecret(std::string_view peerPublicKey) const;

    struct State;

private:
    explicit X25519KeyPair(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

// The 32-byte X25519 shared secret of a raw private and a raw public key; nullopt when either is not 32
// bytes or the agreement is refused (a low-order public key gives the all-zero secret, which is refused).
std::optional<std::string> x25519SharedSecret(std::string_view privateKey, std::string_view publicKey);

// Whether `signature` is a valid Ed25519 signature (RFC 8032) of the whole `message` under a raw 32-byte
// public key; a signature of another length simply does not verify. Nullopt when the key is not 32 bytes
// or the library refuses it.
std::optional<bool> ed25519Verify(std::string_view publicKey, std::string_view message,
                                  std::string_view signature);

// HKDF-SHA256 (extract then expand, RFC 5869) of `length` bytes; nullopt when the library refuses.
std::optional<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length);

// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key and a 12-byte nonce. Seal returns ciphertext then the
// 16-byte tag; open takes them apart again and gives nullopt when the tag does not verify or a size is
// wrong.
std::optional<std::string> chacha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                                std::string_view plaintext, std::string_view aad);
// The same in `text`'s own bytes, which become the ciphertext; gives the tag, or none when the library
// refuses (`text` is then not to be used).
std::optional<std::string> chacha20Poly1305SealInPlace(std::string_view key, std::string_view nonce,
                                                       std::string& text, std::string_view aad);
std::optional<std::string> chacha20Poly1305Open(std::string_view key, std::string_view nonce,
                                                std::string_view ciphertext, std::string_view tag,
                                                std::string_view aad);

// `n` bytes from the system's secure generator; nullopt when it fails (never silently weak).
std::optional<std::string> secureRandomBytes(size_t n);

// Overwrites the bytes in place (a step the optimiser may not drop), then empties the string.
void secureErase(std::string& secret);

// Equal-length-independent comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace zerva::Crypto
