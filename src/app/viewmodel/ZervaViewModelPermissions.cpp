// The permission manager the view model owns and the facts it hands over; the pairing card's diagnostics.
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/net/NATTraversalManager.hpp"

namespace zerva {

std::shared_ptr<ZervaPermissionManager> ZervaViewModel::makePermissionManager(ZervaViewModel& vm) {
    auto manager = std::make_shared<ZervaPermissionManager>();
    // The demonstration's gateway runs nowhere: its facts are fixed, and probing the real folders would
    // also store the probe's flag.
    connect(&vm, &ZervaViewModel::isServerRunningChanged, &vm, [&vm] {
        // A gateway that has just come up is probed: nothing asks the user here, and an answer from before
        // a restart (another port, say) no longer holds.
        if (!vm.isDemoSnapshot()) vm.refreshPermissions(false, vm.isServerRunning());
    });
    for (auto changed : {&ZervaViewModel::isBonjourPublishedChanged, &ZervaViewModel::bonjourErrorCodeChanged})
        connect(&vm, changed, &vm, [&vm] {
            if (!vm.isDemoSnapshot()) vm.refreshPermissions(false, true);
        });
    return manager;
}

QObject* ZervaViewModel::permissionsObject() const {
    return permissions_.get();
}

void ZervaViewModel::refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork) {
    GatewayFacts facts;
    facts.serverRunning = isServerRunning_;
    facts.serverPort = static_cast<int>(config_.port);
    facts.lanHost = lanAddresses_.empty() ? QStringLiteral("127.0.0.1") : QString::fromStdString(lanAddresses_[0].ip);
    facts.bonjourPublished = isBonjourPublished_;
    facts.bonjourErrorCode = bonjourErrorCode_;
    facts.workspaces = config_.workspaces;
    permissions_->refresh(std::move(facts), forceFolderProbe, probeLocalNetwork);
}

void ZervaViewModel::refreshLanAddresses() {
    setLanAddresses(NetworkInfo::localIPv4Addresses());
}

void ZervaViewModel::refreshNATNow() {
    refreshLanAddresses();
    natManager_->refreshNow();
}

} // namespace zerva
