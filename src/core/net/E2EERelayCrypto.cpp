/*
 * Seals a text for one recipient into an envelope and opens such envelopes, using X25519,
 * HKDF-SHA256 and ChaCha20-Poly1305. Every envelope mixes two shared secrets, one from a key pair
 * made for it and one from both sides' long-term keys; the second is remembered per peer in state
 * that copies of a private key share. Sealing and opening must build the same info text byte for
 * byte, since it enters both the key derivation and the authentication tag. Cryptographic failures
 * come back as error values, whereas a malformed JSON envelope throws DecodeError.
 */
#include "core/net/E2EERelayCrypto.hpp"

#include "core/net/ProtocolLabels.hpp"
#include "platform/Crypto.hpp"
#include "platform/Text.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace zerva {

using Kind = E2EERelayError::Kind;

std::string E2EERelayError::description() const {
    switch (kind) {
    case Kind::unsupportedVersion:
        return "不支持的端到端加密协议版本（v" + std::to_string(version) + "）";
    case Kind::invalidKeyMaterial:
        return "端到端加密密钥格式无效";
    case Kind::unexpectedSenderIdentity:
        return "中继消息发送方身份与已配对设备公钥不匹配，已拦截";
    case Kind::invalidCiphertext:
        return "密文校验失败或已被篡改";
    case Kind::invalidKeySize:
        return "X25519 密钥长度无效（需要 32 字节）";
    case Kind::invalidParameterSize:
        // The 28 bytes are the 12 of the nonce and the 16 of the tag, which is what an empty
        // plaintext leaves.
        return "密文长度无效（至少需要 28 字节）";
    case Kind::keyAgreementFailed:
        return "X25519 密钥协商失败";
    case Kind::randomUnavailable:
        return "系统安全随机数不可用";
    }
    // Reached only by a value outside the enumeration. With no default in the switch, a compiler
    // can warn when a new kind has no text.
    return "密文校验失败或已被篡改";
}

struct E2EEPrivateKey::State {
    // Bounds the memory spent on peers; staticSecret empties the whole map once this many are
    // held.
    static constexpr size_t kMaxRemembered = 256;

    explicit State(Crypto::X25519KeyPair pair)
        : keyPair(std::move(pair)), publicKeyBase64(Crypto::base64Encode(keyPair.publicKey())) {}
    // Wipes the remembered secrets before their memory is freed. No lock is needed, as the last
    // owner is gone by now.
    ~State() {
        for (auto& [peer, secret] : secrets)
            Crypto::secureErase(secret);
    }

    // Must stay declared before publicKeyBase64: members are initialised in order of declaration,
    // and the text is made from this pair.
    const Crypto::X25519KeyPair keyPair;
    const std::string publicKeyBase64;
    std::mutex mutex;
    // Keyed by decoded bytes, so the same key written with different surrounding blanks or
    // encoding shares one entry.
    std::map<std::string, std::string> secrets; // guarded by mutex, by raw peer key
};

const std::string& E2EEPrivateKey::publicKeyBase64() const {
    return state_->publicKeyBase64;
}

const Crypto::X25519KeyPair& E2EEPrivateKey::keyPair() const {
    return state_->keyPair;
}

// The agreement is computed outside the lock, so a slow one does not hold up other threads. Two
// threads may compute it for the same peer at once; both get the same value and emplace keeps the
// first. A failed agreement is not remembered. The caller receives its own copy and has to wipe
// it.
std::optional<std::string> E2EEPrivateKey::staticSecret(const std::string& peerPublicKey) const {
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->secrets.find(peerPublicKey);
        if (it != state_->secrets.end()) return it->second;
    }
    std::optional<std::string> secret = state_->keyPair.sharedSecret(peerPublicKey);
    if (!secret) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    // With 256 peers held, the next new one wipes and drops them all and then becomes the only
    // entry. The wipe has to come before clear(), which frees the memory without overwriting it.
    if (state_->secrets.size() >= State::kMaxRemembered) {
        for (auto& [peer, old] : state_->secrets)
            Crypto::secureErase(old);
        state_->secrets.clear();
    }
    state_->secrets.emplace(peerPublicKey, *secret);
    return secret;
}

