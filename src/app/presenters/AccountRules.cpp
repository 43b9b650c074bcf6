/*
 * Turns form fields and account values into the flags, captions and small strings of the sign-in
 * gate and the account sheet, keeping no state between calls. The two mode flags pass through
 * gateMode first, so gateTexts and gateCanSubmit agree on which form is up. Length rules count
 * graphemes through characterCount, and passwordStrengthLevel yields the number that the label and
 * role functions map. avatarKind asks decodeAvatarDataURI and avatarInitial, so its answer matches
 * what those two can deliver.
 */
#include "app/presenters/AccountRules.hpp"

#include "core/account/AccountSyncClient.hpp"

#include <QBuffer>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace zerva::AccountRules {

// Reset wins when both flags are set: (true, true) gives reset, not registration.
GateMode gateMode(bool isRegisterMode, bool isResetMode) {
    if (isResetMode) return GateMode::reset;
    return isRegisterMode ? GateMode::registration : GateMode::login;
}

GateTexts gateTexts(bool isRegisterMode, bool isResetMode) {
    const GateMode mode = gateMode(isRegisterMode, isResetMode);
    GateTexts t;
    t.title = mode == GateMode::reset          ? QStringLiteral("重置密码")
              : mode == GateMode::registration ? QStringLiteral("创建账号")
                                               : QStringLiteral("登录 Zerva");
    t.passwordPlaceholder =
        mode == GateMode::reset ? QStringLiteral("新密码（至少 6 位）") : QStringLiteral("密码（至少 6 位）");
    t.submitCaption = mode == GateMode::reset          ? QStringLiteral("重置密码")
                      : mode == GateMode::registration ? QStringLiteral("注册")
                                                       : QStringLiteral("登录");
    // Login has no code step: its purpose stays empty, and showCode below is false for that same
    // mode.
    t.codePurpose = mode == GateMode::reset          ? QStringLiteral("reset_password")
                    : mode == GateMode::registration ? QStringLiteral("register")
                                                     : QString();
    t.googleCaption = isRegisterMode ? QStringLiteral("通过 Google 注册") : QStringLiteral("通过 Google 继续");
    t.toggleQuestion = isRegisterMode ? QStringLiteral("已有账号？") : QStringLiteral("还没有账号？");
    t.toggleAction = isRegisterMode ? QStringLiteral("去登录") : QStringLiteral("立即注册");
    t.resetLink = mode == GateMode::reset ? QStringLiteral("返回登录") : QStringLiteral("忘记密码");
    t.showNickname = mode == GateMode::registration;
    t.showCode = mode != GateMode::login;
    t.showConfirmation = isRegisterMode;
    return t;
}

int characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // The finder returns -1 once it is past the end, which stops the loop; an empty text therefore
    // counts 0.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The busy check comes first, so no mode can submit while a request is running. The address needs
// just an "@" after trimming, and the password at least 6 graphemes; it is not trimmed, so spaces
// in it count.
bool gateCanSubmit(bool isRegisterMode, bool isResetMode, const QString& email, const QString& password,
                   const QString& confirmation, const QString& otp, bool busy) {
    if (busy) return false;
    const bool hasAt = email.trimmed().contains(QLatin1Char('@'));
    const bool longEnough = characterCount(password) >= 6;
    switch (gateMode(isRegisterMode, isResetMode)) {
    case GateMode::reset: return hasAt && longEnough && !otp.trimmed().isEmpty();
    case GateMode::registration:
        // An empty confirmation does not block registration; one that is filled in must equal the
        // password exactly.
        return hasAt && longEnough && (confirmation.isEmpty() || confirmation == password);
    case GateMode::login: return hasAt && longEnough;
    }
    return false;
}

// Scores one point each for 8 characters, for a digit together with a letter, and for 12
// characters or a symbol. "abc123" scores 1, "abcdef12" scores 2 and "abcdef1!" scores 3.
int passwordStrengthLevel(const QString& password) {
    const int n = characterCount(password);
    if (n < 6) return 0;
    bool digit = false, letter = false, other = false;
    // Walks whole code points, so a character outside the basic plane is classified once and not
    // as two surrogates.
    for (const char32_t c : password.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Number_DecimalDigit)
            digit = true;
        else if (QChar::isLetter(c) || QChar::isMark(c))
            letter = true;
        else if (!QChar::isNumber(c))
            other = true;
    }
    int score = n >= 8 ? 1 : 0;
    if (digit && letter) ++score;
    if (n >= 12 || other) ++score;
    // Level 0 is kept for passwords under 6 characters, so a long enough one that scores nothing
    // is raised to 1.
    return score <= 1 ? 1 : score;
}

QString passwordStrengthLabel(int level) {
    switch (level) {
    case 1: return QStringLiteral("较弱");
    case 2: return QStringLiteral("中等");
    case 3: return QStringLiteral("强");
    default: return QStringLiteral("至少 6 位");
    }
}

QString passwordStrengthRole(int level) {
    switch (level) {
    case 1: return QStringLiteral("statusDanger");
    case 2: return QStringLiteral("statusWarning");
    case 3: return QStringLiteral("statusPositive");
    default: return QStringLiteral("inkSoft");
    }
}

