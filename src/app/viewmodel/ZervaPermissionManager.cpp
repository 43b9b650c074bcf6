/*
 * Builds the two rows of the permissions guide from the gateway's facts, a listing of the user's
 * folders and the state of a local network probe. refresh recomputes both rows and may start a
 * probe; the probe's events or its time limit end in settle, which records the verdict, drops the
 * probe and refreshes once more without probing. The generation counter ties events and timers to
 * the run that made them. The facts of the last refresh are kept, so later checks can repeat it
 * without the caller.
 */
#include "app/viewmodel/ZervaPermissionManager.hpp"

#include "app/services/AppearanceStore.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <dirent.h>

namespace zerva {
namespace {

// The keys name entries in the user's settings file; with a key renamed, the choice stored under
// the old one is no longer read and falls back to false.
const QString kDontAutoPromptKey = QStringLiteral("zerva.perm.dontAutoPrompt");
const QString kLocalNetworkConfirmedKey = QStringLiteral("zerva.perm.localNetworkConfirmed");
const QString kHasCheckedFoldersKey = QStringLiteral("zerva.perm.hasCheckedFolders");

struct KindName {
    PermissionKind kind;
    const char* raw;
};
// Read in both directions, by rawValue and permissionKindFrom, so a string handed to QML comes
// back as the same kind.
constexpr KindName kKinds[] = {{PermissionKind::localNetwork, "localNetwork"},
                               {PermissionKind::fullDiskAccess, "fullDiskAccess"},
                               {PermissionKind::filesAndFolders, "filesAndFolders"},
                               {PermissionKind::accessibility, "accessibility"}};

// Avahi's "no daemon" (AVAHI_ERR_NO_DAEMON): nothing can browse or publish until avahi-daemon runs.
constexpr int kNoAvahiDaemon = -26;

// Empty for every other code, so browseFailed can append the result without a check.
QString browseFailureHint(int code) {
    if (code != kNoAvahiDaemon) return {};
    return QStringLiteral("：avahi-daemon 未运行，手机无法通过局域网自动发现本机；启动 avahi-daemon 后点「重新探测局域网」。");
}

// Such a host gets no connection test: reaching the gateway over loopback would prove nothing
// about the LAN.
bool isLoopbackHost(const QString& host) {
    return host.isEmpty() || host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
}

// A folder the XDG settings name; absent when it is missing or is the home folder itself (the way
// user-dirs.dirs switches a folder off).
std::optional<bool> listable(QStandardPaths::StandardLocation location) {
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty() || QDir(path) == QDir::home() || !QFileInfo(path).isDir()) return std::nullopt;
    // Opening the folder asks the kernel for the real answer, which mode bits alone would not give
    // under a sandbox. No entry is read, so an empty folder counts as listable.
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (dir == nullptr) return false;
    ::closedir(dir);
    return true;
}

} // namespace

QString rawValue(PermissionKind kind) {
    for (const KindName& name : kKinds)
        if (name.kind == kind) return QString::fromLatin1(name.raw);
    return {};
}

// The match is exact and case-sensitive: "LocalNetwork" gives nothing.
std::optional<PermissionKind> permissionKindFrom(const QString& raw) {
    for (const KindName& name : kKinds)
        if (raw == QLatin1String(name.raw)) return name.kind;
    return std::nullopt;
}

QString rawValue(PermissionState state) {
    switch (state) {
    case PermissionState::granted:
        return QStringLiteral("granted");
    case PermissionState::needsConfirmation:
        return QStringLiteral("needsConfirmation");
    case PermissionState::missing:
        break;
    }
    return QStringLiteral("missing");
}

// False also when no folder is present, so refresh asks anyPresent separately to tell "nothing
// there" from "unreadable". Absent folders are skipped: desktop true, documents absent and
// downloads true gives true.
bool FolderStatus::allCheckedReadable() const {
    if (!anyPresent()) return false;
    for (const std::optional<bool>& value : {desktop, documents, downloads})
        if (value && !*value) return false;
    return true;
}

