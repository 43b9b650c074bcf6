/*
 * Works out what the root window shows: login gate, sidebar rows, account card and detail page.
 * Getters compute their values from the view model on each read, and changes of the watched
 * properties arrive as a single changed() signal. Tabs pass through here in two forms, the case
 * name used by the view and the raw value stored in the view model, with kRows as the bridge
 * between them. What this class holds itself is whether the account sheet is open and the settings
 * sheet's model, whose existence is what marks that sheet as open.
 */
#include "app/presenters/SidebarModel.hpp"

#include "app/viewmodel/ZervaViewModel.hpp"

namespace zerva {
namespace {

using Tab = ZervaViewModel::SidebarTab;
using Submode = ZervaViewModel::ChatSubmode;

// Rows are named by the tab's case (item names, page names); the view model holds the raw value, which is
// also the row's title.
struct TabRow {
    Tab tab;
    // Has to be ASCII, as it is compared and converted as Latin-1.
    const char* name;
    const char* icon;
};

// The array order is the order of the rows in the sidebar.
constexpr TabRow kRows[] = {
    {Tab::overview, "overview", "dot.radiowaves.left.and.right"},
    {Tab::agents, "agents", "square.grid.2x2"},
    {Tab::playground, "playground", "bubble.left.and.bubble.right"},
    {Tab::workspaces, "workspaces", "waveform.path.ecg"},
};

// Matches the case name exactly and returns a pointer into the constant table, or null for other
// names. "spaces", for instance, is a page but not a tab, so it gives null.
const TabRow* rowNamed(const QString& name) {
    for (const TabRow& row : kRows) {
        if (name == QLatin1String(row.name)) return &row;
    }
    return nullptr;
}

} // namespace

SidebarModel::SidebarModel(QObject* vm, std::shared_ptr<UpdateService> updates,
                           std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent), vm_(vm), updates_(std::move(updates)), scheduler_(std::move(scheduler)) {
    vm_.watch({"config", "hasSkippedAccountLogin", "selectedTab", "chatSubmode", "isDemoSnapshot",
               "isServerRunning", "humanCompactStatus", "liveActiveRuns", "allSpaceLiveAgents"},
              this, [this] { emit changed(); });
    // The permissions object is separate and signals its own changes, so it needs its own watch
    // for the settings dot to update.
    if (auto* permissions = vm_.read("permissions").value<QObject*>()) {
        ViewModelAccess(permissions).watch({"hasMissingRequired"}, this, [this] { emit changed(); });
    }
}

// Copies just the four fields used for the gate and the card into a plain map, so the callers
// below need only key lookups.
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

// Either being signed in or having skipped the login is enough to pass the gate.
bool SidebarModel::showLoginGate() const {
    return !account().value("isSignedIn").toBool() && !vm_.read("hasSkippedAccountLogin").toBool();
}

QString SidebarModel::tabTitle(const QString& tab) {
    const TabRow* row = rowNamed(tab);
    return row != nullptr ? ZervaViewModel::rawValue(row->tab) : QString();
}

// Goes from raw value to enum to case name, the reverse of what select() writes.
QString SidebarModel::selectedTabName() const {
    const auto tab = ZervaViewModel::sidebarTabFrom(vm_.read("selectedTab").toString());
    for (const TabRow& row : kRows) {
        if (tab == row.tab) return QString::fromLatin1(row.name);
    }
    return {};
}

// Any stored value other than spaces, including an unknown one, counts as the direct chat.
bool SidebarModel::spacesShown() const {
    return ZervaViewModel::chatSubmodeFrom(vm_.read("chatSubmode").toString()) == Submode::spaces;
}

// The badge counts agents that are both visible and enabled: with five visible and three enabled
// it reads "3", and with none enabled it stays empty rather than showing "0".
QVariantList SidebarModel::tabs() const {
    const QString selected = selectedTabName();
    const bool chat = chatEnabled();
    int enabledAgents = 0;
    for (const QVariant& agent : itemsOf(vm_.readKey("config", "visibleAgents"))) {
        if (fieldOf(agent, "enabled").toBool()) ++enabledAgents;
    }
    const bool live = liveWorkCount(vm_) > 0;
    QVariantList out;
    for (const TabRow& row : kRows) {
        const QString tab = QString::fromLatin1(row.name);
        // page() applies the same flag, so a stored selection of this tab leads to the overview
        // while chat is off.
        if (tab == QLatin1String("playground") && !chat) continue;
        QString badge;
        if (tab == QLatin1String("agents") && enabledAgents > 0) badge = QString::number(enabledAgents);
        out.append(QVariantMap{{"tab", tab},
                               {"title", ZervaViewModel::rawValue(row.tab)},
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

// A signed-in account without a display name is shown by its email instead.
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

// While signed in the dot is positive even if the server is stopped; signed out, it follows the
// server.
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

// The chat tab resolves to one of three pages: overview when chat is disabled, otherwise spaces or
// playground by submode. An unknown or empty selection also ends at the overview, so there is
// always a page to show.
QString SidebarModel::page() const {
    const QString tab = selectedTabName();
    if (tab == QLatin1String("playground")) {
        if (!chatEnabled()) return QStringLiteral("overview");
        return spacesShown() ? QStringLiteral("spaces") : QStringLiteral("playground");
    }
    if (tab == QLatin1String("agents") || tab == QLatin1String("workspaces")) return tab;
    return QStringLiteral("overview");
}

// Appending the submode gives the two chat pages different identities although the selected tab is
// the same. It is built from the selection, not from page(); with no known tab the result is just
// "-".
QString SidebarModel::pageIdentity() const {
    const QString tab = selectedTabName();
    QString identity = tabTitle(tab) + QLatin1Char('-');
    if (tab == QLatin1String("playground"))
        identity += ZervaViewModel::rawValue(spacesShown() ? Submode::spaces : Submode::direct);
    return identity;
}

void SidebarModel::setShowAccountSheet(bool shown) {
    if (shown == showAccountSheet_) return;
    showAccountSheet_ = shown;
    emit changed();
}

void SidebarModel::setShowSettingsSheet(bool shown) {
    // The open state is the pointer itself, so past this check the closing branch can count on a
    // non-null settingsSheet_.
    if (shown == showSettingsSheet()) return;
    if (shown) {
        // The sheet closes itself through the callback, which comes back into this method with
        // false. As a child of this object it is also destroyed with it if still open.
        settingsSheet_ = new SettingsSheetModel(
            vm_.object(), updates_, scheduler_, [this] { setShowSettingsSheet(false); }, this);
        settingsSheet_->loadPort();
    } else {
        // Later: the sheet's own button may be what is closing it.
        settingsSheet_->deleteLater();
        // Cleared by hand because the QPointer would reset itself only when the deferred deletion
        // runs. Until then showSettingsSheet() would still report true, and changed() below would
        // announce the old value.
        settingsSheet_ = nullptr;
    }
    emit changed();
}

// Stores the tab's raw value, not the case name it was given; an unknown name writes nothing and
// keeps the current selection.
void SidebarModel::select(const QString& tab) {
    if (const TabRow* row = rowNamed(tab)) vm_.write("selectedTab", ZervaViewModel::rawValue(row->tab));
}

void SidebarModel::openAccountCard() {
    // Written before the sheet opens, so it does not come up with an earlier error. If the sheet
    // is already open, clearing the error is all that happens.
    vm_.write("accountSyncError", QString());
    setShowAccountSheet(true);
}

} // namespace zerva
