#pragma once
// The desktop view model as the shell's tests see it: the stand-in's properties, settable from the test,
// and a record of every operation called, in order, with its arguments.
#include "app/services/StandInViewModel.hpp"

#include <QStringList>

namespace zerva::test {

class FakeViewModel : public StandInViewModel {
    Q_OBJECT
public:
    using StandInViewModel::StandInViewModel;

    QStringList calls;
    int count(const QString& call) const { return static_cast<int>(calls.count(call)); }

    void setConfig(const QString& key, const QVariant& value) { setConfigValue(key, value); }
    void setAccount(bool signedIn, const QString& email, const QString& displayName);
    // `agents`: "id:enabled:detected" entries, e.g. "a:1:0".
    void setAgents(const QStringList& agents);
    void setLiveRuns(int runs, int roomAgents);
    void setMissingPermissions(int count);

    void bootstrap(bool snapshotMode) override;
    void bootstrapDemoSnapshot() override;
    void shutdown() override;
    void openSetupWizard() override;
    void rescanLocalAgents(bool forceRefreshModels) override;
    void emergencyStopAll() override;
    void setAgentEnabled(const QString& agentId, bool enabled) override;
    void toggleServer() override;
    void startNewPlaygroundSession() override;
    void updatePort(int port) override;
    void setLANNoAuth(bool enabled) override;
    void refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork) override;
    void skipAccountLoginForNow() override;
};

} // namespace zerva::test
