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
#include "app/services/LocalNetworkProbe.hpp"
#include "app/services/SetupFlowProcess.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "app/viewmodel/BackgroundWork.hpp"
#include "app/viewmodel/NativeMessageCounts.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/discovery/LocalAgentScan.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "core/discovery/WorkspaceFilter.hpp"
#include "core/mcp/ZervaMCPClient.hpp"
#include "core/account/AccountSyncModels.hpp"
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

#include <QDateTime>
#include <QImage>
#include <QJSValue>
#include <QUrl>
#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QVariant>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

class QQuickImageProvider;

namespace zerva {

class AgentDriver;
class AgentsPageBackend;
class AgentExecutionCoordinator;
struct ManifestError;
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
class RoomFileLease;
class SessionStore;
class SpaceOrchestrator;
class ZeroKnowledgePushDispatcher;
class ZervaPermissionManager;
class ZervaRouter;

class ZervaViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString chatSubmode READ chatSubmode WRITE setChatSubmode NOTIFY chatSubmodeChanged)
    Q_PROPERTY(bool showLogsSheet READ showLogsSheet WRITE setShowLogsSheet NOTIFY showLogsSheetChanged)
    Q_PROPERTY(QString selectedAgentID READ selectedAgentID WRITE setSelectedAgentID NOTIFY selectedAgentIDChanged)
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
    // The rooms with only their newest few messages each, all that the views outside the rooms page show; a
    // room's whole history is read through spaceRooms().
    Q_PROPERTY(QVariantList spaceRooms READ spaceRoomsForQml NOTIFY spaceRoomsChanged)
    // A large rooms file is still being read: spaceRooms() is empty until it has been.
    Q_PROPERTY(bool spacesLoading READ spacesLoading NOTIFY spacesLoadingChanged)
    Q_PROPERTY(QVariantList spaceLiveAgents READ spaceLiveAgentsForQml NOTIFY spaceLiveAgentsChanged)
    Q_PROPERTY(QVariantMap allSpaceLiveAgents READ allSpaceLiveAgentsForQml NOTIFY allSpaceLiveAgentsChanged)
    Q_PROPERTY(QVariantList liveActiveRuns READ liveActiveRunsForQml NOTIFY liveActiveRunsChanged)
    Q_PROPERTY(QVariantMap powerSnapshot READ powerSnapshotForQml NOTIFY powerSnapshotChanged)
    Q_PROPERTY(QString humanStatusSummary READ humanStatusSummary NOTIFY humanStatusSummaryChanged)
    // What the start kept aside from the data root (a damaged config.json, a FIFO in a file's place), for the
    // overview to show during this run; empty when nothing was.
    Q_PROPERTY(QString storageNotice READ storageNotice CONSTANT)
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
    // After start-up, how long before the permissions guide opens when a required permission is missing.
    static constexpr int kPermissionsGuideDelayMs = 350;

    using AgentScanner = std::function<LocalAgentScanResult(const std::vector<AgentProfile>& agents,
                                                            const std::vector<std::string>& workspaces,
                                                            bool forceRefreshModels)>;
    using NativeSessionLister =
        std::function<std::vector<PylonSession>(AgentKind kind, const std::string& agentID)>;
    // The number of messages of one of an agent's own conversations; none when it cannot be read.
    using NativeMessageCounter = std::function<std::optional<int64_t>(AgentKind kind, const std::string& nativeID)>;

    // What production leaves unset; tests replace the parts that reach beyond the process.
    struct Options {
        std::shared_ptr<PowerBackend> powerBackend;                    // none: logind and the power supplies
        std::function<std::shared_ptr<NATTraversalManager>()> makeNAT; // none: the default manager
        AgentScanner scanAgents;                                       // none: LocalAgentScan::scanAll
        NativeSessionLister listNativeSessions;                        // none: NativeSessionReader
        NativeMessageCounter countNativeMessages;                      // none: NativeSessionReader
        // The agent drivers and process launcher of every turn; defaults: the real ones.
        std::shared_ptr<ProcessLauncher> launcher;
        std::function<std::unique_ptr<AgentDriver>(AgentAdapterMode)> makeDriver;
        // The network-facing controls over the engine's objects; none: the real ones.
        std::function<std::unique_ptr<GatewayNetwork>(HTTPWebSocketServer&, BonjourAdvertiser&,
                                                      NATTraversalManager&, CloudE2EERelayClient&,
                                                      ZeroKnowledgePushDispatcher&)>
            makeNetwork;
        LocalNetworkProbeFactory localNetworkProbe; // none: the system's browse and connection
        std::function<FolderStatus()> userFolders;  // none: the XDG folders of this user
        // False: the permission choices stay in the process (the demonstration stores nothing).
        bool storesPermissionChoices = true;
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
    static constexpr size_t kQmlRoomMessages = 3;
    bool spacesLoading() const { return spacesLoading_; }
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
    QString storageNotice() const { return storageNotice_; }
    QString humanCompactStatus() const;
    QString pairingURI() const;
    int liveSpaceAgentCount() const;
    // The QML image source of the current pairing QR code ("image://zervaqr/<key>"); renders it if needed.
    QString pairingQRSource();

    // ---- Engine objects (constant) ----
    const std::shared_ptr<ConfigStore>& configStore() const { return configStore_; }
    // Whether this app holds the data root's lease, which only the gateway that owns the files may hold.
    bool ownsDataRoot() const { return dataRootLease_ != nullptr; }
    const std::shared_ptr<SessionStore>& sessionStore() const { return sessionStore_; }
    const std::shared_ptr<AgentExecutionCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<ZervaRouter>& router() const { return router_; }
    const std::shared_ptr<NATTraversalManager>& natManager() const { return natManager_; }
    const std::shared_ptr<PowerGuardManager>& powerGuard() const { return powerGuard_; }
    HTTPWebSocketServer& server() const { return *server_; }
    SpaceOrchestrator& spaceOrchestrator() const;

    // ---- Run log ----
    void appendLog(PylonLogEntry::Level level, const std::string& source, const std::string& message);
    // An engine or system error as the window shows it (in Chinese); the original goes to the log under
    // `source` when the two differ.
    QString shownError(const std::string& source, const std::string& original);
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

    // Spaces page
    // Selects the room and shows its live agents at once (a reload would pick them up only later).
    Q_INVOKABLE void selectSpace(const QString& id);
    // A room's settings on the room engine, each absent value left as it is, then reloadSpaces(); an id
    // that names no room changes nothing, a refused write goes to the log.
    void updateSpaceSettings(const QString& id, const std::optional<std::string>& cwd,
                             const std::optional<std::vector<std::string>>& memberAgentIDs,
                             std::optional<bool> allowAgentHandoff, std::optional<int64_t> maxAutoHops);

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
    // The daily budget (0 below 0) and the per-turn tool-step cap (0 below 0), logged as stored.
    Q_INVOKABLE void updateSafetyBudget(double dailyBudgetUSD, qint64 maxToolSteps);
    void updateSafetyPolicy(const std::function<void(SafetyPolicy&)>& change);
    // The same for the pages: the policy's stored keys ("enabled", "minIntervalSeconds", ...) with their new
    // values; a change that does not fit the policy changes nothing.
    Q_INVOKABLE void updateSafetyPolicy(const QVariantMap& change);
    // A bucket by its raw value ("anthropicClaude"); an unknown one does nothing.
    Q_INVOKABLE void resetSafetyBucket(const QString& bucket);
    Q_INVOKABLE void setPreventSleepEnabled(bool enabled);
    // The activity page's stop of one room: every turn of it, its notice, a reload and a "Guard" warning.
    Q_INVOKABLE void stopActivityRoom(const QString& roomID);
    // A valid folder goes to the front of the list once; an invalid one (the home folder, an agent's data)
    // is logged and nothing is stored. A folder that cannot be listed stays and opens the permissions guide.
    Q_INVOKABLE void addWorkspace(const QString& path);
    Q_INVOKABLE void removeWorkspace(const QString& path);
    Q_INVOKABLE void clearLogs();
    // Whether a workspace folder can be read and listed; none: the file system (tests run as root, which
    // reads every folder).
    void setWorkspaceListableProbe(std::function<bool(const std::string&)> probe) {
        workspaceListable_ = std::move(probe);
    }
    static bool canListFolder(const std::string& folder);

    // ---- Pairing ----
    // The QR image of the current link; the same image while the link is unchanged; null when it cannot
    // be made.
    QImage qrImage();
    // A provider over this view model's images, for the QML engine (which takes ownership).
    QQuickImageProvider* makeQRImageProvider() const;

    // Demonstration state
    // Fills every page's state with fixed sample data for the screenshot set; stores nothing and starts no
    // server, scan or network work.
    Q_INVOKABLE void bootstrapDemoSnapshot();

    // Agents page
    // The agents page's narrow view of this view model (its presenters' interface); it must not outlive it.
    std::unique_ptr<AgentsPageBackend> makeAgentsPageBackend();
    // The agents page's part of the demonstration state: a run target, a custom command agent with its
    // environment, the built-in agent and two tools not installed, added to what the demonstration holds.
    // Only the card review shots of the tests use it: the pages show the demonstration as it is.
    Q_INVOKABLE void applyAgentsPageDemo();
    // The MCP sheet's review shots: three mounted servers and the exposure on, shown only.
    void applyDemoMCPState();

    // ---- Overview and permissions ----
    Q_PROPERTY(QObject* permissions READ permissionsObject CONSTANT)
    Q_PROPERTY(int servicesNeedingAttentionCount READ servicesNeedingAttentionCount NOTIFY configChanged)
    // Visible agents per setup state: "connected", "readyToEnable", "needsSetup", "notInstalled".
    Q_PROPERTY(QVariantMap serviceSetupCounts READ serviceSetupCounts NOTIFY configChanged)

public:
    enum class ServiceSetupState { connected, readyToEnable, needsSetup, notInstalled };
    static QString rawValue(ServiceSetupState state);
    // Pure: reads the profile alone (and the built-in agent's provider preset).
    static ServiceSetupState serviceSetupState(const AgentProfile& agent);
    Q_INVOKABLE QString serviceSetupStateOf(const QString& agentID) const;
    int servicesNeedingAttentionCount() const;
    QVariantMap serviceSetupCounts() const;
    // Switches on every visible agent that is ready; how many. Starts a stopped gateway either way.
    Q_INVOKABLE int enableAllReadyServices();
    // Switches on the agents of those kinds or ids (never off); config.json is written only on a change.
    void enableAgents(const std::vector<AgentKind>& kinds, const std::vector<std::string>& explicitIDs);
    Q_INVOKABLE void openSetupWizard();
    // A setup step's outcome for the setup sheet's banner (the quick API card's, for one).
    Q_INVOKABLE void showSetupStatus(const QString& text) { setSetupStatusBanner(text); }

    ZervaPermissionManager& permissionManager() const { return *permissions_; }
    QObject* permissionsObject() const;
    // Hands the gateway's facts to the permission manager, which may start a local network probe.
    Q_INVOKABLE void refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork);
    // The pairing card's diagnostics: a fresh interface list, and that plus a NAT re-check.
    Q_INVOKABLE void refreshLanAddresses();
    Q_INVOKABLE void refreshNATNow();

