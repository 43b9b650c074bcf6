#pragma once
// Quitting the desktop app: SIGTERM and SIGINT become an ordinary quit (the handler only writes a byte to a
// pipe that the event loop reads, so nothing else runs inside a signal handler), and the view model's
// shutdown runs exactly once, when the application is about to quit, whichever way the quit came (signal,
// tray, last window). A handler, unlike a blocked signal mask, is not inherited by the programs the app
// starts (agents, the browser).
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace zerva {

class QuitController : public QObject {
    Q_OBJECT
public:
    // `quit` asks the event loop to end (QCoreApplication::quit by default); `shutdown` stops the gateway.
    QuitController(std::function<void()> shutdown, std::function<void()> quit = {},
                   QObject* parent = nullptr);
    // Puts the default actions of the two signals back.
    ~QuitController() override;

    // Installs the handlers; false when another controller has them or no pipe could be made.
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
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    bool shutdownRan_ = false;
};

} // namespace zerva
