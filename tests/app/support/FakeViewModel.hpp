/*
 * Gives QML and the tests one QObject whose state either side can write, with change signals that
 * keep bindings current. Properties declared with MEMBER need no setter: a write through the
 * property system stores the value and emits the NOTIFY signal when the value differs. The two
 * read-only texts have getters and share the signal of the state they follow, while the permission
 * summary is a separate object with its own signal. A test sets the state, lets the view act, then
 * reads the list of calls.
 */
#pragma once
// The desktop view model as the shell's tests see it: the property names and operations the shell's
// views and presenters use, holding plain state settable from the test and running no gateway, with a
// record of every operation called, in order, with its arguments. `config` holds the fields the shell
// reads (port, machineName, allowLANNoAuth, enableBuiltInAgentAndChatUI, visibleAgents with id, kind,
// displayName, enabled and detected, accountSync with isSignedIn, email, displayName and avatarURL). Tabs
// hold the view model's raw values ("总览", "Agents", "对话", "活动与守护"; "单聊", "空间").
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace zerva::test {

// The permission summary the shell reads.
class FakePermissions : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasMissingRequired READ hasMissingRequired NOTIFY changed)
    Q_PROPERTY(int missingRequiredCount MEMBER missingRequiredCount_ NOTIFY changed)
public:
    using QObject::QObject;
    // Derived from the count so that the two cannot disagree: 0 gives false, 2 gives true.
    bool hasMissingRequired() const { return missingRequiredCount_ > 0; }

signals:
    void changed();

private:
    // Private and without a setter, so outside code changes it by property name, which also emits
    // the signal that both properties share.
    int missingRequiredCount_ = 0;
};

// Views find the properties and invokable methods by name at run time, so a rename here still
// compiles and shows only when a lookup fails.
class FakeViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap config MEMBER config_ NOTIFY configChanged)
    Q_PROPERTY(QString selectedTab MEMBER selectedTab_ NOTIFY selectedTabChanged)
    Q_PROPERTY(QString selectedAgentID MEMBER selectedAgentID_ NOTIFY selectedAgentIDChanged)
    Q_PROPERTY(QString chatSubmode MEMBER chatSubmode_ NOTIFY chatSubmodeChanged)
    Q_PROPERTY(bool isServerRunning MEMBER isServerRunning_ NOTIFY isServerRunningChanged)
    Q_PROPERTY(QString humanCompactStatus READ humanCompactStatus NOTIFY isServerRunningChanged)
    Q_PROPERTY(QVariantList liveActiveRuns MEMBER liveActiveRuns_ NOTIFY liveActiveRunsChanged)
    Q_PROPERTY(QVariantMap allSpaceLiveAgents MEMBER allSpaceLiveAgents_ NOTIFY allSpaceLiveAgentsChanged)
    Q_PROPERTY(bool isScanning MEMBER isScanning_ NOTIFY isScanningChanged)
    Q_PROPERTY(bool isDemoSnapshot MEMBER isDemoSnapshot_ NOTIFY isDemoSnapshotChanged)
    Q_PROPERTY(
        bool hasSkippedAccountLogin MEMBER hasSkippedAccountLogin_ NOTIFY hasSkippedAccountLoginChanged)
    Q_PROPERTY(QString accountSyncError MEMBER accountSyncError_ NOTIFY accountSyncErrorChanged)
    Q_PROPERTY(QObject* permissions READ permissions CONSTANT)
    Q_PROPERTY(
        QString permissionPromptReason MEMBER permissionPromptReason_ NOTIFY permissionPromptReasonChanged)
    Q_PROPERTY(QString pairingURI READ pairingURI NOTIFY configChanged)
    Q_PROPERTY(bool showPermissionsGuide MEMBER showPermissionsGuide_ NOTIFY showPermissionsGuideChanged)
    Q_PROPERTY(bool showSetupWizard MEMBER showSetupWizard_ NOTIFY showSetupWizardChanged)
    Q_PROPERTY(
        bool showAddLocalAgentSheet MEMBER showAddLocalAgentSheet_ NOTIFY showAddLocalAgentSheetChanged)
    Q_PROPERTY(bool showMCPManagerSheet MEMBER showMCPManagerSheet_ NOTIFY showMCPManagerSheetChanged)
    Q_PROPERTY(bool showLogsSheet MEMBER showLogsSheet_ NOTIFY showLogsSheetChanged)

