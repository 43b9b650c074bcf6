/*
 * Holds the shell's state in memory: settings live in the config_ map, and run lists and flags in
 * fields of their own, each change followed by its signal. Single settings are changed through
 * setConfigValue(), while the demo snapshot fills many entries and signals once. Starting and
 * stopping the server only flips a flag, and several operations are deliberately inert here, so
 * calling them changes no state.
 */
#include "app/services/StandInViewModel.hpp"

#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

namespace zerva {
namespace {

// setAgentEnabled() finds an entry by "id" and rewrites "enabled", so these key names must stay in
// step with it.
QVariantMap agent(const QString& id, const QString& kind, const QString& name, bool enabled, bool detected) {
    return {{"id", id}, {"kind", kind}, {"displayName", name}, {"enabled", enabled}, {"detected", detected}};
}

// Carries the same four keys as the demo account, so a reader finds each of them in either state.
QVariantMap signedOutAccount() {
    return {
        {"isSignedIn", false}, {"email", QString()}, {"displayName", QString()}, {"avatarURL", QString()}};
}

} // namespace

void StandInPermissions::refresh(bool, bool) {}

StandInViewModel::StandInViewModel(QObject* parent)
    : QObject(parent), permissions_(new StandInPermissions(this)) {
    // Filled without configChanged, since nothing can be connected to this object while it is
    // being constructed.
    config_ = {{"port", 18787},
               {"machineName", QStringLiteral("Zerva")},
               {"allowLANNoAuth", false},
               {"enableBuiltInAgentAndChatUI", false},
               {"useNativeAgentLogos", true},
               {"visibleAgents", QVariantList()},
               {"accountSync", signedOutAccount()}};
}

QString StandInViewModel::humanCompactStatus() const {
    return isServerRunning_ ? QStringLiteral("已就绪") : QStringLiteral("已暂停");
}

// Built from config_ on each call, so a new port or machine name shows in the next result; the
// initial port makes the host end in :18787.
QString StandInViewModel::pairingURI() const {
    QUrl url(QStringLiteral("pylon3://pair"));
    QUrlQuery query;
    query.addQueryItem("host", QStringLiteral("http://127.0.0.1:%1").arg(config_.value("port").toInt()));
    query.addQueryItem("name", config_.value("machineName").toString());
    url.setQuery(query);
    return url.toString();
}

void StandInViewModel::bootstrap(bool) {}

void StandInViewModel::bootstrapDemoSnapshot() {
    config_.insert("machineName", QStringLiteral("Studio MacBook Pro"));
    config_.insert("enableBuiltInAgentAndChatUI", true);
    config_.insert("visibleAgents",
                   QVariantList{agent("claude-code", "claudeCode", "Claude Code", true, true),
                                agent("codex", "codex", "Codex", true, true),
                                agent("gemini-cli", "geminiCLI", "Gemini CLI", true, true),
                                agent("opencode", "opencode", "OpenCode", false, true),
                                agent("aider", "aider", "Aider", false, true)});
    QVariantMap account{{"isSignedIn", true},
                        {"email", QStringLiteral("demo@zerva.dev")},
                        {"displayName", QStringLiteral("Lin Demo")},
                        {"avatarURL", QString()}};
    config_.insert("accountSync", account);
    // Emitted once, after all the entries above are in, so a handler never sees demo agents beside
    // a signed-out account.
    emit configChanged();
    isServerRunning_ = true;
    emit isServerRunningChanged();
    liveActiveRuns_ = QVariantList{QVariantMap{{"sessionID", "demo-1"}}};
    emit liveActiveRunsChanged();
    // Set last: a handler of this signal finds the config, server state and runs already filled.
    isDemoSnapshot_ = true;
    emit isDemoSnapshotChanged();
}

void StandInViewModel::shutdown() {
    // A second call returns here, so the stop is signalled once.
    if (!isServerRunning_) return;
    isServerRunning_ = false;
    emit isServerRunningChanged();
}

void StandInViewModel::openSetupWizard() {
    // Set by name through Qt's property system: a misspelt name would still compile and merely
    // create a dynamic property.
    setProperty("showSetupWizard", true);
}

void StandInViewModel::rescanLocalAgents(bool) {}

void StandInViewModel::emergencyStopAll() {
    // Both lists are emptied before either signal, so a handler of the first that reads the other
    // list does not find stale agents.
    liveActiveRuns_.clear();
    allSpaceLiveAgents_.clear();
    emit liveActiveRunsChanged();
    emit allSpaceLiveAgentsChanged();
}

void StandInViewModel::setAgentEnabled(const QString& agentId, bool enabled) {
    // toList() and toMap() return copies, so the changed map goes back into the list and the list
    // back into config_. An unknown id leaves everything as it was, with no signal.
    QVariantList agents = config_.value("visibleAgents").toList();
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const QVariant& a) { return a.toMap().value("id").toString() == agentId; });
    if (it == agents.end()) return;
    QVariantMap changed = it->toMap();
    changed.insert("enabled", enabled);
    *it = changed;
    setConfigValue("visibleAgents", agents);
}

void StandInViewModel::toggleServer() {
    isServerRunning_ = !isServerRunning_;
    emit isServerRunningChanged();
}

void StandInViewModel::startNewPlaygroundSession() {}

void StandInViewModel::updatePort(int port) {
    // Out-of-range ports are moved to the nearest bound, not refused: 80 becomes 1024 and 70000
    // becomes 65535.
    setConfigValue("port", std::clamp(port, 1024, 65535));
}

void StandInViewModel::setLANNoAuth(bool enabled) {
    setConfigValue("allowLANNoAuth", enabled);
}

void StandInViewModel::refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork) {
    permissions_->refresh(forceFolderProbe, probeLocalNetwork);
}

void StandInViewModel::skipAccountLoginForNow() {
    setProperty("hasSkippedAccountLogin", true);
}

void StandInViewModel::setConfigValue(const QString& key, const QVariant& value) {
    // Signals even when the value is unchanged, so a directly connected configChanged handler must
    // not call a setter unconditionally, or it would recurse.
    config_.insert(key, value);
    emit configChanged();
}

} // namespace zerva
