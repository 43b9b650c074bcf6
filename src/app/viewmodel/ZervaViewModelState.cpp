// The view model's observable state: setters that notify, the derived status texts, the run log and the
// QML forms of the engine records.
#include "app/presenters/WindowErrorText.hpp"
#include "app/viewmodel/VariantJson.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "platform/Dates.hpp"

#include <algorithm>

namespace zerva {

using VariantJson::qs;
using VariantJson::toMap;

namespace {

// Both directions, enum to text and text to enum, read this one table, so they cannot drift apart
// when a tab is added or its text changes.
struct TabName {
    ZervaViewModel::SidebarTab tab;
    const char* raw;
};
// The first row is also what rawValue falls back to, so putting another row in front changes the
// text of a tab that has no row. The texts must stay distinct, because sidebarTabFrom returns the
// first match.
constexpr TabName kTabs[] = {{ZervaViewModel::SidebarTab::overview, "总览"},
                             {ZervaViewModel::SidebarTab::agents, "Agents"},
                             {ZervaViewModel::SidebarTab::playground, "对话"},
                             {ZervaViewModel::SidebarTab::workspaces, "活动与守护"}};

} // namespace

// A tab without a row gets the first row's text rather than an empty one, so the result can be
// turned back into a tab by sidebarTabFrom.
QString ZervaViewModel::rawValue(SidebarTab tab) {
    for (const TabName& name : kTabs)
        if (name.tab == tab) return QString::fromUtf8(name.raw);
    return QString::fromUtf8(kTabs[0].raw);
}

// Whatever is not direct reads as the spaces text. A further mode would need its own text here and
// its own line in chatSubmodeFrom, or it would come back as spaces.
QString ZervaViewModel::rawValue(ChatSubmode mode) {
    return mode == ChatSubmode::direct ? QStringLiteral("单聊") : QStringLiteral("空间");
}

// The match is exact, case included: "Agents" is found, "agents" is not. Unknown text gives no
// value, unlike the fallback of rawValue, so the caller decides what to do with it.
std::optional<ZervaViewModel::SidebarTab> ZervaViewModel::sidebarTabFrom(const QString& raw) {
    for (const TabName& name : kTabs)
        if (raw == QString::fromUtf8(name.raw)) return name.tab;
    return std::nullopt;
}

// Compares with what rawValue returns instead of repeating the literals, which keeps the round
// trip from mode to text and back intact.
std::optional<ZervaViewModel::ChatSubmode> ZervaViewModel::chatSubmodeFrom(const QString& raw) {
    if (raw == rawValue(ChatSubmode::direct)) return ChatSubmode::direct;
    if (raw == rawValue(ChatSubmode::spaces)) return ChatSubmode::spaces;
    return std::nullopt;
}

// The status texts and the agent count are computed on each read and have no setter of their own,
// so their change signals have to be raised from the signals of their inputs. A getter that starts
// reading another field needs that field's signal added here, or bindings keep the old text. Meant
// to run once per object: Qt would connect the same pair again on a second call and deliver each
// change twice.
void ZervaViewModel::connectDerivedSignals() {
    // These are the signals of the three fields that humanStatusSummary and humanCompactStatus
    // read.
    for (auto input : {&ZervaViewModel::isServerRunningChanged, &ZervaViewModel::activeWSConnectionsChanged,
                       &ZervaViewModel::isE2EERelayConnectedChanged}) {
        connect(this, input, this, &ZervaViewModel::humanStatusSummaryChanged);
        connect(this, input, this, &ZervaViewModel::humanCompactStatusChanged);
    }
    // The pairing link and its QR image are announced together, so a page does not show one for
    // the new address and the other for the old.
    for (auto input : {&ZervaViewModel::lanAddressesChanged, &ZervaViewModel::configChanged,
                       &ZervaViewModel::natStatusChanged}) {
        connect(this, input, this, &ZervaViewModel::pairingURIChanged);
        connect(this, input, this, &ZervaViewModel::pairingQRSourceChanged);
    }
    // Raised for each change of the map, even when the total stays the same, as when an agent
    // stops in one room and another starts in a second room.
    connect(this, &ZervaViewModel::allSpaceLiveAgentsChanged, this,
            &ZervaViewModel::liveSpaceAgentCountChanged);
}

// The pause is tested first, so connection and relay values left over from a stopped server are
// not shown. Then the device count picks the wording and the relay adds its suffix: 2 connections
// with the relay up give "已连接 · 2 台设备 · 远程加密", and 0 connections with it down give "已就绪 · 局域网待命".
QString ZervaViewModel::humanStatusSummary() const {
    if (!isServerRunning_) return QStringLiteral("已暂停");
    if (activeWSConnections_ < 1)
        return isE2EERelayConnected_ ? QStringLiteral("已就绪 · 远程加密在线")
                                     : QStringLiteral("已就绪 · 局域网待命");
    return QStringLiteral("已连接 · ") + QString::number(activeWSConnections_) +
           (isE2EERelayConnected_ ? QStringLiteral(" 台设备 · 远程加密") : QStringLiteral(" 台设备"));
}

// Has room for one fact, so the relay outranks the device count here. With 3 devices and the relay
// up this says only "远程加密", where the summary names both.
QString ZervaViewModel::humanCompactStatus() const {
    if (!isServerRunning_) return QStringLiteral("已暂停");
    if (isE2EERelayConnected_) return QStringLiteral("远程加密");
    if (activeWSConnections_ < 1) return QStringLiteral("已就绪");
    return QStringLiteral("已连接");
}

// Adds up the rooms' lists, so an agent that is live in two rooms counts twice.
int ZervaViewModel::liveSpaceAgentCount() const {
    size_t total = 0;
    for (const auto& [room, agents] : allSpaceLiveAgents_)
        total += agents.size();
    return static_cast<int>(total);
}

void ZervaViewModel::appendLog(PylonLogEntry::Level level, const std::string& source,
                               const std::string& message) {
    insertLogEntry(PylonLogEntry::make(level, source, message));
}

// Keeps the newest entry first, which is why cutting the list to its limit drops the oldest ones
// from the back. The front insert shifts the whole vector, a cost that the limit keeps bounded.
// There is no comparison before the signal, as there is in setLogs, because an insert is a change
// in itself.
void ZervaViewModel::insertLogEntry(PylonLogEntry entry) {
    logs_.insert(logs_.begin(), std::move(entry));
    if (logs_.size() > kMaxLogEntries) logs_.resize(kMaxLogEntries);
    emit logsChanged();
}

// ---- QML forms ----

QVariant ZervaViewModel::bonjourErrorCodeForQml() const {
    // An invalid QVariant arrives in QML as undefined, so a page can tell "no error" from an error
    // whose code is 0.
    return bonjourErrorCode_ ? QVariant(*bonjourErrorCode_) : QVariant();
}

QVariant ZervaViewModel::serverErrorForQml() const {
    // The stored text has already been through windowErrorText in setServerError, so it is passed
    // on unchanged.
    return serverError_ ? QVariant(qs(*serverError_)) : QVariant();
}

QVariantMap ZervaViewModel::configForQml() const {
    Json document = config_.toJson();
    // Pages never need the relay's private key or the account's tokens; they stay out of the QML engine.
    document.erase("e2eePrivateKeyBase64");
    // What the shell reads of the configuration beyond its stored form.
    document["visibleAgents"] = Json(config_.visibleAgents());
    // The document must be complete before this conversion, since later edits to it would not
    // reach the map. The account is then inserted into the finished map, where insert replaces
    // whatever the stored form had under the same key; doing it earlier would let the stored form
    // win.
    QVariantMap map = toMap(document);
    // The account as the account views read it: no tokens, with its signed-in state.
    map.insert(QStringLiteral("accountSync"), accountForQml());
    return map;
}

QVariantList ZervaViewModel::lanAddressesForQml() const {
    return VariantJson::listOf(lanAddresses_, [](const NetworkAddressInfo& address) {
        // The keys are what pages read and need not match the field names: interfaceName goes out
        // as "interface".
        return Json{{"id", address.id},
                    {"interface", address.interfaceName},
                    {"ip", address.ip},
                    {"isTailscale", address.isTailscale}};
    });
}

// The two texts are computed by the status itself and added beside its JSON form, which saves the
// pages from deriving them again.
QVariantMap ZervaViewModel::natStatusForQml() const {
    QVariantMap map = toMap(natStatus_.jsonDict());
    map.insert(QStringLiteral("methodLabel"), qs(natStatus_.methodLabel()));
    map.insert(QStringLiteral("detailText"), qs(natStatus_.detailText()));
    return map;
}

QVariantList ZervaViewModel::sessionsForQml() const {
    // A listed summary carries its message count beside its (unloaded) messages.
    return VariantJson::listOf(sessions_, [](const PylonSession& session) {
        Json record = session;
        record["messageCount"] = session.messageCount();
        return record;
    });
}

QVariantList ZervaViewModel::logsForQml() const {
    return VariantJson::listOf(logs_, [](const PylonLogEntry& entry) {
        // Time goes out as seconds since 1970 and the level as text, so pages need neither the C++
        // time type nor the enum.
        return Json{{"id", entry.id},
                    {"timestamp", Dates::toUnixSeconds(entry.timestamp)},
                    {"level", PylonLogEntry::levelText(entry.level)},
                    {"source", entry.source},
                    {"message", entry.message}};
    });
}

QVariantList ZervaViewModel::safetyStatusesForQml() const {
    // Read once before the loop, so that all buckets are described for the same instant; a reading
    // per bucket could make neighbours disagree.
    const Timestamp now = Dates::now();
    return VariantJson::listOf(safetyStatuses_,
                               [now](const BucketStatus& status) { return status.jsonDict(now); });
}

QVariantMap ZervaViewModel::usageSnapshotForQml() const {
    return toMap(usageSnapshot_.jsonDict());
}

QVariantList ZervaViewModel::workspaceMatrixForQml() const {
    return VariantJson::listOf(workspaceMatrix_);
}

QVariantList ZervaViewModel::spaceRoomsForQml() const {
    // A large rooms file holds hundreds of megabytes of messages: copying them all into QML values on the
    // main thread at every change would stall the window.
    return VariantJson::listOf(spaceRooms_, [](const SpaceRoom& room) {
        // Filled field by field instead of copying the room and cutting it down, because the copy
        // would already duplicate the messages. A field added to SpaceRoom has to be added here
        // too, or pages see its default value.
        SpaceRoom shown;
        shown.id = room.id;
        shown.name = room.name;
        shown.cwd = room.cwd;
        shown.memberAgentIDs = room.memberAgentIDs;
        shown.allowAgentHandoff = room.allowAgentHandoff;
        shown.maxAutoHops = room.maxAutoHops;
        shown.createdAt = room.createdAt;
        shown.updatedAt = room.updatedAt;
        // Index of the first message shown, so that the latest ones are kept. If the limit were 3,
        // a room of 5 messages would start at 5 - 3 = 2. With fewer messages than the limit, min
        // returns the size itself and the start is 0, so the unsigned subtraction cannot wrap.
        const size_t from = room.messages.size() - std::min(room.messages.size(), kQmlRoomMessages);
        shown.messages.assign(room.messages.begin() + static_cast<std::ptrdiff_t>(from), room.messages.end());
        shown.activeArena = room.activeArena;
        return Json(shown);
    });
}

QVariantList ZervaViewModel::spaceLiveAgentsForQml() const {
    return VariantJson::listOf(spaceLiveAgents_);
}

// Keyed by the room key of the map, so a page can look up one room's agents directly. A room
// without an entry reads as undefined, not as an empty list.
QVariantMap ZervaViewModel::allSpaceLiveAgentsForQml() const {
    QVariantMap map;
    for (const auto& [room, agents] : allSpaceLiveAgents_)
        map.insert(qs(room), VariantJson::listOf(agents));
    return map;
}

QVariantList ZervaViewModel::liveActiveRunsForQml() const {
    return VariantJson::listOf(liveActiveRuns_, [](const ActiveRunSnapshot& run) {
        // The namespace has to be spelled out for rawValue: inside this class the plain name finds
        // the tab and submode overloads, which hide the one for agent kinds.
        return Json{{"sessionID", run.sessionID},
                    {"agentID", run.agentID},
                    {"agentName", run.agentName},
                    {"agentKind", std::string(zerva::rawValue(run.agentKind))},
                    {"cwd", run.cwd},
                    {"promptPreview", run.promptPreview},
                    {"startedAt", Dates::toUnixSeconds(run.startedAt)}};
    });
}

QVariantMap ZervaViewModel::powerSnapshotForQml() const {
    return toMap(powerSnapshot_.jsonDict());
}

// ---- Setters ----

void ZervaViewModel::setSelectedTab(const QString& value) {
    // The pattern of the setters below: leave when nothing changes, store, then signal. The early
    // return keeps a QML binding that writes its own value back from looping, and signalling last
    // means a handler that reads the property gets the new value.
    if (selectedTab_ == value) return;
    selectedTab_ = value;
    emit selectedTabChanged();
}

void ZervaViewModel::setChatSubmode(const QString& value) {
    if (chatSubmode_ == value) return;
    // Stored as given, without a check against the known modes; chatSubmodeFrom is where unknown
    // text shows up, as no value.
    chatSubmode_ = value;
    emit chatSubmodeChanged();
}

void ZervaViewModel::setShowLogsSheet(bool value) {
    if (showLogsSheet_ == value) return;
    showLogsSheet_ = value;
    emit showLogsSheetChanged();
}

void ZervaViewModel::setSelectedAgentID(const QString& value) {
    if (selectedAgentID_ == value) return;
    selectedAgentID_ = value;
    emit selectedAgentIDChanged();
}

void ZervaViewModel::setIsDemoSnapshot(bool value) {
    // While this is set, reloadSpaces returns at once and the rooms stay as they are. Clearing it
    // does not reload them by itself.
    if (isDemoSnapshot_ == value) return;
    isDemoSnapshot_ = value;
    emit isDemoSnapshotChanged();
}

void ZervaViewModel::setIsServerRunning(bool value) {
    if (isServerRunning_ == value) return;
    isServerRunning_ = value;
    emit isServerRunningChanged();
}

void ZervaViewModel::setIsBonjourPublished(bool value) {
    if (isBonjourPublished_ == value) return;
    isBonjourPublished_ = value;
    emit isBonjourPublishedChanged();
}

void ZervaViewModel::setIsScanning(bool value) {
    if (isScanning_ == value) return;
    isScanning_ = value;
    emit isScanningChanged();
}

void ZervaViewModel::setActiveWSConnections(int value) {
    // Also renews both status texts through connectDerivedSignals. Going from 2 to 3 devices
    // signals the compact text as well, although that one only depends on whether the count is
    // below 1.
    if (activeWSConnections_ == value) return;
    activeWSConnections_ = value;
    emit activeWSConnectionsChanged();
}

void ZervaViewModel::setShowPermissionsGuide(bool value) {
    if (showPermissionsGuide_ == value) return;
    showPermissionsGuide_ = value;
    emit showPermissionsGuideChanged();
}

void ZervaViewModel::setPermissionPromptReason(const QString& value) {
    if (permissionPromptReason_ == value) return;
    permissionPromptReason_ = value;
    emit permissionPromptReasonChanged();
}

void ZervaViewModel::setShowSetupWizard(bool value) {
    if (showSetupWizard_ == value) return;
    showSetupWizard_ = value;
    emit showSetupWizardChanged();
}

void ZervaViewModel::setShowAddLocalAgentSheet(bool value) {
    if (showAddLocalAgentSheet_ == value) return;
    showAddLocalAgentSheet_ = value;
    emit showAddLocalAgentSheetChanged();
}

void ZervaViewModel::setShowMCPManagerSheet(bool value) {
    if (showMCPManagerSheet_ == value) return;
    showMCPManagerSheet_ = value;
    emit showMCPManagerSheetChanged();
}

void ZervaViewModel::setSetupStatusBanner(const QString& value) {
    if (setupStatusBanner_ == value) return;
    setupStatusBanner_ = value;
    emit setupStatusBannerChanged();
}

void ZervaViewModel::setPlaygroundAgentID(const QString& value) {
    if (playgroundAgentID_ == value) return;
    playgroundAgentID_ = value;
    emit playgroundAgentIDChanged();
}

void ZervaViewModel::setSelectedSpaceID(const QString& value) {
    // Changes the selection only. The live agents still belong to the former room until the caller
    // refreshes them, as selectSpace and showSpaces do right after.
    if (selectedSpaceID_ == value) return;
    selectedSpaceID_ = value;
    emit selectedSpaceIDChanged();
}

// Turns an error into the text for the window and keeps the original in the log, but only when the
// two differ; otherwise the window already shows everything there is to know.
QString ZervaViewModel::shownError(const std::string& source, const std::string& original) {
    QString shown = windowErrorText(original);
    if (shown.toStdString() != original) appendLog(PylonLogEntry::Level::warning, source, original);
    return shown;
}

void ZervaViewModel::setAccountSyncError(const QString& raw) {
    // An empty text means the error is gone and must not go through the translation or the log.
    // The logging happens before the comparison below, so a failure that repeats can be logged
    // each time while the window is signalled once.
    const QString value = raw.isEmpty() ? raw : shownError("Account", raw.toStdString());
    if (accountSyncError_ == value) return;
    accountSyncError_ = value;
    emit accountSyncErrorChanged();
}

void ZervaViewModel::setHasSkippedAccountLogin(bool value) {
    if (hasSkippedAccountLogin_ == value) return;
    hasSkippedAccountLogin_ = value;
    emit hasSkippedAccountLoginChanged();
}

void ZervaViewModel::setIsE2EERelayConnected(bool value) {
    if (isE2EERelayConnected_ == value) return;
    isE2EERelayConnected_ = value;
    emit isE2EERelayConnectedChanged();
}

void ZervaViewModel::setE2eeRelayedCount(int value) {
    if (e2eeRelayedCount_ == value) return;
    e2eeRelayedCount_ = value;
    emit e2eeRelayedCountChanged();
}

void ZervaViewModel::setDidBootstrap(bool value) {
    if (didBootstrap_ == value) return;
    didBootstrap_ = value;
    emit didBootstrapChanged();
}

void ZervaViewModel::setBonjourErrorCode(std::optional<int> value) {
    // Compares optionals, so no code and code 0 count as different values and switching between
    // them is signalled.
    if (bonjourErrorCode_ == value) return;
    bonjourErrorCode_ = std::move(value);
    emit bonjourErrorCodeChanged();
}

void ZervaViewModel::setServerError(std::optional<std::string> raw) {
    // The failure itself is logged where the start failed.
    std::optional<std::string> value;
    // Translated before the comparison because serverError_ holds the window's text; comparing the
    // raw text would signal the same failure again and again. Two raw errors with the same window
    // text therefore count as one.
    if (raw) value = windowErrorText(*raw).toStdString();
    if (serverError_ == value) return;
    serverError_ = std::move(value);
    emit serverErrorChanged();
}

void ZervaViewModel::setConfig(ZervaConfig value) {
    if (config_ == value) return;
    // Moved only after the comparison above, which still needs the value whole. The signal that
    // follows also renews the pairing link and QR image.
    config_ = std::move(value);
    emit configChanged();
}

void ZervaViewModel::setLanAddresses(std::vector<NetworkAddressInfo> value) {
    if (lanAddresses_ == value) return;
    lanAddresses_ = std::move(value);
    emit lanAddressesChanged();
}

void ZervaViewModel::setNatStatus(NATTraversalStatus value) {
    if (natStatus_ == value) return;
    natStatus_ = std::move(value);
    emit natStatusChanged();
}

void ZervaViewModel::setSessions(std::vector<PylonSession> value) {
    if (sessions_ == value) return;
    sessions_ = std::move(value);
    emit sessionsChanged();
}

void ZervaViewModel::setLogs(std::vector<PylonLogEntry> value) {
    // Takes the list as it comes, without applying the limit; the next insertLogEntry trims it.
    // The list should be newest first, since that trimming cuts from the back.
    if (logs_ == value) return;
    logs_ = std::move(value);
    emit logsChanged();
}

void ZervaViewModel::setSafetyStatuses(std::vector<BucketStatus> value) {
    if (safetyStatuses_ == value) return;
    safetyStatuses_ = std::move(value);
    emit safetyStatusesChanged();
}

void ZervaViewModel::setUsageSnapshot(UsageCostTracker::UsageSnapshot value) {
    if (usageSnapshot_ == value) return;
    usageSnapshot_ = std::move(value);
    emit usageSnapshotChanged();
}

void ZervaViewModel::setWorkspaceMatrix(std::vector<WorkspaceMatrixEntry> value) {
    if (workspaceMatrix_ == value) return;
    workspaceMatrix_ = std::move(value);
    emit workspaceMatrixChanged();
}

void ZervaViewModel::setSpaceRooms(std::vector<SpaceRoom> value) {
    // Rooms are listed anew after each operation, so an equal listing is common. Stopping here
    // spares the pages a rebuild of the room list and its messages.
    if (spaceRooms_ == value) return;
    spaceRooms_ = std::move(value);
    emit spaceRoomsChanged();
}

void ZervaViewModel::setSpaceLiveAgents(std::vector<SpaceLiveAgentState> value) {
    if (spaceLiveAgents_ == value) return;
    spaceLiveAgents_ = std::move(value);
    emit spaceLiveAgentsChanged();
}

void ZervaViewModel::setAllSpaceLiveAgents(std::map<std::string, std::vector<SpaceLiveAgentState>> value) {
    // Replaces the whole map, so a room that the new value does not mention loses its agents. The
    // signal also announces the total count.
    if (allSpaceLiveAgents_ == value) return;
    allSpaceLiveAgents_ = std::move(value);
    emit allSpaceLiveAgentsChanged();
}

void ZervaViewModel::setLiveActiveRuns(std::vector<ActiveRunSnapshot> value) {
    if (liveActiveRuns_ == value) return;
    liveActiveRuns_ = std::move(value);
    emit liveActiveRunsChanged();
}

void ZervaViewModel::setPowerSnapshot(HostPowerSnapshot value) {
    if (powerSnapshot_ == value) return;
    powerSnapshot_ = std::move(value);
    emit powerSnapshotChanged();
}

} // namespace zerva