// For an envelope that is about to be dropped: the large combined text is moved into the JSON
// instead of copied. It is taken out first, so the const overload writes an empty one, which is
// then replaced. The envelope is left without its ciphertext.
Json E2EEEnvelope::toJson() && {
    std::string sealed = std::move(combined);
    combined.clear();
    Json j = std::as_const(*this).toJson();
    j["combined"] = std::move(sealed);
    return j;
}

Json E2EEEnvelope::toJson() const& {
    return Json{{"v", v},
                {"pylon_id", pylonID},
                {"channel_id", channelID},
                {"sender_device_id", senderDeviceID},
                {"sender_pub", senderPub},
                {"ephemeral_pub", ephemeralPub},
                {"salt", salt},
                {"combined", combined}};
}

// Checks presence and type only; the version number, the base64 and the key lengths are left to
// openWith. A null counts as missing, and unknown keys are ignored.
E2EEEnvelope E2EEEnvelope::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodeError("envelope: not an object");
    auto required = [&](const char* key) -> const Json& {
        auto it = j.find(key);
        if (it == j.end() || it->is_null())
            throw DecodeError(std::string("envelope: missing \"") + key + "\"");
        return *it;
    };
    auto text = [&](const char* key) {
        const Json& value = required(key);
        if (!value.is_string()) throw DecodeError(std::string("envelope: \"") + key + "\" is not a string");
        return value.get<std::string>();
    };
    const Json& version = required("v");
    // Neither a fraction nor a string such as "1" is accepted as a version.
    if (!version.is_number_integer()) throw DecodeError("envelope: \"v\" is not an integer");
    return E2EEEnvelope{
        version.get<int64_t>(), text("pylon_id"),      text("channel_id"), text("sender_device_id"),
        text("sender_pub"),     text("ephemeral_pub"), text("salt"),       text("combined")};
}

