// Construction: every engine object, built as zervad builds it, and the callbacks that bring the engine's
// events to the main thread.
#include "app/services/AppearanceStore.hpp"
#include "app/services/MainThreadHop.hpp"
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/PairingQRImageProvider.hpp"
#include "app/viewmodel/ReadOnlyFileSystem.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/net/CloudE2EERelayClient.hpp"
#include "core/net/NATTraversalManager.hpp"
#include "core/net/P2PPunchHandler.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/safety/PowerBackend.hpp"
#include "core/safety/PowerGuardManager.hpp"
#include "core/spaces/RoomFileLease.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/DamagedFile.hpp"
#include "platform/Dates.hpp"
#include "server/BonjourAdvertiser.hpp"
#include "server/GatewayProcess.hpp"
#include "server/HTTPWebSocketServer.hpp"

#include <QFileSystemWatcher>
#include <QSettings>
#include <chrono>
#include <mutex>

namespace zerva {

namespace {
// How long the destructor waits for interrupted agent turns (their children are killed within 1.5 s).
constexpr std::chrono::seconds kTurnStopGrace{5};

// The window's line while another program owns the data root: which one, and its pid.
std::string dataRootHolderText(const Path& dataRoot) {
    std::optional<RoomFileLease::Holder> holder = RoomFileLease::currentHolder(dataRoot);
    if (!holder) return "无法打开 " + (dataRoot / RoomFileLease::kFileName).string() + "，本应用未启动网关";
    std::string who = "另一个 Zerva 进程";
    if (holder->program == RoomFileLease::kDaemonProgram)
        who = holder->role == RoomFileLease::kMCPRole ? "zervad --mcp" : "zervad";
    else if (holder->program == RoomFileLease::kAppProgram)
        who = "另一个 Zerva 应用";
    if (holder->pid > 0) who += "（pid " + std::to_string(holder->pid) + "）";
    return "数据目录 " + dataRoot.string() + " 正由 " + who +
           " 使用，本应用未启动网关，也不写入协作空间。请先停止它，再重新打开 Zerva。";
}
} // namespace

// The one way from an engine thread to the view model. Closed (target cleared) first thing in the
// destructor; a hop posted before that is dropped by hopTo once the view model is gone.
struct HopGate {
    explicit HopGate(QObject* target) : target(target) {}
    std::mutex mutex;
    QObject* target;
};

ZervaViewModel::ZervaViewModel(QObject* parent) : ZervaViewModel(Options{}, parent) {}

ZervaViewModel::ZervaViewModel(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), gate_(std::make_shared<HopGate>(this)),
      qrImages_(std::make_shared<PairingQRImageStore>()) {
    connectDerivedSignals();
    natStatus_ = NATTraversalStatus::idle(NATTraversalStatus::kDefaultLocalPort, Dates::now());
    // The app's own settings (organisation and application "Zerva"), where the account pages keep the flag.
    hasSkippedAccountLogin_ = QSettings(appSettingsFile(), QSettings::IniFormat)
                                  .value(QStringLiteral("zerva.accountSync.skippedLogin"), false)
                                  .toBool();

    if (options_.localNetworkProbe) permissions_->setLocalNetworkProbe(options_.localNetworkProbe);
    if (options_.userFolders) permissions_->setUserFolderProbe(options_.userFolders);
    if (!options_.storesPermissionChoices) permissions_->keepChoicesInProcess();
    natManager_ = options_.makeNAT ? options_.makeNAT() : std::make_shared<NATTraversalManager>();
    std::shared_ptr<PowerBackend> powerBackend = options_.powerBackend;
    if (!powerBackend) powerBackend = makeSystemPowerBackend();
    powerGuard_ = std::make_shared<PowerGuardManager>(true, std::move(powerBackend));

    // One gateway owns the data root at a time, whichever program runs it: the lease comes before any store
    // reads the files, as zervad takes it.
    const Path dataRoot = ConfigStore::defaultDirectory();
    for (const std::string& problem : GatewayProcess::keepDataRootPrivate(dataRoot))
        appendLog(PylonLogEntry::Level::warning, "Storage", problem);
    if (std::optional<RoomFileLease> lease =
            RoomFileLease::tryAcquire(dataRoot, RoomFileLease::kGatewayRole, RoomFileLease::kAppProgram)) {
        if (const Status& written = lease->holderWritten(); !written.ok())
            appendLog(PylonLogEntry::Level::warning, "Space", RoomFileLease::writeFailureText(written));
        dataRootLease_ = std::make_unique<RoomFileLease>(std::move(*lease));
    } else {
        dataRootHolder_ = dataRootHolderText(dataRoot);
        serverError_ = dataRootHolder_;
        appendLog(PylonLogEntry::Level::error, "Server", dataRootHolder_);
    }
    // A FIFO or a device in place of a data file is moved aside before any store opens it.
    std::vector<std::string> keptAside = keepSpecialDataFilesAside(dataRoot);
    configStore_ = std::make_shared<ConfigStore>();
    if (const auto& kept = configStore_->keptAside()) keptAside.push_back(ConfigStore::keptAsideText(*kept));
    for (const std::string& line : keptAside) {
        appendLog(PylonLogEntry::Level::warning, "Storage", line);
        if (!storageNotice_.isEmpty()) storageNotice_ += QLatin1Char('\n');
        storageNotice_ += QString::fromStdString(line);
    }
    // The sessions are read beside the rest of the start; whatever asks for them meanwhile waits. Each file
    // the load cannot read in full is said once in the log.
    sessionStore_ = std::make_shared<SessionStore>(std::nullopt, nullptr, SessionStore::Loading::later);
    sessionStore_->setOnLoadNotice([hop = hopper(), this](const std::string& line) {
        hop([this, line] { appendLog(PylonLogEntry::Level::warning, "Storage", line); });
    });
    // A save the disk refuses is said in the log, as zervad says it, instead of passing unseen.
    auto logWriteError = [hop = hopper(), this](const Status& failure) {
        hop([this, message = failure.message()] {
            appendLog(PylonLogEntry::Level::error, "Storage", "写入失败：" + message);
        });
    };
    configStore_->setOnWriteError(logWriteError);
    sessionStore_->setOnWriteError(logWriteError);
    sessionStore_->loadInBackground();
    // The folders the stores just made are the owner's alone too.
    (void)GatewayProcess::keepDataRootPrivate(dataRoot);
    AgentExecutionCoordinator::Dependencies turns;
    turns.launcher = options_.launcher;
    turns.makeDriver = options_.makeDriver;
    coordinator_ = AgentExecutionCoordinator::make(std::move(turns));
    // The router builds its own room engine and account store, and installs the coordinator's MCP server
    // list provider. Without the lease the room engine only reads: the owner's rooms are never overwritten
    // from this copy, and a change made here is refused with the reason.
    std::shared_ptr<SpaceOrchestrator> rooms;
    if (!dataRootLease_)
        rooms = std::make_shared<SpaceOrchestrator>(
            configStore_, coordinator_, std::nullopt,
            std::make_shared<ReadOnlyFileSystem>(makePosixFileSystem(), dataRootHolder_));
    router_ = std::make_shared<ZervaRouter>(configStore_, sessionStore_, coordinator_, std::move(rooms));

    server_ = makeHTTPWebSocketServer(router_);
    bonjour_ = std::make_unique<BonjourAdvertiser>();
    // The push dispatcher's own log lines stay out of the desktop's log.
    GatewayProcess::CloudClients cloud = GatewayProcess::makeCloudClients(router_, configStore_);
    e2eeRelayClient_ = std::move(cloud.relay);
    pushDispatcher_ = std::move(cloud.push);
    network_ =
        options_.makeNetwork
            ? options_.makeNetwork(*server_, *bonjour_, *natManager_, *e2eeRelayClient_, *pushDispatcher_)
            : std::make_unique<EngineGatewayNetwork>(*server_, *bonjour_, *natManager_, *e2eeRelayClient_,
                                                     *pushDispatcher_);

    router_->setPowerStatusProvider([weak = std::weak_ptr(powerGuard_)]() -> std::optional<Json> {
        if (auto guard = weak.lock()) return guard->snapshot().jsonDict();
        return std::nullopt;
    });
    powerSnapshot_ = powerGuard_->snapshot();

    config_ = configStore_->current();
    // Written once at start, so the file exists and holds what this version reads.
    configStore_->update([](ZervaConfig&) {});

    const std::vector<AgentProfile> visible = config_.visibleAgents();
    auto enabled =
        std::find_if(visible.begin(), visible.end(), [](const AgentProfile& a) { return a.enabled; });
    if (enabled != visible.end())
        selectedAgentID_ = QString::fromStdString(enabled->id);
    else
        selectedAgentID_ =
            visible.empty() ? QStringLiteral("codex") : QString::fromStdString(visible.front().id);
    playgroundAgentID_ = QString::fromStdString(config_.defaultAgentID);

    safetyStatuses_ = coordinator_->safetyGuard().snapshot();
    usageSnapshot_ = router_->usageTracker()->snapshot();

    installCallbacks();
    loadSpaces();
}

ZervaViewModel::~ZervaViewModel() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->target = nullptr;
    }
    work_.stopAndJoin();
    // No agent turn outlives the gateway: each is interrupted and its process group waited for.
    coordinator_->shutdown(kTurnStopGrace);
    server_->setOnStatusChange(nullptr);
    network_.reset();
    // The members go in reverse order of building: listener and advertiser before the router, the NAT
    // manager last; each joins its own threads.
}

