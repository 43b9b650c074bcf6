#pragma once
// The gateway's whole persistent configuration, the content of config.json. A plain value: copies are
// independent; the configuration store owns the one live copy and serialises access to it.
// Holds secrets (pairing token, relay private key, and inside nested records API keys and tokens).
#include "core/account/AccountSyncModels.hpp"
#include "core/mcp/ZervaMCPModels.hpp"
#include "core/models/AgentProfile.hpp"
#include "core/safety/SafetyPolicy.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zerva {

struct ZervaConfig {
    std::string pylonID; // UUID, upper-case 8-4-4-4-12 form
    std::string machineName;
    int64_t port = 18787;
    std::string bindAddress = "0.0.0.0";
    std::string pairingToken;
    bool allowLANNoAuth = false;
    std::string defaultAgentID = "antigravity";
    std::vector<std::string> workspaces;
    std::vector<AgentProfile> agents;
    SafetyPolicy safetyPolicy;
    AccountSyncConfig accountSync;
    std::vector<ZervaMCPServerConfig> mcpServers;
    ZervaMCPServerExposeConfig mcpServerExpose;
    std::string e2eePrivateKeyBase64; // raw 32-byte X25519 private key, standard Base64
    bool enableBuiltInAgentAndChatUI = false;
    bool useNativeAgentLogos = true;

    // A fresh document: new random id, token and key pair, the default machine name and the built-in
    // agent profiles; equal (but for the random values) to what an empty JSON object reads as.
    ZervaConfig();
    // Stores every value unchanged, except that an empty private key is replaced by a new one.
    ZervaConfig(std::string pylonID, std::string machineName, int64_t port, std::string bindAddress,
                std::string pairingToken, bool allowLANNoAuth, std::string defaultAgentID,
                std::vector<std::string> workspaces, std::vector<AgentProfile> agents,
                SafetyPolicy safetyPolicy, AccountSyncConfig accountSync,
                std::vector<ZervaMCPServerConfig> mcpServers, ZervaMCPServerExposeConfig mcpServerExpose,
                std::string e2eePrivateKeyBase64, bool enableBuiltInAgentAndChatUI, bool useNativeAgentLogos);

    // Reads the stored form. Every key is optional: absent or null takes its default (new random values
    // for the id, token and key). A present value of the wrong JSON type, an invalid `pylonID` or a nested
    // record that fails throws DecodeError naming the key; nothing is read leniently. Unknown keys are
    // ignored.
    static ZervaConfig fromJson(const Json& j);
    // The stored form: all sixteen keys, dates as seconds since 2001-01-01 00:00:00 UTC.
    Json toJson() const;

    // 28 characters drawn uniformly from a 57-character alphabet without look-alikes, from the CSPRNG.
    static std::string generateToken();
    // This computer's display name, computed once per process.
    static std::string defaultMachineName();
    // A new X25519 private key in standard Base64 (44 characters).
    static std::string makePrivateKeyBase64();

    // The agents offered to users: all of `agents`, or without the built-in native agent while
    // `enableBuiltInAgentAndChatUI` is off; stored order.
    std::vector<AgentProfile> visibleAgents() const;
    // The public key of `e2eePrivateKeyBase64` in standard Base64, or "" when that key is unusable.
    std::string e2eePublicKeyBase64() const;

    bool operator==(const ZervaConfig&) const = default;
};

void to_json(Json& j, const ZervaConfig& config);
// Throws DecodeError as ZervaConfig::fromJson does.
void from_json(const Json& j, ZervaConfig& config);

} // namespace zerva