ZervaPermissionManager::ZervaPermissionManager(QString settingsFile, Probes probes, QObject* parent)
    : QObject(parent), probes_(std::move(probes)) {
    settings_ = std::make_unique<QSettings>(settingsFile.isEmpty() ? appSettingsFile() : settingsFile,
                                            QSettings::IniFormat);
    // Filled in here so that refresh and startLocalNetworkProbe can call the probes and the
    // scheduler without checking them.
    if (!probes_.network) probes_.network = makeSystemLocalNetworkProbe;
    if (!probes_.userFolders) probes_.userFolders = probeXdgUserFolders;
    if (!probes_.scheduler) probes_.scheduler = makeQtScheduler();
    dontAutoPrompt_ = settings_->value(kDontAutoPromptKey, false).toBool();
    localNetworkConfirmed_ = settings_->value(kLocalNetworkConfirmedKey, false).toBool();
    hasCheckedFolders_ = settings_->value(kHasCheckedFoldersKey, false).toBool();
    // Coming back to the app (from a terminal that started avahi-daemon, say) checks again.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Under a plain QCoreApplication the cast gives null and nothing is connected. Passing
        // this as context ends the connection together with the manager.
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Before the first refresh the kept facts are the defaults, with serverRunning false,
            // so an activation that early starts no probe.
            if (state == Qt::ApplicationActive) rerefresh(false, true);
        });
    }
}

// Defined here because QSettings is only declared in the header, and the unique_ptr needs the
// complete type to delete it.
ZervaPermissionManager::~ZervaPermissionManager() = default;

// Without a settings object store does nothing, so the file keeps the values it had while this
// process goes on from false. No signal is emitted.
void ZervaPermissionManager::keepChoicesInProcess() {
    settings_.reset();
    dontAutoPrompt_ = localNetworkConfirmed_ = hasCheckedFolders_ = false;
}

void ZervaPermissionManager::store(const QString& key, bool value) {
    if (settings_ == nullptr) return;
    settings_->setValue(key, value);
    // Writes to disk at once instead of waiting for the event loop, so the choice survives an
    // abrupt exit.
    settings_->sync();
}

void ZervaPermissionManager::setDontAutoPromptOnLaunch(bool value) {
    // Stored before the comparison, so even an unchanged value is written; the signal goes out
    // only on a change.
    store(kDontAutoPromptKey, value);
    if (dontAutoPrompt_ == value) return;
    dontAutoPrompt_ = value;
    emit dontAutoPromptOnLaunchChanged();
}

// Emits nothing itself. The QML property notifies through itemsChanged, so callers follow up with
// a refresh.
void ZervaPermissionManager::setLocalNetworkConfirmed(bool value) {
    localNetworkConfirmed_ = value;
    store(kLocalNetworkConfirmedKey, value);
}

void ZervaPermissionManager::setHasCheckedFolders(bool value) {
    hasCheckedFolders_ = value;
    store(kHasCheckedFoldersKey, value);
}

// A row waiting for confirmation counts too: local network at needsConfirmation with the folders
// granted gives 1.
int ZervaPermissionManager::missingRequiredCount() const {
    return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const PermissionItem& item) {
        return item.isRequired && item.state != PermissionState::granted;
    }));
}

// Holds only until the next refresh, which replaces the whole list.
void ZervaPermissionManager::setItems(std::vector<PermissionItem> items) {
    items_ = std::move(items);
    emit itemsChanged();
}

