#include "app/support/FakeViewModel.hpp"

namespace zerva::test {
namespace {

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

void FakeViewModel::setAccount(bool signedIn, const QString& email, const QString& displayName) {
    setConfig("accountSync", QVariantMap{{"isSignedIn", signedIn},
                                         {"email", email},
                                         {"displayName", displayName},
                                         {"avatarURL", QString()}});
}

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
    permissions()->setProperty("missingRequiredCount", count);
}

void FakeViewModel::bootstrap(bool snapshotMode) {
    calls << "bootstrap(" + flag(snapshotMode) + ")";
}
void FakeViewModel::bootstrapDemoSnapshot() {
    calls << "bootstrapDemoSnapshot()";
    StandInViewModel::bootstrapDemoSnapshot();
}
void FakeViewModel::shutdown() {
    calls << "shutdown()";
    StandInViewModel::shutdown();
}
void FakeViewModel::openSetupWizard() {
    calls << "openSetupWizard()";
    StandInViewModel::openSetupWizard();
}
void FakeViewModel::rescanLocalAgents(bool forceRefreshModels) {
    calls << "rescanLocalAgents(" + flag(forceRefreshModels) + ")";
}
void FakeViewModel::emergencyStopAll() {
    calls << "emergencyStopAll()";
    StandInViewModel::emergencyStopAll();
}
void FakeViewModel::setAgentEnabled(const QString& agentId, bool enabled) {
    calls << "setAgentEnabled(" + agentId + "," + flag(enabled) + ")";
    StandInViewModel::setAgentEnabled(agentId, enabled);
}
void FakeViewModel::toggleServer() {
    calls << "toggleServer()";
    StandInViewModel::toggleServer();
}
void FakeViewModel::startNewPlaygroundSession() {
    calls << "startNewPlaygroundSession()";
}
void FakeViewModel::updatePort(int port) {
    calls << "updatePort(" + QString::number(port) + ")";
    StandInViewModel::updatePort(port);
}
void FakeViewModel::setLANNoAuth(bool enabled) {
    calls << "setLANNoAuth(" + flag(enabled) + ")";
    StandInViewModel::setLANNoAuth(enabled);
}
void FakeViewModel::refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork) {
    calls << "refreshPermissions(" + flag(forceFolderProbe) + "," + flag(probeLocalNetwork) + ")";
}
void FakeViewModel::skipAccountLoginForNow() {
    calls << "skipAccountLoginForNow()";
    StandInViewModel::skipAccountLoginForNow();
}

} // namespace zerva::test
