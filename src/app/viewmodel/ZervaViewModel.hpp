#pragma once
// ZervaViewModel: the desktop app's one state holder. It builds the whole gateway inside the app (stores,
// coordinator, router, server, advertiser, NAT traversal, power guard, relay, push), receives the engine's
// events on the main thread, keeps what every page reads and offers what the pages do. Nothing starts
// until bootstrap().
//
// Threads: a main-thread object. Engine callbacks arrive on engine threads and hop to the main thread
// through a gate that the destructor closes first, so no hop reaches a view model that is going away.
// Slow work (session reloads, the workspace matrix, agent scans) runs on worker threads (BackgroundWork),
// holds no view-model state and publishes through the same gate; a newer reload replaces an older one.
// The destructor stops and joins every worker and every engine thread before its members go.
//
// Every stored property is a Q_PROPERTY with a NOTIFY signal; derived ones (status texts, the pairing link,
// the live room agent count) notify whenever one of their inputs does. Engine records reach QML as the
// maps and lists of their JSON form (VariantJson); C++ reads them typed through the getter of the same name.
#include "app/viewmodel/BackgroundWork.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/discovery/LocalAgentScan.hpp"
#include "core/discovery/WorkspaceFilter.hpp"
#include "core/models/PylonLogEntry.hpp"
#include "core/models/PylonSession.hpp"
#include "core/models/SpaceRoom.hpp"
#include "core/models/ZervaConfig.hpp"
#include "core/net/NATTraversalStatus.hpp"
#include "core/net/NetworkInfo.hpp"
#include "core/safety/HostPowerSnapshot.hpp"
#include "core/safety/ProviderSafetyGuard.hpp"
#include "core/safety/UsageCostTracker.hpp"
#include "core/spaces/RoomOutcome.hpp"

#include <QImage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class QQuickImageProvider;