public:
    explicit FakeViewModel(QObject* parent = nullptr);

    // Public and writable, so a test can clear it between two steps and see just what the second
    // one caused.
    QStringList calls;
    // Compares whole entries: with "x", "x 1" and "x" in the list, count("x") is 2.
    int count(const QString& call) const { return static_cast<int>(calls.count(call)); }

    // A binding on it is refreshed only by isServerRunningChanged, so text that depended on other
    // state would need a further signal.
    QString humanCompactStatus() const;
    // The property is CONSTANT, so bindings do not watch the pointer: it has to stay the same
    // object for the model's whole life.
    FakePermissions* permissions() const { return permissions_; }
    QString pairingURI() const;

    void setConfig(const QString& key, const QVariant& value);
    void setAccount(bool signedIn, const QString& email, const QString& displayName);
    // `agents`: "id:enabled:detected" entries, e.g. "a:1:0".
    void setAgents(const QStringList& agents);
    void setLiveRuns(int runs, int roomAgents);
    void setMissingPermissions(int count);

    Q_INVOKABLE void bootstrap(bool snapshotMode);
    Q_INVOKABLE void shutdown();
    Q_INVOKABLE void openSetupWizard();
    Q_INVOKABLE void rescanLocalAgents(bool forceRefreshModels);
    Q_INVOKABLE void emergencyStopAll();
    Q_INVOKABLE void setAgentEnabled(const QString& agentId, bool enabled);
    Q_INVOKABLE void toggleServer();
    Q_INVOKABLE void startNewPlaygroundSession();
    Q_INVOKABLE void updatePort(qint64 port);
    Q_INVOKABLE void setLANNoAuth(bool enabled);
    Q_INVOKABLE void refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork);
    Q_INVOKABLE void skipAccountLoginForNow();

signals:
    void configChanged();
    void selectedTabChanged();
    void selectedAgentIDChanged();
    void chatSubmodeChanged();
    void isServerRunningChanged();
    void liveActiveRunsChanged();
    void allSpaceLiveAgentsChanged();
    void isScanningChanged();
    void isDemoSnapshotChanged();
    void hasSkippedAccountLoginChanged();
    void accountSyncErrorChanged();
    void permissionPromptReasonChanged();
    void showPermissionsGuideChanged();
    void showSetupWizardChanged();
    void showAddLocalAgentSheetChanged();
    void showMCPManagerSheetChanged();
    void showLogsSheetChanged();

private:
    // One value with one signal: a change to one key notifies the readers of all keys, and those
    // of pairingURI.
    QVariantMap config_;
    // A raw value from the list at the top, so a fresh model starts on a known tab. The type
    // accepts any string, so a misspelt tab is not caught here.
    QString selectedTab_ = QStringLiteral("总览");
    QString selectedAgentID_;
    QString chatSubmode_ = QStringLiteral("单聊");
    bool isServerRunning_ = false;
    QVariantList liveActiveRuns_;
    QVariantMap allSpaceLiveAgents_;
    bool isScanning_ = false;
    bool isDemoSnapshot_ = false;
    bool hasSkippedAccountLogin_ = false;
    QString accountSyncError_;
    // Has no initialiser here, unlike the flags, so the constructor has to set it before anything
    // reads it.
    FakePermissions* permissions_;
    QString permissionPromptReason_;
    bool showPermissionsGuide_ = false;
    bool showSetupWizard_ = false;
    bool showAddLocalAgentSheet_ = false;
    bool showMCPManagerSheet_ = false;
    bool showLogsSheet_ = false;
};

} // namespace zerva::test
