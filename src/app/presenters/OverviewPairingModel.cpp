/*
 * Builds the pairing card's texts from the view model on each read and sends its buttons back as
 * named operations. The only state of its own is the pair of "copied" flags: a copy puts text on
 * the clipboard, raises its flag and lets the scheduler lower it again. These flags have a
 * separate signal, so a confirmation does not make the views read the QR code or network texts
 * again.
 */
#include "app/presenters/OverviewPairingModel.hpp"

#include "app/presenters/WindowErrorText.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zerva {
namespace {

void putOnClipboard(const QString& text) {
    // Allocated without a matching delete because the clipboard takes ownership in `setMimeData`.
    auto* data = new QMimeData;
    data->setText(text);
    // Both the token and the link (which carries it) stay out of clipboard managers' history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace

OverviewPairingModel::OverviewPairingModel(QObject* parent) : OverviewPairingModel(nullptr, nullptr, parent) {}

// A null scheduler selects the Qt one; tests can pass their own to control when a copy
// confirmation ends.
OverviewPairingModel::OverviewPairingModel(QObject* vm, std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler ? std::move(scheduler) : makeQtScheduler()) {
    setVm(vm);
}

void OverviewPairingModel::setVm(QObject* vm) {
    if (vm == vm_.object()) return;
    // The new object is in place and watched before the signals go out, so whoever reads in
    // response gets its values.
    vm_ = ViewModelAccess(vm);
    vm_.watch({"config", "pairingQRSource", "pairingURI", "isE2EERelayConnected", "isBonjourPublished", "natStatus",
               "lanAddresses"},
              this, [this] { emit changed(); });
    emit vmChanged();
    emit changed();
}

QString OverviewPairingModel::qrSource() const {
    return vm_.read("pairingQRSource").toString();
}

QString OverviewPairingModel::discoveryText() const {
    const bool signedIn = fieldOf(vm_.readKey("config", "accountSync"), "isSignedIn").toBool();
    return signedIn ? QStringLiteral("已启用账号免扫码同步") : QStringLiteral("扫码或局域网发现");
}

bool OverviewPairingModel::relayOnline() const {
    return vm_.read("isE2EERelayConnected").toBool();
}

bool OverviewPairingModel::lanTrust() const {
    return vm_.readKey("config", "allowLANNoAuth").toBool();
}

// While LAN trust is on, this is a fixed phrase instead of the token, and `showTokenButtons` is
// false.
QString OverviewPairingModel::tokenText() const {
    return lanTrust() ? QStringLiteral("局域网内免密直连") : vm_.readKey("config", "pairingToken").toString();
}

QString OverviewPairingModel::copyTokenTitle() const {
    return copiedToken_ ? QStringLiteral("已复制") : QStringLiteral("复制");
}

QString OverviewPairingModel::copyLinkTitle() const {
    return copiedLink_ ? QStringLiteral("已复制链接") : QStringLiteral("复制配对链接");
}

QString OverviewPairingModel::copyLinkIcon() const {
    return copiedLink_ ? QStringLiteral("checkmark") : QStringLiteral("link");
}

bool OverviewPairingModel::bonjourPublished() const {
    return vm_.read("isBonjourPublished").toBool();
}

QString OverviewPairingModel::bonjourText() const {
    return bonjourPublished() ? QStringLiteral("Bonjour 局域网广播正常") : QStringLiteral("Bonjour 未广播");
}

QString OverviewPairingModel::reachabilityText() const {
    const QVariant status = vm_.read("natStatus");
    // An unreachable gateway's reason comes from the network layer as it was logged.
    return fieldOf(status, "methodLabel").toString() + QStringLiteral("：") +
           windowErrorText(fieldOf(status, "detailText").toString());
}

QStringList OverviewPairingModel::interfaceChips() const {
    QStringList chips;
    for (const QVariant& address : itemsOf(vm_.read("lanAddresses")))
        chips << fieldOf(address, "interface").toString() + QLatin1Char(' ') + fieldOf(address, "ip").toString();
    return chips;
}

void OverviewPairingModel::setLanTrust(bool enabled) {
    vm_.call("setLANNoAuth", Q_ARG(bool, enabled));
}

// The reference outlives this call inside the callback, so `flag` must be a member; a local would
// dangle. Pending callbacks are not cancelled: with copies at 0 and 1000 ms the flag falls at 1500
// ms, and the second callback at 2500 ms finds it already down and only emits again.
void OverviewPairingModel::flash(bool& flag) {
    flag = true;
    emit copiedChanged();
    scheduler_->after(kCopiedMs, this, [this, &flag] {
        flag = false;
        emit copiedChanged();
    });
}

void OverviewPairingModel::copyToken() {
    // Reads the configuration, not `tokenText`, which may hold the LAN trust phrase.
    putOnClipboard(vm_.readKey("config", "pairingToken").toString());
    flash(copiedToken_);
}

void OverviewPairingModel::rotateToken() {
    vm_.call("rotatePairingToken");
}

void OverviewPairingModel::copyLink() {
    putOnClipboard(vm_.read("pairingURI").toString());
    flash(copiedLink_);
}

void OverviewPairingModel::refreshTraversal() {
    vm_.call("refreshNATNow");
}

void OverviewPairingModel::refreshInterfaces() {
    vm_.call("refreshLanAddresses");
}

} // namespace zerva