// Recomputes both rows and announces them in one signal. The local network state is chosen by
// priority: stopped gateway, advertiser denial, requested probe, saved confirmation. If none
// applies, the state stays as it was.
void ZervaPermissionManager::refresh(GatewayFacts facts, bool forceFolderProbe, bool probeLocalNetwork) {
    facts_ = std::move(facts);

    // Listing asks nobody here, so the folders are checked on every refresh (forced or not).
    (void)forceFolderProbe;
    setHasCheckedFolders(true);
    folderStatus_ = probes_.userFolders();
    const QString summary = formatFolderStatus(folderStatus_);
    PermissionItem folders;
    if (folderStatus_.allCheckedReadable())
        folders = foldersItem(PermissionState::granted, QStringLiteral("实时读取验证通过：") + summary);
    else if (!folderStatus_.anyPresent())
        // Nothing to read means nothing to grant; a required row that can never turn green helps nobody.
        folders = foldersItem(PermissionState::granted, QStringLiteral("未找到桌面、文稿或下载目录，无需授权。"));
    else
        folders = foldersItem(PermissionState::missing, QStringLiteral("存在不可读目录：") + summary);

    const auto& denials = kDeniedBonjourCodes;
    // This and the denial below are tested before everything else. Since settle ends in a refresh,
    // they also override a probe result that has just arrived.
    if (!facts_.serverRunning) {
        probeState_ = LocalNetworkProbeState::unavailable(QStringLiteral("本地网关未启动"));
    } else if (facts_.bonjourErrorCode &&
               std::find(std::begin(denials), std::end(denials), *facts_.bonjourErrorCode) != std::end(denials)) {
        probeState_ = LocalNetworkProbeState::denied(*facts_.bonjourErrorCode);
    } else if (probeLocalNetwork) {
        // Probing asks nobody here, so a confirmed answer is checked again too: it stands while the probe
        // runs, and only the probe's own result replaces it.
        std::optional<LocalNetworkProbeState> standing;
        // From a denied or unavailable state nothing stands in, even with a saved confirmation,
        // and the row shows the probe as running.
        if (localNetworkConfirmed_ && probeState_.kind == LocalNetworkProbeState::Kind::verified)
            standing = probeState_;
        else if (localNetworkConfirmed_ && probeState_.kind == LocalNetworkProbeState::Kind::idle)
            standing = LocalNetworkProbeState::verified(QStringLiteral("此前已验证本地网络可用，正在重新探测…"));
        startLocalNetworkProbe(facts_.serverPort, facts_.lanHost, std::move(standing));
    } else if (localNetworkConfirmed_ && !probeSettled_ && probeState_.kind == LocalNetworkProbeState::Kind::idle) {
        // Confirmed before and not probed since start-up; a probe's answer of this run stays as it was.
        probeState_ = LocalNetworkProbeState::verified(QStringLiteral("已手动确认开启本地网络权限。"));
    }

    // Built after the branches above, so the row already shows the probing or standing state of a
    // probe started in this call.
    items_ = {localNetworkItem(), std::move(folders)};
    emit itemsChanged();
}

void ZervaPermissionManager::rerefresh(bool forceFolderProbe, bool probeLocalNetwork) {
    // facts_ is copied into the by-value parameter first, so refresh does not move the member into
    // itself.
    refresh(facts_, forceFolderProbe, probeLocalNetwork);
}

PermissionItem ZervaPermissionManager::localNetworkItem() const {
    PermissionItem item;
    item.kind = PermissionKind::localNetwork;
    item.title = QStringLiteral("本地网络权限");
    item.summary = QStringLiteral("iPhone 同 Wi-Fi 自动发现与连接");
    item.whyNeeded = QStringLiteral("手机 PYLON 通过局域网 mDNS 广播发现本机 Zerva 网关并直连其端口；需要 "
                                    "avahi-daemon 正在运行，且防火墙放行该端口。");
    item.steps = QStringLiteral("确认 avahi-daemon 已运行，并在防火墙中放行 TCP 端口 ") +
                 QString::number(facts_.serverPort) + QStringLiteral("；完成后点「重新探测局域网」即可自动验证。");
    item.isRequired = true;
    item.canTriggerNativePrompt = true;
    item.triggerButtonTitle = QStringLiteral("重新探测局域网");
    // The default for unavailable, probing and idle; only verified and denied change it below.
    item.state = PermissionState::needsConfirmation;
    switch (probeState_.kind) {
    case LocalNetworkProbeState::Kind::verified:
        item.state = PermissionState::granted;
        item.detailNote = probeState_.text;
        break;
    case LocalNetworkProbeState::Kind::unavailable:
        item.detailNote = probeState_.text;
        break;
    case LocalNetworkProbeState::Kind::denied:
        item.state = PermissionState::missing;
        item.detailNote = QStringLiteral("系统拦截了局域网广播或连接（错误码 ") + QString::number(probeState_.code) +
                          QStringLiteral("），请检查 avahi-daemon、防火墙或沙盒的网络权限。");
        break;
    case LocalNetworkProbeState::Kind::probing:
        item.detailNote = QStringLiteral("正在探测局域网 Bonjour 与本机 LAN 地址 ") + facts_.lanHost + ":" +
                          QString::number(facts_.serverPort) + QStringLiteral("…");
        break;
    case LocalNetworkProbeState::Kind::idle:
        item.detailNote = QStringLiteral("正在等待局域网探测结果…");
        break;
    }
    return item;
}

