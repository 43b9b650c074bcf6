#pragma once
// zerva: links reach the app from anywhere (any web page can open one), and a web sign-in callback signs
// the desktop in, after which the device heartbeat carries the pairing token to that account. So a callback
// counts only while a web sign-in started by this process waits for it, and only the first one.
#include <QObject>
#include <QUrl>

namespace zerva {

class SignInCallbackGate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // A web sign-in opened the browser and now waits for its callback.
    Q_INVOKABLE void begin() { pending_ = true; }
    // The sign-in was given up; later callbacks are dropped.
    Q_INVOKABLE void cancel() { pending_ = false; }
    bool pending() const { return pending_; }

    // A zerva: link arrived. Emits `callback` and returns true only for zerva://auth/callback while a sign-in
    // is pending; every other link is dropped.
    bool offer(const QUrl& link);

    static bool isCallback(const QUrl& link);

signals:
    void callback(const QUrl& link);

private:
    bool pending_ = false;
};

} // namespace zerva
