// The pairing link and its QR image, read back with zbarimg.
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/PairingQRImageProvider.hpp"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <memory>

namespace zerva {
namespace {

using test::TestViewModel;
using ViewModelPairing = test::ViewModelTest;

TEST_F(ViewModelPairing, TheLinkNamesTheFirstLANAddressAndLeavesTheTokenOutUnderLANTrust) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.setLanAddresses({});
    vm.updatePort(18800);
    const std::string token = vm.config().pairingToken;
    std::string link = vm.pairingURI().toStdString();
    EXPECT_EQ(link.rfind("pylon3://pair?host=http://127.0.0.1:18800&", 0), 0u) << link;
    EXPECT_NE(link.find("token=" + token), std::string::npos) << link;

    // Two addresses are given, so the order decides: eth0 comes first and its address is used.
    vm.setLanAddresses(
        {NetworkAddressInfo("eth0", "10.0.0.5", false), NetworkAddressInfo("wlan0", "10.0.0.9", false)});
    vm.setLANNoAuth(true);
    link = vm.pairingURI().toStdString();
    EXPECT_EQ(link.rfind("pylon3://pair?host=http://10.0.0.5:18800&", 0), 0u) << link;
    EXPECT_EQ(link.find("token="), std::string::npos) << link;
    // Searches for the token itself as well, so it cannot slip in under another parameter name.
    EXPECT_EQ(link.find(token), std::string::npos) << link;
}

TEST_F(ViewModelPairing, TheImageIsMadeOncePerLinkAndReportsTwoHundredPoints) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const QImage first = vm.qrImage();
    ASSERT_FALSE(first.isNull());
    // This is the size in points; the pixel count may be larger on a dense display and is what the
    // provider reports below.
    EXPECT_EQ(first.deviceIndependentSize().toSize(), QSize(200, 200));
    // Equal cache keys mean that both QImage objects share the same pixel data, so no second
    // rendering took place.
    EXPECT_EQ(vm.qrImage().cacheKey(), first.cacheKey()) << "an unchanged link renders nothing";

    // The token is part of the link, so rotating it makes the kept image out of date.
    vm.rotatePairingToken();
    const QImage second = vm.qrImage();
    EXPECT_NE(second.cacheKey(), first.cacheKey());

    // QML reaches the same image through the provider, under a key of the link.
    const QString source = vm.pairingQRSource();
    ASSERT_TRUE(source.startsWith("image://zervaqr/")) << source.toStdString();
    std::unique_ptr<QQuickImageProvider> provider(vm.makeQRImageProvider());
    QSize size;
    // QML passes a provider only what follows its prefix, so the prefix is cut off here too.
    const QImage served =
        provider->requestImage(source.mid(QStringLiteral("image://zervaqr/").size()), &size, {});
    EXPECT_EQ(served.cacheKey(), second.cacheKey());
    EXPECT_EQ(size, second.size());
}

TEST_F(ViewModelPairing, ZbarReadsTheImageAsExactlyThePairingLink) {
    const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
    ASSERT_FALSE(zbarimg.isEmpty()) << "zbarimg (zbar-tools) is needed";
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.setLanAddresses({NetworkAddressInfo("eth0", "192.168.1.20", false)});
    const QString path = QString::fromStdString((home.path() / "pairing.png").string());
    ASSERT_TRUE(vm.qrImage().save(path));

    QProcess zbar;
    // With --raw the output is the bare content, without the symbol type in front.
    zbar.start(zbarimg, {"--raw", "-q", path});
    ASSERT_TRUE(zbar.waitForFinished(30000));
    EXPECT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
    QString decoded = QString::fromUtf8(zbar.readAllStandardOutput());
    // zbarimg ends its output with a newline that is not part of the link.
    if (decoded.endsWith('\n')) decoded.chop(1);
    EXPECT_EQ(decoded, vm.pairingURI());
    EXPECT_TRUE(decoded.contains("token=" + QString::fromStdString(vm.config().pairingToken)));
}

} // namespace
} // namespace zerva
