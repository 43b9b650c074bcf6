// The sign-in flows: e-mail sign-in and registration, e-mailed codes, the password reset, Sign in with
// Apple (kept for its wire form; the Linux gate has no button for it) and the Google web sign-in through the
// browser and the zerva://auth/callback link.
#include "app/services/LinkOpener.hpp"
#include "app/services/Scheduler.hpp"
#include "app/services/SignInCallbackGate.hpp"
#include "app/viewmodel/VariantJson.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/account/AccountSyncLink.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

#include <QRandomGenerator>
#include <QUrlQuery>
#include <map>

namespace zerva {

using VariantJson::qs;

namespace {
// The text trimmed, or the built-in service when nothing is left.
std::string effectiveServer(const QString& serverURL) {
    const std::string trimmed = Text::trim(serverURL.toStdString());
    return trimmed.empty() ? std::string(AccountSyncClient::defaultServerURL) : trimmed;
}

// Blanks around the address and upper case are removed, so the same address typed differently
// reaches the server in one form.
std::string normalizedEmail(const QString& email) {
    return Text::lowercase(Text::trim(email.toStdString()));
}

// 128 random bits as hex: the value the callback must carry back.
QString newSignInState() {
    // Four words of 32 bits are 16 bytes, which become 32 hex digits.
    quint32 words[4];
    // The system generator is used because the value has to be unpredictable:
    // offerWebSignInCallback accepts a link on the strength of it.
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

// Sent to the server as redirect_uri, so the browser returns to this application.
constexpr const char* kCallbackURL = "zerva://auth/callback";
} // namespace

// One method for both ways in: displayName and otp go into a registration and are unused in a
// plain login.
void ZervaViewModel::signInAccountSync(const QString& serverURL, const QString& email, const QString& password,
                                       const QString& displayName, const QString& otp, bool isRegister,
                                       std::function<void()> done) {
    const std::string server = effectiveServer(serverURL);
    const std::string mail = normalizedEmail(email);
    // Checked before beginAccountBusy, so this early return has no busy count to release. The
    // password is not trimmed, since blanks may belong to it.
    if (mail.empty() || password.isEmpty()) {
        setAccountSyncError(QStringLiteral("请填写邮箱和密码"));
        if (done) done();
        return;
    }
    beginAccountBusy(false);
    runAccountJob([this, link = accountLink(), server, mail, password = password.toStdString(),
                   name = displayName.toStdString(), code = otp.toStdString(), isRegister,
                   done](std::stop_token stop) {
        auto answer = isRegister ? link->registerAccount(server, mail, password, name, code, stop)
                                 : link->login(server, mail, password, stop);
        return std::function<void()>([this, answer = std::move(answer), done] {
            // finishSignIn ends the busy state and calls done itself; falling through would do
            // both twice.
            if (answer) return finishSignIn(done);
            setAccountSyncError(qs(answer.error().description()));
            endAccountBusy();
            if (done) done();
        });
    });
}

void ZervaViewModel::sendAccountEmailOTP(const QString& serverURL, const QString& email, const QString& purpose,
                                         std::function<void(bool)> done) {
    const std::string server = effectiveServer(serverURL);
    const std::string mail = normalizedEmail(email);
    // Only a rough check that spares a useless request; whether the address exists is left to the
    // server.
    if (mail.find('@') == std::string::npos) {
        setAccountSyncError(QStringLiteral("请先填写有效邮箱"));
        if (done) done(false);
        return;
    }
    beginAccountBusy(false);
    runAccountJob([this, client = accountClient(), server, mail, purpose = purpose.toStdString(),
                   done](std::stop_token stop) {
        auto answer = client->sendEmailOTP(server, mail, purpose, stop);
        return std::function<void()>([this, answer = std::move(answer), done] {
            if (!answer) setAccountSyncError(qs(answer.error().description()));
            endAccountBusy();
            if (done) done(answer.ok());
        });
    });
}

// Goes through the client and ends without finishSignIn: a successful reset signs nobody in, and
// the user logs in with the new password afterwards.
void ZervaViewModel::resetAccountPassword(const QString& serverURL, const QString& email, const QString& otp,
                                          const QString& newPassword, std::function<void(bool)> done) {
    const std::string server = effectiveServer(serverURL);
    const std::string mail = normalizedEmail(email);
    const std::string code = Text::trim(otp.toStdString());
    const std::string password = newPassword.toStdString();
    // The length is counted in graphemes, not bytes: five Chinese characters take 15 bytes in
    // UTF-8 and are still refused. The code is trimmed above, the new password is taken as typed.
    if (mail.find('@') == std::string::npos || code.empty() || Text::graphemeCount(password) < 6) {
        setAccountSyncError(QStringLiteral("请填写邮箱、验证码和至少 6 位新密码"));
        if (done) done(false);
        return;
    }
    beginAccountBusy(false);
    runAccountJob([this, client = accountClient(), server, mail, code, password, done](std::stop_token stop) {
        auto answer = client->resetPasswordWithOTP(server, mail, code, password, stop);
        return std::function<void()>([this, answer = std::move(answer), done] {
            if (!answer) setAccountSyncError(qs(answer.error().description()));
            endAccountBusy();
            if (done) done(answer.ok());
        });
    });
}

// Token, e-mail and name are passed on as given, without the trimming and checks of the e-mail
// sign-in. The ending is the same: finishSignIn on success, otherwise the error text.
void ZervaViewModel::signInAccountWithApple(const QString& serverURL, const QString& identityToken,
                                            const QString& email, const QString& displayName,
                                            std::function<void()> done) {
    const std::string server = effectiveServer(serverURL);
    beginAccountBusy(false);
    runAccountJob([this, link = accountLink(), server, token = identityToken.toStdString(),
                   mail = email.toStdString(), name = displayName.toStdString(), done](std::stop_token stop) {
        auto answer = link->loginWithApple(server, token, mail, name, stop);
        return std::function<void()>([this, answer = std::move(answer), done] {
            if (answer) return finishSignIn(done);
            setAccountSyncError(qs(answer.error().description()));
            endAccountBusy();
            if (done) done();
        });
    });
}

// Opens the browser and returns; the sign-in then stays pending until finishWebSignIn is called by
// the callback link, a cancellation, the time limit, a newer attempt or a sign-out. The busy state
// lasts as long.
void ZervaViewModel::signInAccountWithGoogle(const QString& serverURL, std::function<void()> done) {
    const std::string server = effectiveServer(serverURL);
    // The client's own reading of the address (scheme added, trailing slashes gone); only http(s) with a
    // host reaches the browser.
    const std::optional<std::string> base = AccountSyncClient::normalizeBaseURL(server);
    // Without a usable base the URL is empty and therefore invalid, which the next check turns
    // into the error text.
    QUrl start(base ? qs(*base + "/v1/auth/google/start") : QString(), QUrl::StrictMode);
    if (!base || !start.isValid()) {
        setAccountSyncError(QStringLiteral("同步服务地址格式无效"));
        if (done) done();
        return;
    }
    // One web sign-in can be pending at a time. The earlier one is ended first, or its callback
    // would be overwritten unheard and its busy count never released. A bad address has already
    // returned above and leaves it pending.
    if (!webSignInState_.isEmpty()) finishWebSignIn(nullptr);
    const QString state = newSignInState();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("linux"));
    query.addQueryItem(QStringLiteral("redirect_uri"), QString::fromLatin1(kCallbackURL));
    query.addQueryItem(QStringLiteral("state"), state);
    start.setQuery(query);