std::function<void(std::function<void()>)> ZervaViewModel::hopper() const {
    return [gate = gate_](std::function<void()> effect) {
        std::lock_guard lock(gate->mutex);
        if (gate->target != nullptr) hopTo(gate->target, std::move(effect));
    };
}

SpaceOrchestrator& ZervaViewModel::spaceOrchestrator() const {
    return *router_->spaceOrchestrator();
}

void ZervaViewModel::installCallbacks() {
    const auto hop = hopper();

    router_->setOnUsageChanged(
        [hop, this] { hop([this] { setUsageSnapshot(router_->usageTracker()->snapshot()); }); });
    powerGuard_->setOnSnapshotChanged([hop, this](const HostPowerSnapshot& snapshot) {
        hop([this, snapshot] { setPowerSnapshot(snapshot); });
    });
    coordinator_->onActiveRunsChanged = [hop, this] {
        hop([this] {
            setLiveActiveRuns(coordinator_->activeRunSnapshots());
            syncPowerGuardState();
        });
    };
    e2eeRelayClient_->setOnLog(
        [hop, this](const PylonLogEntry& entry) { hop([this, entry] { insertLogEntry(entry); }); });
    e2eeRelayClient_->setOnStatusChanged([hop, this](bool connected, int64_t relayed) {
        hop([this, connected, relayed] {
            setIsE2EERelayConnected(connected);
            setE2eeRelayedCount(static_cast<int>(relayed));
        });
    });
    coordinator_->safetyGuard().setOnStatusChanged(
        [hop, this] { hop([this] { setSafetyStatuses(coordinator_->safetyGuard().snapshot()); }); });

    // Router, advertiser and room lines go through one callback, which also re-reads the socket count.
    const LogCallback gatewayLog = [hop, this](const PylonLogEntry& entry) {
        hop([this, entry] {
            insertLogEntry(entry);
            setActiveWSConnections(static_cast<int>(router_->activeWebSocketCount()));
        });
    };
    router_->setOnLog(gatewayLog);
    router_->setOnSessionsChanged([hop, this] { hop([this] { reloadSessions(); }); });
    router_->setOnConfigChanged([hop, this] { hop([this] { refreshWorkspaceMatrix(); }); });
    // The store is the truth: whatever stored a change (a phone's route, this app, another process through
    // the file), the view model shows it at once.
    configStore_->setOnChange([hop, this] {
        // A rotated pairing token ends what the old one opened, whichever way it changed.
        router_->revokeStaleCredentials();
        hop([this] {
            if (!isDemoSnapshot_) setConfig(configStore_->current());
        });
    });
    auto* configWatch = new QFileSystemWatcher(this);
    configWatch->addPath(QString::fromStdString(configStore_->baseDirectory().string()));
    connect(configWatch, &QFileSystemWatcher::directoryChanged, this, [this] { configStore_->reload(); });
    router_->setNATStatusProvider(makeNATStatusProvider(natManager_));
    router_->setP2PPunchHandler(makeP2PPunchHandler(natManager_->p2pServer()));

    natManager_->setOnStatusChanged([hop, this](const NATTraversalStatus& status) {
        hop([this, status] {
            setNatStatus(status);
            setLanAddresses(NetworkInfo::localIPv4Addresses());
        });
    });
    natManager_->setOnLog(
        [hop, this](const PylonLogEntry& entry) { hop([this, entry] { insertLogEntry(entry); }); });

    // The network wrapper sees the server's reports first, so a failed start can say why.
    server_->setOnStatusChange([hop, this](bool running, const std::optional<std::string>& error) {
        network_->noteServerStatus(running, error);
        hop([this, running, error] {
            setIsServerRunning(running);
            setServerError(error);
            setActiveWSConnections(static_cast<int>(router_->activeWebSocketCount()));
        });
    });
    bonjour_->setOnLog(gatewayLog);
    bonjour_->setOnPublishStateChange([hop, this](bool published, std::optional<int> errorCode) {
        hop([this, published, errorCode] {
            setIsBonjourPublished(published);
            setBonjourErrorCode(errorCode);
        });
    });
    SpaceOrchestrator& rooms = spaceOrchestrator();
    rooms.setOnLog(gatewayLog);
    // Queued room agents keep the machine awake too, not only the turns already running.
    rooms.setOnRoomsChanged([hop, this] {
        hop([this] {
            reloadSpaces();
            syncPowerGuardState();
        });
    });
}

QQuickImageProvider* ZervaViewModel::makeQRImageProvider() const {
    return new PairingQRImageProvider(qrImages_);
}

} // namespace zerva
