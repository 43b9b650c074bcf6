#include "app/presenters/SidebarModel.hpp"

namespace zerva {
namespace {

struct TabRow {
    const char* tab;
    const char* title;
    const char* icon;
};

constexpr TabRow kRows[] = {
    {"overview", "总览", "dot.radiowaves.left.and.right"},
    {"agents", "Agents", "square.grid.2x2"},
    {"playground", "对话", "bubble.left.and.bubble.right"},
    {"workspaces", "活动与守护", "waveform.path.ecg"},
};

} // namespace

SidebarModel::SidebarModel(QObject* vm, std::shared_ptr<UpdateService> updates,
                           std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent), vm_(vm), updates_(std::move(updates)), scheduler_(std::move(scheduler)) {
    vm_.watch({"config", "hasSkippedAccountLogin", "selectedTab", "chatSubmode", "isDemoSnapshot",
               "isServerRunning", "humanCompactStatus", "liveActiveRuns", "allSpaceLiveAgents"},
              this, [this] { emit changed(); });
    if (auto* permissions = vm_.read("permissions").value<QObject*>()) {
        ViewModelAccess(permissions).watch({"hasMissingRequired"}, this, [this] { emit changed(); });
    }
}

QVariantMap SidebarModel::account() const {
    const QVariant stored = vm_.readKey("config", "accountSync");
    QVariantMap out;
    for (const char* key : {"isSignedIn", "email", "displayName", "avatarURL"})
        out.insert(key, fieldOf(stored, key));
    return out;
}

bool SidebarModel::chatEnabled() const {
    return vm_.readKey("config", "enableBuiltInAgentAndChatUI").toBool();
}

bool SidebarModel::showLoginGate() const {
    return !account().value("isSignedIn").toBool() && !vm_.read("hasSkippedAccountLogin").toBool();
}

QString SidebarModel::tabTitle(const QString& tab) {
    for (const TabRow& row : kRows) {
        if (tab == QLatin1String(row.tab)) return QString::fromUtf8(row.title);
    }
    return {};
}

QVariantList SidebarModel::tabs() const {
    const QString selected = vm_.read("selectedTab").toString();
    const bool chat = chatEnabled();
    int enabledAgents = 0;
    for (const QVariant& agent : itemsOf(vm_.readKey("config", "visibleAgents"))) {
        if (fieldOf(agent, "enabled").toBool()) ++enabledAgents;
    }
    const bool live = liveWorkCount(vm_) > 0;
    QVariantList out;
    for (const TabRow& row : kRows) {
        const QString tab = QString::fromLatin1(row.tab);
        if (tab == QLatin1String("playground") && !chat) continue;
        QString badge;
        if (tab == QLatin1String("agents") && enabledAgents > 0) badge = QString::number(enabledAgents);
        out.append(QVariantMap{{"tab", tab},
                               {"title", QString::fromUtf8(row.title)},
                               {"icon", QString::fromLatin1(row.icon)},
                               {"selected", tab == selected},
                               {"badge", badge},
                               {"dot", tab == QLatin1String("workspaces") && live}});
    }
    return out;
}

bool SidebarModel::cardSignedIn() const {
    return account().value("isSignedIn").toBool();
}

QString SidebarModel::cardTitle() const {
    const QVariantMap a = account();
    if (!a.value("isSignedIn").toBool()) return QStringLiteral("登录账号");
    const QString name = a.value("displayName").toString();
    return name.isEmpty() ? a.value("email").toString() : name;
}

QString SidebarModel::cardStatus() const {
    if (cardSignedIn()) return account().value("email").toString();
    return vm_.read("humanCompactStatus").toString();
}

QString SidebarModel::cardDotRole() const {
    const bool positive = cardSignedIn() || vm_.read("isServerRunning").toBool();
    return positive ? QStringLiteral("statusPositive") : QStringLiteral("statusWarning");
}

int SidebarModel::cardTopPadding() const {
    return vm_.read("isDemoSnapshot").toBool() ? 38 : 12;
}

bool SidebarModel::settingsDot() const {
    auto* permissions = vm_.read("permissions").value<QObject*>();
    return permissions != nullptr && permissions->property("hasMissingRequired").toBool();
}

QString SidebarModel::page() const {
    const QString tab = vm_.read("selectedTab").toString();
    if (tab == QLatin1String("playground")) {
        if (!chatEnabled()) return QStringLiteral("overview");
        return vm_.read("chatSubmode").toString() == QLatin1String("spaces") ? QStringLiteral("spaces")
                                                                             : QStringLiteral("playground");
    }
    if (tab == QLatin1String("agents") || tab == QLatin1String("workspaces")) return tab;
    return QStringLiteral("overview");
}

QString SidebarModel::pageIdentity() const {
    const QString tab = vm_.read("selectedTab").toString();
    QString identity = tabTitle(tab) + QLatin1Char('-');
    if (tab == QLatin1String("playground")) {
        identity += vm_.read("chatSubmode").toString() == QLatin1String("spaces") ? QStringLiteral("空间")
                                                                                  : QStringLiteral("单聊");
    }
    return identity;
}

void SidebarModel::setShowAccountSheet(bool shown) {
    if (shown == showAccountSheet_) return;
    showAccountSheet_ = shown;
    emit changed();
}

void SidebarModel::setShowSettingsSheet(bool shown) {
    if (shown == showSettingsSheet()) return;
    if (shown) {
        settingsSheet_ = new SettingsSheetModel(
            vm_.object(), updates_, scheduler_, [this] { setShowSettingsSheet(false); }, this);
        settingsSheet_->loadPort();
    } else {
        // Later: the sheet's own button may be what is closing it.
        settingsSheet_->deleteLater();
        settingsSheet_ = nullptr;
    }
    emit changed();
}

void SidebarModel::select(const QString& tab) {
    vm_.write("selectedTab", tab);
}

void SidebarModel::openAccountCard() {
    vm_.write("accountSyncError", QString());
    setShowAccountSheet(true);
}

} // namespace zerva
