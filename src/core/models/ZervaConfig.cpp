/*
 * Builds the configuration from defaults, from separate values or from JSON, writes it back, and
 * derives a few answers from it. The default constructor and fromJson both end in the long
 * constructor, so the replacement of an empty private key happens in one place. Reading is strict
 * about types but fills in what is absent, and the id, token and key it fills in are random. Two
 * reads of a document without them therefore differ, and the result has to be stored through
 * toJson for them to stay the same.
 */
#include "core/models/ZervaConfig.hpp"

#include "platform/Crypto.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// Leaves out I, O, l, 0 and 1: 24 capitals, 25 small letters and 8 digits make 57 characters, so a
// token of 28 carries about 163 bits.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr size_t kTokenLength = 28;

// Decodes each element of an array member, naming the element in the error.
template <typename T> std::optional<std::vector<T>> optRecords(const Json& j, std::string_view key) {
    const Json* array = strict::optArray(j, key);
    // None rather than an empty list, so that the caller can tell an absent key from a stored [].
    if (!array) return std::nullopt;
    std::vector<T> out;
    out.reserve(array->size());
    for (size_t i = 0; i < array->size(); ++i) {
        // The index becomes part of the reported key: a bad second agent is named agents[1].
        out.push_back(strict::decodeAs((*array)[i], std::string(key) + "[" + std::to_string(i) + "]",
                                       [](const Json& e) { return e.get<T>(); }));
    }
    return out;
}

// Like optRecords, but for a single nested record, whose own from_json does the decoding.
template <typename T> std::optional<T> optRecord(const Json& j, std::string_view key) {
    const Json* object = strict::member(j, key);
    if (!object) return std::nullopt;
    return strict::decodeAs(*object, key, [](const Json& e) { return e.get<T>(); });
}

} // namespace

// The empty string passed as the private key is what makes the long constructor generate one.
ZervaConfig::ZervaConfig()
    : ZervaConfig(Uuid::make(), defaultMachineName(), 18787, "0.0.0.0", generateToken(), false, "antigravity",
                  {}, AgentProfile::defaultProfiles(), SafetyPolicy{}, AccountSyncConfig{}, {},
                  ZervaMCPServerExposeConfig{}, "", false, true) {}

// Parameters carry the members' names, and inside the parentheses the parameter is meant, so the
// emptiness test looks at the argument and not at the member being built. A key of blanks is not
// empty and is kept; e2eePublicKeyBase64 then gives "" for it.
ZervaConfig::ZervaConfig(std::string pylonID, std::string machineName, int64_t port, std::string bindAddress,
                         std::string pairingToken, bool allowLANNoAuth, std::string defaultAgentID,
                         std::vector<std::string> workspaces, std::vector<AgentProfile> agents,
                         SafetyPolicy safetyPolicy, AccountSyncConfig accountSync,
                         std::vector<ZervaMCPServerConfig> mcpServers,
                         ZervaMCPServerExposeConfig mcpServerExpose, std::string e2eePrivateKeyBase64,
                         bool enableBuiltInAgentAndChatUI, bool useNativeAgentLogos)
    : pylonID(std::move(pylonID)), machineName(std::move(machineName)), port(port),
      bindAddress(std::move(bindAddress)), pairingToken(std::move(pairingToken)),
      allowLANNoAuth(allowLANNoAuth), defaultAgentID(std::move(defaultAgentID)),
      workspaces(std::move(workspaces)), agents(std::move(agents)), safetyPolicy(safetyPolicy),
      accountSync(std::move(accountSync)), mcpServers(std::move(mcpServers)),
      mcpServerExpose(std::move(mcpServerExpose)),
      e2eePrivateKeyBase64(e2eePrivateKeyBase64.empty() ? makePrivateKeyBase64()
                                                        : std::move(e2eePrivateKeyBase64)),
      enableBuiltInAgentAndChatUI(enableBuiltInAgentAndChatUI), useNativeAgentLogos(useNativeAgentLogos) {}

