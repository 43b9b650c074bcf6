/*
 * Turns SIGTERM and SIGINT into bytes on a non-blocking pipe, which a socket notifier reads on the
 * event loop to ask for a quit. The shutdown hangs on aboutToQuit instead, so quits that involve
 * no signal reach it too. The pipe's write end sits in a process-wide atomic, which lets one
 * controller at a time watch the signals.
 */
#include "app/services/QuitController.hpp"

#include <QCoreApplication>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace zerva {
namespace {

// The write end of the pipe, for the handler: a signal handler reaches nothing else. -1 while no
// controller watches.
std::atomic<int> signalPipe{-1};

// errno is restored because the handler may interrupt code about to read it. A full pipe drops the
// byte harmlessly: those already waiting wake the loop.
void onQuitSignal(int signo) {
    const int saved = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const char byte = static_cast<char>(signo);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

QuitController::QuitController(std::function<void()> shutdown, std::function<void()> quit, QObject* parent)
    : QObject(parent), shutdown_(std::move(shutdown)),
      quit_(quit ? std::move(quit) : std::function<void()>([] { QCoreApplication::quit(); })) {
    // Without an application object nothing is connected, and runShutdown has to be called
    // directly.
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &QuitController::runShutdown);
    }
}

QuitController::~QuitController() {
    // Handlers go first and the pipe last; closing it earlier would let a signal write to a closed
    // or reused descriptor.
    if (pipe_[1] >= 0) {
        setHandler(SIG_DFL);
        signalPipe.store(-1);
    }
    notifier_.reset();
    for (int& fd : pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool QuitController::watchSignals() {
    if (pipe_[1] >= 0) return true;
    if (signalPipe.load() >= 0) return false;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    int expected = -1;
    // Claims the slot atomically, as another controller may have taken it since the check above.
    if (!signalPipe.compare_exchange_strong(expected, pipe_[1])) {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        pipe_[0] = pipe_[1] = -1;
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitController::readSignals);
    // Installed last, once the pipe and its reader are ready.
    setHandler(onQuitSignal);
    return true;
}

void QuitController::readSignals() {
    char bytes[64];
    bool any = false;
    // Drains the pipe, so signals that arrived together cause one quit.
    while (::read(pipe_[0], bytes, sizeof bytes) > 0)
        any = true;
    if (!any) return;
    emit quitRequested();
    quit_();
}

void QuitController::runShutdown() {
    if (shutdownRan_) return;
    // Set before the call, so a shutdown that leads back here does not run twice.
    shutdownRan_ = true;
    if (shutdown_) shutdown_();
}

} // namespace zerva
