/*
 * Stands in for the view model with plain stored state, so a test can set what the window shows
 * and read back what the window asked for. Each action appends its name and arguments as text to
 * calls, in order, and some also change the state, as toggleServer does with the running flag.
 * Configuration changes pass through setConfig, which announces them with configChanged, while
 * other state is set through Qt properties by name. The set... helpers for account, agents, live
 * runs and permissions prepare a scene and leave no entry in calls.
 */
#include "app/support/FakeViewModel.hpp"

#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

namespace zerva::test {
namespace {

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

FakeViewModel::FakeViewModel(QObject* parent) : QObject(parent), permissions_(new FakePermissions(this)) {
    config_ = {{"port", 18787},
               {"machineName", QStringLiteral("Zerva")},
               {"allowLANNoAuth", false},
               {"enableBuiltInAgentAndChatUI", false},
               {"useNativeAgentLogos", true},
               {"visibleAgents", QVariantList()},
               {"accountSync", QVariantMap{{"isSignedIn", false},
                                           {"email", QString()},
                                           {"displayName", QString()},
                                           {"avatarURL", QString()}}}};
}

QString FakeViewModel::humanCompactStatus() const {
    return isServerRunning_ ? QStringLiteral("已就绪") : QStringLiteral("已暂停");
}

QString FakeViewModel::pairingURI() const {
    QUrl url(QStringLiteral("pylon3://pair"));
    QUrlQuery query;
    query.addQueryItem("host", QStringLiteral("http://127.0.0.1:%1").arg(config_.value("port").toInt()));
    query.addQueryItem("name", config_.value("machineName").toString());
    url.setQuery(query);
    return url.toString();
}

void FakeViewModel::setConfig(const QString& key, const QVariant& value) {
    // An existing key is replaced whole, nested maps included, and the signal goes out even when
    // the value is the same as before.
    config_.insert(key, value);
    emit configChanged();
}

void FakeViewModel::setAccount(bool signedIn, const QString& email, const QString& displayName) {
    setConfig("accountSync", QVariantMap{{"isSignedIn", signedIn},
                                         {"email", email},
                                         {"displayName", displayName},
                                         {"avatarURL", QString()}});
}

// Each entry reads id:enabled:detected, so "codex:1:0" is an enabled agent that was not detected,
// shown as CODEX. value() gives an empty string past the end, so a bare "codex" is neither enabled
// nor detected.
void FakeViewModel::setAgents(const QStringList& agents) {
    QVariantList list;
    for (const QString& entry : agents) {
        const QStringList parts = entry.split(':');
        list.append(QVariantMap{{"id", parts.value(0)},
                                {"kind", QStringLiteral("codex")},
                                {"displayName", parts.value(0).toUpper()},
                                {"enabled", parts.value(1) == QLatin1String("1")},
                                {"detected", parts.value(2) == QLatin1String("1")}});
    }
    setConfig("visibleAgents", list);
}

// Replaces both lists: setLiveRuns(2, 3) gives runs with the session ids 0 and 1, and a single
// room-1 with the agents 0 to 2. Without room agents the map is empty, rather than holding a room
// with an empty list.
void FakeViewModel::setLiveRuns(int runs, int roomAgents) {
    QVariantList list;
    for (int i = 0; i < runs; ++i)
        list.append(QVariantMap{{"sessionID", QString::number(i)}});
    setProperty("liveActiveRuns", list);
    QVariantList live;
    for (int i = 0; i < roomAgents; ++i)
        live.append(QVariantMap{{"agentID", QString::number(i)}});
    setProperty("allSpaceLiveAgents", roomAgents > 0 ? QVariantMap{{"room-1", live}} : QVariantMap{});
}

void FakeViewModel::setMissingPermissions(int count) {
    permissions_->setProperty("missingRequiredCount", count);
}

void FakeViewModel::bootstrap(bool snapshotMode) {
    calls << "bootstrap(" + flag(snapshotMode) + ")";
}

void FakeViewModel::shutdown() {
    calls << "shutdown()";
    setProperty("isServerRunning", false);
}

void FakeViewModel::openSetupWizard() {
    calls << "openSetupWizard()";
    setProperty("showSetupWizard", true);
}

void FakeViewModel::rescanLocalAgents(bool forceRefreshModels) {
    calls << "rescanLocalAgents(" + flag(forceRefreshModels) + ")";
}

void FakeViewModel::emergencyStopAll() {
    calls << "emergencyStopAll()";
    // Clears the live runs at once, so the window sees the stop take effect without a server.
    setLiveRuns(0, 0);
}

void FakeViewModel::setAgentEnabled(const QString& agentId, bool enabled) {
    calls << "setAgentEnabled(" + agentId + "," + flag(enabled) + ")";
    QVariantList agents = config_.value("visibleAgents").toList();
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const QVariant& a) { return a.toMap().value("id").toString() == agentId; });
    // An unknown id is still recorded in calls but changes nothing and sends no signal.
    if (it == agents.end()) return;
    // toMap() returns a copy, as did reading the list, so the changed map goes back into the list
    // and the list back into the configuration.
    QVariantMap changed = it->toMap();
    changed.insert("enabled", enabled);
    *it = changed;
    setConfig("visibleAgents", agents);
}

void FakeViewModel::toggleServer() {
    calls << "toggleServer()";
    setProperty("isServerRunning", !isServerRunning_);
}

void FakeViewModel::startNewPlaygroundSession() {
    calls << "startNewPlaygroundSession()";
}

// The log keeps the port as requested while the configuration gets it clamped: updatePort(80) is
// recorded as such and stores 1024, and 70000 stores 65535.
void FakeViewModel::updatePort(qint64 port) {
    calls << "updatePort(" + QString::number(port) + ")";
    setConfig("port", std::clamp<qint64>(port, 1024, 65535));
}

void FakeViewModel::setLANNoAuth(bool enabled) {
    calls << "setLANNoAuth(" + flag(enabled) + ")";
    setConfig("allowLANNoAuth", enabled);
}

void FakeViewModel::refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork) {
    calls << "refreshPermissions(" + flag(forceFolderProbe) + "," + flag(probeLocalNetwork) + ")";
}

void FakeViewModel::skipAccountLoginForNow() {
    calls << "skipAccountLoginForNow()";
    setProperty("hasSkippedAccountLogin", true);
}

} // namespace zerva::test
