// The settings sheet's update service over the real update manager, with the network played by the test:
// the manager runs off the main thread and every result arrives on it.
#include "app/services/UpdateService.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/update/AppUpdateManager.hpp"

#include <QThread>
#include <fstream>
#include <mutex>

namespace zerva {
namespace {

using test::waitFor;

// Answers the feed with one release and serves its package; records the threads it was called on.
class FakeHttp final : public HttpClient {
public:
    // The URL is not looked at: each request gets the same feed, whose single release 2.0 is newer
    // than the 1.5 the fixture claims to run, so a check ends in updateAvailable.
    HttpOutcome send(const HttpRequest&, std::stop_token) override {
        note();
        HttpOutcome outcome;
        outcome.response.status = 200;
        outcome.response.body = "<rss><channel><item><title>Zerva 2.0</title><enclosure "
                                "url=\"https://updates.invalid/Zerva-2.0.tar.gz\" "
                                "sparkle:shortVersionString=\"2.0\"/></item></channel></rss>";
        return outcome;
    }
    HttpOutcome streamLines(const HttpRequest&, const LineSink&, std::stop_token) override { return {}; }
    // A real file is left at the destination with status 200, so the transfer itself succeeds and
    // the refusal has to come from the manager's look at the package.
    HttpOutcome download(const HttpRequest&, const std::filesystem::path& destination,
                         std::stop_token) override {
        note();
        std::ofstream(destination) << "package bytes";
        HttpOutcome outcome;
        outcome.response.status = 200;
        return outcome;
    }
    bool calledOnMainThread() const {
        std::lock_guard lock(mutex_);
        return onMain_;
    }

private:
    // The flag is sticky: one call on the main thread keeps it true whatever follows. The lock is
    // needed because the worker writes here while the test thread reads.
    void note() {
        std::lock_guard lock(mutex_);
        onMain_ = onMain_ || QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    mutable std::mutex mutex_;
    bool onMain_ = false;
};

class UpdateServiceTest : public test::ViewModelTest {
protected:
    // Declared before service, whose initializer copies this pointer into the manager. The test
    // keeps its own share so that it can ask about threads afterwards.
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    bool revealed = false;
    std::shared_ptr<UpdateService> service = makeAppUpdateService(std::make_shared<const AppUpdateManager>(
        // No signing key: every package is refused after its download.
        AppUpdateSettings{"https://updates.invalid/appcast.xml", "", "1.5", "7"},
        AppUpdateManager::Dependencies{http, home.path() / "updates",
                                       [this](const Path&) { revealed = true; }}));
};

// The order matters: the download names version 2.0, which the service accepts only because the
// check before it offered that release.
TEST_F(UpdateServiceTest, CheckFindsTheReleaseOffTheMainThreadAndAnUnsignedPackageIsRefused) {
    EXPECT_EQ(service->currentShortVersion(), "1.5");
    EXPECT_EQ(service->currentBuildVersion(), "7");

    std::optional<UpdateCheckResult> checked;
    Qt::HANDLE resultThread = nullptr;
    service->check([&](UpdateCheckResult result) {
        resultThread = QThread::currentThreadId();
        checked = result;
    });
    // The result is delivered through the main thread's event loop, which does not run until
    // waitFor, so this holds however fast the worker is.
    EXPECT_FALSE(checked) << "the check does not block the caller";
    ASSERT_TRUE(waitFor([&] { return checked.has_value(); }));
    EXPECT_EQ(resultThread, QThread::currentThreadId()) << "results arrive on the main thread";
    EXPECT_EQ(checked->kind, UpdateCheckResult::Kind::updateAvailable);
    EXPECT_EQ(checked->text, "2.0");

    std::optional<UpdateDownloadResult> downloaded;
    service->download("2.0", [&](UpdateDownloadResult result) { downloaded = result; });
    ASSERT_TRUE(waitFor([&] { return downloaded.has_value(); }));
    EXPECT_FALSE(downloaded->ok);
    EXPECT_FALSE(downloaded->message.isEmpty());
    EXPECT_FALSE(revealed) << "a refused package is never shown";
    EXPECT_FALSE(http->calledOnMainThread());
}

TEST_F(UpdateServiceTest, OnlyAReleaseTheCheckOfferedIsDownloaded) {
    std::optional<UpdateDownloadResult> downloaded;
    service->download("9.9", [&](UpdateDownloadResult result) { downloaded = result; });
    // No wait is needed: a version that no check offered is refused before download() returns,
    // with the version named in the message.
    ASSERT_TRUE(downloaded.has_value());
    EXPECT_FALSE(downloaded->ok);
    EXPECT_TRUE(downloaded->message.contains("9.9"));
}

TEST_F(UpdateServiceTest, AResultAfterTheServiceWentIsDropped) {
    bool called = false;
    service->check([&](UpdateCheckResult) { called = true; });
    service.reset(); // joins the worker; its hop finds no receiver
    // Gives an already queued delivery its chance to run; without this the test would pass even if
    // the result still reached the callback.
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

} // namespace
} // namespace zerva