PermissionItem ZervaPermissionManager::foldersItem(PermissionState state, QString note) const {
    PermissionItem item;
    item.kind = PermissionKind::filesAndFolders;
    item.title = QStringLiteral("桌面与文稿文件夹权限");
    item.summary = QStringLiteral("读写桌面 / 文稿 / 下载目录下的代码项目");
    item.detailNote = std::move(note);
    item.whyNeeded = QStringLiteral("当你的工作区或本地仓库位于桌面、文稿或下载目录时，需要此权限才能列出目录并读写项目文件。");
    item.steps = QStringLiteral("检查这些目录的读写权限；以 Flatpak 或 Snap 沙盒运行时，需为 Zerva 授予对应目录的访问权限，"
                                "然后点「立即检测并授权」。");
    item.state = state;
    item.isRequired = true;
    item.canTriggerNativePrompt = true;
    item.triggerButtonTitle = QStringLiteral("立即检测并授权");
    return item;
}

void ZervaPermissionManager::triggerNativePrompt(const QString& kind) {
    // An unknown name parses to nothing, which equals neither kind, so the call has no effect.
    const std::optional<PermissionKind> parsed = permissionKindFrom(kind);
    if (parsed == PermissionKind::localNetwork) rerefresh(false, true);
    if (parsed == PermissionKind::filesAndFolders) rerefresh(true, false);
}

void ZervaPermissionManager::confirmLocalNetworkGranted() {
    setLocalNetworkConfirmed(true);
    // Set before the refresh so that the row can turn granted at once. A stopped gateway or an
    // advertiser denial still wins there.
    probeState_ = LocalNetworkProbeState::verified(QStringLiteral("已手动确认本地网络权限已开启。"));
    rerefresh(false, false);
}

void ZervaPermissionManager::openSystemSettings(const QString&) {}

// Starts one browse, plus a connection when there is a LAN address, and lets the first conclusive
// event or the time limit decide. With a standing answer the run is quiet: the row keeps that
// answer until a verdict replaces it.
void ZervaPermissionManager::startLocalNetworkProbe(int port, const QString& lanHost,
                                                    std::optional<LocalNetworkProbeState> standing) {
    // Must come before the generation is read below: it raises the number, so the captured value
    // belongs to the new run alone.
    stopLocalNetworkProbeTransport();
    const bool quiet = standing.has_value();
    probeState_ = quiet ? std::move(*standing) : LocalNetworkProbeState::probing();
    const uint64_t generation = probeGeneration_;
    // Becomes null when the manager is destroyed, so a late event finds that out instead of
    // touching freed memory.
    QPointer<ZervaPermissionManager> self(this);
    // Every event first checks that its probe is still the running one.
    auto current = [self, generation] { return self && self->probeGeneration_ == generation && self->probe_; };

    LocalNetworkProbe::Events events;
    events.found = [self, current](const QString& name) {
        if (!current()) return;
        self->settle(LocalNetworkProbeState::verified(QStringLiteral("局域网 Bonjour 广播与发现已通过（") + name +
                                                      QStringLiteral("）")),
                     true);
    };
    // A missing code counts as 0, which is no denial. For example, -65570 gives denied and clears
    // the saved confirmation, while -26 gives unavailable with the avahi hint and leaves the
    // confirmation alone.
    events.browseFailed = [self, current](std::optional<int> code) {
        if (!current()) return;
        const int value = code.value_or(0);
        const auto& denials = kDeniedBonjourCodes;
        if (std::find(std::begin(denials), std::end(denials), value) != std::end(denials))
            self->settle(LocalNetworkProbeState::denied(value), false);
        else
            self->settle(LocalNetworkProbeState::unavailable(QStringLiteral("探测返回错误（") +
                                                             QString::number(value) + QStringLiteral("）") +
                                                             browseFailureHint(value)),
                         std::nullopt);
    };
    // Clamped before the narrowing to quint16 below, where 70000 would otherwise wrap to 4464; it
    // becomes 65535.
    const int clamped = std::clamp(port, 0, 65535);
    events.connected = [self, current, lanHost, clamped] {
        if (!current()) return;
        self->settle(LocalNetworkProbeState::verified(QStringLiteral("局域网已验证连通（") + lanHost + ":" +
                                                      QString::number(clamped) + QStringLiteral("）")),
                     true);
    };
    events.connectFailed = [self, current](int error) {
        // Any other error leaves the verdict to the browse or the time limit.
        if (!current() || error != EPERM) return;
        // Also clears the saved confirmation, so the next start does not show the row as granted
        // from memory.
        self->settle(LocalNetworkProbeState::denied(EPERM), false);
    };

    std::optional<LocalNetworkProbe::Target> target;
    if (!isLoopbackHost(lanHost)) target = LocalNetworkProbe::Target{lanHost, static_cast<quint16>(clamped)};
    // Assigned before start, because current() rejects events while probe_ is null.
    probe_ = probes_.network();
    probe_->start(target, std::move(events));

    probes_.scheduler->after(kProbeTimeLimitMs, this, [self, current, quiet] {
        // A settled or replaced run fails current() through its old generation. A run that is not
        // quiet must also still show probing, since a refresh may have set another state
        // meanwhile; a quiet run shows verified and skips that test.
        if (!current() || (!quiet && self->probeState_.kind != LocalNetworkProbeState::Kind::probing)) return;
        // At the limit a published advertisement is enough for verified. Without one, a quiet run
        // keeps its answer and any other run returns to idle, both leaving the saved confirmation
        // untouched.
        if (self->facts_.bonjourPublished)
            self->settle(LocalNetworkProbeState::verified(QStringLiteral("Bonjour 广播 _zerva._tcp 已上线")), true);
        else if (quiet)
            self->settle(self->probeState_, std::nullopt); // no verdict: the standing answer stays
        else
            self->settle(LocalNetworkProbeState{}, std::nullopt);
    });
}