    beginAccountBusy(false);
    // Stored before the browser opens, so a callback finds the state it has to match. The server
    // is remembered as well, because the tokens belong to the one asked here.
    webSignInState_ = state;
    webSignInServer_ = qs(server);
    webSignInDone_ = std::move(done);
    emit isWebSignInPendingChanged();
    if (!accountSeams_.scheduler) accountSeams_.scheduler = makeQtScheduler();
    // The timer is not cancelled when the flow ends early. It compares its own state value, so a
    // leftover timer does not end a later attempt, which has a new one.
    accountSeams_.scheduler->after(kWebSignInLimitMs, this, [this, state] {
        if (webSignInState_ == state) finishWebSignIn(nullptr);
    });
    if (accountSeams_.openBrowser)
        accountSeams_.openBrowser(start);
    else
        makeDesktopLinkOpener()->open(start);
}

void ZervaViewModel::cancelWebSignIn() {
    if (!webSignInState_.isEmpty()) finishWebSignIn(nullptr);
}

// False means the link was not taken and the caller may treat it otherwise; true means it was used
// up.
bool ZervaViewModel::offerWebSignInCallback(const QUrl& link) {
    // The empty check matters: with nothing pending, a link without a state value would compare
    // equal to the empty webSignInState_.
    if (webSignInState_.isEmpty() || !SignInCallbackGate::isCallback(link)) return false;
    // Any program can open a zerva: link; only the one that carries our state value is ours.
    const QString state = QUrlQuery(link).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    // A wrong value leaves the pending sign-in running, so a stray link cannot end it.
    if (state != webSignInState_) return false;
    // This clears the state, so the same link offered twice is refused the second time.
    finishWebSignIn(&link);
    return true;
}

// Must be called with a sign-in pending, since it releases the busy count that attempt took. A
// null link means it ended without an answer.
void ZervaViewModel::finishWebSignIn(const QUrl* link) {
    // The members are moved to locals and cleared before any signal or callback runs, because a
    // handler may start a new web sign-in that fills them again.
    std::function<void()> done = std::move(webSignInDone_);
    webSignInDone_ = nullptr;
    const std::string server = webSignInServer_.toStdString();
    webSignInState_.clear();
    webSignInServer_.clear();
    emit isWebSignInPendingChanged();
    const auto finish = [this, &done] {
        endAccountBusy();
        if (done) done();
    };
    // Ends quietly, without an error text: a cancelled or expired attempt is not a failure.
    if (link == nullptr || !link->hasQuery()) return finish();

    // The first value of a repeated key counts; keys without a value are left out.
    std::map<QString, QString> items;
    // Empty values are skipped before emplace, so in "email=&email=x" the second value is the one
    // that counts.
    for (const auto& [key, value] : QUrlQuery(*link).queryItems(QUrl::FullyDecoded))
        if (!value.isEmpty()) items.emplace(key, value);
    const auto item = [&items](const char* key) {
        auto found = items.find(QString::fromLatin1(key));
        return found == items.end() ? QString() : found->second;
    };
    if (const QString error = item("error"); !error.isEmpty()) {
        setAccountSyncError(error == QLatin1String("google_not_configured")
                                ? QStringLiteral("服务端尚未配置 Google OAuth 凭证")
                                : QStringLiteral("Google 登录失败：") + error);
        return finish();
    }
    const QString access = item("access_token");
    const QString refresh = item("refresh_token");
    // Both tokens are required; with one missing nothing is stored and the previous account record
    // stays.
    if (access.isEmpty() || refresh.isEmpty()) {
        setAccountSyncError(QStringLiteral("Google 登录未返回有效令牌"));
        return finish();
    }
    PylonAccountAuthResult auth;
    auth.accessToken = access.toStdString();
    auth.refreshToken = refresh.toStdString();
    auth.user.email = item("email").toStdString();
    auth.user.displayName = item("display_name").toStdString();
    // The link brings no creation date, so the current time is used.
    auth.user.createdAt = Dates::now();
    AccountSyncConfig record = AccountSyncLink::signedInRecord(server, auth, Dates::now());
    // The record is replaced as a whole, so the fields this version does not know are carried over
    // from the stored one first.
    configStore_->update([&record](ZervaConfig& config) {
        record.unknownFields = config.accountSync.unknownFields;
        config.accountSync = record;
    });
    // Has to come before the refresh, which does nothing unless config_ is signed in and which
    // must start under the new epoch to have its answer accepted.
    applyAccountAuth();
    // The link carries little of the profile, so the server is asked for it before the sign-in is
    // finished. finishSignIn then sends the heartbeat, starts the loop and releases the busy count
    // taken when the browser was opened.
    refreshAccountProfile([this, done = std::move(done)]() mutable {
        finishSignIn(std::move(done));
    });
}

} // namespace zerva
