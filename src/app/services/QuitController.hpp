#pragma once
// Quitting the desktop app: SIGTERM and SIGINT become an ordinary quit (read from a signalfd on the event
// loop, so nothing runs inside a signal handler), and the view model's shutdown runs exactly once, when
// the application is about to quit, whichever way the quit came (signal, tray, last window).
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace zerva {

class QuitController : public QObject {
    Q_OBJECT
public:
    // `quit` asks the event loop to end (QCoreApplication::quit by default); `shutdown` stops the gateway.
    QuitController(std::function<void()> shutdown, std::function<void()> quit = {}, QObject* parent = nullptr);
    ~QuitController() override;

    // Blocks SIGTERM and SIGINT for the calling thread and the threads it starts later. Call first in main,
    // before any thread exists, so the signals stay pending for the signalfd instead of ending the process.
    static void blockQuitSignals();

    // Starts reading the blocked signals; false when no signalfd could be made.
    bool watchSignals();

    // Runs the shutdown unless it ran already; connected to QCoreApplication::aboutToQuit.
    void runShutdown();
    bool shutdownRan() const { return shutdownRan_; }

signals:
    void quitRequested();

private:
    void readSignals();

    std::function<void()> shutdown_;
    std::function<void()> quit_;
    int signalFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool shutdownRan_ = false;
};

} // namespace zerva
