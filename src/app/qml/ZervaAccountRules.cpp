/*
 * Passes most of the account screens' questions straight to AccountRules and hands the answers
 * back in types QML can read. Some work happens here: dates are parsed from text before a rule or
 * a format sees them, and picture files are read and checked before they are encoded. The avatar
 * loader is the one member, and it serves only the remote fetch, which answers later through a
 * script callback; the other calls return their result directly.
 */
#include "ZervaAccountRules.hpp"

#include "app/presenters/AccountRules.hpp"
#include "core/account/AccountSyncClient.hpp"

#include <QFileDialog>
#include <QImageReader>
#include <QJSEngine>
#include <QUrl>

namespace zerva {

namespace {
// A string_view need not end in a zero byte, so the length is passed along with the pointer.
QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
// Text that does not parse gives an invalid QDateTime, which callers must test before using it. A
// trailing "Z" makes the result UTC.
QDateTime wireDate(const QString& text) {
    return QDateTime::fromString(text, Qt::ISODate);
}
// A chosen picture above this size is not read (the result is a 160-pixel square anyway).
constexpr qint64 kMaxAvatarFileBytes = 32 * 1024 * 1024;
} // namespace

ZervaAccountRules::ZervaAccountRules(QObject* parent)
    : QObject(parent), avatars_(std::make_unique<AvatarLoader>(this)) {}

ZervaAccountRules::~ZervaAccountRules() = default;

void ZervaAccountRules::setHttpClient(std::shared_ptr<HttpClient> http) {
    avatars_->setHttpClient(std::move(http));
}

void ZervaAccountRules::loadRemoteAvatar(const QString& url, const QJSValue& then) {
    // The callback runs after this method may have returned, so it keeps its own copy of `then`;
    // the reference would be dangling by then.
    avatars_->load(url, [this, then](QImage image) {
        QJSEngine* engine = qjsEngine(this);
        // qjsEngine is null for an object no QML engine knows, such as one built directly in C++;
        // the picture is then dropped without a call.
        if (!then.isCallable() || engine == nullptr) return;
        // A null image reaches the script as JavaScript null, so `then` can test for failure
        // directly.
        QJSValue(then).call({image.isNull() ? QJSValue(QJSValue::NullValue)
                                            : engine->toScriptValue(QVariant(image))});
    });
}

QVariantMap ZervaAccountRules::gateTexts(bool isRegisterMode, bool isResetMode) const {
    const AccountRules::GateTexts t = AccountRules::gateTexts(isRegisterMode, isResetMode);
    // QML looks these keys up by name, so a renamed key reads as undefined there instead of
    // failing to compile.
    return {{"title", t.title},
            {"passwordPlaceholder", t.passwordPlaceholder},
            {"submitCaption", t.submitCaption},
            {"codePurpose", t.codePurpose},
            {"googleCaption", t.googleCaption},
            {"toggleQuestion", t.toggleQuestion},
            {"toggleAction", t.toggleAction},
            {"resetLink", t.resetLink},
            {"showNickname", t.showNickname},
            {"showCode", t.showCode},
            {"showConfirmation", t.showConfirmation}};
}

bool ZervaAccountRules::gateCanSubmit(bool isRegisterMode, bool isResetMode, const QString& email,
                                      const QString& password, const QString& confirmation, const QString& otp,
                                      bool busy) const {
    return AccountRules::gateCanSubmit(isRegisterMode, isResetMode, email, password, confirmation, otp, busy);
}

int ZervaAccountRules::characterCount(const QString& text) const {
    return AccountRules::characterCount(text);
}
int ZervaAccountRules::passwordStrengthLevel(const QString& password) const {
    return AccountRules::passwordStrengthLevel(password);
}
QString ZervaAccountRules::passwordStrengthLabel(int level) const {
    return AccountRules::passwordStrengthLabel(level);
}
QString ZervaAccountRules::passwordStrengthRole(int level) const {
    return AccountRules::passwordStrengthRole(level);
}
bool ZervaAccountRules::canSafelyUnlinkOAuth(const QStringList& providers, bool hasPassword) const {
    return AccountRules::canSafelyUnlinkOAuth(providers, hasPassword);
}
QString ZervaAccountRules::relativeTime(const QString& then) const {
    const QDateTime at = wireDate(then);
    // The clock is read at the call and nothing signals its progress, so a binding on this does
    // not move on by itself. Malformed or empty text gives an empty string.
    return at.isValid() ? AccountRules::relativeTime(at, QDateTime::currentDateTime()) : QString();
}
QString ZervaAccountRules::localDate(const QString& then, const QString& pattern) const {
    const QDateTime at = wireDate(then);
    // The pattern is applied after the move to local time, so the day can change:
    // "2026-01-02T20:30:00Z" with "MM-dd HH:mm" gives "01-03 04:30" at UTC+8.
    return at.isValid() ? at.toLocalTime().toString(pattern) : QString();
}
QString ZervaAccountRules::shortFingerprint(const QString& key) const {
    return AccountRules::shortFingerprint(key);
}
bool ZervaAccountRules::deleteWordMatches(const QString& typed) const {
    return AccountRules::deleteWordMatches(typed);
}
QString ZervaAccountRules::serviceHost(const QString& serverURL) const {
    return AccountRules::serviceHost(serverURL);
}
QString ZervaAccountRules::serviceDomain() const {
    return fromView(AccountSyncClient::defaultDomain);
}
QString ZervaAccountRules::avatarInitial(const QString& displayName, const QString& email) const {
    return AccountRules::avatarInitial(displayName, email);
}
QString ZervaAccountRules::avatarKind(const QString& avatarURL, const QString& displayName, const QString& email,
                                      bool signedIn) const {
    return AccountRules::avatarKind(avatarURL, displayName, email, signedIn);
}
QVariant ZervaAccountRules::avatarImage(const QString& avatarURL) const {
    const QImage image = AccountRules::decodeAvatarDataURI(avatarURL);
    // A null QImage wrapped in a QVariant would still count as a value, so a failed decode returns
    // an empty QVariant instead.
    return image.isNull() ? QVariant() : QVariant(image);
}
QString ZervaAccountRules::encodeAvatarFile(const QUrl& file) const {
    if (!file.isLocalFile()) return {};
    QImageReader reader(file.toLocalFile());
    // The size is checked before any decoding; a file of exactly 33,554,432 bytes still passes. A
    // missing file reports size 0, passes too, and is caught by the null image below.
    if (reader.device() == nullptr || reader.device()->size() > kMaxAvatarFileBytes) return {};
    // Applies the orientation stored in the file, without which a photo taken sideways would stay
    // sideways. It must be set before read().
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) return {};
    return AccountRules::encodeAvatarJPEGDataURI(image);
}
QString ZervaAccountRules::pickAvatarDataURI() const {
    // Blocks until the dialog closes. The filter goes by file name only; whether the file really
    // is a picture is decided when encodeAvatarFile reads it.
    const QString path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择账号头像图片"), QString(),
                                                      QStringLiteral("图片 (*.jpg *.jpeg *.png *.webp)"));
    // fromLocalFile gives the file scheme that encodeAvatarFile insists on, and keeps characters
    // such as "#" in a path from being parsed as URL syntax.
    return path.isEmpty() ? QString() : encodeAvatarFile(QUrl::fromLocalFile(path));
}

QString ZervaAccountRules::termsURL() const {
    return QString::fromStdString(AccountSyncClient::termsURL());
}
QString ZervaAccountRules::privacyURL() const {
    return QString::fromStdString(AccountSyncClient::privacyURL());
}
QString ZervaAccountRules::supportURL() const {
    return QString::fromStdString(AccountSyncClient::supportURL());
}
QString ZervaAccountRules::defaultServerURL() const {
    return fromView(AccountSyncClient::defaultServerURL);
}

} // namespace zerva
