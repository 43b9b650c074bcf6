#pragma once
// ZervaPermissionManager: what the in-process gateway needs from the system, as rows of the permissions
// guide. On Linux two rows remain. Local network: no per-app gate exists, but the probe (a browse plus a TCP
// connection to the gateway's own LAN address, at most 2.2 s, a new probe abandoning the running one) tells
// whether phones can find and reach the gateway: granted once it verified that, missing when it met a
// refusal (a sandbox's EPERM, an mDNS denial), waiting otherwise (no answer yet, no avahi-daemon). Since a
// probe asks nobody, a confirmed answer is probed again whenever a probe is asked for; it stands meanwhile. Desktop, Documents and Downloads: the XDG folders,
// listed on every refresh since listing asks nobody. Full Disk Access, Accessibility and the code signature
// have no Linux meaning and are not shown.
//
// Three choices persist in the desktop settings (QSettings): "zerva.perm.dontAutoPrompt",
// "zerva.perm.localNetworkConfirmed" and "zerva.perm.hasCheckedFolders", each written when assigned
// (unless the choices are kept in the process).
// Main thread only; probe results and the time limit arrive through the event loop.
#include "app/services/LocalNetworkProbe.hpp"
#include "app/services/Scheduler.hpp"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSettings;

namespace zerva {

enum class PermissionKind { localNetwork, fullDiskAccess, filesAndFolders, accessibility };
enum class PermissionState { granted, needsConfirmation, missing };
QString rawValue(PermissionKind kind);
std::optional<PermissionKind> permissionKindFrom(const QString& raw);
QString rawValue(PermissionState state);

struct PermissionItem {
    PermissionKind kind = PermissionKind::localNetwork;
    QString title;
    QString summary;
    QString detailNote;
    QString whyNeeded;
    QString steps;
    PermissionState state = PermissionState::needsConfirmation;
    bool isRequired = false;
    QString settingsURLString; // empty on Linux: no settings pane to open
    bool canTriggerNativePrompt = false;
    std::optional<QString> triggerButtonTitle;
};

struct LocalNetworkProbeState {
    enum class Kind { idle, probing, verified, denied, unavailable };
    Kind kind = Kind::idle;
    QString text; // verified, unavailable
    int code = 0; // denied
    static LocalNetworkProbeState verified(QString text) { return {Kind::verified, std::move(text), 0}; }
    static LocalNetworkProbeState denied(int code) { return {Kind::denied, {}, code}; }
    static LocalNetworkProbeState unavailable(QString text) { return {Kind::unavailable, std::move(text), 0}; }
    static LocalNetworkProbeState probing() { return {Kind::probing, {}, 0}; }
    bool operator==(const LocalNetworkProbeState&) const = default;
};

// Absent: not checked or no such folder; true: listed; false: listing failed.
struct FolderStatus {
    std::optional<bool> desktop, documents, downloads;
    bool allCheckedReadable() const;
    bool anyPresent() const { return desktop || documents || downloads; }
    bool operator==(const FolderStatus&) const = default;
};

// The gateway's facts as the view model hands them over.
struct GatewayFacts {
    bool serverRunning = false;
    int serverPort = 18787;
    QString lanHost = QStringLiteral("127.0.0.1");
    bool bonjourPublished = false;
    std::optional<int> bonjourErrorCode;
    std::vector<std::string> workspaces;
};

class ZervaPermissionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList items READ itemsForQml NOTIFY itemsChanged)
    Q_PROPERTY(bool hasMissingRequired READ hasMissingRequired NOTIFY itemsChanged)
    Q_PROPERTY(int missingRequiredCount READ missingRequiredCount NOTIFY itemsChanged)
    Q_PROPERTY(bool isAdHocSigned READ isAdHocSigned CONSTANT)
    Q_PROPERTY(QString signingSummary READ signingSummary CONSTANT)
    Q_PROPERTY(QVariantMap folderStatus READ folderStatusForQml NOTIFY itemsChanged)
    Q_PROPERTY(bool dontAutoPromptOnLaunch READ dontAutoPromptOnLaunch WRITE setDontAutoPromptOnLaunch NOTIFY
                   dontAutoPromptOnLaunchChanged)
    Q_PROPERTY(bool localNetworkConfirmed READ localNetworkConfirmed NOTIFY itemsChanged)

