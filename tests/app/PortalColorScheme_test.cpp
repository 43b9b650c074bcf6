// The portal source against a real D-Bus daemon of the test's own, with a fake portal on it.
#include "app/services/SystemColorScheme.hpp"
#include "app/support/AppTest.hpp"
#include "support/MissingProgram.hpp"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace zerva {
namespace {

// Stands in for the desktop's settings portal. The class info sets the interface name under which
// Qt exports the slot and the signal, so it must match the one the source calls.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Must stay a uint, because the C++ type decides the D-Bus type inside the variant. The tests
    // below expect 1 to read as dark, 2 as light and 0 as no preference.
    uint value = 1;

public slots:
    // The portal wraps the value in one variant more than the signature says.
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        if (nameSpace != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
    }

signals:
    void SettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);
};

// Gives each test a private bus with the fake portal already registered on it, so the desktop's
// own session bus and settings play no part. The source under test connects from the test body,
// when service and object are both in place.
class PortalColorSchemeTest : public test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty()) ZERVA_SKIP_FOR_MISSING("dbus-daemon is not installed (apt-get install dbus)");
        // The socket lies in this test's temporary folder, so tests running side by side do not
        // meet on one bus.
        const QString address = "unix:path=" + folder_.filePath("bus");
        // Without --nofork the daemon would detach and bus_ could no longer stop it.
        // --print-address makes it write its address to standard output, which is read below.
        bus_.start(daemon, {"--session", "--nofork", "--nopidfile", "--address=" + address, "--print-address"});
        // The printed address doubles as the sign that the daemon is up; connecting before it
        // would race with the start.
        ASSERT_TRUE(bus_.waitForReadyRead(10000)) << "the test bus did not start";
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        // The local handle ends with this method, but Qt keeps the named connection open until
        // TearDown disconnects it by name.
        QDBusConnection portalSide = QDBusConnection::connectToBus(address_, "fake-portal");
        ASSERT_TRUE(portalSide.isConnected());
        ASSERT_TRUE(portalSide.registerService("org.freedesktop.portal.Desktop"));
        // Both flags matter: the slots make Read callable over the bus, and the signals flag
        // relays an emit on portal_ to the other side.
        ASSERT_TRUE(portalSide.registerObject("/org/freedesktop/portal/desktop", &portal_,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    }
    // Also runs when SetUp skipped or failed halfway, so the daemon may not be running. The
    // connections are closed before the daemon goes away.
    void TearDown() override {
        QDBusConnection::disconnectFromBus("fake-portal");
        QDBusConnection::disconnectFromBus("app-side");
        if (bus_.state() != QProcess::NotRunning) {
            bus_.terminate();
            // A daemon that ignores the polite request for 5 seconds is killed, and the last wait
            // reaps it before the QProcess is destroyed.
            if (!bus_.waitForFinished(5000)) bus_.kill();
            bus_.waitForFinished(5000);
        }
        AppTest::TearDown();
    }

    // Declared before bus_ and so destroyed after it: the folder holding the socket outlives the
    // process that uses it.
    QTemporaryDir folder_;
    QProcess bus_;
    QString address_;
    FakePortal portal_;
};

TEST_F(PortalColorSchemeTest, ReadsThePortalAndFollowsItsChangeSignal) {
    // The fallback says light while the portal holds 1, so dark can only have come over the bus.
    PortalColorScheme source(QDBusConnection::connectToBus(address_, "app-side"), [] { return ColorScheme::light; });
    EXPECT_EQ(source.scheme(), ColorScheme::light) << "the fallback until the portal answers";
    QTRY_COMPARE(source.scheme(), ColorScheme::dark);

    // Connected after the first answer has arrived, so the change from light to dark is not
    // counted.
    int changes = 0;
    QObject::connect(&source, &SystemColorScheme::schemeChanged, [&] { ++changes; });
    emit portal_.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(QVariant::fromValue(uint(2))));
    QTRY_COMPARE(source.scheme(), ColorScheme::light);
    // Another key changes nothing; "no preference" falls back to the palette's answer (light here, so no
    // change either). Signals arrive in order, so once the last is seen the two before it were handled.
    emit portal_.SettingChanged("org.freedesktop.appearance", "accent-color", QDBusVariant(QVariant::fromValue(uint(1))));
    emit portal_.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(QVariant::fromValue(uint(0))));
    emit portal_.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(QVariant::fromValue(uint(1))));
    QTRY_COMPARE(source.scheme(), ColorScheme::dark);
    // One change for dark to light and one for the last signal back to dark. If the accent key
    // were taken for the scheme, its 1 would turn the source dark and the 0 light again, making 4.
    EXPECT_EQ(changes, 2);
}

TEST_F(PortalColorSchemeTest, WithoutABusThePaletteDecidesAndIsFollowed) {
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QPalette before = QGuiApplication::palette();
    // No connection of that name was ever opened, so the handle is not connected and the palette
    // function has to answer.
    PortalColorScheme source(QDBusConnection(QStringLiteral("never-connected")), schemeFromPaletteWindow);
    QPalette light = before;
    light.setColor(QPalette::Window, QColor("#F0F0F0"));
    QGuiApplication::setPalette(light);
    // Lets the switch to the light palette be delivered before the counter is connected. The count
    // then starts from a known light state, whatever palette the application began with.
    QCoreApplication::processEvents();
    EXPECT_EQ(source.scheme(), ColorScheme::light);
    int changes = 0;
    QObject::connect(&source, &SystemColorScheme::schemeChanged, [&] { ++changes; });
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor("#202124"));
    QGuiApplication::setPalette(dark);
    QTRY_COMPARE(changes, 1);
    EXPECT_EQ(source.scheme(), ColorScheme::dark);
    QGuiApplication::setPalette(before);
}

} // namespace
} // namespace zerva

#include "PortalColorScheme_test.moc"
