#pragma once
// What the sign-in gate and the account sheet work out from their fields and the account state: the gate's
// three modes and its submit rule, password strength, whether a social sign-in may be unlinked, relative
// times, key fingerprints, the delete confirmation word, the service host caption and the avatar choice.
// Pure functions; dates go out in the local time zone.
#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>

namespace zerva::AccountRules {

enum class GateMode { login, registration, reset };
GateMode gateMode(bool isRegisterMode, bool isResetMode);

struct GateTexts {
    QString title, passwordPlaceholder, submitCaption, codePurpose, googleCaption, toggleQuestion,
        toggleAction, resetLink;
    bool showNickname = false, showCode = false, showConfirmation = false;
};
// The register flag also shows the confirmation and the sign-up captions in reset mode.
GateTexts gateTexts(bool isRegisterMode, bool isResetMode);
bool gateCanSubmit(bool isRegisterMode, bool isResetMode, const QString& email, const QString& password,
                   const QString& confirmation, const QString& otp, bool busy);
// User-perceived characters.
int characterCount(const QString& text);

// 0 (under 6 characters) to 3; labels "至少 6 位", "较弱", "中等", "强".
int passwordStrengthLevel(const QString& password);
QString passwordStrengthLabel(int level);
// Palette role of the level's colour.
QString passwordStrengthRole(int level);

bool canSafelyUnlinkOAuth(const QStringList& providers, bool hasPassword);

// "刚刚", "n 分钟前", "n 小时前", "n 天前", then "MM-dd HH:mm".
QString relativeTime(const QDateTime& then, const QDateTime& now);
// Trimmed; 13 characters or more become the first 6, "…" and the last 4.
QString shortFingerprint(const QString& key);
bool deleteWordMatches(const QString& typed);
// The host of the stored server address, or the built-in service's host.
QString serviceHost(const QString& serverURL);

QString avatarInitial(const QString& displayName, const QString& email);
// "symbol", "image" (a data URI that decodes), "monogram".
QString avatarKind(const QString& avatarURL, const QString& displayName, const QString& email, bool signedIn);
// The picture of a "data:image/...;base64," address; null when it is none.
QImage decodeAvatarDataURI(const QString& avatarURL);
// The picture as a 160 × 160 JPEG data URI, aspect-filled and centred; empty when it cannot be encoded.
QString encodeAvatarJPEGDataURI(const QImage& image);

} // namespace zerva::AccountRules
