// The account state and the cloud link: relay, push and the device heartbeat every 45 seconds while the
// stored account is signed in. Requests run on worker threads; every continuation checks the account epoch
// it started under, so an answer that arrives after a sign-out, a deletion or another sign-in is dropped.
#include "app/services/AppearanceStore.hpp"
#include "app/services/Scheduler.hpp"
#include "app/viewmodel/AccountDeviceRecord.hpp"
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/VariantJson.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/account/AccountSyncLink.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

#include <QSettings>

namespace zerva {

using VariantJson::qs;

namespace {
// Callers pair this with setHasSkippedAccountLogin, so the flag in memory and the one in the
// settings file agree across a restart.
void writeSkippedLogin(bool value) {
    QSettings(appSettingsFile(), QSettings::IniFormat).setValue(QStringLiteral("zerva.accountSync.skippedLogin"), value);
}
} // namespace

// Replaces the whole set. A member left empty falls back where it is used: the scheduler to
// makeQtScheduler, openBrowser to the desktop link opener, pickExportFile to a QFileDialog.
void ZervaViewModel::setAccountSeams(AccountSeams seams) {
    accountSeams_ = std::move(seams);
}

// Created on first use. Jobs capture the shared pointer before the worker starts, so this lazy
// creation needs no lock and a request in flight keeps its client alive.
std::shared_ptr<AccountSyncClient> ZervaViewModel::accountClient() {
    if (!accountClient_) accountClient_ = std::make_shared<AccountSyncClient>();
    return accountClient_;
}

std::shared_ptr<AccountSyncLink> ZervaViewModel::accountLink() {
    if (!accountLink_) accountLink_ = std::make_shared<AccountSyncLink>(configStore_, *accountClient());
    return accountLink_;
}

// Runs job on a worker and passes the function it returns through hopper(); an empty function
// means there is nothing to finish. Jobs work on captured copies and leave member reads, setters
// and signals to the returned function, because the view model's state is not locked. The returned
// stop source lets a caller cancel the request.
std::stop_source ZervaViewModel::runAccountJob(std::function<std::function<void()>(std::stop_token)> job) {
    return work_.start([job = std::move(job), hop = hopper()](std::stop_token stop) {
        std::function<void()> finish = job(stop);
        if (finish) hop(std::move(finish));
    });
}

// Operations may overlap, so busy is a count and the signal goes out on the change from 0 to 1.
// Pair it with one endAccountBusy on every way out, stale answers included, or the views stay
// busy. The old error is cleared in any case, the old notice if clearNotice is set.
void ZervaViewModel::beginAccountBusy(bool clearNotice) {
    if (accountBusyCount_++ == 0) emit isAccountSyncBusyChanged();
    setAccountSyncError({});
    if (clearNotice) setAccountStatusNotice({});
}

void ZervaViewModel::endAccountBusy() {
    // Two overlapping operations go 2, 1, 0 and signal once, at 0. A surplus call at 0 changes
    // nothing.
    if (accountBusyCount_ > 0 && --accountBusyCount_ == 0) emit isAccountSyncBusyChanged();
}

void ZervaViewModel::setAccountStatusNotice(const QString& value) {
    if (accountStatusNotice_ == value) return;
    accountStatusNotice_ = value;
    emit accountStatusNoticeChanged();
}

void ZervaViewModel::setAccountSyncedDevices(std::vector<SyncedDeviceRecord> value) {
    // An equal list emits nothing, so a heartbeat that brings the same devices does not make the
    // views rebuild.
    if (accountSyncedDevices_ == value) return;
    accountSyncedDevices_ = std::move(value);
    emit accountSyncedDevicesChanged();
}

void ZervaViewModel::setAccountSessions(std::vector<PylonAccountSession> value) {
    if (accountSessions_ == value) return;
    accountSessions_ = std::move(value);
    emit accountSessionsChanged();
}

void ZervaViewModel::setAccountSecurityEvents(std::vector<PylonSecurityEvent> value) {
    if (accountSecurityEvents_ == value) return;
    accountSecurityEvents_ = std::move(value);
    emit accountSecurityEventsChanged();
}

QVariantList ZervaViewModel::accountSyncedDevicesForQml() const {
    return VariantJson::listOf(accountSyncedDevices_, [](const SyncedDeviceRecord& device) {
        Json json = device;
        // The pairing token is a credential and must not reach QML.
        json.erase("pairingToken");
        return json;
    });
}

QVariantList ZervaViewModel::accountSessionsForQml() const {
    return VariantJson::listOf(accountSessions_,
                               [](const PylonAccountSession& session) { return session.jsonDict(); });
}

QVariantList ZervaViewModel::accountSecurityEventsForQml() const {
    return VariantJson::listOf(accountSecurityEvents_, [](const PylonSecurityEvent& event) {
        Json json = event.jsonDict();
        // Title and icon are computed by the event, so they are added to its JSON for the views.
        json["title"] = event.displayTitle();
        json["icon"] = event.iconName();
        return json;
    });
}

QString ZervaViewModel::defaultAccountSyncServerURL() const {
    // A stored address of blanks counts as none and gives the built-in service.
    const std::string stored = Text::trim(config_.accountSync.serverURL);
    return qs(stored.empty() ? std::string(AccountSyncClient::defaultServerURL) : stored);
}

QVariantMap ZervaViewModel::accountForQml() const {
    Json json = config_.accountSync;
    // Both tokens are dropped before the record goes to QML; a new secret field in
    // AccountSyncConfig would need the same treatment here.
    json.erase("accessToken");
    json.erase("refreshToken");
    json["isSignedIn"] = config_.accountSync.isSignedIn();
    // Dates in the wire form, which the views read.
    const AccountSyncConfig& account = config_.accountSync;
    // A missing date becomes an empty string, so the views find the key in either case.
    json["createdAt"] = account.createdAt ? wireDate(*account.createdAt) : std::string();
    json["lastSyncedAt"] = account.lastSyncedAt ? wireDate(*account.lastSyncedAt) : std::string();
    return VariantJson::toMap(json);
}

// The store must already hold the signed-in record, since config_ is read back from it. The epoch
// moves first, so answers still under way for the previous account are dropped and cannot refill
// the lists emptied here.
void ZervaViewModel::applyAccountAuth() {
    ++accountEpoch_;
    setConfig(configStore_->current());
    setAccountSyncedDevices({});
    setAccountSessions({});
    setAccountSecurityEvents({});
    setHasSkippedAccountLogin(false);
    writeSkippedLogin(false);
}

// Common end of the sign-in flows. The caller must have called beginAccountBusy and must not end
// it, as that happens here after the first heartbeat. A failed heartbeat does not stop the
// sign-in: its callback runs on success, failure and a stale answer alike.
void ZervaViewModel::finishSignIn(std::function<void()> done) {
    applyAccountAuth();
    sendAccountDeviceHeartbeat([this, done = std::move(done)] {
        startAccountSyncLoop();
        endAccountBusy();
        if (done) done();
    });
}

// Shared by sign-out and deletion. It leaves config_ alone, so the caller has to store or re-read
// the signed-out record afterwards.
void ZervaViewModel::takeDownAccount() {
    network_->stopCloud();
    accountLoopRunning_ = false;
    accountLoopHeartbeat_.request_stop();
    ++accountEpoch_;
    // A browser sign-in still pending is ended too, which runs its callback and releases its busy
    // count.
    if (!webSignInState_.isEmpty()) finishWebSignIn(nullptr);
    setAccountSyncedDevices({});
    setAccountSessions({});
    setAccountSecurityEvents({});
    setHasSkippedAccountLogin(false);
    writeSkippedLogin(false);
}

// Restarts from scratch, so it may be called while a loop is running: the old heartbeat is
// cancelled and the new loop number disowns its timer.
void ZervaViewModel::startAccountSyncLoop() {
    accountLoopRunning_ = false;
    accountLoopHeartbeat_.request_stop();
    const AccountSyncConfig& account = config_.accountSync;
    if (!account.isSignedIn()) {
        network_->stopCloud();
        return;
    }
    network_->startCloud(Text::trim(account.serverURL), Text::trim(account.accessToken));
    accountLoopRunning_ = true;
    // A timer cannot be taken back, so each pass carries its loop number. If loop 3 waits on its
    // timer and a restart makes the number 4, the late pass finds 3 != 4 and ends.
    accountLoopPass(++accountLoop_);
}

void ZervaViewModel::accountLoopPass(uint64_t loop) {
    if (!accountLoopRunning_ || loop != accountLoop_) return;
    // The next pass is scheduled when this heartbeat has finished, not when it starts, so slow
    // requests of one loop do not pile up.
    accountLoopHeartbeat_ = startHeartbeat([this, loop] { scheduleNextHeartbeat(loop); });
}

void ZervaViewModel::scheduleNextHeartbeat(uint64_t loop) {
    // Checked again because the loop may have been stopped or restarted while the heartbeat was on
    // the worker.
    if (!accountLoopRunning_ || loop != accountLoop_) return;
    if (!accountSeams_.scheduler) accountSeams_.scheduler = makeQtScheduler();
    accountSeams_.scheduler->after(kHeartbeatIntervalMs, this, [this, loop] { accountLoopPass(loop); });
}

void ZervaViewModel::sendAccountDeviceHeartbeat(std::function<void()> done) {
    startHeartbeat(std::move(done));
}

std::stop_source ZervaViewModel::startHeartbeat(std::function<void()> done) {
    // Signed out, done runs before this function returns and the stop source belongs to no job.
    if (!isAccountSignedIn()) {
        if (done) done();
        return {};
    }
    // The record and the epoch are taken here, before the worker starts, so the job reads no
    // members.
    const SyncedDeviceRecord record = accountDeviceRecord(config_, natStatus_, lanAddresses_, Dates::now());
    const uint64_t epoch = accountEpoch_;
    return runAccountJob([this, link = accountLink(), record, epoch, done](std::stop_token stop) {
        auto answer = link->heartbeat(record, stop);
        // Read on the worker once the request has returned; a stop asked for after that is caught
        // by the epoch or loop check instead.
        const bool cancelled = stop.stop_requested();
        return std::function<void()>([this, answer = std::move(answer), cancelled, epoch, done] {
            // A heartbeat of an account that is gone, or one its loop gave up, changes nothing.
            if (epoch == accountEpoch_ && !cancelled) {
                setConfig(configStore_->current());
                if (answer) {
                    setAccountSyncedDevices(*answer);
                    setAccountSyncError({});
                } else {
                    setAccountSyncError(qs(answer.error().description()));
                }
            }
            // Runs for dropped answers as well, since finishSignIn waits on it to end the busy
            // state.
            if (done) done();
        });
    });
}

// Single entry for the views: operation picks the method, args are read by position and then
// receives one boolean. A name that matches no branch starts nothing, and then is not called.
void ZervaViewModel::accountCall(const QString& operation, const QVariantList& args, const QJSValue& then) {
    const auto arg = [&args](int i) { return i < args.size() ? args.at(i).toString() : QString(); };
    // Keeps "not given" apart from "set to empty": the arguments null and "" become nullopt and an
    // empty string.
    const auto optionalArg = [&args](int i) -> std::optional<QString> {
        if (i >= args.size() || args.at(i).isNull() || !args.at(i).isValid()) return std::nullopt;
        return args.at(i).toString();
    };
    const auto report = [then](bool ok) {
        if (then.isCallable()) QJSValue(then).call({QJSValue(ok)});
    };
    // The sign-in callbacks carry no result, so the signed-in state is read when the flow ends.
    const auto reportSignedIn = [this, report] { report(isAccountSignedIn()); };
    // Means finished, not succeeded: failures of these operations show in the account error text.
    const auto reportDone = [report] { report(true); };
    // A missing sixth argument reads as false, so signIn with five arguments logs in rather than
    // registers.
    if (operation == QLatin1String("signIn"))
        signInAccountSync(arg(0), arg(1), arg(2), arg(3), arg(4), args.value(5).toBool(), reportSignedIn);
    else if (operation == QLatin1String("sendOTP"))
        sendAccountEmailOTP(arg(0), arg(1), arg(2), report);
    else if (operation == QLatin1String("resetPassword"))
        resetAccountPassword(arg(0), arg(1), arg(2), arg(3), report);
    else if (operation == QLatin1String("google"))
        signInAccountWithGoogle(arg(0), reportSignedIn);
    else if (operation == QLatin1String("refreshAll"))
        refreshAccountProfile([this, reportDone] {
            // Chained, so the lists are fetched with the account record as the profile refresh
            // left it in config_.
            refreshAccountSessions([this, reportDone] { refreshAccountSecurityEvents(reportDone); });
        });
    else if (operation == QLatin1String("refreshSessions"))
        refreshAccountSessions(reportDone);
    else if (operation == QLatin1String("refreshSecurityEvents"))
        refreshAccountSecurityEvents(reportDone);
    else if (operation == QLatin1String("heartbeat"))
        sendAccountDeviceHeartbeat(reportDone);
    else if (operation == QLatin1String("revokeSession"))
        revokeAccountSession(arg(0), report);
    else if (operation == QLatin1String("revokeOthers"))
        revokeOtherAccountSessions(reportDone);
    else if (operation == QLatin1String("updateProfile"))
        updateAccountProfile(optionalArg(0), optionalArg(1), report);
    else if (operation == QLatin1String("changeEmail"))
        changeAccountEmail(arg(0), arg(1), arg(2), report);
    else if (operation == QLatin1String("unlink"))
        unlinkAccountProvider(arg(0), report);
    else if (operation == QLatin1String("changePassword"))
        changeAccountPassword(arg(0), arg(1), report);
    else if (operation == QLatin1String("removeDevice"))
        removeSyncedDevice(arg(0), reportDone);
    else if (operation == QLatin1String("export"))
        exportAccountDataWithSavePanel(reportDone);
    else if (operation == QLatin1String("delete"))
        deleteAccountSync(report);
    else if (operation == QLatin1String("signOut"))
        signOutAccountSync(reportDone);
}

// Stays set until a sign-in, a sign-out or an account deletion clears it.
void ZervaViewModel::skipAccountLoginForNow() {
    setHasSkippedAccountLogin(true);
    writeSkippedLogin(true);
}

} // namespace zerva
