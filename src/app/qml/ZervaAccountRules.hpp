#pragma once
// ZervaAccountRules: the account screens' derived values (AccountRules) for QML, plus the avatar picker's
// encoding step. Stateless.
#include "app/services/AvatarLoader.hpp"

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace zerva {

class ZervaAccountRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ZervaAccountRules(QObject* parent = nullptr);
    ~ZervaAccountRules() override;
    // Tests hand in a client that trusts their own certificate.
    void setHttpClient(std::shared_ptr<HttpClient> http);

    // Fetches an https picture (AvatarLoader's limits); `then(image)` gets a QImage, or null.
    Q_INVOKABLE void loadRemoteAvatar(const QString& url, const QJSValue& then);

    // The gate's texts and row visibility for its two flags (keys as in AccountRules::GateTexts).
    Q_INVOKABLE QVariantMap gateTexts(bool isRegisterMode, bool isResetMode) const;
    Q_INVOKABLE bool gateCanSubmit(bool isRegisterMode, bool isResetMode, const QString& email,
                                   const QString& password, const QString& confirmation, const QString& otp,
                                   bool busy) const;
    Q_INVOKABLE int characterCount(const QString& text) const;
    Q_INVOKABLE int passwordStrengthLevel(const QString& password) const;
    Q_INVOKABLE QString passwordStrengthLabel(int level) const;
    Q_INVOKABLE QString passwordStrengthRole(int level) const;
    Q_INVOKABLE bool canSafelyUnlinkOAuth(const QStringList& providers, bool hasPassword) const;
    // `then` in the wire form ("2026-01-02T03:04:05Z"); now is the clock's.
    Q_INVOKABLE QString relativeTime(const QString& then) const;
    // "MM-dd HH:mm" or "yyyy-MM-dd" of a wire date, local time.
    Q_INVOKABLE QString localDate(const QString& then, const QString& pattern) const;
    Q_INVOKABLE QString shortFingerprint(const QString& key) const;
    Q_INVOKABLE bool deleteWordMatches(const QString& typed) const;
    Q_INVOKABLE QString serviceHost(const QString& serverURL) const;
    Q_INVOKABLE QString serviceDomain() const;
    Q_INVOKABLE QString avatarInitial(const QString& displayName, const QString& email) const;
    Q_INVOKABLE QString avatarKind(const QString& avatarURL, const QString& displayName, const QString& email,
                                   bool signedIn) const;
    // A QImage for ZRoundedImage, or null.
    Q_INVOKABLE QVariant avatarImage(const QString& avatarURL) const;
    // Reads a picture file the user chose and returns its 160 × 160 JPEG data URI; empty when unusable.
    Q_INVOKABLE QString encodeAvatarFile(const QUrl& file) const;
    // Asks for a picture file ("选择账号头像图片") and encodes it; empty when cancelled or unusable.
    Q_INVOKABLE QString pickAvatarDataURI() const;
    Q_INVOKABLE QString termsURL() const;
    Q_INVOKABLE QString privacyURL() const;
    Q_INVOKABLE QString supportURL() const;
    Q_INVOKABLE QString defaultServerURL() const;

private:
    std::unique_ptr<AvatarLoader> avatars_;
};

} // namespace zerva
