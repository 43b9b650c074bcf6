/*
 * Connects the settings sheet to the view model, the update service and a scheduler. Config and
 * permission values are read through on each access, and watches only tell QML to read them again.
 * The update row is different: its state, text and file are kept here, are replaced together by
 * setState, and determine the caption, colour, control and button title. Navigation first
 * dismisses the sheet and then raises a flag on the view model after a short delay.
 */
#include "app/presenters/SettingsSheetModel.hpp"

#include "app/presenters/WindowErrorText.hpp"
#include "core/account/AccountSyncClient.hpp"

#include <QPointer>

namespace zerva {

SettingsSheetModel::SettingsSheetModel(QObject* vm, std::shared_ptr<UpdateService> updates,
                                       std::shared_ptr<Scheduler> scheduler, std::function<void()> onDismiss,
                                       QObject* parent)
    : QObject(parent), vm_(vm), updates_(std::move(updates)), scheduler_(std::move(scheduler)),
      onDismiss_(std::move(onDismiss)) {
    vm_.watch({"config"}, this, [this] { emit configChanged(); });
    // The watch is tied to the permissions object found at construction; without one, the row gets
    // no change signals from here.
    if (auto* permissions = vm_.read("permissions").value<QObject*>()) {
        ViewModelAccess(permissions).watch({"hasMissingRequired", "missingRequiredCount"}, this, [this] {
            emit permissionsChanged();
        });
    }
}

void SettingsSheetModel::setPortInput(const QString& text) {
    // Ignoring equal text keeps the field and the model from notifying each other in a loop.
    if (text == portInput_) return;
    portInput_ = text;
    emit portInputChanged();
}

bool SettingsSheetModel::lanNoAuth() const {
    return vm_.readKey("config", "allowLANNoAuth").toBool();
}

QString SettingsSheetModel::permissionsValue() const {
    if (!permissionsWarning()) return QStringLiteral("已就绪");
    // No null check is needed: permissionsWarning is true only when the object exists.
    auto* permissions = vm_.read("permissions").value<QObject*>();
    return QString::number(permissions->property("missingRequiredCount").toInt()) +
           QStringLiteral(" 项待确认");
}

bool SettingsSheetModel::permissionsWarning() const {
    auto* permissions = vm_.read("permissions").value<QObject*>();
    return permissions != nullptr && permissions->property("hasMissingRequired").toBool();
}

QString SettingsSheetModel::updateCaption() const {
    // There is no default label, so compilers can warn when a new state lacks a caption. What
    // stateText_ holds depends on the state: a version, a progress text or an error message.
    switch (state_) {
    case State::idle:
        return QStringLiteral("Appcast · Ed25519 / SHA-256 校验");
    case State::checking:
        return QStringLiteral("正在检查新版本…");
    case State::upToDate:
        return QStringLiteral("已是最新版本（v") + stateText_ + QStringLiteral("）");
    case State::updateAvailable:
        return QStringLiteral("发现新版本 v") + stateText_;
    case State::downloading:
        return stateText_;
    case State::readyToInstall:
        return QStringLiteral("v") + stateText_ + QStringLiteral(" 校验通过，已打开安装包");
    case State::failed:
        return stateText_;
    }
    return {};
}

QString SettingsSheetModel::updateCaptionRole() const {
    switch (state_) {
    case State::failed:
        return QStringLiteral("statusWarning");
    case State::updateAvailable:
    case State::readyToInstall:
        return QStringLiteral("accent");
    default:
        return QStringLiteral("inkSoft");
    }
}

// The default covers idle, upToDate and failed, the same states from which pressUpdateButton
// starts a check. Keep the two in step, or the control shows one action and performs another.
QString SettingsSheetModel::updateControl() const {
    switch (state_) {
    case State::checking:
    case State::downloading:
        return QStringLiteral("progress");
    case State::updateAvailable:
        return QStringLiteral("download");
    case State::readyToInstall:
        return QStringLiteral("open");
    default:
        return QStringLiteral("check");
    }
}

QString SettingsSheetModel::updateButtonTitle() const {
    switch (state_) {
    case State::updateAvailable:
        return QStringLiteral("下载 v") + stateText_;
    case State::readyToInstall:
        return QStringLiteral("打开 v") + stateText_;
    case State::checking:
    case State::downloading:
        // These states show the progress control, so there is no title to give.
        return {};
    default:
        return QStringLiteral("检查更新");
    }
}

QString SettingsSheetModel::versionLine() const {
    return updates_->currentShortVersion() + QStringLiteral(" (") + updates_->currentBuildVersion() +
           QStringLiteral(") · ") +
           QString::fromUtf8(AccountSyncClient::defaultDomain.data(),
                             static_cast<qsizetype>(AccountSyncClient::defaultDomain.size()));
}

QString SettingsSheetModel::privacyURL() {
    return QString::fromStdString(AccountSyncClient::privacyURL());
}

QString SettingsSheetModel::termsURL() {
    return QString::fromStdString(AccountSyncClient::termsURL());
}

// Overwrites whatever is in the field, including text that was typed but not applied.
void SettingsSheetModel::loadPort() {
    setPortInput(QString::number(vm_.readKey("config", "port").toInt()));
}

// " +8080 " gives 8080 and "-5" gives -5, as the range of valid ports is not checked here. "80a",
// "8 0" and a lone "+" give none.
std::optional<int> SettingsSheetModel::parsePort(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-')) {
        negative = trimmed[0] == QLatin1Char('-');
        i = 1;
    }
    if (i == trimmed.size()) return std::nullopt;
    long long value = 0;
    for (; i < trimmed.size(); ++i) {
        const QChar c = trimmed[i];
        // Comparing with '0' to '9' admits ASCII digits only, so digits of other scripts are
        // refused.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        // Stops long input before the 64-bit value can overflow. The limit is 2147483648, one
        // above INT32_MAX, because "-2147483648" is still valid once negated; the same number
        // without a minus is refused by the range check below.
        if (value > (1LL << 31)) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int>(value);
}

void SettingsSheetModel::applyPort() {
    // Text that does not parse is ignored: the stored port stays as it is and the field keeps the
    // text.
    if (const auto port = parsePort(portInput_)) vm_.call("updatePort", Q_ARG(qint64, *port));
}

// Only forwards the request; lanNoAuth goes on reading the config, so the switch follows what the
// view model stores.
void SettingsSheetModel::setLANNoAuth(bool enabled) {
    vm_.call("setLANNoAuth", Q_ARG(bool, enabled));
}

void SettingsSheetModel::dismiss() {
    if (onDismiss_) onDismiss_();
}

// Dismisses at once and runs followUp 150 ms later. Without a view model the sheet still closes,
// but followUp is dropped.
void SettingsSheetModel::closeThen(std::function<void()> followUp) {
    QObject* vm = vm_.object();
    dismiss();
    // The sheet and this model may be gone when the follow-up runs, so it is bound to the view model.
    if (vm != nullptr) scheduler_->after(150, vm, std::move(followUp));
}

void SettingsSheetModel::openPermissions() {
    ViewModelAccess vm(vm_.object());
    // The lambda holds its own accessor instead of this. The flag that shows the guide is set
    // last, after the reason is cleared and the refresh requested.
    closeThen([vm] {
        vm.write("permissionPromptReason", QString());
        vm.call("refreshPermissions", Q_ARG(bool, false), Q_ARG(bool, true));
        vm.write("showPermissionsGuide", true);
    });
}

void SettingsSheetModel::openLogs() {
    ViewModelAccess vm(vm_.object());
    closeThen([vm] { vm.write("showLogsSheet", true); });
}

// Text and file are replaced on every change, so leaving them out clears them and no file from an
// earlier download stays behind.
void SettingsSheetModel::setState(State state, QString text, QString file) {
    state_ = state;
    stateText_ = std::move(text);
    stateFile_ = std::move(file);
    emit updateChanged();
}

void SettingsSheetModel::pressUpdateButton() {
    // The service may answer after the sheet is closed; the guarded pointer is then null and the
    // callbacks return without touching the model.
    QPointer<SettingsSheetModel> self(this);
    switch (state_) {
    case State::idle:
    case State::upToDate:
    case State::failed:
        // Set before the call, so an answer that arrives during check is not overwritten by the
        // checking state.
        setState(State::checking);
        updates_->check([self](UpdateCheckResult result) {
            if (!self) return;
            switch (result.kind) {
            case UpdateCheckResult::Kind::upToDate:
                self->setState(State::upToDate, result.text);
                break;
            case UpdateCheckResult::Kind::updateAvailable:
                self->setState(State::updateAvailable, result.text);
                break;
            case UpdateCheckResult::Kind::failed:
                self->setState(State::failed, windowErrorText(result.text));
                break;
            }
        });
        break;
    case State::updateAvailable: {
        // Copied first because setState replaces stateText_ with the progress text, while both the
        // download and the later readyToInstall state need the version.
        const QString version = stateText_;
        setState(State::downloading, QStringLiteral("正在下载并校验…"));
        updates_->download(version, [self, version](UpdateDownloadResult result) {
            if (!self) return;
            if (result.ok) {
                self->setState(State::readyToInstall, version, result.file);
            } else {
                self->setState(State::failed, windowErrorText(result.message));
            }
        });
        break;
    }
    case State::readyToInstall:
        // The state stays readyToInstall, so the button can open the same file again.
        updates_->open(stateFile_);
        break;
    // A press while work is under way does nothing, so no second check or download starts beside
    // the first.
    case State::checking:
    case State::downloading:
        break;
    }
}

} // namespace zerva
