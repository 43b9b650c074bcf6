#include "app/services/QuitController.hpp"
#include "app/support/AppTest.hpp"

#include <QSignalSpy>
#include <csignal>

namespace zerva {
namespace {

using Quit = test::AppTest;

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
    ASSERT_TRUE(controller.watchSignals());
    QuitController second([] {}, [] {});
    EXPECT_FALSE(second.watchSignals()) << "one controller owns the handlers";
    QSignalSpy requested(&controller, &QuitController::quitRequested);

    ::raise(SIGTERM); // the handler only writes to the pipe; the quit comes from the event loop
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