public:
    struct Probes {
        LocalNetworkProbeFactory network;           // none: makeSystemLocalNetworkProbe
        std::function<FolderStatus()> userFolders;  // none: the XDG folders of this user
        std::shared_ptr<Scheduler> scheduler;       // none: Qt timers
    };
    static constexpr int kProbeTimeLimitMs = 2200;
    static constexpr int kDeniedBonjourCodes[] = {-72008, -72000, -65570};

    // `settingsFile` empty: the app's own settings file (appSettingsFile()).
    explicit ZervaPermissionManager(QString settingsFile = {}, Probes probes = {}, QObject* parent = nullptr);
    ~ZervaPermissionManager() override;

    const std::vector<PermissionItem>& items() const { return items_; }
    QVariantList itemsForQml() const;
    // The demonstration snapshot shows items of its own.
    void setItems(std::vector<PermissionItem> items);
    bool hasMissingRequired() const { return missingRequiredCount() > 0; }
    int missingRequiredCount() const;
    bool isAdHocSigned() const { return false; }
    QString signingSummary() const { return QStringLiteral("Linux 构建（无需代码签名）"); }
    const FolderStatus& folderStatus() const { return folderStatus_; }
    QVariantMap folderStatusForQml() const;
    const LocalNetworkProbeState& localNetworkProbeState() const { return probeState_; }
    const GatewayFacts& lastFacts() const { return facts_; }

    bool dontAutoPromptOnLaunch() const { return dontAutoPrompt_; }
    void setDontAutoPromptOnLaunch(bool value);
    bool localNetworkConfirmed() const { return localNetworkConfirmed_; }
    bool hasCheckedFolders() const { return hasCheckedFolders_; }

    // Replaces the maker of probe runs, for the probes that start from now on.
    void setLocalNetworkProbe(LocalNetworkProbeFactory factory) { probes_.network = std::move(factory); }
    void setUserFolderProbe(std::function<FolderStatus()> probe) { probes_.userFolders = std::move(probe); }
    // From now on the three choices are kept in this process only, starting from their defaults.
    void keepChoicesInProcess();

    void refresh(GatewayFacts facts, bool forceFolderProbe, bool probeLocalNetwork);
    // The guide's request button of a row, by the kind's raw value.
    Q_INVOKABLE void triggerNativePrompt(const QString& kind);
    Q_INVOKABLE void confirmLocalNetworkGranted();
    // No settings pane exists here; a row's link is empty and opens nothing.
    Q_INVOKABLE void openSystemSettings(const QString& kind);

    static QString formatFolderStatus(const FolderStatus& status);
    static FolderStatus probeXdgUserFolders();

signals:
    void itemsChanged();
    void dontAutoPromptOnLaunchChanged();

private:
    void rerefresh(bool forceFolderProbe, bool probeLocalNetwork);
    // `standing`: the answer shown while the probe runs (a confirmed one being checked again); none shows
    // the probe as running.
    void startLocalNetworkProbe(int port, const QString& lanHost, std::optional<LocalNetworkProbeState> standing);
    void stopLocalNetworkProbeTransport();
    void settle(LocalNetworkProbeState state, std::optional<bool> confirmed);
    void setLocalNetworkConfirmed(bool value);
    void setHasCheckedFolders(bool value);
    void store(const QString& key, bool value);
    PermissionItem localNetworkItem() const;
    PermissionItem foldersItem(PermissionState state, QString note) const;

    std::unique_ptr<QSettings> settings_;
    Probes probes_;
    std::vector<PermissionItem> items_;
    LocalNetworkProbeState probeState_;
    FolderStatus folderStatus_;
    bool dontAutoPrompt_ = false;
    bool localNetworkConfirmed_ = false;
    bool hasCheckedFolders_ = false;
    GatewayFacts facts_;
    std::unique_ptr<LocalNetworkProbe> probe_;
    // Bumped when a probe's transport ends: events and time limits of an older probe are dropped.
    uint64_t probeGeneration_ = 0;
    // A probe of this run gave its answer: from then on only probes speak for the row.
    bool probeSettled_ = false;
};

} // namespace zerva