ZervaConfig ZervaConfig::fromJson(const Json& j) {
    if (!j.is_object())
        throw DecodeError("configuration: expected an object, found " + std::string(j.type_name()));
    std::string pylonID;
    if (auto text = strict::optString(j, "pylonID")) {
        // A text that is not a UUID stops the read. Replacing it with a new id would change the
        // gateway's identity without notice.
        auto normalized = Uuid::normalized(*text);
        if (!normalized) throw DecodeError("key \"pylonID\": not a UUID: \"" + *text + "\"");
        pylonID = std::move(*normalized);
    } else {
        pylonID = Uuid::make();
    }
    auto storedName = strict::optString(j, "machineName");
    std::string machineName = storedName ? std::move(*storedName) : defaultMachineName();
    int64_t port = strict::optInt(j, "port").value_or(18787);
    std::string bindAddress = strict::optString(j, "bindAddress").value_or("0.0.0.0");
    // Kept optional instead of using value_or, which would draw a random token even when one is
    // stored.
    auto pairingToken = strict::optString(j, "pairingToken");
    bool allowLANNoAuth = strict::optBool(j, "allowLANNoAuth").value_or(false);
    std::string defaultAgentID = strict::optString(j, "defaultAgentID").value_or("antigravity");
    auto workspaces = strict::optStringArray(j, "workspaces").value_or(std::vector<std::string>{});
    // Stays optional up to the constructor call: an absent key gives the built-in profiles, while
    // a stored empty list stays empty.
    auto agents = optRecords<AgentProfile>(j, "agents");
    auto safetyPolicy = optRecord<SafetyPolicy>(j, "safetyPolicy").value_or(SafetyPolicy{});
    auto accountSync = optRecord<AccountSyncConfig>(j, "accountSync").value_or(AccountSyncConfig{});
    auto mcpServers =
        optRecords<ZervaMCPServerConfig>(j, "mcpServers").value_or(std::vector<ZervaMCPServerConfig>{});
    auto mcpServerExpose =
        optRecord<ZervaMCPServerExposeConfig>(j, "mcpServerExpose").value_or(ZervaMCPServerExposeConfig{});
    // Absent becomes "", which the constructor turns into a new key.
    std::string privateKey = strict::optString(j, "e2eePrivateKeyBase64").value_or("");
    bool enableBuiltIn = strict::optBool(j, "enableBuiltInAgentAndChatUI").value_or(false);
    bool nativeLogos = strict::optBool(j, "useNativeAgentLogos").value_or(true);

    return ZervaConfig(std::move(pylonID), std::move(machineName), port, std::move(bindAddress),
                       pairingToken ? std::move(*pairingToken) : generateToken(), allowLANNoAuth,
                       std::move(defaultAgentID), std::move(workspaces),
                       agents ? std::move(*agents) : AgentProfile::defaultProfiles(), safetyPolicy,
                       std::move(accountSync), std::move(mcpServers), std::move(mcpServerExpose),
                       std::move(privateKey), enableBuiltIn, nativeLogos);
}

// Writes the generated id, token and key along with the rest, so reading the result gives them
// back. Every inner pair starts with a string, which is how nlohmann::json knows to build an
// object here and not an array.
Json ZervaConfig::toJson() const {
    return Json{
        {"pylonID", pylonID},
        {"machineName", machineName},
        {"port", port},
        {"bindAddress", bindAddress},
        {"pairingToken", pairingToken},
        {"allowLANNoAuth", allowLANNoAuth},
        {"defaultAgentID", defaultAgentID},
        {"workspaces", workspaces},
        {"agents", agents},
        {"safetyPolicy", safetyPolicy},
        {"accountSync", accountSync},
        {"mcpServers", mcpServers},
        {"mcpServerExpose", mcpServerExpose},
        {"e2eePrivateKeyBase64", e2eePrivateKeyBase64},
        {"enableBuiltInAgentAndChatUI", enableBuiltInAgentAndChatUI},
        {"useNativeAgentLogos", useNativeAgentLogos},
    };
}

std::string ZervaConfig::generateToken() {
    return Random::string(kTokenLength, kTokenAlphabet);
}

std::string ZervaConfig::defaultMachineName() {
    // The namespace is needed: without it the name would find this static member and recurse
    // without end.
    return zerva::defaultMachineName();
}

std::string ZervaConfig::makePrivateKeyBase64() {
    return Crypto::base64Encode(Crypto::x25519GeneratePrivateKey());
}

// Returns copies, so changing them does not change the configuration.
std::vector<AgentProfile> ZervaConfig::visibleAgents() const {
    if (enableBuiltInAgentAndChatUI) return agents;
    std::vector<AgentProfile> out;
    for (const auto& agent : agents)
        if (agent.kind != AgentKind::pylonNative) out.push_back(agent);
    return out;
}

// Computed from the private key on each call, so the two cannot drift apart. Blanks around the
// stored key are ignored here but not removed from it. Blank text, bad Base64 and a key that
// X25519 refuses all end in "" instead of an exception.
std::string ZervaConfig::e2eePublicKeyBase64() const {
    std::string trimmed = Text::trim(e2eePrivateKeyBase64);
    if (trimmed.empty()) return "";
    auto raw = Crypto::base64Decode(trimmed);
    if (!raw) return "";
    auto publicKey = Crypto::x25519PublicKey(*raw);
    return publicKey ? Crypto::base64Encode(*publicKey) : "";
}

void to_json(Json& j, const ZervaConfig& config) {
    j = config.toJson();
}

void from_json(const Json& j, ZervaConfig& config) {
    // fromJson builds a complete value first, so when it throws, config still holds what it had.
    config = ZervaConfig::fromJson(j);
}

} // namespace zerva
