#pragma once
// Stand-in for the desktop view model while the shell is brought up on its own: the same property names
// and operations the shell's views and presenters use, holding plain state and running no gateway.
// `config` holds the configuration fields the shell reads (port, machineName, allowLANNoAuth,
// enableBuiltInAgentAndChatUI, visibleAgents with id, kind, displayName, enabled and detected, accountSync
// with isSignedIn, email, displayName and avatarURL); the shell reads them from maps, objects or gadgets
// alike. Tabs are named by their case ("overview", "agents", "playground", "workspaces"; "direct",
// "spaces"), which an enumeration with those keys also gives. Operations are invokable with the argument
// types declared here (updatePort takes an int, setAgentEnabled a QString and a bool).
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace zerva {

// Permission summary the shell reads.
class StandInPermissions : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasMissingRequired READ hasMissingRequired NOTIFY changed)
    Q_PROPERTY(int missingRequiredCount MEMBER missingRequiredCount_ NOTIFY changed)
public:
    using QObject::QObject;
    bool hasMissingRequired() const { return missingRequiredCount_ > 0; }
    Q_INVOKABLE virtual void refresh(bool forceFolderProbe, bool probeLocalNetwork);

signals:
    void changed();

private:
    int missingRequiredCount_ = 0;
};

class StandInViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap config MEMBER config_ NOTIFY configChanged)
    Q_PROPERTY(QString selectedTab MEMBER selectedTab_ NOTIFY selectedTabChanged)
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
    explicit StandInViewModel(QObject* parent = nullptr);

    QString humanCompactStatus() const;
    QObject* permissions() const { return permissions_; }
    QString pairingURI() const;

    Q_INVOKABLE virtual void bootstrap(bool snapshotMode);
    Q_INVOKABLE virtual void bootstrapDemoSnapshot();
    Q_INVOKABLE virtual void shutdown();
    Q_INVOKABLE virtual void openSetupWizard();
    Q_INVOKABLE virtual void rescanLocalAgents(bool forceRefreshModels);
    Q_INVOKABLE virtual void emergencyStopAll();
    Q_INVOKABLE virtual void setAgentEnabled(const QString& agentId, bool enabled);
    Q_INVOKABLE virtual void toggleServer();
    Q_INVOKABLE virtual void startNewPlaygroundSession();
    Q_INVOKABLE virtual void updatePort(int port);
    Q_INVOKABLE virtual void setLANNoAuth(bool enabled);
    Q_INVOKABLE virtual void refreshPermissions(bool forceFolderProbe, bool probeLocalNetwork);
    Q_INVOKABLE virtual void skipAccountLoginForNow();

signals:
    void configChanged();
    void selectedTabChanged();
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

protected:
    void setConfigValue(const QString& key, const QVariant& value);

private:
    QVariantMap config_;
    QString selectedTab_ = QStringLiteral("overview");
    QString chatSubmode_ = QStringLiteral("direct");
    bool isServerRunning_ = false;
    QVariantList liveActiveRuns_;
    QVariantMap allSpaceLiveAgents_;
    bool isScanning_ = false;
    bool isDemoSnapshot_ = false;
    bool hasSkippedAccountLogin_ = false;
    QString accountSyncError_;
    StandInPermissions* permissions_;
    QString permissionPromptReason_;
    bool showPermissionsGuide_ = false;
    bool showSetupWizard_ = false;
    bool showAddLocalAgentSheet_ = false;
    bool showMCPManagerSheet_ = false;
    bool showLogsSheet_ = false;
};

} // namespace zerva