private:
    // Made with the view model's first members, so the server and advertiser changes that the gateway
    // reports from then on refresh it.
    static std::shared_ptr<ZervaPermissionManager> makePermissionManager(ZervaViewModel& vm);
    std::shared_ptr<ZervaPermissionManager> permissions_ = makePermissionManager(*this);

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
    void spacesLoadingChanged();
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
    // The rooms are listed at once from a small rooms file and on a worker from a large one (whose load
    // takes seconds and whose copy is hundreds of megabytes), so the window and the gateway go on meanwhile.
    void loadSpaces();
    void showSpaces(std::vector<SpaceRoom> listing, bool keepSelection = false);
    // Runs `effect` on the main thread unless the view model is gone by then; callable from any thread.
    std::function<void(std::function<void()>)> hopper() const;
    void installCallbacks();
    // Tells `zervad --mcp` that no gateway of this app listens any more; the lease stays held.
    void withdrawGatewayPort();
    void connectDerivedSignals();
    void publishSessions(uint64_t generation, std::vector<PylonSession> sessions);
    void applyScan(const ZervaConfig& before, const LocalAgentScanResult& scanned);

    Options options_;
    std::shared_ptr<struct HopGate> gate_;

    // The data root's lease, taken before any store reads it and given up after all are gone; none while
    // another program holds it (then dataRootHolder_ says which, and the app starts no gateway).
    std::unique_ptr<RoomFileLease> dataRootLease_;
    std::string dataRootHolder_;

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
    QString storageNotice_; // set by the constructor only
    ZervaConfig config_;
    std::vector<NetworkAddressInfo> lanAddresses_;
    NATTraversalStatus natStatus_;
    std::vector<PylonSession> sessions_;
    std::vector<PylonLogEntry> logs_;
    std::vector<BucketStatus> safetyStatuses_;
    UsageCostTracker::UsageSnapshot usageSnapshot_;
    std::vector<WorkspaceMatrixEntry> workspaceMatrix_;
    std::vector<SpaceRoom> spaceRooms_;
    // A large rooms file is listed on a worker, one read at a time, each change meanwhile read after it.
    bool spacesAside_ = false;
    bool spacesLoading_ = false; // until the first list has been read
    bool spacesReading_ = false;
    bool spacesReloadWanted_ = false;
    std::vector<SpaceLiveAgentState> spaceLiveAgents_;
    std::map<std::string, std::vector<SpaceLiveAgentState>> allSpaceLiveAgents_;
    std::vector<ActiveRunSnapshot> liveActiveRuns_;
    HostPowerSnapshot powerSnapshot_;

    // Reloads: the newest request's generation; older results are dropped.
    uint64_t sessionsGeneration_ = 0;
    uint64_t matrixGeneration_ = 0;
    std::stop_source sessionsReloadTask_;
    std::shared_ptr<NativeMessageCounts> nativeCounts_ = std::make_shared<NativeMessageCounts>();
    std::stop_source matrixRefreshTask_;

    // Activity: the workspace readability check (none: canListFolder).
    std::function<bool(const std::string&)> workspaceListable_;

    // Pairing QR cache: the link of the last image made, and that image.
    QString cachedQRURI_;
    QImage cachedQRImage_;
    std::shared_ptr<PairingQRImageStore> qrImages_;

    // Setup flows
    // The managed setup flows (background installs, model downloads) and the per-kind setup steps (login
    // commands, desktop-app logins, starting Ollama). One flow is current at a time, for activeFlowAgentID;
    // its state is serviceFlowState. A flow runs only programs of the compiled-in tables (SetupInstallers),
    // and an install runs only once the user confirmed the exact command that pendingInstall shows.
    Q_PROPERTY(QString activeFlowAgentID READ activeFlowAgentID NOTIFY activeFlowAgentIDChanged)
    // state ("running", "succeeded", "failed", "idle"), title, detail, logTail, message.
    Q_PROPERTY(QVariantMap serviceFlowState READ serviceFlowStateForQml NOTIFY serviceFlowStateChanged)
    // agentID, title, command: an install waiting for its confirmation; empty when none.
    Q_PROPERTY(QVariantMap pendingInstall READ pendingInstallForQml NOTIFY pendingInstallChanged)
    // Every configured agent's setup state by id (raw values of ServiceSetupState).
    Q_PROPERTY(QVariantMap serviceSetupStates READ serviceSetupStates NOTIFY configChanged)

