/*
 * Builds the record that describes this device to the account: identity, the addresses it may be
 * reached at, and its agents. accountDeviceRecord copies the plain fields from the configuration
 * and calls the other two functions for the lists. All input comes through the parameters,
 * including the time.
 */
#include "app/viewmodel/AccountDeviceRecord.hpp"

#include "core/models/AgentKind.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

std::vector<std::string> accountCandidateHosts(const NATTraversalStatus& nat,
                                               const std::vector<NetworkAddressInfo>& lanAddresses,
                                               int64_t port) {
    std::vector<std::string> hosts;
    // Skips empty and repeated entries by exact text, so the first occurrence keeps its place.
    const auto add = [&hosts](const std::string& host) {
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(host);
    };
    for (const std::string& endpoint : nat.allCandidateEndpoints())
        add(endpoint);
    const std::string suffix = ":" + std::to_string(port);
    for (const NetworkAddressInfo& address : lanAddresses)
        add("http://" + address.ip + suffix);
    const std::string primary =
        "http://" + (lanAddresses.empty() ? std::string("127.0.0.1") : lanAddresses.front().ip) + suffix;
    if (std::find(hosts.begin(), hosts.end(), primary) == hosts.end()) hosts.insert(hosts.begin(), primary);
    return hosts;
}

std::vector<SyncedAgentDescriptor> accountAgentDescriptors(const ZervaConfig& config) {
    std::vector<SyncedAgentDescriptor> agents;
    for (const AgentProfile& agent : config.visibleAgents()) {
        // A disabled agent is left out together with its remote targets.
        if (!agent.enabled) continue;
        SyncedAgentDescriptor own{agent.id, std::string(rawValue(agent.kind)), agent.displayName,
                                  agent.defaultModel, "", ""};
        agents.push_back(own);
        for (const RemoteTargetProfile& target : agent.remoteTargets) {
            if (target.transport != RemoteTargetProfile::TransportKind::ssh) continue;
            // Each remote entry is a copy of the local one that differs only in target ID and
            // name. An agent with two ssh targets and one of another kind gives three entries, the
            // local one first.
            SyncedAgentDescriptor remote = own;
            remote.remoteTargetID = target.id;
            remote.remoteTargetName = target.label;
            agents.push_back(std::move(remote));
        }
    }
    return agents;
}

SyncedDeviceRecord accountDeviceRecord(const ZervaConfig& config, const NATTraversalStatus& nat,
                                       const std::vector<NetworkAddressInfo>& lanAddresses, Timestamp now) {
    SyncedDeviceRecord record;
    // Lowercased so that the same ID in different letter case names one device, while pylonID
    // below keeps its original spelling.
    record.deviceID = Text::lowercase(config.pylonID);
    record.pylonID = config.pylonID;
    record.deviceName = config.machineName;
    record.platform = std::string(kDevicePlatformName);
    record.candidateHosts = accountCandidateHosts(nat, lanAddresses, config.port);
    record.pairingToken = config.pairingToken;
    record.e2eePublicKey = config.e2eePublicKeyBase64();
    record.agents = accountAgentDescriptors(config);
    record.online = true;
    record.lastSeenAt = now;
    return record;
}

} // namespace zerva
