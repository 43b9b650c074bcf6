// The "settings.changed" payload goes to every socket of an agent, so it must never carry a secret.
#include "core/router/ZervaRouter.hpp"

#include <gtest/gtest.h>

using namespace zerva;

// Secrets are planted in three places: the profile's key, the free-form runtime settings and a
// remote target's saved token.
TEST(SettingsSnapshot, CarriesEightKeysAndNoKeyOrSavedToken) {
    AgentProfile agent;
    agent.id = "native";
    agent.kind = AgentKind::pylonNative;
    agent.apiKey = "sk-secret-profile";
    agent.runtimeSettings = {{"api_key", "sk-secret-runtime"}, {"provider_preset", "openai"}};
    RemoteTargetProfile target;
    target.id = "hermes-1";
    target.transport = RemoteTargetProfile::TransportKind::hermesHTTP;
    target.endpoint = "http://127.0.0.1:8642";
    target.savedToken = "saved-secret";
    agent.remoteTargets = {target};

    const Json snapshot = ZervaRouter::settingsSnapshotJSON(agent);
    std::vector<std::string> keys;
    for (const auto& [key, value] : snapshot.items())
        keys.push_back(key);
    // The whole list is compared, in iteration order, so a key added to the payload fails here
    // until someone decides that it may be sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"active_remote_target_id", "agent_id", "auto_approve", "capabilities",
                                              "default_model", "remote_targets", "runtime_settings",
                                              "settings_schema"}));
    // The harmless setting must survive beside the removed key; sending an empty runtime_settings
    // would not do.
    EXPECT_EQ(snapshot["runtime_settings"].value("provider_preset", ""), "openai");
    // Searching the serialized text finds a secret at any depth and under any key name.
    const std::string text = snapshot.dump();
    for (const char* secret : {"sk-secret-profile", "sk-secret-runtime", "saved-secret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