public:
    struct ServiceFlowState {
        enum class Phase { running, succeeded, failed, idle };
        Phase phase = Phase::idle;
        QString title, detail, logTail; // running
        QString message;                // succeeded, failed
        static ServiceFlowState running(QString title, QString detail, QString logTail = {});
        static ServiceFlowState succeeded(QString message);
        static ServiceFlowState failed(QString message);
        bool operator==(const ServiceFlowState&) const = default;
    };
    struct PendingInstall {
        QString agentID, title, command;
        bool operator==(const PendingInstall&) const = default;
    };
    // What the setup steps reach beyond the process; tests replace them.
    struct SetupSeams {
        std::shared_ptr<ProcessLauncher> launcher;            // none: the posix launcher
        std::shared_ptr<class DetachedLauncher> detached;     // none: the double-fork launcher
        std::shared_ptr<class LinkOpener> links;              // none: the desktop's default handler
        std::function<void(const QString&)> copyText;         // none: the clipboard
        // A program on the enriched PATH; none: LocalAgentEnvironment::findExecutable.
        std::function<std::optional<std::string>(std::string_view)> findProgram;
        // Opens a desktop app by its bundle path; false when it is not installed. None: its desktop entry.
        std::function<bool(const QString& bundlePath)> openApp;
        std::chrono::milliseconds ollamaStartWait{2000};
        std::chrono::milliseconds flowTimeLimit{std::chrono::hours(2)};
    };
    void setSetupSeams(SetupSeams seams);

    static constexpr int kFlowTailLength = 140;
    static constexpr int kFlowFailureLength = 220;

    QString activeFlowAgentID() const { return activeFlowAgentID_; }
    const ServiceFlowState& serviceFlowState() const { return serviceFlowState_; }
    QVariantMap serviceFlowStateForQml() const;
    const std::optional<PendingInstall>& pendingInstall() const { return pendingInstall_; }
    QVariantMap pendingInstallForQml() const;
    QVariantMap serviceSetupStates() const;
    bool isServiceFlowProcessRunning() const { return activeFlow_ != nullptr; }

    Q_INVOKABLE void cancelActiveServiceFlow();
    // Rescans, then reports whether the flow's agent is now ready; `done` runs on the main thread after.
    void verifyActiveServiceFlowCompletion(std::function<void()> done);
    Q_INVOKABLE void verifyActiveServiceFlowCompletion() { verifyActiveServiceFlowCompletion({}); }
    Q_INVOKABLE void retryLastServiceFlow(const QString& fallbackAgentID);
    // Shows the install of the agent's kind for confirmation; nothing runs yet. A kind without an install
    // (or a missing package tool) ends in a failed state instead.
    Q_INVOKABLE void requestInAppInstall(const QString& agentID, const QString& title);
    // Runs exactly the install that pendingInstall shows.
    Q_INVOKABLE void confirmPendingInstall();
    Q_INVOKABLE void dismissPendingInstall();
    Q_INVOKABLE void copyOfficialAuthCommand(const QString& agentID);
    // Only the known login apps are probed and only the vendor pages opened; kinds by raw value.
    Q_INVOKABLE void startDesktopAppGuidedLogin(const QString& agentID, const QStringList& appPaths,
                                                const QString& fallbackURL, const QString& title,
                                                const QString& detail, const QStringList& kindsToEnable);
    Q_INVOKABLE void startOllamaInApp(const QString& agentID);
    // Only the offered models.
    Q_INVOKABLE void pullOllamaModelInApp(const QString& model, const QString& agentID);
    // A vendor page in the browser; anything else is ignored.
    Q_INVOKABLE void openVendorPage(const QString& url);
    // The agent selected on the agents page, and that page shown.
    Q_INVOKABLE void openAgentSettings(const QString& agentID);
    // The built-in agent on the local Ollama: its preset, the loopback endpoint, the preset's models, on.
    Q_INVOKABLE void useLocalOllamaForBuiltInAgent(const QString& agentID);

