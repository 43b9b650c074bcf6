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

    // What listen() found.
    enum class Claim {
        first,       // listening: this is the one instance
        another,     // an instance answers (or is starting): hand it the message
        unavailable, // the socket's folder takes no lock file or socket: no instance can listen there
    };

    // Becomes the first instance. A socket that answers belongs to a running instance; one left by a crashed
    // process is replaced. On `unavailable`, `why` (when given) says what failed, naming the path.
    Claim listen(QString* why = nullptr);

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
