#pragma once
// The record the device heartbeat uploads for this gateway: the same connection facts as the pairing link
// (reachable addresses, pairing token, end-to-end public key) and the agents a client can address.
#include "core/account/AccountSyncModels.hpp"
#include "core/models/ZervaConfig.hpp"
#include "core/net/NATTraversalStatus.hpp"
#include "core/net/NetworkInfo.hpp"

#include <vector>

namespace zerva {

// Reachability endpoints first, then every interface address on the configured port; the primary address
// (first interface, or 127.0.0.1) leads when nothing else names it. No text twice.
std::vector<std::string> accountCandidateHosts(const NATTraversalStatus& nat,
                                               const std::vector<NetworkAddressInfo>& lanAddresses,
                                               int64_t port);
// One entry per enabled visible agent, then one per ssh target of it.
std::vector<SyncedAgentDescriptor> accountAgentDescriptors(const ZervaConfig& config);
SyncedDeviceRecord accountDeviceRecord(const ZervaConfig& config, const NATTraversalStatus& nat,
                                       const std::vector<NetworkAddressInfo>& lanAddresses, Timestamp now);

} // namespace zerva