signals:
    void activeFlowAgentIDChanged();
    void serviceFlowStateChanged();
    void pendingInstallChanged();

private:
    void setActiveFlowAgentID(const QString& value);
    void setServiceFlowState(ServiceFlowState value);
    void setPendingInstall(std::optional<PendingInstall> value);
    std::optional<std::string> findSetupProgram(std::string_view name) const;
    // The defaults of whatever setSetupSeams was not given.
    void ensureSetupSeams();
    void startManagedProcessFlow(const QString& agentID, std::vector<ProcessSpec> steps, const QString& title,
                                 const QString& detail, const std::vector<AgentKind>& kindsToEnable,
                                 const std::vector<std::string>& explicitIDsToEnable,
                                 const QString& successMessage, std::shared_ptr<void> keepAlive);
    void finishManagedProcessFlow(uint64_t flowID, const SetupFlowProcess::Outcome& outcome);
    void applyFlowProgress(uint64_t flowID, const QString& lastLine);

    SetupSeams setupSeams_;
    QString activeFlowAgentID_;
    ServiceFlowState serviceFlowState_;
    std::optional<PendingInstall> pendingInstall_;
    // The plan behind pendingInstall, kept so that what runs is what was shown.
    std::shared_ptr<struct PreparedInstall> preparedInstall_;
    // What a flow's end needs; `keepAlive` (a download folder) outlives the flow's process.
    struct FlowCompletion {
        std::shared_ptr<void> keepAlive;
        QString title, successMessage;
        std::vector<AgentKind> kinds;
        std::vector<std::string> ids;
    };
    FlowCompletion activeFlowCompletion_;
    std::unique_ptr<SetupFlowProcess> activeFlow_;
    uint64_t activeFlowID_ = 0; // 0: none
    uint64_t lastFlowID_ = 0;
    bool activeFlowCancelled_ = false;
    // Cancelled or replaced flows until their worker has finished (the process goes first).
    struct RetiringFlow {
        std::shared_ptr<void> keepAlive;
        std::unique_ptr<SetupFlowProcess> process;
    };
    std::map<uint64_t, RetiringFlow> retiringFlows_;
    std::function<void()> lastFlowRetryAction_;
    uint64_t ollamaStartGeneration_ = 0;
    // End of Setup flows

    // Desktop chat: agent profile operations, the chat page's sessions, turns, approvals and questions, the
    // git summary of its folder and the agents' connectivity test.
    Q_PROPERTY(QString playgroundCwd READ playgroundCwd WRITE setPlaygroundCwd NOTIFY playgroundCwdChanged)
    Q_PROPERTY(QString playgroundSessionID READ playgroundSessionIDForQml NOTIFY playgroundSessionIDChanged)
    Q_PROPERTY(QVariantList playgroundMessages READ playgroundMessagesForQml NOTIFY playgroundMessagesChanged)
    // The store holds older messages of the current session than playgroundMessages shows.
    Q_PROPERTY(bool hasOlderPlaygroundMessages READ hasOlderPlaygroundMessages NOTIFY playgroundMessagesChanged)
    Q_PROPERTY(
        QString playgroundInput READ playgroundInput WRITE setPlaygroundInput NOTIFY playgroundInputChanged)
    Q_PROPERTY(
        QString playgroundStreamingText READ playgroundStreamingText NOTIFY playgroundStreamingTextChanged)
    // Changes whenever the streamed text is replaced rather than added to at its end, so that a reader can
    // take only what was added.
    Q_PROPERTY(int playgroundStreamingRevision READ playgroundStreamingRevision NOTIFY
                   playgroundStreamingTextChanged)
    Q_PROPERTY(
        QString playgroundReasoningText READ playgroundReasoningText NOTIFY playgroundReasoningTextChanged)
    Q_PROPERTY(bool isPlaygroundRunning READ isPlaygroundRunning NOTIFY isPlaygroundRunningChanged)
    Q_PROPERTY(QVariant playgroundError READ playgroundErrorForQml NOTIFY playgroundErrorChanged)
    Q_PROPERTY(QStringList currentPlaygroundQueue READ currentPlaygroundQueue NOTIFY playgroundQueueChanged)
    Q_PROPERTY(QVariantList playgroundPendingApprovals READ playgroundPendingApprovalsForQml NOTIFY
                   playgroundPendingApprovalsChanged)
    Q_PROPERTY(QVariantList playgroundPendingQuestions READ playgroundPendingQuestionsForQml NOTIFY
                   playgroundPendingQuestionsChanged)
    Q_PROPERTY(QVariant playgroundWorkspaceGit READ playgroundWorkspaceGitForQml NOTIFY
                   playgroundWorkspaceGitChanged)
    Q_PROPERTY(
        bool isRefreshingWorkspaceGit READ isRefreshingWorkspaceGit NOTIFY isRefreshingWorkspaceGitChanged)