namespace zerva {

class AgentDriver;
class AgentExecutionCoordinator;
class BonjourAdvertiser;
class CloudE2EERelayClient;
class ConfigStore;
class GatewayNetwork;
class HTTPWebSocketServer;
class NATTraversalManager;
class PairingQRImageStore;
class PowerBackend;
class PowerGuardManager;
class ProcessLauncher;
class SessionStore;
class SpaceOrchestrator;
class ZeroKnowledgePushDispatcher;
class ZervaRouter;

class ZervaViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString chatSubmode READ chatSubmode WRITE setChatSubmode NOTIFY chatSubmodeChanged)
    Q_PROPERTY(bool showLogsSheet READ showLogsSheet WRITE setShowLogsSheet NOTIFY showLogsSheetChanged)
    Q_PROPERTY(QString selectedAgentID READ selectedAgentID NOTIFY selectedAgentIDChanged)
    Q_PROPERTY(bool isDemoSnapshot READ isDemoSnapshot NOTIFY isDemoSnapshotChanged)
    Q_PROPERTY(bool isServerRunning READ isServerRunning NOTIFY isServerRunningChanged)
    Q_PROPERTY(bool isBonjourPublished READ isBonjourPublished NOTIFY isBonjourPublishedChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(int activeWSConnections READ activeWSConnections NOTIFY activeWSConnectionsChanged)
    Q_PROPERTY(bool showPermissionsGuide READ showPermissionsGuide WRITE setShowPermissionsGuide NOTIFY
                   showPermissionsGuideChanged)
    Q_PROPERTY(QString permissionPromptReason READ permissionPromptReason WRITE setPermissionPromptReason
                   NOTIFY permissionPromptReasonChanged)
    Q_PROPERTY(
        bool showSetupWizard READ showSetupWizard WRITE setShowSetupWizard NOTIFY showSetupWizardChanged)
    Q_PROPERTY(bool showAddLocalAgentSheet READ showAddLocalAgentSheet WRITE setShowAddLocalAgentSheet NOTIFY
                   showAddLocalAgentSheetChanged)
    Q_PROPERTY(bool showMCPManagerSheet READ showMCPManagerSheet WRITE setShowMCPManagerSheet NOTIFY
                   showMCPManagerSheetChanged)
    Q_PROPERTY(QString setupStatusBanner READ setupStatusBanner NOTIFY setupStatusBannerChanged)
    Q_PROPERTY(QString playgroundAgentID READ playgroundAgentID NOTIFY playgroundAgentIDChanged)
    Q_PROPERTY(
        QString selectedSpaceID READ selectedSpaceID WRITE setSelectedSpaceID NOTIFY selectedSpaceIDChanged)
    Q_PROPERTY(QString accountSyncError READ accountSyncError WRITE setAccountSyncError NOTIFY
                   accountSyncErrorChanged)
    Q_PROPERTY(bool hasSkippedAccountLogin READ hasSkippedAccountLogin WRITE setHasSkippedAccountLogin NOTIFY
                   hasSkippedAccountLoginChanged)
    Q_PROPERTY(bool isE2EERelayConnected READ isE2EERelayConnected NOTIFY isE2EERelayConnectedChanged)
    Q_PROPERTY(int e2eeRelayedCount READ e2eeRelayedCount NOTIFY e2eeRelayedCountChanged)
    Q_PROPERTY(bool didBootstrap READ didBootstrap NOTIFY didBootstrapChanged)
    Q_PROPERTY(QVariant bonjourErrorCode READ bonjourErrorCodeForQml NOTIFY bonjourErrorCodeChanged)
    Q_PROPERTY(QVariant serverError READ serverErrorForQml NOTIFY serverErrorChanged)
    Q_PROPERTY(QVariantMap config READ configForQml NOTIFY configChanged)
    Q_PROPERTY(QVariantList lanAddresses READ lanAddressesForQml NOTIFY lanAddressesChanged)
    Q_PROPERTY(QVariantMap natStatus READ natStatusForQml NOTIFY natStatusChanged)
    Q_PROPERTY(QVariantList sessions READ sessionsForQml NOTIFY sessionsChanged)
    Q_PROPERTY(QVariantList logs READ logsForQml NOTIFY logsChanged)
    Q_PROPERTY(QVariantList safetyStatuses READ safetyStatusesForQml NOTIFY safetyStatusesChanged)
    Q_PROPERTY(QVariantMap usageSnapshot READ usageSnapshotForQml NOTIFY usageSnapshotChanged)
    Q_PROPERTY(QVariantList workspaceMatrix READ workspaceMatrixForQml NOTIFY workspaceMatrixChanged)
    Q_PROPERTY(QVariantList spaceRooms READ spaceRoomsForQml NOTIFY spaceRoomsChanged)
    Q_PROPERTY(QVariantList spaceLiveAgents READ spaceLiveAgentsForQml NOTIFY spaceLiveAgentsChanged)
    Q_PROPERTY(QVariantMap allSpaceLiveAgents READ allSpaceLiveAgentsForQml NOTIFY allSpaceLiveAgentsChanged)
    Q_PROPERTY(QVariantList liveActiveRuns READ liveActiveRunsForQml NOTIFY liveActiveRunsChanged)
    Q_PROPERTY(QVariantMap powerSnapshot READ powerSnapshotForQml NOTIFY powerSnapshotChanged)
    Q_PROPERTY(QString humanStatusSummary READ humanStatusSummary NOTIFY humanStatusSummaryChanged)
    Q_PROPERTY(QString humanCompactStatus READ humanCompactStatus NOTIFY humanCompactStatusChanged)
    Q_PROPERTY(QString pairingURI READ pairingURI NOTIFY pairingURIChanged)
    Q_PROPERTY(int liveSpaceAgentCount READ liveSpaceAgentCount NOTIFY liveSpaceAgentCountChanged)
    Q_PROPERTY(QString pairingQRSource READ pairingQRSource NOTIFY pairingQRSourceChanged)

public:
    enum class SidebarTab { overview, agents, playground, workspaces };
    enum class ChatSubmode { direct, spaces };
    static QString rawValue(SidebarTab tab);
    static QString rawValue(ChatSubmode mode);
    // Exact raw values only ("Agents" is a tab, "agents" is none).
    static std::optional<SidebarTab> sidebarTabFrom(const QString& raw);
    static std::optional<ChatSubmode> chatSubmodeFrom(const QString& raw);

    static constexpr size_t kMaxLogEntries = 300;

    using AgentScanner = std::function<LocalAgentScanResult(const std::vector<AgentProfile>& agents,
                                                            const std::vector<std::string>& workspaces,
                                                            bool forceRefreshModels)>;
    using NativeSessionLister =
        std::function<std::vector<PylonSession>(AgentKind kind, const std::string& agentID)>;

    // What production leaves unset; tests replace the parts that reach beyond the process.
    struct Options {
        std::shared_ptr<PowerBackend> powerBackend;                    // none: logind and the power supplies
        std::function<std::shared_ptr<NATTraversalManager>()> makeNAT; // none: the default manager
        AgentScanner scanAgents;                                       // none: LocalAgentScan::scanAll
        NativeSessionLister listNativeSessions;                        // none: NativeSessionReader
        // The agent drivers and process launcher of every turn; defaults: the real ones.
        std::shared_ptr<ProcessLauncher> launcher;
        std::function<std::unique_ptr<AgentDriver>(AgentAdapterMode)> makeDriver;
        // The network-facing controls over the engine's objects; none: the real ones.
        std::function<std::unique_ptr<GatewayNetwork>(HTTPWebSocketServer&, BonjourAdvertiser&,
                                                      NATTraversalManager&, CloudE2EERelayClient&,
                                                      ZeroKnowledgePushDispatcher&)>
            makeNetwork;
    };

    // Builds every engine object over the data root (HOME decides where it is) and installs the callbacks;
    // starts nothing.
    explicit ZervaViewModel(QObject* parent = nullptr);
    ZervaViewModel(Options options, QObject* parent = nullptr);
    ~ZervaViewModel() override;
    ZervaViewModel(const ZervaViewModel&) = delete;
    ZervaViewModel& operator=(const ZervaViewModel&) = delete;

    // ---- Stored state ----
    QString selectedTab() const { return selectedTab_; }
    QString chatSubmode() const { return chatSubmode_; }
    bool showLogsSheet() const { return showLogsSheet_; }
    QString selectedAgentID() const { return selectedAgentID_; }
    bool isDemoSnapshot() const { return isDemoSnapshot_; }
    bool isServerRunning() const { return isServerRunning_; }
    bool isBonjourPublished() const { return isBonjourPublished_; }
    bool isScanning() const { return isScanning_; }
    int activeWSConnections() const { return activeWSConnections_; }
    bool showPermissionsGuide() const { return showPermissionsGuide_; }
    QString permissionPromptReason() const { return permissionPromptReason_; }
    bool showSetupWizard() const { return showSetupWizard_; }
    bool showAddLocalAgentSheet() const { return showAddLocalAgentSheet_; }
    bool showMCPManagerSheet() const { return showMCPManagerSheet_; }
    QString setupStatusBanner() const { return setupStatusBanner_; }
    QString playgroundAgentID() const { return playgroundAgentID_; }
    QString selectedSpaceID() const { return selectedSpaceID_; }
    QString accountSyncError() const { return accountSyncError_; }
    bool hasSkippedAccountLogin() const { return hasSkippedAccountLogin_; }
    bool isE2EERelayConnected() const { return isE2EERelayConnected_; }
    int e2eeRelayedCount() const { return e2eeRelayedCount_; }
    bool didBootstrap() const { return didBootstrap_; }
    const std::optional<int>& bonjourErrorCode() const { return bonjourErrorCode_; }
    QVariant bonjourErrorCodeForQml() const;
    const std::optional<std::string>& serverError() const { return serverError_; }
    QVariant serverErrorForQml() const;
    const ZervaConfig& config() const { return config_; }
    QVariantMap configForQml() const;
    const std::vector<NetworkAddressInfo>& lanAddresses() const { return lanAddresses_; }
    QVariantList lanAddressesForQml() const;
    const NATTraversalStatus& natStatus() const { return natStatus_; }
    QVariantMap natStatusForQml() const;
    const std::vector<PylonSession>& sessions() const { return sessions_; }
    QVariantList sessionsForQml() const;
    const std::vector<PylonLogEntry>& logs() const { return logs_; }
    QVariantList logsForQml() const;
    const std::vector<BucketStatus>& safetyStatuses() const { return safetyStatuses_; }
    QVariantList safetyStatusesForQml() const;
    const UsageCostTracker::UsageSnapshot& usageSnapshot() const { return usageSnapshot_; }
    QVariantMap usageSnapshotForQml() const;
    const std::vector<WorkspaceMatrixEntry>& workspaceMatrix() const { return workspaceMatrix_; }
    QVariantList workspaceMatrixForQml() const;
    const std::vector<SpaceRoom>& spaceRooms() const { return spaceRooms_; }
    QVariantList spaceRoomsForQml() const;
    const std::vector<SpaceLiveAgentState>& spaceLiveAgents() const { return spaceLiveAgents_; }
    QVariantList spaceLiveAgentsForQml() const;
    const std::map<std::string, std::vector<SpaceLiveAgentState>>& allSpaceLiveAgents() const {
        return allSpaceLiveAgents_;
    }
    QVariantMap allSpaceLiveAgentsForQml() const;
    const std::vector<ActiveRunSnapshot>& liveActiveRuns() const { return liveActiveRuns_; }
    QVariantList liveActiveRunsForQml() const;
    const HostPowerSnapshot& powerSnapshot() const { return powerSnapshot_; }
    QVariantMap powerSnapshotForQml() const;

    void setSelectedTab(const QString& value);
    void setChatSubmode(const QString& value);
    void setShowLogsSheet(bool value);
    void setSelectedAgentID(const QString& value);
    void setIsDemoSnapshot(bool value);
    void setIsServerRunning(bool value);
    void setIsBonjourPublished(bool value);
    void setIsScanning(bool value);
    void setActiveWSConnections(int value);
    void setShowPermissionsGuide(bool value);
    void setPermissionPromptReason(const QString& value);
    void setShowSetupWizard(bool value);
    void setShowAddLocalAgentSheet(bool value);
    void setShowMCPManagerSheet(bool value);
    void setSetupStatusBanner(const QString& value);
    void setPlaygroundAgentID(const QString& value);
    void setSelectedSpaceID(const QString& value);
    void setAccountSyncError(const QString& value);
    void setHasSkippedAccountLogin(bool value);
    void setIsE2EERelayConnected(bool value);
    void setE2eeRelayedCount(int value);
    void setDidBootstrap(bool value);
    void setBonjourErrorCode(std::optional<int> value);
    void setServerError(std::optional<std::string> value);
    void setConfig(ZervaConfig value);
    void setLanAddresses(std::vector<NetworkAddressInfo> value);
    void setNatStatus(NATTraversalStatus value);
    void setSessions(std::vector<PylonSession> value);
    void setLogs(std::vector<PylonLogEntry> value);
    void setSafetyStatuses(std::vector<BucketStatus> value);
    void setUsageSnapshot(UsageCostTracker::UsageSnapshot value);
    void setWorkspaceMatrix(std::vector<WorkspaceMatrixEntry> value);
    void setSpaceRooms(std::vector<SpaceRoom> value);
    void setSpaceLiveAgents(std::vector<SpaceLiveAgentState> value);
    void setAllSpaceLiveAgents(std::map<std::string, std::vector<SpaceLiveAgentState>> value);
    void setLiveActiveRuns(std::vector<ActiveRunSnapshot> value);
    void setPowerSnapshot(HostPowerSnapshot value);

    // ---- Derived state ----
    QString humanStatusSummary() const;
    QString humanCompactStatus() const;
    QString pairingURI() const;
    int liveSpaceAgentCount() const;
    // The QML image source of the current pairing QR code ("image://zervaqr/<key>"); renders it if needed.
    QString pairingQRSource();

    // ---- Engine objects (constant) ----
    const std::shared_ptr<ConfigStore>& configStore() const { return configStore_; }
    const std::shared_ptr<SessionStore>& sessionStore() const { return sessionStore_; }
    const std::shared_ptr<AgentExecutionCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<ZervaRouter>& router() const { return router_; }
    const std::shared_ptr<NATTraversalManager>& natManager() const { return natManager_; }
    const std::shared_ptr<PowerGuardManager>& powerGuard() const { return powerGuard_; }
    HTTPWebSocketServer& server() const { return *server_; }
    SpaceOrchestrator& spaceOrchestrator() const;

    // ---- Run log ----
    void appendLog(PylonLogEntry::Level level, const std::string& source, const std::string& message);
    // An entry the engine made, kept as it is.
    void insertLogEntry(PylonLogEntry entry);

    // ---- Reloads ----
    Q_INVOKABLE void reloadSessions();
    Q_INVOKABLE void refreshWorkspaceMatrix();
    // Scans on a worker thread and folds the result into the configuration; `done` runs on the main thread
    // when the scan has been applied (not when the view model went away first).
    void rescanLocalAgents(bool forceRefreshModels, std::function<void()> done);
    Q_INVOKABLE void rescanLocalAgents(bool forceRefreshModels) { rescanLocalAgents(forceRefreshModels, {}); }
    void syncPowerGuardState();

    // ---- Spaces ----
    Q_INVOKABLE void reloadSpaces();
    Q_INVOKABLE void createSpace(const QString& name, const QString& cwd, const QStringList& memberAgentIDs);
    Q_INVOKABLE void sendSpaceMessage(const QString& text, const QStringList& targets);
    Q_INVOKABLE void stopSpace();
    Q_INVOKABLE void clearSpace();
    Q_INVOKABLE void deleteSpace(const QString& id);
    Q_INVOKABLE void renameSpace(const QString& id, const QString& name);

    // ---- Start-up, shutdown, gateway controls ----
    // Once per process; `done` runs on the main thread when start-up has finished.
    void bootstrap(bool snapshotMode, std::function<void()> done);
    Q_INVOKABLE void bootstrap(bool snapshotMode) { bootstrap(snapshotMode, {}); }
    // Stops everything the gateway runs; the app calls it once before it exits.
    Q_INVOKABLE void shutdown();
    Q_INVOKABLE void startServer();
    Q_INVOKABLE void toggleServer();
    Q_INVOKABLE void updatePort(qint64 port);
    Q_INVOKABLE void setLANNoAuth(bool enabled);
    Q_INVOKABLE void rotatePairingToken();
    Q_INVOKABLE void emergencyStopAll();
    Q_INVOKABLE void stopSingleRun(const QString& sessionID);
    void startAccountSyncLoop();
    static bool isLocalPortOpen(int64_t port);
    // The port a stored value means: 1025...65535 as they are, anything lower 1024, anything higher 65535.
    static int64_t clampPort(int64_t port);

    // Activity
    // The daily budget (0 below 0) and the per-turn tool-step cap (0 below 0), logged as passed in.
    Q_INVOKABLE void updateSafetyBudget(double dailyBudgetUSD, qint64 maxToolSteps);
    void updateSafetyPolicy(const std::function<void(SafetyPolicy&)>& change);
    // A bucket by its raw value ("anthropicClaude"); an unknown one does nothing.
    Q_INVOKABLE void resetSafetyBucket(const QString& bucket);
    Q_INVOKABLE void setPreventSleepEnabled(bool enabled);
    // The activity page's stop of one room: every turn of it, its notice, a reload and a "Guard" warning.
    Q_INVOKABLE void stopActivityRoom(const QString& roomID);
    Q_INVOKABLE void addWorkspace(const QString& path);
    Q_INVOKABLE void removeWorkspace(const QString& path);
    Q_INVOKABLE void setAgentDefaultModel(const QString& agentID, const QString& model);
    Q_INVOKABLE void clearLogs();

    // ---- Pairing ----
    // The QR image of the current link; the same image while the link is unchanged; null when it cannot
    // be made.
    QImage qrImage();
    // A provider over this view model's images, for the QML engine (which takes ownership).
    QQuickImageProvider* makeQRImageProvider() const;

signals:
    void selectedTabChanged();
    void chatSubmodeChanged();
    void showLogsSheetChanged();
    void selectedAgentIDChanged();
    void isDemoSnapshotChanged();
    void isServerRunningChanged();
    void isBonjourPublishedChanged();
    void isScanningChanged();
    void activeWSConnectionsChanged();
    void showPermissionsGuideChanged();
    void permissionPromptReasonChanged();
    void showSetupWizardChanged();
    void showAddLocalAgentSheetChanged();
    void showMCPManagerSheetChanged();
    void setupStatusBannerChanged();
    void playgroundAgentIDChanged();
    void selectedSpaceIDChanged();
    void accountSyncErrorChanged();
    void hasSkippedAccountLoginChanged();
    void isE2EERelayConnectedChanged();
    void e2eeRelayedCountChanged();
    void didBootstrapChanged();
    void bonjourErrorCodeChanged();
    void serverErrorChanged();
    void configChanged();
    void lanAddressesChanged();
    void natStatusChanged();
    void sessionsChanged();
    void logsChanged();
    void safetyStatusesChanged();
    void usageSnapshotChanged();
    void workspaceMatrixChanged();
    void spaceRoomsChanged();
    void spaceLiveAgentsChanged();
    void allSpaceLiveAgentsChanged();
    void liveActiveRunsChanged();
    void powerSnapshotChanged();
    void humanStatusSummaryChanged();
    void humanCompactStatusChanged();
    void pairingURIChanged();
    void liveSpaceAgentCountChanged();
    void pairingQRSourceChanged();

private:
    // A room change the engine refused (a failed write above all) goes to the log.
    void logRoomRefusal(const RoomError& error);
    // Runs `effect` on the main thread unless the view model is gone by then; callable from any thread.
    std::function<void(std::function<void()>)> hopper() const;
    void installCallbacks();
    void connectDerivedSignals();
    void publishSessions(uint64_t generation, std::vector<PylonSession> sessions);
    void applyScan(const ZervaConfig& before, const LocalAgentScanResult& scanned);

    Options options_;
    std::shared_ptr<struct HopGate> gate_;

    // Engine objects, in the order they are built; destroyed in reverse.
    std::shared_ptr<NATTraversalManager> natManager_;
    std::shared_ptr<PowerGuardManager> powerGuard_;
    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<SessionStore> sessionStore_;
    std::shared_ptr<AgentExecutionCoordinator> coordinator_;
    std::shared_ptr<ZervaRouter> router_;
    std::unique_ptr<HTTPWebSocketServer> server_;
    std::unique_ptr<BonjourAdvertiser> bonjour_;
    std::shared_ptr<CloudE2EERelayClient> e2eeRelayClient_;
    std::shared_ptr<ZeroKnowledgePushDispatcher> pushDispatcher_;
    std::unique_ptr<GatewayNetwork> network_;

    QString selectedTab_ = QStringLiteral("总览");
    QString chatSubmode_ = QStringLiteral("单聊");
    bool showLogsSheet_ = false;
    QString selectedAgentID_ = QStringLiteral("antigravity");
    bool isDemoSnapshot_ = false;
    bool isServerRunning_ = false;
    bool isBonjourPublished_ = false;
    bool isScanning_ = false;
    int activeWSConnections_ = 0;
    bool showPermissionsGuide_ = false;
    QString permissionPromptReason_;
    bool showSetupWizard_ = false;
    bool showAddLocalAgentSheet_ = false;
    bool showMCPManagerSheet_ = false;
    QString setupStatusBanner_;
    QString playgroundAgentID_ = QStringLiteral("antigravity");
    QString selectedSpaceID_;
    QString accountSyncError_;
    bool hasSkippedAccountLogin_ = false;
    bool isE2EERelayConnected_ = false;
    int e2eeRelayedCount_ = 0;
    bool didBootstrap_ = false;
    std::optional<int> bonjourErrorCode_;
    std::optional<std::string> serverError_;
    ZervaConfig config_;
    std::vector<NetworkAddressInfo> lanAddresses_;
    NATTraversalStatus natStatus_;
    std::vector<PylonSession> sessions_;
    std::vector<PylonLogEntry> logs_;
    std::vector<BucketStatus> safetyStatuses_;
    UsageCostTracker::UsageSnapshot usageSnapshot_;
    std::vector<WorkspaceMatrixEntry> workspaceMatrix_;
    std::vector<SpaceRoom> spaceRooms_;
    std::vector<SpaceLiveAgentState> spaceLiveAgents_;
    std::map<std::string, std::vector<SpaceLiveAgentState>> allSpaceLiveAgents_;
    std::vector<ActiveRunSnapshot> liveActiveRuns_;
    HostPowerSnapshot powerSnapshot_;

    // Reloads: the newest request's generation; older results are dropped.
    uint64_t sessionsGeneration_ = 0;
    uint64_t matrixGeneration_ = 0;
    std::stop_source sessionsReloadTask_;
    std::stop_source matrixRefreshTask_;

    // Pairing QR cache: the link of the last image made, and that image.
    QString cachedQRURI_;
    QImage cachedQRImage_;
    std::shared_ptr<PairingQRImageStore> qrImages_;

    // Last: stopped and joined first.
    BackgroundWork work_;
};

} // namespace zerva
