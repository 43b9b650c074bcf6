// Start-up, shutdown and the gateway controls.
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/spaces/RoomFileLease.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"
#include "server/HTTPWebSocketServer.hpp"

#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva {

void ZervaViewModel::bootstrap(bool snapshotMode, std::function<void()> done) {
    if (didBootstrap_) {
        if (done) done();
        return;
    }
    setDidBootstrap(true);
    setLanAddresses(NetworkInfo::localIPv4Addresses());
    reloadSessions();
    refreshWorkspaceMatrix();
    // A first list still being read shows what this would.
    if (!spacesLoading_) reloadSpaces();
    if (snapshotMode && isLocalPortOpen(config_.port)) {
        // A gateway already serves this port: the screenshots show it, and this process starts nothing.
        setIsServerRunning(true);
        setIsBonjourPublished(true);
        setServerError(std::nullopt);
    } else {
        startServer();
    }
    rescanLocalAgents(false, [this, snapshotMode, done = std::move(done)] {
        startAccountSyncLoop();
        refreshPermissions(false, !snapshotMode);
        if (!snapshotMode && permissions_->hasMissingRequired() && !permissions_->dontAutoPromptOnLaunch())
            QTimer::singleShot(kPermissionsGuideDelayMs, this, [this] { setShowPermissionsGuide(true); });
        if (done) done();
    });
}

void ZervaViewModel::startServer() {
    setLanAddresses(NetworkInfo::localIPv4Addresses());
    if (!dataRootLease_) {
        // Another program's gateway serves this data root; a second one would rewrite its files. The start
        // button's refusal reads apart from the notice shown at launch, so that the click is seen to answer.
        const std::string refused = "未能启动服务：" + dataRootHolder_;
        setServerError(refused);
        appendLog(PylonLogEntry::Level::error, "Server", refused);
        return;
    }
    if (std::optional<std::string> failure = network_->startServer(config_.port, config_.bindAddress)) {
        setServerError(*failure);
        appendLog(PylonLogEntry::Level::error, "Server", "启动失败：" + *failure);
        return;
    }
    // From now on `zervad --mcp` posts its room tools through this gateway instead of writing the files.
    const int bound = server_->boundPort();
    if (Status published = dataRootLease_->publishPort(bound > 0 ? bound : static_cast<int>(config_.port));
        !published.ok())
        appendLog(PylonLogEntry::Level::warning, "Space", RoomFileLease::writeFailureText(published));
    network_->publish(config_);
    network_->startTraversal(config_.port, config_.pairingToken);
}

void ZervaViewModel::toggleServer() {
    if (!isServerRunning_) {
        startServer();
        return;
    }
    network_->stopRelay();
    network_->stopTraversal();
    network_->unpublish();
    network_->stopServer();
    withdrawGatewayPort();
    appendLog(PylonLogEntry::Level::warning, "Server", "网关已停止");
}

void ZervaViewModel::withdrawGatewayPort() {
    if (!dataRootLease_) return;
    if (Status withdrawn = dataRootLease_->withdrawPort(); !withdrawn.ok())
        appendLog(PylonLogEntry::Level::warning, "Space", RoomFileLease::writeFailureText(withdrawn));
}

void ZervaViewModel::shutdown() {
    cancelActiveServiceFlow();
    interruptAllPlaygroundTurns();
    // Every listed room is stopped; those whose turns it stopped get their notice, all in one write.
    std::vector<std::string> listed;
    for (const SpaceRoom& room : spaceRooms_)
        listed.push_back(room.id);
    (void)spaceOrchestrator().stopRooms(listed, true);
    network_->stopRelay();
    network_->stopTraversal();
    network_->unpublish();
    network_->stopServer();
    withdrawGatewayPort();
    appendLog(PylonLogEntry::Level::warning, "Server", "网关已停止");
}

int64_t ZervaViewModel::clampPort(int64_t port) {
    return std::clamp<int64_t>(port, 1024, 65535);
}

void ZervaViewModel::updatePort(qint64 port) {
    const int64_t clamped = clampPort(port);
    setConfig(configStore_->update([clamped](ZervaConfig& config) { config.port = clamped; }));
    if (isServerRunning_) startServer();
}

void ZervaViewModel::setLANNoAuth(bool enabled) {
    setConfig(configStore_->update([enabled](ZervaConfig& config) { config.allowLANNoAuth = enabled; }));
    if (isServerRunning_) network_->publish(config_);
}

void ZervaViewModel::rotatePairingToken() {
    const std::string token = ZervaConfig::generateToken();
    setConfig(configStore_->update([&token](ZervaConfig& config) { config.pairingToken = token; }));
    network_->updatePairingToken(token);
    appendLog(PylonLogEntry::Level::info, "Auth", "已轮换配对令牌");
}

void ZervaViewModel::emergencyStopAll() {
    const int rooms = spaceOrchestrator().stopAllRooms(true);
    // The chat's turns stop through the chat's own stop, so the chat neither shows them running nor keeps
    // queueing behind them; the coordinator's count then holds only the phones' runs.
    const int chats = interruptAllPlaygroundTurns();
    const int runs = chats + coordinator_->interruptAll();
    reloadSpaces();
    setLiveActiveRuns(coordinator_->activeRunSnapshots());
    if (rooms < 1 && runs < 1) {
        appendLog(PylonLogEntry::Level::info, "Guard", "当前无运行中的远程任务");
        return;
    }
    appendLog(PylonLogEntry::Level::warning, "Guard",
              "紧急停止完成：终止 " + std::to_string(runs) + " 个 Agent 任务、" + std::to_string(rooms) +
                  " 个协作空间");
}

void ZervaViewModel::stopSingleRun(const QString& sessionID) {
    coordinator_->interrupt(sessionID.toStdString());
    setLiveActiveRuns(coordinator_->activeRunSnapshots());
    appendLog(PylonLogEntry::Level::warning, "Guard",
              "已手动停止远程任务（" + sessionID.left(8).toStdString() + "）");
}

// startAccountSyncLoop: ZervaViewModelAccount.cpp.

bool ZervaViewModel::isLocalPortOpen(int64_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::clamp<int64_t>(port, 0, 65535)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

} // namespace zerva
