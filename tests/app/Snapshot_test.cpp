// The screenshot set, made by the real program: zerva --snapshot-dir DIR [--demo-snapshot], offscreen, in a
// home of the test's own. Checks the file set, pixel sizes, file modes, a few sampled pixels, the overview's
// QR code and that nothing outside the set's folder was written. Each test draws its set once.
#include "app/support/AppTest.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "support/MissingProgram.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <map>

namespace zerva {
namespace {

const QStringList kPages{"zerva_agents_dark.png",     "zerva_agents_light.png",
                         "zerva_overview_dark.png",   "zerva_overview_light.png",
                         "zerva_playground_dark.png", "zerva_playground_light.png",
                         "zerva_spaces_dark.png",     "zerva_spaces_light.png",
                         "zerva_workspaces_dark.png", "zerva_workspaces_light.png"};
QStringList sorted(QStringList names) {
    names.sort();
    return names;
}

class Snapshot : public test::AppTest {
protected:
    QTemporaryDir home;

    QString settingsFile() const { return home.filePath(".config/Zerva/desktop.ini"); }

    // Runs the program; `prefix` (such as unshare) goes in front. Returns the exit code, -1 when it did not
    // end within a bound far above what a loaded machine takes.
    int run(const QStringList& prefix, const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.remove("XDG_CONFIG_HOME");
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        const QStringList all = prefix + QStringList{ZERVA_APP_BINARY} + arguments;
        process.start(all.first(), all.mid(1));
        if (!process.waitForFinished(570000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    static QStringList files(const QString& folder) {
        return QDir(folder).entryList(QDir::Files, QDir::Name);
    }
};

// Every file below `root` (hidden ones included) with its content.
std::map<QString, QByteArray> filesBelow(const QString& root) {
    std::map<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        out[path] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    return out;
}

// The pairing link's items, without the key (a fresh one per demonstration run).
QList<std::pair<QString, QString>> itemsWithoutKey(const QString& link, QString* key) {
    QList<std::pair<QString, QString>> items = QUrlQuery(QUrl(link).query()).queryItems(QUrl::FullyDecoded);
    for (auto it = items.begin(); it != items.end(); ++it)
        if (it->first == "e2ee_pub") {
            *key = it->second;
            items.erase(it);
            break;
        }
    return items;
}

// The demonstration's own link, as an in-process demonstration state makes it.
QString demoPairingLink() {
    test::TempAppHome home;
    test::TestViewModel t;
    t.vm->bootstrapDemoSnapshot();
    return t.vm->pairingURI();
}

bool near(QRgb pixel, int r, int g, int b) {
    return std::abs(qRed(pixel) - r) <= 3 && std::abs(qGreen(pixel) - g) <= 3 &&
           std::abs(qBlue(pixel) - b) <= 3;
}

TEST_F(Snapshot, DemoSetIsTheTenPagesAtTwiceThePointSizeWithWindowButtons) {
    QDir().mkpath(QFileInfo(settingsFile()).path());
    QSettings(settingsFile(), QSettings::IniFormat).setValue("zerva.appearanceMode", "dark");
    const QString folder = home.filePath("out/a/b");
    const std::map<QString, QByteArray> before = filesBelow(home.path());

    ASSERT_EQ(run({}, {"--snapshot-dir", folder, "--demo-snapshot"}), 0);
    ASSERT_EQ(files(folder), sorted(kPages));
    for (const QString& name : kPages) {
        const QImage image(QDir(folder).filePath(name));
        EXPECT_EQ(image.size(), QSize(2320, 1520)) << name.toStdString();
        // The first window button's centre: 18 + 6 points across, 14 + 6 down.
        EXPECT_TRUE(near(image.pixel(48, 40), 255, 95, 87)) << name.toStdString();
        EXPECT_TRUE(near(image.pixel(128, 40), 40, 200, 64)) << name.toStdString(); // the third, 40 points on
    }
    const QImage light(QDir(folder).filePath("zerva_overview_light.png"));
    const QImage dark(QDir(folder).filePath("zerva_overview_dark.png"));
    const QImage agents(QDir(folder).filePath("zerva_agents_light.png"));
    // In the page's right margin, beside the overview's cards.
    EXPECT_GT(qGray(light.pixel(2290, 1200)), 200) << "light page background";
    EXPECT_LT(qGray(dark.pixel(2290, 1200)), 40) << "dark page background";
    // The selected row's card: on the overview row in the overview shot only.
    const QPoint overviewRow(300, 228);
    EXPECT_NE(light.pixel(overviewRow), agents.pixel(overviewRow));
    EXPECT_EQ(agents.pixel(overviewRow), agents.pixel(300, 600)) << "unselected rows sit on the sidebar";

    // Nothing but the set: no settings, no configuration, no rooms or sessions in the home.
    std::map<QString, QByteArray> after = filesBelow(home.path());
    std::erase_if(after, [&](const auto& entry) { return entry.first.startsWith(folder + "/"); });
    EXPECT_EQ(after, before) << "the demonstration wrote outside its folder";

    // The overview's QR code reads as the demonstration's pairing link, in both schemes.
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty()) ZERVA_SKIP_FOR_MISSING("zbarimg (zbar-tools) is not installed: the QR codes were not read");
    QString expectedKey;
    const auto expected = itemsWithoutKey(demoPairingLink(), &expectedKey);
    ASSERT_FALSE(expectedKey.isEmpty());
    for (const char* name : {"zerva_overview_light.png", "zerva_overview_dark.png"}) {
        QProcess decode;
        decode.start(zbar, {"-q", "--raw", QDir(folder).filePath(name)});
        ASSERT_TRUE(decode.waitForFinished(120000)) << name;
        const QString link = QString::fromUtf8(decode.readAllStandardOutput()).trimmed();
        EXPECT_TRUE(link.startsWith("pylon3://pair?host=http://10.0.1.24:18787&")) << name << ": " << link.toStdString();
        QString key;
        EXPECT_EQ(itemsWithoutKey(link, &key), expected) << name << ": " << link.toStdString();
        EXPECT_EQ(QByteArray::fromBase64(key.toLatin1()).size(), 32) << name << ": " << link.toStdString();
    }
}

TEST_F(Snapshot, AFolderThatCannotBeMadeFailsSilentlyWithStatusZero) {
    const QString blocker = home.filePath("plain-file");
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(run({}, {"--snapshot-dir", blocker + "/shots", "--demo-snapshot"}), 0);
    EXPECT_FALSE(QFileInfo::exists(blocker + "/shots"));
}

TEST_F(Snapshot, LiveSetIsAtOneTimesReadableByTheUserOnly) {
    // The live state starts the gateway: it runs in a network namespace of its own, with no way out.
    if (QStandardPaths::findExecutable("unshare").isEmpty())
        GTEST_SKIP() << "the live set starts the gateway, which runs only in a network namespace of its own: "
                        "unshare is not installed";
    QProcess probe;
    probe.start("unshare", {"-rn", "true"});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        GTEST_SKIP() << "the live set starts the gateway, which runs only in a network namespace of its own: "
                        "unshare -rn is refused here ("
                     << probe.readAllStandardError().trimmed().toStdString() << ")";

    const QString folder = home.filePath("live");
    QDir().mkpath(folder);
    const QString old = QDir(folder).filePath("zerva_overview_light.png");
    {
        QFile stale(old);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("not a picture");
        stale.setPermissions(stale.permissions() | QFile::ReadOther);
    }

    const QStringList namespaced{"unshare", "-rn", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$@\"",
                                 "sh"};
    ASSERT_EQ(run(namespaced, {"--snapshot-dir", folder}), 0);
    QStringList expected = kPages;
    expected << "zerva_logs_light.png"
             << "zerva_setup_light.png";
    expected.sort();
    ASSERT_EQ(files(folder), expected);
    for (const QString& name : expected) {
        const QString path = QDir(folder).filePath(name);
        const QSize size = name == "zerva_setup_light.png"  ? QSize(720, 600)
                           : name == "zerva_logs_light.png" ? QSize(760, 520)
                                                            : QSize(1160, 760);
        EXPECT_EQ(QImage(path).size(), size) << name.toStdString();
        EXPECT_EQ(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser),
                  QFile::ReadOwner | QFile::WriteOwner)
            << name.toStdString();
    }
    // No window buttons outside the demonstration set.
    EXPECT_FALSE(near(QImage(old).pixel(24, 20), 255, 95, 87));
    EXPECT_EQ(QSettings(settingsFile(), QSettings::IniFormat).value("zerva.appearanceMode").toString(),
              "system");
}

} // namespace
} // namespace zerva
