#pragma once
// LocalAgentRoutes: the routes that list and import adapter manifests and add, switch and remove local
// agent profiles. Keeps no state of its own; the configuration store is the only state it changes.
//
// Thread rule: any thread, several requests at once; every change of the agent list happens inside one
// ConfigStore::update. The log, broadcast and config-changed functions are called without any lock held,
// and only after config.json holds the change: a failed write answers 500 and announces nothing.
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonLogEntry.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;

class LocalAgentRoutes {
public:
    struct Services {
        std::shared_ptr<ConfigStore> configStore;
        Path manifestsDirectory;
        // "agents.updated" and its payload, to every connected socket.
        std::function<void(const std::string& type, const Json& payload)> broadcast;
        std::function<void(PylonLogEntry::Level, const std::string& source, const std::string& message)> log;
        std::function<void()> configChanged;
    };

    explicit LocalAgentRoutes(Services services);

    // The answer of a manifest or local agent route; none for any other method and path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request) const;

    // The sixteen-key summary of a profile: never its API key, runtime settings, targets or version.
    static Json agentSummaryDictionary(const AgentProfile& profile);

    HTTPResponseKind handleListAgentManifests() const;
    HTTPResponseKind handleImportAgentManifest(const std::string& body) const;
    HTTPResponseKind handleUpsertLocalAgent(const std::string& body) const;
    HTTPResponseKind handleToggleLocalAgent(const std::string& body) const;
    HTTPResponseKind handleDeleteLocalAgent(const std::string& agentID) const;

private:
    void announce(PylonLogEntry::Level level, const std::string& source, const std::string& message,
                  const Json& payload) const;

    Services services_;
};

} // namespace zerva