public:
    struct PlaygroundPendingApproval {
        std::string id, sessionID, agentID, toolName, title, reason, summary;
        Json jsonDict() const;
        bool operator==(const PlaygroundPendingApproval&) const = default;
    };
    struct PlaygroundPendingQuestion {
        std::string id, sessionID, agentID, title, question;
        std::vector<AgentPromptOption> options;
        bool allowMultiple = false;
        bool allowFreeText = false;
        Json jsonDict() const;
        bool operator==(const PlaygroundPendingQuestion&) const = default;
    };
    struct WorkspaceGitSummary {
        std::string cwd; // "~" expanded
        bool isGit = false;
        std::string branch, statusShort, diffStat, diffPatch;
        std::vector<std::string> untrackedFiles;
        Json jsonDict() const;
        bool operator==(const WorkspaceGitSummary&) const = default;
    };
    struct ConnectivityResult {
        bool ok = false;
        std::string message;
        bool operator==(const ConnectivityResult&) const = default;
    };
    // The connectivity test's spacing and time limit, and its clock; tests shorten and drive them.
    struct ConnectivityTiming {
        std::chrono::milliseconds cooldown{30000};
        std::chrono::milliseconds timeLimit{45000};
        std::function<std::chrono::steady_clock::time_point()> now = [] {
            return std::chrono::steady_clock::now();
        };
    };
    static constexpr int kGitSummaryMaxDiffLines = 240;

    // Profile operations: each goes through the store once, then tells the phones.
    Q_INVOKABLE void setAgentEnabled(const QString& agentID, bool enabled);
    void updateAgent(const AgentProfile& profile);
    Q_INVOKABLE void setAgentDefaultModel(const QString& agentID, const QString& model);
    LocalAgentScanner::ManifestStatus manifestStatus(const AgentAdapterManifest& manifest) const;
    AgentProfile enableManifestAgent(const AgentAdapterManifest& manifest, const std::string& customBinary,
                                     const std::optional<std::vector<std::string>>& argsTemplate = {},
                                     const std::optional<std::map<std::string, std::string>>& env = {});
    // The profile made or updated; the reason when the text is no manifest (nothing is then changed).
    std::variant<AgentProfile, ManifestError> importAgentManifestJSON(const std::string& text);
    void addCustomLocalAgent(const std::string& name, AgentKind kind, AgentAdapterMode mode,
                             const std::string& binaryPath,
                             const std::optional<std::vector<std::string>>& argsTemplate,
                             const std::optional<std::map<std::string, std::string>>& env,
                             const std::string& endpoint, const std::string& apiKey,
                             const std::string& command, const std::string& model);
    // The same for the pages: the kind and mode by their raw values ("customAI", "openAICompatible"), an
    // empty template list and environment map as none; unknown raw values add nothing.
    Q_INVOKABLE void addCustomLocalAgent(const QString& name, const QString& kind, const QString& mode,
                                         const QString& binaryPath, const QStringList& argsTemplate,
                                         const QVariantMap& env, const QString& endpoint, const QString& apiKey,
                                         const QString& command, const QString& model);
    Q_INVOKABLE void deleteCustomAgent(const QString& agentID);

    // Chat sessions.
    QString playgroundCwd() const { return playgroundCwd_; }
    void setPlaygroundCwd(const QString& value);
    const std::optional<std::string>& playgroundSessionID() const { return playgroundSessionID_; }
    QString playgroundSessionIDForQml() const;
    void setPlaygroundSessionID(std::optional<std::string> value);
    const std::vector<PylonMessage>& playgroundMessages() const { return playgroundMessages_; }
    QVariantList playgroundMessagesForQml() const;
    void setPlaygroundMessages(std::vector<PylonMessage> value);
    QString playgroundInput() const { return playgroundInput_; }
    void setPlaygroundInput(const QString& value);
    Q_INVOKABLE void startNewPlaygroundSession();
    // A session with its messages shows them; a summary (a listed session) shows its newest page of the
    // store, read on a worker, or else the agent's own history, imported once.
    void openSessionInPlayground(const PylonSession& session);
    // The listed session of that id (stored or an agent's own); nothing for an id not listed.
    Q_INVOKABLE void openSessionInPlayground(const QString& sessionID);
    // Messages per page read from the store: the newest page when a session opens, older ones on request.
    static constexpr int64_t kPlaygroundPageSize = 50;
    bool hasOlderPlaygroundMessages() const {
        return playgroundMessageTotal_ > static_cast<int64_t>(playgroundMessages_.size());
    }
    // Reads the page before the oldest shown message on a worker and puts it in front; nothing while a
    // read runs or when nothing older is stored.
    Q_INVOKABLE void loadOlderPlaygroundMessages();
    Q_INVOKABLE void openWorkspaceInPlayground(const QString& path, const QString& agentID,
                                               const QString& model = QString());

    // Git summary of the chat's folder, read on a worker thread.
    const std::optional<WorkspaceGitSummary>& playgroundWorkspaceGit() const {
        return playgroundWorkspaceGit_;
    }
    QVariant playgroundWorkspaceGitForQml() const;
    bool isRefreshingWorkspaceGit() const { return isRefreshingWorkspaceGit_; }
    Q_INVOKABLE void refreshPlaygroundGitSummary();

    // Turns.
    QString playgroundStreamingText() const { return playgroundStreamingText_; }
    int playgroundStreamingRevision() const { return playgroundStreamingRevision_; }
    QString playgroundReasoningText() const { return playgroundReasoningText_; }
    bool isPlaygroundRunning() const { return isPlaygroundRunning_; }
    const std::optional<std::string>& playgroundError() const { return playgroundError_; }
    QVariant playgroundErrorForQml() const;
    const std::map<std::string, std::vector<std::string>>& playgroundQueuedPrompts() const {
        return playgroundQueuedPrompts_;
    }
    QStringList currentPlaygroundQueue() const;
    Q_INVOKABLE void sendPlaygroundPrompt();
    Q_INVOKABLE void interruptPlayground();
    // The chat's stop for every session whose turn runs (the emergency stop and quitting); how many.
    int interruptAllPlaygroundTurns();
    Q_INVOKABLE void removeQueuedPlaygroundPrompt(int index);
    Q_INVOKABLE void clearQueuedPlaygroundPrompts();

    // Approvals and questions of every chat session, in arrival order.
    const std::vector<PlaygroundPendingApproval>& playgroundPendingApprovals() const {
        return playgroundPendingApprovals_;
    }
    QVariantList playgroundPendingApprovalsForQml() const;
    const std::vector<PlaygroundPendingQuestion>& playgroundPendingQuestions() const {
        return playgroundPendingQuestions_;
    }
    QVariantList playgroundPendingQuestionsForQml() const;
    // A null message is none; the page denies with "用户拒绝执行此高风险操作".
    Q_INVOKABLE void resolvePlaygroundApproval(const QString& id, bool approved,
                                               const QString& message = QString());
    // A null free text is none.
    Q_INVOKABLE void resolvePlaygroundQuestion(const QString& id, const QStringList& selected,
                                               const QString& freeText = QString());

    // Connectivity test: one short real turn; `done` runs once, on the main thread, unless the view model
    // went away first.
    void testAgentConnectivity(const AgentProfile& agent, std::function<void(ConnectivityResult)> done);
    // The same for a configured agent; the outcome arrives as agentConnectivityTested.
    Q_INVOKABLE void testAgentConnectivity(const QString& agentID);
    void setConnectivityTiming(ConnectivityTiming timing) { connectivityTiming_ = std::move(timing); }
    // How an agent's own history is read when a listed session is opened; none: NativeSessionReader.
    using NativeMessageLoader =
        std::function<std::optional<std::vector<PylonMessage>>(const std::string& nativeID, AgentKind kind)>;
    void setNativeMessageLoader(NativeMessageLoader load) { nativeMessageLoader_ = std::move(load); }