// Ends a probe run with its verdict. An empty confirmed means the run proved nothing either way,
// so the saved choice stays.
void ZervaPermissionManager::settle(LocalNetworkProbeState state, std::optional<bool> confirmed) {
    // Set before the closing refresh. If a run ends idle while an old confirmation is still saved,
    // refresh would otherwise turn the row back to verified.
    probeSettled_ = true;
    if (confirmed) setLocalNetworkConfirmed(*confirmed);
    probeState_ = std::move(state);
    stopLocalNetworkProbeTransport();
    // Must not ask for a probe, or each verdict would start the next run without end.
    rerefresh(false, false);
}

void ZervaPermissionManager::stopLocalNetworkProbeTransport() {
    // Invalidates the events and the pending time limit of the old run, which cannot be cancelled
    // one by one here.
    ++probeGeneration_;
    probe_.reset();
}

// Absent folders are left out: desktop true, documents absent and downloads false gives "桌面✓ 下载✗".
QString ZervaPermissionManager::formatFolderStatus(const FolderStatus& status) {
    QStringList parts;
    const std::pair<const std::optional<bool>*, const char*> labels[] = {
        {&status.desktop, "桌面"}, {&status.documents, "文稿"}, {&status.downloads, "下载"}};
    // Here *value is the optional, tested for presence, and **value is the result inside it.
    for (const auto& [value, label] : labels)
        if (*value) parts << QString::fromUtf8(label) + (**value ? QStringLiteral("✓") : QStringLiteral("✗"));
    return parts.join(QLatin1Char(' '));
}

FolderStatus ZervaPermissionManager::probeXdgUserFolders() {
    return {listable(QStandardPaths::DesktopLocation), listable(QStandardPaths::DocumentsLocation),
            listable(QStandardPaths::DownloadLocation)};
}

// Kinds and states go out as their raw strings, and triggerNativePrompt takes the same kind string
// back. A missing button title becomes an invalid QVariant.
QVariantList ZervaPermissionManager::itemsForQml() const {
    QVariantList list;
    for (const PermissionItem& item : items_) {
        list.append(QVariantMap{{"kind", rawValue(item.kind)},
                                {"title", item.title},
                                {"summary", item.summary},
                                {"detailNote", item.detailNote},
                                {"whyNeeded", item.whyNeeded},
                                {"steps", item.steps},
                                {"state", rawValue(item.state)},
                                {"isRequired", item.isRequired},
                                {"settingsURLString", item.settingsURLString},
                                {"canTriggerNativePrompt", item.canTriggerNativePrompt},
                                {"triggerButtonTitle", item.triggerButtonTitle ? QVariant(*item.triggerButtonTitle)
                                                                               : QVariant()}});
    }
    return list;
}

QVariantMap ZervaPermissionManager::folderStatusForQml() const {
    QVariantMap map;
    auto put = [&map](const char* key, const std::optional<bool>& value) {
        // An absent folder gets no key, so QML can tell it from one that could not be listed,
        // which is false.
        if (value) map.insert(QString::fromLatin1(key), *value);
    };
    put("desktop", folderStatus_.desktop);
    put("documents", folderStatus_.documents);
    put("downloads", folderStatus_.downloads);
    return map;
}

} // namespace zerva
