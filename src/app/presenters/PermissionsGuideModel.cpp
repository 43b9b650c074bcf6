/*
 * Builds what the permissions sheet shows from a manager object found in the view model's
 * "permissions" property, and passes the user's choices back to it by method name. Nothing read is
 * cached: getters ask the manager again, and changed() is only the cue to do so. Two timed chains
 * run on the scheduler. The polling chain belongs to this object and ends when its generation
 * number is out of date, while the prompt chain carries its own references and can outlive the
 * object.
 */
#include "app/presenters/PermissionsGuideModel.hpp"

#include <QPointer>

namespace zerva {
namespace {

// An unknown or empty state falls through to the last text, so it is shown as not authorised
// rather than left blank.
QString stateText(const QString& state) {
    if (state == QLatin1String("granted")) return QStringLiteral("已授权");
    if (state == QLatin1String("needsConfirmation")) return QStringLiteral("待确认");
    return QStringLiteral("未授权");
}

// Tests the same states as stateText, with the same fallback; a state added to one needs adding to
// the other, or text and colour disagree.
QString stateRole(const QString& state) {
    if (state == QLatin1String("granted")) return QStringLiteral("statusPositive");
    if (state == QLatin1String("needsConfirmation")) return QStringLiteral("statusWarning");
    return QStringLiteral("statusDanger");
}

// The action string comes back through act(), so a new one needs a branch there or its button does
// nothing.
QVariantMap button(const QString& title, const char* action, bool primary) {
    return {{"title", title}, {"action", QString::fromLatin1(action)}, {"primary", primary}};
}

// The prompt at `index`, then the next one 0.35 s later, then the refresh. Carried by the view model, not by
// the sheet: it runs to its end after the sheet closed.
void runPrompts(QPointer<QObject> vm, QStringList kinds, int index, std::shared_ptr<Scheduler> scheduler) {
    // The QPointer turns null when the view model is destroyed between two prompts; the chain then
    // ends without the final refresh.
    if (!vm) return;
    const ViewModelAccess access(vm);
    // Also reached at once for an empty list, so a request with nothing to ask still refreshes.
    if (index >= kinds.size()) {
        access.call("refreshPermissions", Q_ARG(bool, false), Q_ARG(bool, true));
        return;
    }
    // The manager is looked up anew for each prompt. Without one the prompt is skipped, but the
    // chain goes on to its refresh.
    if (QObject* manager = access.read("permissions").value<QObject*>())
        QMetaObject::invokeMethod(manager, "triggerNativePrompt", Q_ARG(QString, kinds[index]));
    QObject* context = vm;
    // With three kinds the prompts run at 0, 350 and 700 ms and the refresh at 1050 ms. The
    // captured shared pointer keeps the scheduler alive after the model that supplied it is gone.
    scheduler->after(PermissionsGuideModel::kPromptGapMs, context,
                     [vm, kinds = std::move(kinds), index, scheduler]() mutable {
                         // The captures are moved out, so this callback may run only once.
                         runPrompts(vm, std::move(kinds), index + 1, std::move(scheduler));
                     });
}

} // namespace

PermissionsGuideModel::PermissionsGuideModel(QObject* parent) : PermissionsGuideModel(nullptr, nullptr, parent) {}

// A null scheduler selects the Qt one. It is in place before setVm runs in the body.
PermissionsGuideModel::PermissionsGuideModel(QObject* vm, std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler ? std::move(scheduler) : makeQtScheduler()) {
    setVm(vm);
}

PermissionsGuideModel::~PermissionsGuideModel() = default;

// Setting the same object again emits nothing and adds no second set of watches.
void PermissionsGuideModel::setVm(QObject* vm) {
    if (vm == vm_.object()) return;
    vm_ = ViewModelAccess(vm);
    vm_.watch({"permissionPromptReason", "isBonjourPublished", "lanAddresses"}, this, [this] { emit changed(); });
    // The manager must already be in the view model here, since this is where its watches are
    // attached. folderStatus and missingRequiredCount are read by getters but not watched, so a
    // change in them shows with the next changed().
    if (QObject* m = manager())
        ViewModelAccess(m).watch({"items", "dontAutoPromptOnLaunch", "signingSummary"}, this, [this] { emit changed(); });
    emit vmChanged();
    emit changed();
}

// Null when the property holds no object; each caller has its own answer for that.
QObject* PermissionsGuideModel::manager() const {
    return vm_.read("permissions").value<QObject*>();
}

QVariantList PermissionsGuideModel::items() const {
    QObject* m = manager();
    return m ? m->property("items").toList() : QVariantList{};
}

QString PermissionsGuideModel::signingSummary() const {
    QObject* m = manager();
    return m ? m->property("signingSummary").toString() : QString();
}

// The manager's own count, not one derived from items(). Without a manager it is 0, which makes
// the pill read as all ready.
int PermissionsGuideModel::missingRequired() const {
    QObject* m = manager();
    return m ? m->property("missingRequiredCount").toInt() : 0;
}

QString PermissionsGuideModel::pillText() const {
    const int missing = missingRequired();
    return missing < 1 ? QStringLiteral("全部就绪") : QString::number(missing) + QStringLiteral(" 项待确认");
}

QString PermissionsGuideModel::pillRole() const {
    return missingRequired() < 1 ? QStringLiteral("statusPositive") : QStringLiteral("statusWarning");
}

// Applies the same test as requestAll, so the button shows exactly when that would find something
// to prompt for.
bool PermissionsGuideModel::showOneClick() const {
    for (const QVariant& item : items()) {
        const QVariantMap map = item.toMap();
        if (map.value("state").toString() != QLatin1String("granted") && map.value("canTriggerNativePrompt").toBool())
            return true;
    }
    return false;
}

QString PermissionsGuideModel::reason() const {
    return vm_.read("permissionPromptReason").toString();
}

bool PermissionsGuideModel::localNetworkUndecidable() const {
    if (!vm_.read("isBonjourPublished").toBool()) return true;
    const QVariantList addresses = itemsOf(vm_.read("lanAddresses"));
    return addresses.isEmpty() || fieldOf(addresses.first(), "ip").toString() == QLatin1String("127.0.0.1");
}

// Each row is a copy of the manager's item with display keys added, so the item's own fields pass
// through to the page unchanged and in the manager's order.
QVariantList PermissionsGuideModel::rows() const {
    QObject* m = manager();
    const QVariantMap folders = m ? m->property("folderStatus").toMap() : QVariantMap{};
    QVariantList rows;
    for (const QVariant& entry : items()) {
        QVariantMap item = entry.toMap();
        const QString kind = item.value("kind").toString();
        const QString state = item.value("state").toString();
        const bool granted = state == QLatin1String("granted");
        const bool required = item.value("isRequired").toBool();
        item.insert("stateText", stateText(state));
        item.insert("stateRole", stateRole(state));
        // A granted item's note is drawn softly; otherwise it shares the pill's colour.
        item.insert("noteRole", granted ? QStringLiteral("inkSoft") : stateRole(state));
        item.insert("requiredText", required ? QStringLiteral("必需") : QStringLiteral("可选"));
        item.insert("requiredRole", required ? QStringLiteral("accent") : QStringLiteral("inkSoft"));

        QVariantList chips;
        // A folder missing from the status map gets no chip, while one stored as false gets a chip
        // marked unreadable.
        if (kind == QLatin1String("filesAndFolders") && !item.value("detailNote").toString().isEmpty()) {
            const std::pair<const char*, const char*> names[] = {
                {"desktop", "桌面"}, {"documents", "文稿"}, {"downloads", "下载"}};
            for (const auto& [key, label] : names)
                if (folders.contains(QLatin1String(key)))
                    chips << QVariantMap{{"label", QString::fromUtf8(label)},
                                         {"readable", folders.value(QLatin1String(key)).toBool()}};
        }
        item.insert("chips", chips);

        QVariantList buttons;
        // Granted rows keep an empty button list.
        if (!granted) {
            const QString trigger = item.value("triggerButtonTitle").toString();
            if (item.value("canTriggerNativePrompt").toBool() && !trigger.isEmpty())
                buttons << button(trigger, "trigger", true);
            // Only where the system has a settings pane to open (none on Linux).
            const bool hasPane = !item.value("settingsURLString").toString().isEmpty();
            // The confirm button does not depend on a settings pane, so it can be the row's only
            // button where there is none.
            if (kind == QLatin1String("localNetwork")) {
                if (hasPane) buttons << button(QStringLiteral("本地网络设置"), "settings", false);
                if (localNetworkUndecidable()) buttons << button(QStringLiteral("标记已开启"), "confirm", false);
            } else if (hasPane) {
                buttons << button(QStringLiteral("打开系统设置"), "settings", false);
            }
        }
        item.insert("buttons", buttons);
        rows << item;
    }
    return rows;
}

bool PermissionsGuideModel::dontAutoPrompt() const {
    QObject* m = manager();
    return m && m->property("dontAutoPromptOnLaunch").toBool();
}

// Emits nothing itself: changed() follows from the watch on the manager's property. Without a
// manager the value is dropped.
void PermissionsGuideModel::setDontAutoPrompt(bool value) {
    if (QObject* m = manager()) m->setProperty("dontAutoPromptOnLaunch", value);
}

// Taking a new generation makes a second appear() retire the earlier chain, so two never poll side
// by side.
void PermissionsGuideModel::appear() {
    vm_.call("refreshPermissions", Q_ARG(bool, false), Q_ARG(bool, true));
    polling_ = true;
    poll(++pollGeneration_);
}

// The flag alone would not do: after a quick close and reopen it is true again, and only the
// number stops the old callback. Appear, disappear, appear gives 1, 2, 3, and a callback holding 1
// ends.
void PermissionsGuideModel::disappear() {
    polling_ = false;
    ++pollGeneration_;
}

// Each one-shot timer arms the next after its refresh, so the first poll comes 2.5 s after
// appear().
void PermissionsGuideModel::poll(quint64 generation) {
    scheduler_->after(kPollMs, this, [this, generation] {
        if (!polling_ || generation != pollGeneration_) return;
        vm_.call("refreshPermissions", Q_ARG(bool, false), Q_ARG(bool, false));
        poll(generation);
    });
}

// The kinds are collected once, up front; an item granted while the chain runs is still prompted
// for.
void PermissionsGuideModel::requestAll() {
    QStringList kinds;
    for (const QVariant& entry : items()) {
        const QVariantMap item = entry.toMap();
        if (item.value("state").toString() != QLatin1String("granted") && item.value("canTriggerNativePrompt").toBool())
            kinds << item.value("kind").toString();
    }
    runPrompts(vm_.object(), kinds, 0, scheduler_);
}

void PermissionsGuideModel::recheck() {
    vm_.call("refreshPermissions", Q_ARG(bool, true), Q_ARG(bool, true));
}

// An unknown action does nothing, and "confirm" ignores the kind.
void PermissionsGuideModel::act(const QString& kind, const QString& action) {
    QObject* m = manager();
    if (m == nullptr) return;
    if (action == QLatin1String("trigger"))
        QMetaObject::invokeMethod(m, "triggerNativePrompt", Q_ARG(QString, kind));
    else if (action == QLatin1String("confirm"))
        QMetaObject::invokeMethod(m, "confirmLocalNetworkGranted");
    else if (action == QLatin1String("settings"))
        QMetaObject::invokeMethod(m, "openSystemSettings", Q_ARG(QString, kind));
}

// The banner follows through the watch on this property, which emits changed().
void PermissionsGuideModel::done() {
    vm_.write("permissionPromptReason", QString());
}

} // namespace zerva