signals:
    void playgroundCwdChanged();
    void playgroundSessionIDChanged();
    void playgroundMessagesChanged();
    void playgroundInputChanged();
    void playgroundStreamingTextChanged();
    void playgroundReasoningTextChanged();
    void isPlaygroundRunningChanged();
    void playgroundErrorChanged();
    void playgroundQueueChanged();
    void playgroundPendingApprovalsChanged();
    void playgroundPendingQuestionsChanged();
    void playgroundWorkspaceGitChanged();
    void isRefreshingWorkspaceGitChanged();
    void agentConnectivityTested(const QString& agentID, bool ok, const QString& message);

private:
    void setPlaygroundStreamingText(const QString& value);
    // Shows the current session's streamed bytes: only those not shown yet are converted and added.
    void showPlaygroundStreamBuffer(const std::string& buffer);
    void setPlaygroundReasoningText(const QString& value);
    void setIsPlaygroundRunning(bool value);
    void setPlaygroundError(std::optional<std::string> value);
    void setPlaygroundQueuedPrompts(std::map<std::string, std::vector<std::string>> value);
    void setPlaygroundPendingApprovals(std::vector<PlaygroundPendingApproval> value);
    void setPlaygroundPendingQuestions(std::vector<PlaygroundPendingQuestion> value);
    void setPlaygroundWorkspaceGit(std::optional<WorkspaceGitSummary> value);
    void setIsRefreshingWorkspaceGit(bool value);
    bool isCurrentPlaygroundSession(const std::string& sessionID) const;
    // The agent config holds for that id, or nothing.
    std::optional<AgentProfile> configuredAgent(const std::string& agentID) const;
    // After a change of the agents: room workspaces, and the matrix.
    void afterAgentsChanged(bool ensureRoomWorkspaces);
    void broadcastAgentsUpdated(const std::string& agentID, std::optional<bool> enabled,
                                const std::string& action);
    void executePlaygroundPrompt(const std::string& prompt, const std::string& sessionID,
                                 const AgentProfile& agent);
    void applyPlaygroundEvent(const std::string& sessionID, const AgentProfile& agent,
                              const AgentTurnEvent& event);
    void finishPlaygroundTurn(const std::string& sessionID, const AgentProfile& agent,
                              const std::optional<std::string>& finalText);
    void failPlaygroundTurn(const std::string& sessionID, const AgentProfile& agent,
                            const std::string& message);
    void drainNextQueuedPlaygroundPrompt(const std::string& sessionID, const AgentProfile& agent);
    void refreshPlaygroundMessages(const std::string& sessionID);
    // The newest messages of the session from the oldest one shown on (at least a page) as the transcript;
    // `all` are the session's last messages, `preceding` how many come before them.
    void showPlaygroundTail(const std::vector<PylonMessage>& all, int64_t preceding = 0);
    // Shows a page read from the store as the current session's whole transcript window.
    void setPlaygroundPage(std::vector<PylonMessage> rows, int64_t total);
    void dropPlaygroundInteractions(const std::string& sessionID);
    // The chat's own stop of one session's turn: its state cleared, the queue held, the turn interrupted.
    void interruptPlaygroundSession(const std::string& sessionID);

    QString playgroundCwd_;
    std::optional<std::string> playgroundSessionID_;
    std::vector<PylonMessage> playgroundMessages_;
    int64_t playgroundMessageTotal_ = 0; // messages the store holds for the current session
    uint64_t playgroundPageGeneration_ = 0; // a newer open or refresh drops the pages read before it
    bool isLoadingOlderPlaygroundMessages_ = false;
    QString playgroundInput_;
    QString playgroundStreamingText_;
    int playgroundStreamingRevision_ = 0;
    // The bytes of the current session's stream buffer that playgroundStreamingText_ holds; none when it
    // holds some other text.
    std::optional<size_t> playgroundStreamingShownBytes_;
    QStringDecoder playgroundStreamingDecoder_{QStringDecoder::Utf8};
    QString playgroundReasoningText_;
    bool isPlaygroundRunning_ = false;
    std::optional<std::string> playgroundError_;
    std::set<std::string> playgroundRunningSessions_;
    std::set<std::string> interruptedPlaygroundSessions_;
    std::map<std::string, std::string> playgroundStreamBuffers_;
    std::map<std::string, std::string> playgroundReasoningBuffers_;
    std::map<std::string, std::vector<std::string>> playgroundQueuedPrompts_;
    std::map<std::string, uint64_t> playgroundTurnNumbers_; // the latest turn started per session
    std::vector<PlaygroundPendingApproval> playgroundPendingApprovals_;
    std::vector<PlaygroundPendingQuestion> playgroundPendingQuestions_;
    std::optional<WorkspaceGitSummary> playgroundWorkspaceGit_;
    bool isRefreshingWorkspaceGit_ = false;
    std::map<std::string, std::chrono::steady_clock::time_point> lastTestAt_;
    ConnectivityTiming connectivityTiming_;
    NativeMessageLoader nativeMessageLoader_;

    // Playground page
    // The chat page's one write beyond the chat's own operations, and its demonstration states.
