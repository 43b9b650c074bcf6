#pragma once
// Hashes, Base64 and Curve25519 key agreement keys over OpenSSL EVP.
// Byte strings are carried in std::string. No function throws.
#include <optional>
#include <string>
#include <string_view>

namespace zerva::Crypto {

std::string sha1(std::string_view data);   // 20 raw bytes
std::string sha256(std::string_view data); // 32 raw bytes
std::string toHex(std::string_view bytes); // lower-case

// Standard alphabet with padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict: standard alphabet, padding required; nullopt on anything else.
std::optional<std::string> base64Decode(std::string_view text);

// A fresh X25519 private key, raw 32 bytes.
std::string x25519GeneratePrivateKey();
// The raw 32-byte public key of a raw 32-byte private key; nullopt when the key is not 32 bytes.
std::optional<std::string> x25519PublicKey(std::string_view privateKey);

// Equal-length-independent comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace zerva::Crypto
