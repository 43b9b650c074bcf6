#pragma once
// The end-to-end envelope between the gateway and a paired phone: X25519 (ephemeral and static) + HKDF-SHA256
// + ChaCha20-Poly1305, bound to the envelope's identity fields. The cloud forwards envelopes it cannot read.
// Stateless; every function may be called from any thread. Nothing here logs: a caller that logs shows key
// fingerprints only.
#include "platform/Crypto.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zerva {

struct E2EERelayError {
    enum class Kind {
        unsupportedVersion,
        invalidKeyMaterial,
        unexpectedSenderIdentity,
        invalidCiphertext,
        invalidKeySize,       // the key library's refusal of a key that is not 32 bytes
        invalidParameterSize, // a sealed box shorter than nonce plus tag
        keyAgreementFailed,   // X25519 refused the pair (a low-order point)
        randomUnavailable,
    };
    Kind kind = Kind::invalidCiphertext;
    int64_t version = 0; // unsupportedVersion only

    static E2EERelayError of(Kind kind, int64_t version = 0) { return {kind, version}; }
    std::string description() const;
    bool operator==(const E2EERelayError&) const = default;
};

// A value or the error that prevented it.
template <typename T> class E2EEResult {
public:
    E2EEResult(T value) : state_(std::move(value)) {}
    E2EEResult(E2EERelayError error) : state_(error) {}
    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    const E2EERelayError& error() const { return std::get<E2EERelayError>(state_); }

private:
    std::variant<T, E2EERelayError> state_;
};

// An X25519 private key. It keeps its public half and, per peer key, the static-static shared secret, so
// that sealing costs two scalar multiplications and opening one; every secret is wiped when the last copy
// goes away. Copies share that state; any thread.
class E2EEPrivateKey {
public:
    // Standard base64 of the raw public key.
    const std::string& publicKeyBase64() const;
    const Crypto::X25519KeyPair& keyPair() const;
    // X25519 with a raw peer public key, remembered for the next call (a bounded table); none when refused.
    std::optional<std::string> staticSecret(const std::string& peerPublicKey) const;

    struct State;
    explicit E2EEPrivateKey(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

struct E2EEEnvelope {
    int64_t v = 1;
    std::string pylonID;
    std::string channelID;
    std::string senderDeviceID;
    std::string senderPub;
    std::string ephemeralPub;
    std::string salt;
    std::string combined;
    bool operator==(const E2EEEnvelope&) const = default;

    // All eight keys, always written; the second takes the sealed text rather than copying it.
    Json toJson() const&;
    Json toJson() &&;
    // All eight keys are required ("v" an integer, the rest strings); throws DecodeError naming the key.
    static E2EEEnvelope fromJson(const Json& j);
};

namespace E2EERelayCrypto {

inline constexpr size_t kMaxInfoBytes = 4096;

// Base64 of a fresh private key; empty only when the system's random source fails.
std::string generatePrivateKeyBase64();
// Base64 of the public key of a trimmed base64 private key; "" when it is empty, not base64 or not 32 bytes.
std::string publicKeyBase64(std::string_view privateKeyBase64);
// Trimmed and decoded: empty or non-base64 text is invalidKeyMaterial, other than 32 bytes invalidKeySize.
E2EEResult<E2EEPrivateKey> privateKey(std::string_view base64);

// Errors in order of the checks: invalidKeyMaterial (recipient key not base64), invalidKeySize,
// randomUnavailable, keyAgreementFailed, invalidCiphertext (derivation refused, info over kMaxInfoBytes).
// The plaintext is taken, and sealed in its own buffer.
E2EEResult<E2EEEnvelope> seal(std::string plaintext, const E2EEPrivateKey& senderPrivateKey,
                              const std::string& senderDeviceID, std::string_view recipientPublicKeyBase64,
                              const std::string& pylonID, const std::string& channelID);
// Errors in order of the checks: unsupportedVersion, unexpectedSenderIdentity (only when a non-blank
// expected key is given), invalidCiphertext (a field not base64), invalidKeySize, keyAgreementFailed,
// invalidCiphertext (derivation refused or info too long), invalidParameterSize, invalidCiphertext (tag).
E2EEResult<std::string> open(const E2EEEnvelope& envelope, const E2EEPrivateKey& recipientPrivateKey,
                             const std::optional<std::string>& expectedSenderPublicKeyBase64 = std::nullopt);
// First 8 bytes of SHA-256 of the decoded key as "AB:CD:…" (23 characters); "" when not base64 or empty.
std::string fingerprint(std::string_view publicKeyBase64);

// Test hook: seal with a given label, ephemeral private key, salt and nonce instead of the fixed label
// and fresh random values, so that a known-answer vector can be checked.
struct FixedSealMaterial {
    std::string label;
    std::string ephemeralPrivateKey; // raw 32 bytes
    std::string salt;                // 16 bytes
    std::string nonce;               // 12 bytes
};
E2EEResult<E2EEEnvelope> sealWithMaterialForTesting(std::string plaintext,
                                                    const E2EEPrivateKey& senderPrivateKey,
                                                    const std::string& senderDeviceID,
                                                    std::string_view recipientPublicKeyBase64,
                                                    const std::string& pylonID, const std::string& channelID,
                                                    const FixedSealMaterial& material);
E2EEResult<std::string>
openWithLabelForTesting(const E2EEEnvelope& envelope, const E2EEPrivateKey& recipientPrivateKey,
                        const std::optional<std::string>& expectedSenderPublicKeyBase64,
                        std::string_view label);

} // namespace E2EERelayCrypto
} // namespace zerva