public:
    // The agent picker's choice; the page then starts a new session.
    Q_INVOKABLE void choosePlaygroundAgent(const QString& agentID);
    // Only in the demonstration (elsewhere nothing happens): "idle", "running" (a turn streaming its
    // reasoning and answer, prompts queued) or "approval" (the turn waiting on an approval and a question),
    // each with the chat page switched on; "" is the demonstration as it was made.
    Q_INVOKABLE void showPlaygroundDemoState(const QString& state);

private:
    // Makes the first listed session current when the demonstration names none, and keeps its messages
    // as the idle state.
    void bootstrapPlaygroundDemo();
    std::vector<PylonMessage> playgroundDemoMessages_;
    bool playgroundDemoChatShown_ = false;
    // End of Playground page

    // Account
    // The cloud account: state, the cloud link (relay, push and the 45 s device heartbeat while signed in),
    // the sign-in flows and the management operations. Requests run on worker threads; their results are
    // applied on the main thread unless the account epoch moved on meanwhile (a sign-in, sign-out or
    // deletion), so a late answer never writes into another account's state.
    Q_PROPERTY(bool isAccountSyncBusy READ isAccountSyncBusy NOTIFY isAccountSyncBusyChanged)
    Q_PROPERTY(QString accountStatusNotice READ accountStatusNotice WRITE setAccountStatusNotice NOTIFY
                   accountStatusNoticeChanged)
    Q_PROPERTY(QVariantList accountSyncedDevices READ accountSyncedDevicesForQml NOTIFY
                   accountSyncedDevicesChanged)
    Q_PROPERTY(QVariantList accountSessions READ accountSessionsForQml NOTIFY accountSessionsChanged)
    Q_PROPERTY(QVariantList accountSecurityEvents READ accountSecurityEventsForQml NOTIFY
                   accountSecurityEventsChanged)
    Q_PROPERTY(QString defaultAccountSyncServerURL READ defaultAccountSyncServerURL NOTIFY configChanged)
    Q_PROPERTY(bool isAccountSignedIn READ isAccountSignedIn NOTIFY configChanged)
    Q_PROPERTY(QVariantMap account READ accountForQml NOTIFY configChanged)
    Q_PROPERTY(bool isWebSignInPending READ isWebSignInPending NOTIFY isWebSignInPendingChanged)

public:
    // What the account operations reach beyond the process; tests replace them.
    struct AccountSeams {
        std::shared_ptr<class Scheduler> scheduler;             // none: Qt timers
        std::function<void(const QUrl&)> openBrowser;           // none: the desktop's default handler
        std::function<QString(const QString& proposedName)> pickExportFile; // "" when cancelled
    };
    void setAccountSeams(AccountSeams seams);

    bool isAccountSyncBusy() const { return accountBusyCount_ > 0; }
    QString accountStatusNotice() const { return accountStatusNotice_; }
    void setAccountStatusNotice(const QString& value);
    const std::vector<SyncedDeviceRecord>& accountSyncedDevices() const { return accountSyncedDevices_; }
    const std::vector<PylonAccountSession>& accountSessions() const { return accountSessions_; }
    const std::vector<PylonSecurityEvent>& accountSecurityEvents() const { return accountSecurityEvents_; }
    // Devices without their pairing tokens: no view shows one.
    QVariantList accountSyncedDevicesForQml() const;
    QVariantList accountSessionsForQml() const;
    QVariantList accountSecurityEventsForQml() const;
    QString defaultAccountSyncServerURL() const;
    bool isAccountSignedIn() const { return config_.accountSync.isSignedIn(); }
    // The stored account without its tokens.
    QVariantMap accountForQml() const;
    bool isWebSignInPending() const { return !webSignInState_.isEmpty(); }
    bool isAccountLoopRunning() const { return accountLoopRunning_; }
    uint64_t accountEpoch() const { return accountEpoch_; }
    static constexpr int kHeartbeatIntervalMs = 45000;
    // A web sign-in that never comes back is given up after this long.
    static constexpr int kWebSignInLimitMs = 5 * 60 * 1000;

    // One heartbeat: the device record up, the account's devices down. `done` runs on the main thread.
    void sendAccountDeviceHeartbeat(std::function<void()> done);
    Q_INVOKABLE void sendAccountDeviceHeartbeat() { sendAccountDeviceHeartbeat({}); }

    // Sign-in flows. Each `done` runs on the main thread when the operation has finished.
    Q_INVOKABLE void skipAccountLoginForNow();
    void signInAccountSync(const QString& serverURL, const QString& email, const QString& password,
                           const QString& displayName, const QString& otp, bool isRegister,
                           std::function<void()> done);
    void sendAccountEmailOTP(const QString& serverURL, const QString& email, const QString& purpose,
                             std::function<void(bool)> done);
    void resetAccountPassword(const QString& serverURL, const QString& email, const QString& otp,
                              const QString& newPassword, std::function<void(bool)> done);
    void signInAccountWithApple(const QString& serverURL, const QString& identityToken, const QString& email,
                                const QString& displayName, std::function<void()> done);
    // Opens the service's Google start page in the browser and waits for offerWebSignInCallback.
    void signInAccountWithGoogle(const QString& serverURL, std::function<void()> done);
    // A zerva://auth/callback link; taken only while this process waits for one and only with the state
    // value it sent. True when it was taken.
    Q_INVOKABLE bool offerWebSignInCallback(const QUrl& link);
    Q_INVOKABLE void cancelWebSignIn();

    // Management operations.
    void refreshAccountProfile(std::function<void()> done);
    void refreshAccountSessions(std::function<void()> done);
    void refreshAccountSecurityEvents(std::function<void()> done);
    void revokeAccountSession(const QString& sessionID, std::function<void(bool)> done);
    void revokeOtherAccountSessions(std::function<void()> done);
    void updateAccountProfile(std::optional<QString> displayName, std::optional<QString> avatarURL,
                              std::function<void(bool)> done);
    void changeAccountEmail(const QString& newEmail, const QString& currentPassword, const QString& otp,
                            std::function<void(bool)> done);
    void unlinkAccountProvider(const QString& provider, std::function<void(bool)> done);
    void changeAccountPassword(const QString& currentPassword, const QString& newPassword,
                               std::function<void(bool)> done);
    void removeSyncedDevice(const QString& deviceID, std::function<void()> done);
    void exportAccountDataWithSavePanel(std::function<void()> done);
    void deleteAccountSync(std::function<void(bool)> done);
    void signOutAccountSync(std::function<void()> done);
    static QString exportFileName(const QDateTime& localNow);

    // For QML: runs the operation by name; `then(ok)` is called when it has finished.
    Q_INVOKABLE void accountCall(const QString& operation, const QVariantList& args = {},
                                 const QJSValue& then = QJSValue());

