// Account pictures by web address: https only, redirects to https only, a size limit; against a loopback
// https server with a certificate of the test's own.
#include "app/services/AvatarLoader.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "support/FakeHttpsServer.hpp"

#include <QBuffer>

namespace zerva {
namespace {

using test::waitFor;
using AvatarLoaderTest = test::AppTest;

std::string png(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::green);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

TEST_F(AvatarLoaderTest, HttpsOnlyAndWithinTheLimit) {
    testing::FakeHttpsServer server;
    server.file("/a.png", png(QSize(8, 8)));
    server.route("/big.png", {200, std::string(AvatarLoader::kMaxBytes + 1, 'x'), {}, false});
    server.redirect("/away.png", "http://127.0.0.1:1/a.png");
    QObject owner;
    AvatarLoader loader(&owner, makeCurlHttpClient(server.caFile()));

    const auto load = [&](const std::string& url) {
        std::optional<QImage> result;
        loader.load(QString::fromStdString(url), [&](QImage image) { result = image; });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return result.value_or(QImage());
    };
    EXPECT_EQ(load(server.url("/a.png")).size(), QSize(8, 8));
    EXPECT_TRUE(load(server.url("/big.png")).isNull());
    EXPECT_TRUE(load(server.url("/away.png")).isNull());
    const size_t served = server.requests().size();
    std::string plain = server.url("/a.png");
    plain.replace(0, 5, "http");
    EXPECT_TRUE(load(plain).isNull());
    EXPECT_TRUE(load("data:image/png;base64,AAAA").isNull());
    EXPECT_EQ(server.requests().size(), served) << "nothing fetched over another scheme";
    // Each fetch's thread is joined by the time its picture is handed over, not when the app exits.
    EXPECT_EQ(loader.fetchThreads(), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(load(server.url("/a.png")).size(), QSize(8, 8));
    EXPECT_EQ(loader.fetchThreads(), 0u);
}

} // namespace
} // namespace zerva
