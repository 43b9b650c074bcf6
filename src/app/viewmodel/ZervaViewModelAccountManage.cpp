// The management operations on the signed-in account: refreshes, sessions, profile, e-mail, sign-in
// methods, password, devices, export, deletion and sign-out. Each reports through the account error and
// notice texts; each drops its answer when the account epoch moved on while it ran.
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/VariantJson.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/account/AccountSyncLink.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QFileDevice>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

namespace zerva {

using VariantJson::qs;

// The name carries local time down to the minute: an export at 14:05 ends in -1405.json, and a
// second one within that minute is proposed the same name.
QString ZervaViewModel::exportFileName(const QDateTime& localNow) {
    return QStringLiteral("pylon-account-export-") + localNow.toString(QStringLiteral("yyyyMMdd-HHmm")) +
           QStringLiteral(".json");
}

// Common end of the profile, e-mail, provider and password changes, which run through the link. No
// error means success. If the operation began at epoch 4 and a sign-out has made it 5, the texts
// and config_ stay untouched and done gets false.
void ZervaViewModel::finishStoredChange(uint64_t epoch, const std::optional<std::string>& error,
                                        const QString& notice, const std::function<void(bool)>& done) {
    const bool current = epoch == accountEpoch_;
    if (current) {
        // Read back on failure too, because the link works on the same store and config_ should
        // match whatever it holds now.
        setConfig(configStore_->current());
        if (error)
            setAccountSyncError(qs(*error));
        else
            setAccountStatusNotice(notice);
    }
    // Outside the epoch check: the count was raised when the operation began and has to come down
    // even for a dropped answer.
    endAccountBusy();
    if (done) done(current && !error);
}

// A quiet refresh: it raises no busy count, and the link's result is not looked at, so a failure
// leaves no error text. done runs either way, which lets finishWebSignIn and refreshAll go on
// after it.
void ZervaViewModel::refreshAccountProfile(std::function<void()> done) {
    // The demonstration's account is made up: its token never leaves the process.
    if (!isAccountSignedIn() || isDemoSnapshot_) {
        if (done) done();
        return;
    }
    const uint64_t epoch = accountEpoch_;
    runAccountJob([this, link = accountLink(), epoch, done](std::stop_token stop) {
        link->refreshProfile(stop);
        return std::function<void()>([this, epoch, done] {
            // The link was built on configStore_, so the outcome is picked up from there rather
            // than from a return value.
            if (epoch == accountEpoch_) setConfig(configStore_->current());
            if (done) done();
        });
    });
}

// One of the account's lists, fetched on a worker and published unless the account changed meanwhile.
template <typename Fetch, typename Publish>
void ZervaViewModel::refreshAccountList(Fetch fetch, Publish publish, std::function<void()> done) {
    // The demonstration's account is made up: its token never leaves the process.
    if (!isAccountSignedIn() || isDemoSnapshot_) {
        if (done) done();
        return;
    }
    // Copied, because config_ may be replaced while the worker still uses the address and token.
    const AccountSyncConfig account = config_.accountSync;
    const uint64_t epoch = accountEpoch_;
    runAccountJob([this, client = accountClient(), account, epoch, fetch, publish, done](std::stop_token stop) {
        // fetch runs on the worker and must keep to its arguments; publish runs later in the
        // continuation and may use the view model.
        auto answer = fetch(*client, account, stop);
        return std::function<void()>([this, answer = std::move(answer), epoch, publish, done] {
            if (epoch == accountEpoch_) {
                // A failed fetch keeps the list already shown and sets the error text.
                if (answer)
                    publish(*answer);
                else
                    setAccountSyncError(qs(answer.error().description()));
            }
            if (done) done();
        });
    });
}

// Both callers of refreshAccountList pass a fetch without captures, so nothing of the view model
// is touched on the worker.
void ZervaViewModel::refreshAccountSessions(std::function<void()> done) {
    refreshAccountList(
        [](AccountSyncClient& client, const AccountSyncConfig& account, std::stop_token stop) {
            return client.fetchSessions(account.serverURL, account.accessToken, stop);
        },
        [this](const std::vector<PylonAccountSession>& sessions) { setAccountSessions(sessions); },
        std::move(done));
}

void ZervaViewModel::refreshAccountSecurityEvents(std::function<void()> done) {
    refreshAccountList(
        [](AccountSyncClient& client, const AccountSyncConfig& account, std::stop_token stop) {
            return client.fetchSecurityEvents(account.serverURL, account.accessToken, stop);
        },
        [this](const std::vector<PylonSecurityEvent>& events) { setAccountSecurityEvents(events); },
        std::move(done));
}

// The answer is a result holding a boolean: true says the session just ended was this computer's
// own, false that it was another one. done gets true in both cases, and false when signed out, on
// an error or on a stale answer.
void ZervaViewModel::revokeAccountSession(const QString& sessionID, std::function<void(bool)> done) {
    if (!isAccountSignedIn()) {
        if (done) done(false);
        return;
    }
    beginAccountBusy(true);
    const AccountSyncConfig account = config_.accountSync;
    const uint64_t epoch = accountEpoch_;
    const std::string id = sessionID.toStdString();
    runAccountJob([this, client = accountClient(), account, id, epoch, done](std::stop_token stop) {
        auto answer = client->revokeSession(account.serverURL, account.accessToken, id, stop);
        return std::function<void()>([this, answer = std::move(answer), id, epoch, done] {
            // The account changed while the request ran: end the busy state, but write no text or
            // list that would now belong to another account.
            if (epoch != accountEpoch_) {
                endAccountBusy();
                if (done) done(false);
                return;
            }
            if (!answer) {
                setAccountSyncError(qs(answer.error().description()));
                endAccountBusy();
                if (done) done(false);
                return;
            }
            // The busy state is held until the sign-out has finished, so both of its branches end
            // it exactly once. The epoch moves during the sign-out, which is why this callback
            // does not check it again.
            if (*answer) {
                // This computer's own session ended: signed out.
                signOutAccountSync([this, done] {
                    endAccountBusy();
                    if (done) done(true);
                });
                return;
            }
            // Edited as a copy and handed to the setter. Changing accountSessions_ in place would
            // make the setter compare the list with itself and emit no signal.
            std::vector<PylonAccountSession> left = accountSessions_;
            std::erase_if(left, [&id](const PylonAccountSession& session) { return session.id == id; });
            setAccountSessions(std::move(left));
            setAccountStatusNotice(QStringLiteral("已下线该设备会话"));
            endAccountBusy();
            if (done) done(true);
        });
    });
}

// Two requests in a row under one busy state: the revocation, then a fresh session list. done says
// only that the work is over; a failure shows in the error text.
void ZervaViewModel::revokeOtherAccountSessions(std::function<void()> done) {
    if (!isAccountSignedIn()) {
        if (done) done();
        return;
    }
    beginAccountBusy(true);
    const AccountSyncConfig account = config_.accountSync;
    const uint64_t epoch = accountEpoch_;
    runAccountJob([this, client = accountClient(), account, epoch, done](std::stop_token stop) {
        auto answer = client->revokeOtherSessions(account.serverURL, account.accessToken, stop);
        return std::function<void()>([this, answer = std::move(answer), epoch, done] {
            // The error may be read inside because the epoch is current there, so it must have
            // been the failed answer that led into this branch. A stale epoch can come with a good
            // answer, which has no error to read.
            if (epoch != accountEpoch_ || !answer) {
                if (epoch == accountEpoch_) setAccountSyncError(qs(answer.error().description()));
                endAccountBusy();
                if (done) done();
                return;
            }
            const int64_t count = *answer;
            // The list is fetched again because the answer is a count and does not say which
            // sessions ended.
            refreshAccountSessions([this, count, epoch, done] {
                // Checked a second time, as the account may have changed during the list request.
                // A count of 0 says that no other device was online; a count of 3 goes into the
                // text as 3.
                if (epoch == accountEpoch_)
                    setAccountStatusNotice(count < 1 ? QStringLiteral("当前没有其他在线设备")
                                                     : QStringLiteral("已下线其他 %1 台设备").arg(count));
                endAccountBusy();
                if (done) done();
            });
        });
    });
}

// Each field is optional on its own, and nullopt is passed on to the link as nullopt, not as an
// empty string.
void ZervaViewModel::updateAccountProfile(std::optional<QString> displayName, std::optional<QString> avatarURL,
                                          std::function<void(bool)> done) {
    if (!isAccountSignedIn()) {
        if (done) done(false);
        return;
    }
    beginAccountBusy(true);
    const uint64_t epoch = accountEpoch_;
    std::optional<std::string> name, avatar;
    if (displayName) name = displayName->toStdString();
    if (avatarURL) avatar = avatarURL->toStdString();
    runAccountJob([this, link = accountLink(), name, avatar, epoch, done](std::stop_token stop) {
        auto answer = link->updateProfile(name, avatar, stop);
        return std::function<void()>([this, answer = std::move(answer), epoch, done] {
            // The notice is built in the finished job and used by finishStoredChange when there is
            // no error; on failure it is empty and ignored.
            const QString notice = answer ? QStringLiteral("个人资料已更新") : QString();
            finishStoredChange(epoch, answer ? std::nullopt : std::optional(answer.error().description()), notice,
                               done);
        });
    });
}

void ZervaViewModel::changeAccountEmail(const QString& newEmail, const QString& currentPassword,
                                        const QString& otp, std::function<void(bool)> done) {
    if (!isAccountSignedIn()) {
        if (done) done(false);
        return;
    }
    beginAccountBusy(true);
    const uint64_t epoch = accountEpoch_;
    // The three texts are converted to std::string in the capture list, so the worker holds its
    // own copies and not references to the caller's strings.
    runAccountJob([this, link = accountLink(), mail = newEmail.toStdString(),
                   password = currentPassword.toStdString(), code = otp.toStdString(), epoch,
                   done](std::stop_token stop) {
        auto answer = link->changeEmail(mail, password, code, stop);
        return std::function<void()>([this, answer = std::move(answer), epoch, done] {
            // Shows the address the answer carries, not the one typed in.
            const QString notice = answer ? QStringLiteral("绑定邮箱已更新为 ") + qs(answer->email) : QString();
            finishStoredChange(epoch, answer ? std::nullopt : std::optional(answer.error().description()), notice,
                               done);
        });
    });
}

void ZervaViewModel::unlinkAccountProvider(const QString& provider, std::function<void(bool)> done) {
    if (!isAccountSignedIn()) {
        if (done) done(false);
        return;
    }
    beginAccountBusy(true);
    const uint64_t epoch = accountEpoch_;
    const std::string id = provider.toStdString();
    runAccountJob([this, link = accountLink(), id, epoch, done](std::stop_token stop) {
        auto answer = link->unlinkProvider(id, stop);
        return std::function<void()>([this, answer = std::move(answer), id, epoch, done] {
            // Only "apple" is told apart; any other provider id is shown as Google, so a third
            // provider needs its own case here.
            const QString notice = answer ? QStringLiteral("已解绑 ") +
                                           (id == "apple" ? QStringLiteral("Apple") : QStringLiteral("Google")) +
                                           QStringLiteral(" 登录") : QString();
            finishStoredChange(epoch, answer ? std::nullopt : std::optional(answer.error().description()), notice,
                               done);
        });
    });
}

void ZervaViewModel::changeAccountPassword(const QString& currentPassword, const QString& newPassword,
                                           std::function<void(bool)> done) {
    if (!isAccountSignedIn()) {
        if (done) done(false);
        return;
    }
    // Keeps the notice already on screen; finishStoredChange replaces it once the password has
    // been changed.
    beginAccountBusy(false);
    const uint64_t epoch = accountEpoch_;
    runAccountJob([this, link = accountLink(), current = currentPassword.toStdString(),
                   next = newPassword.toStdString(), epoch, done](std::stop_token stop) {
        auto answer = link->changePassword(current, next, stop);
        return std::function<void()>([this, answer = std::move(answer), epoch, done] {
            const QString notice = answer ? QStringLiteral("登录密码已更新") : QString();
            finishStoredChange(epoch, answer ? std::nullopt : std::optional(answer.error().description()), notice,
                               done);
        });
    });
}

// Runs without the busy count, so its exits must not call endAccountBusy. The device leaves the
// list after the server has agreed; on an error the list stays as it is.
void ZervaViewModel::removeSyncedDevice(const QString& deviceID, std::function<void()> done) {
    if (!isAccountSignedIn()) {
        if (done) done();
        return;
    }
    const AccountSyncConfig account = config_.accountSync;
    const uint64_t epoch = accountEpoch_;
    const std::string id = deviceID.toStdString();
    runAccountJob([this, client = accountClient(), account, id, epoch, done](std::stop_token stop) {
        auto answer = client->removeDevice(account.serverURL, account.accessToken, id, stop);
        return std::function<void()>([this, answer = std::move(answer), id, epoch, done] {
            if (epoch == accountEpoch_) {
                if (answer) {
                    // A copy again, so that the setter sees a difference and emits the signal.
                    std::vector<SyncedDeviceRecord> left = accountSyncedDevices_;
                    std::erase_if(left, [&id](const SyncedDeviceRecord& device) { return device.deviceID == id; });
                    setAccountSyncedDevices(std::move(left));
                } else {
                    setAccountSyncError(qs(answer.error().description()));
                }
            }
            if (done) done();
        });
    });
}

// The data is fetched first and the file chosen afterwards, so a failed request never opens a
// dialog.
void ZervaViewModel::exportAccountDataWithSavePanel(std::function<void()> done) {
    if (!isAccountSignedIn()) {
        if (done) done();
        return;
    }
    beginAccountBusy(true);
    const AccountSyncConfig account = config_.accountSync;
    const uint64_t epoch = accountEpoch_;
    runAccountJob([this, client = accountClient(), account, epoch, done](std::stop_token stop) {
        auto answer = client->exportAccountData(account.serverURL, account.accessToken, stop);
        return std::function<void()>([this, answer = std::move(answer), epoch, done] {
            // Every way out below goes through this, which ends the busy state once and then calls
            // done. It holds done by reference and must not outlive the continuation.
            const auto finish = [this, &done] {
                endAccountBusy();
                if (done) done();
            };
            if (epoch != accountEpoch_) return finish();
            if (!answer) {
                setAccountSyncError(qs(answer.error().description()));
                return finish();
            }
            const QString proposed = exportFileName(QDateTime::currentDateTime());
            const QString path =
                accountSeams_.pickExportFile
                    ? accountSeams_.pickExportFile(proposed)
                    : QFileDialog::getSaveFileName(nullptr, QStringLiteral("导出 PYLON 个人账号数据"), proposed,
                                                   QStringLiteral("JSON (*.json)"));
            // An empty path means the dialog was cancelled, which is no error. The dialog runs its
            // own event loop, so a sign-out can happen while it is open; the epoch is checked
            // again to keep the old account's data from being written.
            if (path.isEmpty() || epoch != accountEpoch_) return finish();
            // The export holds personal data: readable by its owner only.
            QSaveFile file(path);
            const QByteArray bytes = QByteArray::fromStdString(*answer);
            // The order matters: permissions are narrowed before the first byte is written.
            // QSaveFile writes to a temporary file and replaces the target in commit, so if any
            // step fails a file already there keeps its content.
            if (file.open(QIODevice::WriteOnly) &&
                file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                file.write(bytes) == bytes.size() && file.commit())
                setAccountStatusNotice(QStringLiteral("已导出账号数据到 ") + QFileInfo(path).fileName());
            else
                setAccountSyncError(file.errorString());
            finish();
        });
    });
}

// Nothing local changes until the server has confirmed the deletion; on an error the account stays
// signed in and the error text is set.
void ZervaViewModel::deleteAccountSync(std::function<void(bool)> done) {
    if (!isAccountSignedIn()) {
        if (done) done(false);
        return;
    }
    beginAccountBusy(false);
    const uint64_t epoch = accountEpoch_;
    runAccountJob([this, link = accountLink(), epoch, done](std::stop_token stop) {
        auto answer = link->deleteAccount(stop);
        return std::function<void()>([this, answer = std::move(answer), epoch, done] {
            // Worked out before takeDownAccount, which moves the epoch; comparing afterwards would
            // report a successful deletion as stale.
            const bool ok = epoch == accountEpoch_ && answer.ok();
            if (ok) {
                takeDownAccount();
                // takeDownAccount does not touch config_, so the record is read back from the
                // store after the link's deletion.
                setConfig(configStore_->current());
                setAccountStatusNotice({});
            } else if (epoch == accountEpoch_) {
                setAccountSyncError(qs(answer.error().description()));
            }
            endAccountBusy();
            if (done) done(ok);
        });
    });
}

// Runs its local part even when no account is signed in. The account is signed out here before the
// request starts, so a failed or slow logout cannot keep it signed in.
void ZervaViewModel::signOutAccountSync(std::function<void()> done) {
    // Kept because the record is replaced below, while the logout request still needs the old
    // address and access token.
    const AccountSyncConfig before = config_.accountSync;
    takeDownAccount();
    // Stored before the logout request goes out, so a sign-in made meanwhile is never overwritten.
    setConfig(configStore_->update(
        [](ZervaConfig& config) { config.accountSync = AccountSyncLink::signedOutRecord(config.accountSync); }));
    setAccountSyncError({});
    setAccountStatusNotice({});
    if (!before.isSignedIn()) {
        if (done) done();
        return;
    }
    // The result of the logout is ignored and the job does not touch the view model; done waits
    // until the request has ended.
    runAccountJob([client = accountClient(), before, done](std::stop_token stop) {
        client->logout(before.serverURL, before.accessToken, stop);
        return std::function<void()>([done] {
            if (done) done();
        });
    });
}

} // namespace zerva