signals:
    void isAccountSyncBusyChanged();
    void accountStatusNoticeChanged();
    void accountSyncedDevicesChanged();
    void accountSessionsChanged();
    void accountSecurityEventsChanged();
    void isWebSignInPendingChanged();

private:
    // Made on first use; shared with the workers that run its calls.
    std::shared_ptr<class AccountSyncLink> accountLink();
    std::shared_ptr<class AccountSyncClient> accountClient();
    std::stop_source startHeartbeat(std::function<void()> done);
    void accountLoopPass(uint64_t loop);
    // Runs `job` on a worker; the continuation it returns runs on the main thread.
    std::stop_source runAccountJob(std::function<std::function<void()>(std::stop_token)> job);
    void beginAccountBusy(bool clearNotice);
    void endAccountBusy();
    // A sign-in was stored: a new epoch, the skip flag off, the lists of any earlier account gone.
    void applyAccountAuth();
    void finishSignIn(std::function<void()> done);
    // The end of a user-started change the link has stored: publish it, then the notice or the error,
    // busy off; nothing but busy off when the epoch moved on.
    void finishStoredChange(uint64_t epoch, const std::optional<std::string>& error, const QString& notice,
                            const std::function<void(bool)>& done);
    void takeDownAccount();
    void scheduleNextHeartbeat(uint64_t loop);
    void setAccountSyncedDevices(std::vector<SyncedDeviceRecord> value);
    template <typename Fetch, typename Publish>
    void refreshAccountList(Fetch fetch, Publish publish, std::function<void()> done);
    void setAccountSessions(std::vector<PylonAccountSession> value);
    void setAccountSecurityEvents(std::vector<PylonSecurityEvent> value);
    void finishWebSignIn(const QUrl* link);

    AccountSeams accountSeams_;
    std::shared_ptr<class AccountSyncLink> accountLink_;
    std::shared_ptr<class AccountSyncClient> accountClient_;
    int accountBusyCount_ = 0;
    QString accountStatusNotice_;
    std::vector<SyncedDeviceRecord> accountSyncedDevices_;
    std::vector<PylonAccountSession> accountSessions_;
    std::vector<PylonSecurityEvent> accountSecurityEvents_;
    uint64_t accountEpoch_ = 0;
    uint64_t accountLoop_ = 0; // the running loop's number; 0 for none
    bool accountLoopRunning_ = false;
    std::stop_source accountLoopHeartbeat_;
    QString webSignInState_;
    QString webSignInServer_;
    std::function<void()> webSignInDone_;
    // End of Account

    // MCP servers
    // The outside MCP tool servers and the built-in server's policy. Listing tools and test calls run on
    // worker threads through the engine's MCP client; their results are applied on the main thread. A save
    // or sync that finishes after its server was deleted stores nothing: the delete holds.
public:
    using MCPListTools = std::function<MCPResult<std::vector<ZervaMCPToolDescriptor>>(
        const ZervaMCPServerConfig& server, int timeoutSeconds, std::stop_token stop)>;
    using MCPCallTool = std::function<MCPResult<ZervaMCPClient::CallToolResult>(
        const ZervaMCPServerConfig& server, const std::string& toolName, const Json& arguments,
        int timeoutSeconds, std::stop_token stop)>;
    // Empty members: the engine's client (ZervaMCPClient).
    struct MCPSeams {
        MCPListTools listTools;
        MCPCallTool callTool;
    };
    void setMCPSeams(MCPSeams seams);
    static constexpr int kMCPListToolsSeconds = 20;
    static constexpr int kMCPToolCallSeconds = 45;
    // The error text of the listing, or none; runs on the main thread unless the view model went away.
    using MCPDone = std::function<void(const std::optional<std::string>& error)>;

    // Stores the preset as an enabled server with approval on, under the preset's id; `done` gets what
    // the listing reported, so a caller can tell a failed mount.
    void mountMCPPreset(const ZervaMCPPreset& preset, MCPDone done = {});
    // Lists the tools of an enabled server (a disabled one is not contacted), then stores it (replacing
    // the server of the same id, else appended) with the tools or the error.
    void upsertAndSyncMCPServer(ZervaMCPServerConfig server, MCPDone done = {});
    // Lists the stored server's tools again and records the tools, sync time and error on the stored entry
    // (other fields as they are then); "未找到 MCP 服务" when no server has the id.
    void syncMCPServer(const std::string& id, MCPDone done = {});
    Q_INVOKABLE void toggleMCPServer(const QString& id, bool enabled);
    Q_INVOKABLE void deleteMCPServer(const QString& id);
    // `done` gets the tool's text, "调用失败：" and the error, or "未找到 MCP 服务"; nothing is stored.
    void testMCPToolCall(const std::string& serverID, const std::string& toolName, const Json& arguments,
                         std::function<void(const std::string& output)> done);
    void updateMCPServerExpose(const std::function<void(ZervaMCPServerExposeConfig&)>& change);

private:
    void broadcastMCPUpdated(Json payload);
    uint64_t mcpDeletionCount(const std::string& id) const;

    MCPSeams mcpSeams_;
    // How often each id was deleted: a save or sync started before a delete sees a different count.
    std::map<std::string, uint64_t> mcpDeletions_;
    // End of MCP servers

private:
    // Last: stopped and joined first.
    BackgroundWork work_;
};

} // namespace zerva
