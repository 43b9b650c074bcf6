#include "app/services/QuitController.hpp"
#include "app/support/AppTest.hpp"

#include <QSignalSpy>

#include <csignal>
#include <pthread.h>

namespace zerva {
namespace {

class Quit : public test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
    }
    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        AppTest::TearDown();
    }
    sigset_t saved_{};
};

TEST_F(Quit, TermAndIntBecomeAQuitAndShutdownRunsOnce) {
    int shutdowns = 0;
    int quits = 0;
    QuitController* self = nullptr;
    // Stands in for the event loop: quitting emits aboutToQuit, which runs the shutdown.
    QuitController controller([&] { ++shutdowns; },
                              [&] {
                                  ++quits;
                                  self->runShutdown();
                              });
    self = &controller;
    QuitController::blockQuitSignals();
    ASSERT_TRUE(controller.watchSignals());
    QSignalSpy requested(&controller, &QuitController::quitRequested);

    ::raise(SIGTERM); // pending on this thread: blocked, so it waits for the signalfd
    ASSERT_TRUE(requested.wait(5000));
    ::raise(SIGINT);
    ASSERT_TRUE(requested.wait(5000));
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(shutdowns, 1);
    controller.runShutdown();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(controller.shutdownRan());
}

TEST_F(Quit, AboutToQuitRunsTheShutdown) {
    int shutdowns = 0;
    QuitController controller([&] { ++shutdowns; }, [] {});
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    EXPECT_EQ(shutdowns, 1);
}

} // namespace
} // namespace zerva
