// The account screens' derived values: the gate's modes and submit rule, password strength, unlinking,
// relative times, fingerprints, the delete word, the host caption and the avatar choice and encoding.
#include "app/presenters/AccountRules.hpp"
#include "app/support/AppTest.hpp"

#include <QBuffer>

namespace zerva {
namespace {

using namespace AccountRules;
using AccountRulesTest = test::AppTest;

// Covers all four combinations of the two flags. Reset wins for the title, submit caption, purpose
// and nickname, while the Google caption, toggle action and confirmation follow registration even
// when both are set.
TEST_F(AccountRulesTest, GateModesAcrossTheirFourColumns) {
    struct Row {
        bool reg, reset;
        const char *title, *submit, *purpose, *google, *action, *resetLink;
        bool nickname, code, confirmation;
    };
    // The code field shows when either flag is set, but the nickname only for registration without
    // reset.
    const Row rows[] = {
        {false, false, "登录 Zerva", "登录", "", "通过 Google 继续", "立即注册", "忘记密码", false, false, false},
        {true, false, "创建账号", "注册", "register", "通过 Google 注册", "去登录", "忘记密码", true, true, true},
        {false, true, "重置密码", "重置密码", "reset_password", "通过 Google 继续", "立即注册", "返回登录", false, true, false},
        {true, true, "重置密码", "重置密码", "reset_password", "通过 Google 注册", "去登录", "返回登录", false, true, true},
    };
    for (const Row& r : rows) {
        const GateTexts t = gateTexts(r.reg, r.reset);
        EXPECT_EQ(t.title, QString::fromUtf8(r.title));
        EXPECT_EQ(t.submitCaption, QString::fromUtf8(r.submit));
        EXPECT_EQ(t.codePurpose, QString::fromUtf8(r.purpose));
        EXPECT_EQ(t.googleCaption, QString::fromUtf8(r.google));
        EXPECT_EQ(t.toggleAction, QString::fromUtf8(r.action));
        EXPECT_EQ(t.resetLink, QString::fromUtf8(r.resetLink));
        EXPECT_EQ(t.showNickname, r.nickname);
        EXPECT_EQ(t.showCode, r.code);
        EXPECT_EQ(t.showConfirmation, r.confirmation);
        // The placeholder depends on reset alone, so it is derived here instead of taking a column
        // in the table.
        EXPECT_EQ(t.passwordPlaceholder, r.reset ? QStringLiteral("新密码（至少 6 位）") : QStringLiteral("密码（至少 6 位）"));
    }
}

// Most rows change one input from a passing form, so a failure points to a single condition.
TEST_F(AccountRulesTest, GateSubmitRule) {
    struct Case {
        bool reg, reset;
        const char *email, *password, *confirmation, *otp;
        bool busy, expected;
    };
    // Registration passes with an empty confirmation and an empty code, but a confirmation that
    // was typed must match. Reset needs a code that is more than blanks. The address is accepted
    // with blanks around it, and busy blocks an otherwise valid form.
    const Case cases[] = {
        {false, false, "a@b", "12345", "", "", false, false},
        {false, false, "a@b", "密码密码密码", "", "", false, true}, // six characters, not bytes
        {false, false, " a@b ", "123456", "", "", false, true},
        {false, false, "ab", "123456", "", "", false, false},
        {true, false, "a@b", "123456", "", "", false, true},
        {true, false, "a@b", "123456", "123457", "", false, false},
        {false, true, "a@b", "123456", "", "  ", false, false},
        {false, true, "a@b", "123456", "", "123456", false, true},
        {false, false, "a@b", "123456", "", "", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gateCanSubmit(c.reg, c.reset, QString::fromUtf8(c.email), QString::fromUtf8(c.password),
                                QString::fromUtf8(c.confirmation), QString::fromUtf8(c.otp), c.busy),
                  c.expected)
            << c.email << " " << c.password << " " << c.confirmation;
}

TEST_F(AccountRulesTest, PasswordStrengthAndUnlinking) {
    // Length and variety both count: eight digits stay at 1, eight letters and digits reach 2, and
    // a symbol or a space lifts that mix to 3. Twelve characters gain a level too, giving 2 for
    // letters alone and 3 with digits.
    const std::pair<const char*, int> levels[] = {{"abcde", 0},     {"abcdef", 1},       {"abcd1234", 2},
                                                  {"abcd1234!", 3}, {"abcd 1234", 3},    {"abcdefghijkl", 2},
                                                  {"abcdef123456", 3}, {"12345678", 1}};
    for (const auto& [password, level] : levels)
        EXPECT_EQ(passwordStrengthLevel(QString::fromUtf8(password)), level) << password;
    EXPECT_EQ(passwordStrengthLabel(0), QStringLiteral("至少 6 位"));
    EXPECT_EQ(passwordStrengthRole(3), QStringLiteral("statusPositive"));

    // A lone provider can go only when the flag is true, while a second provider is enough without
    // it. The last case has no OAuth provider to unlink, so the flag does not help.
    EXPECT_FALSE(canSafelyUnlinkOAuth({"apple"}, false));
    EXPECT_TRUE(canSafelyUnlinkOAuth({"apple", "google"}, false));
    EXPECT_TRUE(canSafelyUnlinkOAuth({"google"}, true));
    EXPECT_FALSE(canSafelyUnlinkOAuth({"email"}, true));
}

TEST_F(AccountRulesTest, RelativeTimesFingerprintsAndTheDeleteWord) {
    // A fixed current time keeps the results independent of the clock.
    const QDateTime now = QDateTime::fromString("2026-03-01T12:00:00Z", Qt::ISODate);
    // The pairs sit on both sides of each unit's threshold. Units are rounded down, so 3599
    // seconds is 59 minutes and 2591999 is 29 days. A time 5 seconds ahead reads as just now.
    const std::pair<qint64, const char*> times[] = {{59, "刚刚"},          {60, "1 分钟前"},   {3599, "59 分钟前"},
                                                    {3600, "1 小时前"},    {86399, "23 小时前"}, {86400, "1 天前"},
                                                    {2591999, "29 天前"}, {-5, "刚刚"}};
    for (const auto& [ago, text] : times)
        EXPECT_EQ(relativeTime(now.addSecs(-ago), now), QString::fromUtf8(text)) << ago;
    // 2592000 seconds is exactly 30 days, the first age shown as a date. The expected text is
    // converted to local time as well, so the check holds in any time zone.
    const QDateTime old = now.addSecs(-2592000);
    EXPECT_EQ(relativeTime(old, now), old.toLocalTime().toString("MM-dd HH:mm"));

    // Twelve characters are kept whole. Thirteen, counted after trimming, become the first six, an
    // ellipsis and the last four.
    EXPECT_EQ(shortFingerprint("abcdefghijkl"), "abcdefghijkl");
    EXPECT_EQ(shortFingerprint(" abcdefghijklm\n"), QStringLiteral("abcdef…jklm"));
    EXPECT_EQ(shortFingerprint("   "), "");

    // Case and surrounding blanks are ignored, but a blank inside the word or an extra character
    // is not.
    for (const char* word : {"delete", " Delete ", "DELETE"})
        EXPECT_TRUE(deleteWordMatches(word)) << word;
    for (const char* word : {"DELET", "DELETE!", "DE LETE", ""})
        EXPECT_FALSE(deleteWordMatches(word)) << word;

    EXPECT_EQ(serviceHost("https://acct.example.test/base"), "acct.example.test");
    // Empty or unusable addresses fall back to the default host, so the caption is never blank.
    EXPECT_EQ(serviceHost(""), "api.zerva.app");
    EXPECT_EQ(serviceHost("not a url"), "api.zerva.app");
}

TEST_F(AccountRulesTest, AvatarChoiceAndEncoding) {
    // A name alone is not enough for a monogram while the flag is false.
    EXPECT_EQ(avatarKind("", "Zoe", "", false), "symbol");
    EXPECT_EQ(avatarKind("", "  ", "z@x", true), "symbol"); // blanks: empty initial
    // An empty name falls back to the address for its initial, whereas the name of blanks above
    // does not, even with an address given.
    EXPECT_EQ(avatarInitial("", "zoe@x"), "Z");
    // A data URI prefix with no image behind it, and a plain web address, are not taken as images
    // and leave the monogram.
    EXPECT_EQ(avatarKind("data:image/", "Zoe", "", true), "monogram");
    EXPECT_EQ(avatarKind("http://x.test/a.png", "Zoe", "", true), "monogram");

    // Left half red, right half blue, 400 × 200: the square shows the middle 160 columns of the scaled source.
    QImage source(400, 200, QImage::Format_RGB32);
    source.fill(Qt::red);
    for (int y = 0; y < 200; ++y)
        for (int x = 200; x < 400; ++x)
            source.setPixelColor(x, y, Qt::blue);
    const QString uri = encodeAvatarJPEGDataURI(source);
    // Fatal, because the checks below decode this string.
    ASSERT_TRUE(uri.startsWith("data:image/jpeg;base64,"));
    EXPECT_FALSE(uri.contains('\n'));
    EXPECT_EQ(avatarKind(uri, "Zoe", "", true), "image");
    const QImage decoded = decodeAvatarDataURI(uri);
    ASSERT_EQ(decoded.size(), QSize(160, 160));
    // The source scales to 320 × 160 and loses 80 columns on each side, so the colours meet at
    // column 80. The samples lie 60 columns either side of that edge, clear of JPEG blur, and the
    // threshold of 200 allows for lossy colour.
    EXPECT_GT(decoded.pixelColor(20, 80).red(), 200);
    EXPECT_GT(decoded.pixelColor(140, 80).blue(), 200);
    // A null image still yields a JPEG data URI rather than an empty string.
    EXPECT_TRUE(encodeAvatarJPEGDataURI(QImage()).startsWith("data:image/jpeg;base64,"));
}

} // namespace
} // namespace zerva
