#pragma once
// One desktop app per user. The first process listens on a per-user local socket; a later launch connects,
// sends one line (a zerva: link, or "show" to raise the window) and exits. The socket lives in
// $XDG_RUNTIME_DIR (private to the user) and is created with user-only access.
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace zerva {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `socketPath` empty: the default per-user path.
    explicit SingleInstance(QString socketPath = {}, QObject* parent = nullptr);

    // The default socket: $XDG_RUNTIME_DIR/zerva-<uid>.sock, else the temporary folder with the same name.
    static QString defaultSocketPath();

    // Becomes the first instance: true when listening. A socket that answers belongs to a running instance,
    // and then this returns false; one left by a crashed process is replaced.
    bool listen();

    // Hands `message` to the running instance; false when none answers within `timeoutMs`.
    bool forward(const QString& message, int timeoutMs = 2000) const;

    // The line a later launch sends when it has no link.
    static QString showMessage() { return QStringLiteral("show"); }

signals:
    // A later launch sent this line (bounded in size, one per connection).
    void messageReceived(const QString& message);

private:
    void accept();

    QString path_;
    QLocalServer server_;
};

} // namespace zerva
