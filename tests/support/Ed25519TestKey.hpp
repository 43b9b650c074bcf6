/*
 * Makes a key pair in memory for each object and gives out its public half and signatures as
 * base64, so a test can sign a message and hand the matching key to the verifier.
 */
#pragma once
// A fresh Ed25519 key for signing test packages the way a release is signed.
#include "platform/Crypto.hpp"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zerva::testing {

class Ed25519TestKey {
public:
    Ed25519TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("no Ed25519 key");
    }

    std::string publicKeyBase64() const {
        // A raw Ed25519 public key is exactly 32 bytes, and a signature, below, exactly 64.
        std::string raw(32, '\0');
        size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return Crypto::base64Encode(raw);
    }

    // The signature of the whole message, base64.
    std::string signBase64(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string signature(64, '\0');
        size_t length = signature.size();
        // The digest stays null because Ed25519 does its own hashing, and the message is signed in
        // one call, not in pieces.
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("Ed25519 signing failed");
        return Crypto::base64Encode(signature);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

} // namespace zerva::testing
