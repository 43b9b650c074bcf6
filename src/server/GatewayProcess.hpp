#pragma once
// Process-wide settings a program that runs the gateway server makes once, first thing in main(), before
// any thread starts (zervad's main and the desktop app's main both call it).
#include "core/models/PylonLogEntry.hpp"
#include "server/BonjourAdvertiser.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerva {
class CloudE2EERelayClient;
class ConfigStore;
class ZeroKnowledgePushDispatcher;
class ZervaRouter;
struct ZervaConfig;
} // namespace zerva

namespace zerva::GatewayProcess {

// Raises the soft limit of open descriptors to the hard limit, so the connection caps, not the descriptor
// table, bound the server; and makes glibc serve blocks from 256 KiB up with mmap, so memory taken for
// large messages and bodies goes back to the system when they are freed, with at most four malloc arenas.
// Returns what could not be done
// (empty when everything took), for the caller to print.
std::vector<std::string> prepare();

// Makes the data root (its parents as usual, itself 0700) and takes group and others off it and off the
// folders directly in it, which hold sessions, rooms and keys other users have no business listing. Call it
// before the stores open the root and again once they have made their folders. Links are not followed
// below the root. Returns what could not be done: empty, or the system's reason for the root itself.
std::vector<std::string> keepDataRootPrivate(const std::filesystem::path& root);

// The cloud side of a gateway, wired the same way wherever one runs: the push dispatcher is the router's,
// and both clients know the paired phones' keys (kept in the configuration's folder). Idle until started
// or configured.
struct CloudClients {
    std::shared_ptr<CloudE2EERelayClient> relay;
    std::shared_ptr<ZeroKnowledgePushDispatcher> push;
};
// `pushLog` receives the dispatcher's lines when given.
CloudClients makeCloudClients(const std::shared_ptr<ZervaRouter>& router,
                              const std::shared_ptr<ConfigStore>& configStore,
                              const LogCallback& pushLog = {});

// What the advertiser announces for this configuration on `port`: on the interface of its bindAddress
// alone when that names one address; none when the gateway listens on loopback only (nothing to announce).
std::optional<BonjourAdvertiser::Announcement> announcement(const ZervaConfig& config, int port);

} // namespace zerva::GatewayProcess