// Counts the ways to sign in and wants at least two, so that one is left after the unlinking.
// Google with a password gives 2 and passes; Google alone gives 1 and does not. Provider names
// other than these two add nothing, and a repeated name counts once.
bool canSafelyUnlinkOAuth(const QStringList& providers, bool hasPassword) {
    const int ways = (providers.contains(QStringLiteral("apple")) ? 1 : 0) + (hasPassword ? 1 : 0) +
                     (providers.contains(QStringLiteral("google")) ? 1 : 0);
    return ways > 1;
}

// Each unit is rounded down by integer division: 3599 seconds give 59 minutes, 3600 give 1 hour. A
// moment later than `now` gives a negative difference and lands in the first case. From 30 days
// (2592000 seconds) on, the local date is shown.
QString relativeTime(const QDateTime& then, const QDateTime& now) {
    const qint64 s = then.secsTo(now);
    if (s < 60) return QStringLiteral("刚刚");
    if (s < 3600) return QString::number(s / 60) + QStringLiteral(" 分钟前");
    if (s < 86400) return QString::number(s / 3600) + QStringLiteral(" 小时前");
    if (s < 2592000) return QString::number(s / 86400) + QStringLiteral(" 天前");
    return then.toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
}

QString shortFingerprint(const QString& key) {
    const QString trimmed = key.trimmed();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
    // Holds the start offset of each grapheme plus the end of the text, hence one entry more than
    // there are graphemes. Cutting at these offsets never splits a surrogate pair or a combined
    // character.
    QList<int> bounds{0};
    while (finder.toNextBoundary() > 0)
        bounds.append(finder.position());
    const int n = static_cast<int>(bounds.size()) - 1;
    if (n < 13) return trimmed;
    // With 13 graphemes this keeps 0 to 5 and 9 to 12, so the ellipsis stands for at least three.
    return trimmed.left(bounds[6]) + QChar(0x2026) + trimmed.mid(bounds[n - 4]);
}

// Case and surrounding space are ignored: " delete " matches.
bool deleteWordMatches(const QString& typed) {
    return typed.trimmed().toUpper() == QLatin1String("DELETE");
}

QString serviceHost(const QString& serverURL) {
    const QUrl url(serverURL, QUrl::StrictMode);
    // An address without a scheme, such as "example.com", parses as a path with no host and so
    // falls back to the built-in service.
    if (url.isValid() && !url.host().isEmpty()) return url.host();
    return QUrl(QString::fromLatin1(AccountSyncClient::defaultServerURL.data(),
                                    static_cast<qsizetype>(AccountSyncClient::defaultServerURL.size())))
        .host();
}

QString avatarInitial(const QString& displayName, const QString& email) {
    const QString source = (displayName.isEmpty() ? email : displayName).trimmed();
    if (source.isEmpty()) return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, source);
    // Takes a whole grapheme, so an emoji or an accented letter is not cut in half.
    const int end = finder.toNextBoundary();
    return source.left(end > 0 ? end : 1).toUpper();
}

QImage decodeAvatarDataURI(const QString& avatarURL) {
    if (!avatarURL.startsWith(QLatin1String("data:image/"))) return {};
    const qsizetype comma = avatarURL.indexOf(QLatin1Char(','));
    if (comma < 0) return {};
    // Decoding is strict: a single character outside the base64 alphabet rejects the picture
    // instead of being skipped. Characters that Latin-1 lacks become "?" and are rejected the same
    // way.
    const auto decoded = QByteArray::fromBase64Encoding(avatarURL.mid(comma + 1).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return {};
    return QImage::fromData(*decoded);
}

// The picture is actually decoded here, so a damaged one falls through to the monogram, and to the
// symbol when name and email give no initial.
QString avatarKind(const QString& avatarURL, const QString& displayName, const QString& email, bool signedIn) {
    if (!signedIn) return QStringLiteral("symbol");
    if (!decodeAvatarDataURI(avatarURL).isNull()) return QStringLiteral("image");
    return avatarInitial(displayName, email).isEmpty() ? QStringLiteral("symbol") : QStringLiteral("monogram");
}

QString encodeAvatarJPEGDataURI(const QImage& image) {
    QImage canvas(160, 160, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    // Guards the divisions below; an image without a size leaves the canvas blank, and that canvas
    // is still encoded.
    if (image.width() > 0 && image.height() > 0) {
        // The larger ratio makes the shorter side fill the square. A 320 × 160 picture gets
        // max(0.5, 1) = 1 and is drawn at x = -80, losing 80 pixels on either side.
        const double scale = std::max(160.0 / image.width(), 160.0 / image.height());
        const double w = image.width() * scale, h = image.height() * scale;
        // The painter ends with this block, before the canvas is converted and saved.
        QPainter painter(&canvas);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF((160 - w) / 2, (160 - h) / 2, w, h), image);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // JPEG has no alpha channel, so it is dropped before saving.
    if (!canvas.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 78)) return {};
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(bytes.toBase64());
}

} // namespace zerva::AccountRules
