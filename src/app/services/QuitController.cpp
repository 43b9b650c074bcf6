#include "app/services/QuitController.hpp"

#include <QCoreApplication>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zerva {
namespace {

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

QuitController::QuitController(std::function<void()> shutdown, std::function<void()> quit, QObject* parent)
    : QObject(parent), shutdown_(std::move(shutdown)),
      quit_(quit ? std::move(quit) : std::function<void()>([] { QCoreApplication::quit(); })) {
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &QuitController::runShutdown);
    }
}

QuitController::~QuitController() {
    notifier_.reset();
    if (signalFd_ >= 0) ::close(signalFd_);
}

void QuitController::blockQuitSignals() {
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool QuitController::watchSignals() {
    if (signalFd_ >= 0) return true;
    const sigset_t set = quitSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) return false;
    notifier_ = std::make_unique<QSocketNotifier>(signalFd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitController::readSignals);
    return true;
}

void QuitController::readSignals() {
    signalfd_siginfo info{};
    bool any = false;
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    if (!any) return;
    emit quitRequested();
    quit_();
}

void QuitController::runShutdown() {
    if (shutdownRan_) return;
    shutdownRan_ = true;
    if (shutdown_) shutdown_();
}

} // namespace zerva