namespace E2EERelayCrypto {
namespace {

// A secret that is wiped on every way out.
struct Wiped {
    std::string bytes;
    ~Wiped() { Crypto::secureErase(bytes); }
};

// Label L, parts a to e and recipient r give "La|b|c|d|e|r": nothing separates the label from the
// first part, and nothing follows the recipient. Keys go in as base64 text, so a different
// spelling of the same key gives a different result.
std::string infoString(std::string_view label, const std::string& pylonID, const std::string& channelID,
                       const std::string& senderDeviceID, const std::string& senderPub,
                       const std::string& ephemeralPub, std::string_view recipientPub) {
    std::string info(label);
    for (std::string_view part :
         {std::string_view(pylonID), std::string_view(channelID), std::string_view(senderDeviceID),
          std::string_view(senderPub), std::string_view(ephemeralPub)}) {
        info += part;
        info += '|';
    }
    info += recipientPub;
    return info;
}

// HKDF over both shared secrets; any refusal (an over-long info included) is invalidCiphertext.
E2EEResult<std::string> deriveKey(const std::string& first, const std::string& second, std::string_view salt,
                                  std::string_view info) {
    if (info.size() > kMaxInfoBytes) return E2EERelayError::of(Kind::invalidCiphertext);
    // The order matters: the ephemeral secret comes first and the long-term one second, on both
    // sides. Swapped on one side, the derived keys differ and nothing opens.
    Wiped ikm{first + second};
    // 32 bytes is the key length ChaCha20-Poly1305 takes.
    auto key = Crypto::hkdfSha256(ikm.bytes, salt, info, 32);
    if (!key) return E2EERelayError::of(Kind::invalidCiphertext);
    return std::move(*key);
}

// Takes the plaintext by value because it is encrypted in its own buffer. With fixed null, the
// ephemeral key, salt and nonce are newly random for each call.
E2EEResult<E2EEEnvelope> sealWith(std::string plaintext, const E2EEPrivateKey& sender,
                                  const std::string& senderDeviceID, std::string_view recipientBase64,
                                  const std::string& pylonID, const std::string& channelID,
                                  std::string_view label, const FixedSealMaterial* fixed) {
    // The trimmed text also goes into the info, where the opener puts its own key's base64. A
    // trailing newline left in would make the two differ and the tag fail.
    const std::string recipientText = Text::trim(recipientBase64);
    auto recipient = Crypto::base64Decode(recipientText);
    if (!recipient) return E2EERelayError::of(Kind::invalidKeyMaterial);
    if (recipient->size() != 32) return E2EERelayError::of(Kind::invalidKeySize);

    std::optional<Crypto::X25519KeyPair> ephemeral =
        fixed ? Crypto::X25519KeyPair::fromPrivateKey(fixed->ephemeralPrivateKey)
              : Crypto::X25519KeyPair::generate();
    if (!ephemeral) return E2EERelayError::of(Kind::randomUnavailable);
    // The opener reaches the same secret from its private key and the ephemeral public key carried
    // in the envelope.
    auto first = ephemeral->sharedSecret(*recipient);
    if (!first) return E2EERelayError::of(Kind::keyAgreementFailed);
    Wiped firstSecret{std::move(*first)};
    // Ties the envelope to the sender's long-term key. The first secret alone needs nothing but
    // the recipient's public key, so anybody could seal under this sender's name.
    auto second = sender.staticSecret(*recipient);
    if (!second) return E2EERelayError::of(Kind::keyAgreementFailed);
    Wiped secondSecret{std::move(*second)};

    std::optional<std::string> salt = fixed ? std::optional(fixed->salt) : Crypto::secureRandomBytes(16);
    std::optional<std::string> nonce = fixed ? std::optional(fixed->nonce) : Crypto::secureRandomBytes(12);
    // Without system randomness nothing is sealed; there is no weaker fallback.
    if (!salt || !nonce) return E2EERelayError::of(Kind::randomUnavailable);

    const std::string& senderPub = sender.publicKeyBase64();
    const std::string ephemeralPub = Crypto::base64Encode(ephemeral->publicKey());

    const std::string info =
        infoString(label, pylonID, channelID, senderDeviceID, senderPub, ephemeralPub, recipientText);
    auto key = deriveKey(firstSecret.bytes, secondSecret.bytes, *salt, info);
    if (!key) return key.error();
    Wiped symmetric{std::move(key).value()};
    // Sealed in the plaintext's buffer, which goes once its base64 is made: a large frame is held as
    // plaintext, or as ciphertext and its base64, never as all three.
    std::optional<std::string> tag =
        Crypto::chacha20Poly1305SealInPlace(symmetric.bytes, *nonce, plaintext, info);
    if (!tag) return E2EERelayError::of(Kind::invalidCiphertext);
    // Nonce, ciphertext and tag in one base64 text, encoded in parts that end on whole groups of three bytes
    // (the nonce's 12 do).
    std::string combined;
    // Rounds up to whole groups. For 5 bytes of plaintext, 12 + 5 + 16 = 33 bytes, and (33 + 2) /
    // 3 * 4 = 44 characters, so appending does not reallocate.
    combined.reserve((nonce->size() + plaintext.size() + tag->size() + 2) / 3 * 4);
    Crypto::base64Append(combined, *nonce);
    // Only whole groups may be encoded ahead of the tag, or padding would land inside the text. Of
    // 5 bytes, 3 are encoded here and the other 2 join the tag: 16 + 4 + 24 = 44 characters.
    const size_t whole = plaintext.size() / 3 * 3;
    Crypto::base64Append(combined, std::string_view(plaintext).substr(0, whole));
    Crypto::base64Append(combined, plaintext.substr(whole) + *tag);
    // Frees the buffer at once, which clear() need not do.
    std::string().swap(plaintext);
    return E2EEEnvelope{1,
                        pylonID,
                        channelID,
                        senderDeviceID,
                        senderPub,
                        ephemeralPub,
                        Crypto::base64Encode(*salt),
                        std::move(combined)};
}

// Mirrors sealWith with the roles turned round. The cheap checks of version, sender, encoding and
// key length come before any key agreement.
E2EEResult<std::string> openWith(const E2EEEnvelope& envelope, const E2EEPrivateKey& recipient,
                                 const std::optional<std::string>& expectedSender, std::string_view label) {
    if (envelope.v != 1) return E2EERelayError::of(Kind::unsupportedVersion, envelope.v);
    if (expectedSender) {
        const std::string expected = Text::trim(*expectedSender);
        // Without an expected key, or with a blank one, the envelope only shows that its sealer
        // holds the key it names, not whose key that is. Callers that care about identity must
        // pass one. The base64 texts are compared, not the decoded bytes.
        if (!expected.empty() && envelope.senderPub != expected)
            return E2EERelayError::of(Kind::unexpectedSenderIdentity);
    }
    auto senderRaw = Crypto::base64Decode(envelope.senderPub);
    auto ephemeralRaw = Crypto::base64Decode(envelope.ephemeralPub);
    auto salt = Crypto::base64Decode(envelope.salt);
    auto combined = Crypto::base64Decode(envelope.combined);
    if (!senderRaw || !ephemeralRaw || !salt || !combined) return E2EERelayError::of(Kind::invalidCiphertext);
    if (senderRaw->size() != 32 || ephemeralRaw->size() != 32)
        return E2EERelayError::of(Kind::invalidKeySize);

    // Computed directly and not through staticSecret: an ephemeral key is good for one envelope,
    // and remembering it would push the long-term peers out of the map.
    auto first = recipient.keyPair().sharedSecret(*ephemeralRaw);
    if (!first) return E2EERelayError::of(Kind::keyAgreementFailed);
    Wiped firstSecret{std::move(*first)};
    auto second = recipient.staticSecret(*senderRaw);
    if (!second) return E2EERelayError::of(Kind::keyAgreementFailed);
    Wiped secondSecret{std::move(*second)};

    // The fields are used exactly as they arrived, so a change to any of them alters the derived
    // key and the opening fails. The recipient's key is our own, as the envelope does not carry
    // it.
    const std::string info =
        infoString(label, envelope.pylonID, envelope.channelID, envelope.senderDeviceID, envelope.senderPub,
                   envelope.ephemeralPub, recipient.publicKeyBase64());
    auto key = deriveKey(firstSecret.bytes, secondSecret.bytes, *salt, info);
    if (!key) return key.error();
    Wiped symmetric{std::move(key).value()};
    // Must come before the slicing: size() - 28 is unsigned and would wrap for a shorter box.
    if (combined->size() < 28) return E2EERelayError::of(Kind::invalidParameterSize);
    std::string_view box(*combined);
    // A box of 33 bytes splits into the nonce at 0 to 11, five bytes of ciphertext at 12 to 16 and
    // the tag at 17 to 32.
    auto plaintext =
        Crypto::chacha20Poly1305Open(symmetric.bytes, box.substr(0, 12), box.substr(12, box.size() - 28),
                                     box.substr(box.size() - 16), info);
    if (!plaintext) return E2EERelayError::of(Kind::invalidCiphertext);
    return std::move(*plaintext);
}

} // namespace

// Returns an empty string when no key could be generated, so callers have to test for that.
std::string generatePrivateKeyBase64() {
    Wiped raw{Crypto::x25519GeneratePrivateKey()};
    return raw.bytes.size() == 32 ? Crypto::base64Encode(raw.bytes) : std::string();
}

// An invalid private key gives an empty string, and the reason is lost; privateKey() reports it.
std::string publicKeyBase64(std::string_view privateKeyBase64) {
    auto key = privateKey(privateKeyBase64);
    return key ? key->publicKeyBase64() : std::string();
}

// Surrounding blanks are tolerated. Text that is empty or not base64 is invalid key material,
// while a decoded length other than 32 is reported as a wrong size.
E2EEResult<E2EEPrivateKey> privateKey(std::string_view base64) {
    const std::string trimmed = Text::trim(base64);
    if (trimmed.empty()) return E2EERelayError::of(Kind::invalidKeyMaterial);
    auto raw = Crypto::base64Decode(trimmed);
    if (!raw) return E2EERelayError::of(Kind::invalidKeyMaterial);
    Wiped bytes{std::move(*raw)};
    if (bytes.bytes.size() != 32) return E2EERelayError::of(Kind::invalidKeySize);
    std::optional<Crypto::X25519KeyPair> pair = Crypto::X25519KeyPair::fromPrivateKey(bytes.bytes);
    if (!pair) return E2EERelayError::of(Kind::invalidKeySize);
    // Copies of the returned key share this state, so an agreement remembered through one copy
    // serves the others.
    return E2EEPrivateKey(std::make_shared<E2EEPrivateKey::State>(std::move(*pair)));
}

E2EEResult<E2EEEnvelope> seal(std::string plaintext, const E2EEPrivateKey& senderPrivateKey,
                              const std::string& senderDeviceID, std::string_view recipientPublicKeyBase64,
                              const std::string& pylonID, const std::string& channelID) {
    return sealWith(std::move(plaintext), senderPrivateKey, senderDeviceID, recipientPublicKeyBase64, pylonID,
                    channelID, ProtocolLabels::kEnvelopeLabel, nullptr);
}

E2EEResult<std::string> open(const E2EEEnvelope& envelope, const E2EEPrivateKey& recipientPrivateKey,
                             const std::optional<std::string>& expectedSenderPublicKeyBase64) {
    return openWith(envelope, recipientPrivateKey, expectedSenderPublicKeyBase64,
                    ProtocolLabels::kEnvelopeLabel);
}

// Shows the first 8 bytes of the key's SHA-256 as upper-case pairs joined by colons, 23 characters
// in all. Text that is not base64, or is empty, gives an empty string; the key's length is not
// checked.
std::string fingerprint(std::string_view publicKeyBase64) {
    auto raw = Crypto::base64Decode(Text::trim(publicKeyBase64));
    if (!raw || raw->empty()) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte of 0x9C must index 9 and 12 to give "9C", and a negative
    // char would index outside the table.
    for (unsigned char c : Crypto::sha256(*raw).substr(0, 8)) {
        if (!out.empty()) out += ':';
        out += {kHex[c >> 4], kHex[c & 0xF]};
    }
    return out;
}

// Same path as seal, but the key pair, salt, nonce and label are given, so equal input yields an
// equal envelope. Never use it for real traffic: repeating a nonce under one key breaks the
// cipher's protection.
E2EEResult<E2EEEnvelope> sealWithMaterialForTesting(std::string plaintext,
                                                    const E2EEPrivateKey& senderPrivateKey,
                                                    const std::string& senderDeviceID,
                                                    std::string_view recipientPublicKeyBase64,
                                                    const std::string& pylonID, const std::string& channelID,
                                                    const FixedSealMaterial& material) {
    return sealWith(std::move(plaintext), senderPrivateKey, senderDeviceID, recipientPublicKeyBase64, pylonID,
                    channelID, material.label, &material);
}

// The label has to equal the one used for sealing, otherwise the derived key differs and the
// result is invalidCiphertext.
E2EEResult<std::string>
openWithLabelForTesting(const E2EEEnvelope& envelope, const E2EEPrivateKey& recipientPrivateKey,
                        const std::optional<std::string>& expectedSenderPublicKeyBase64,
                        std::string_view label) {
    return openWith(envelope, recipientPrivateKey, expectedSenderPublicKeyBase64, label);
}

} // namespace E2EERelayCrypto
} // namespace zerva
