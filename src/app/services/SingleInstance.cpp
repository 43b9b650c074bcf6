#include "app/services/SingleInstance.hpp"

#include <QDir>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva {
namespace {

// A link and its query fit easily; anything longer is not ours.
constexpr qint64 kMaxMessage = 8192;
constexpr int kReadTimeoutMs = 3000;

// The socket lives in a folder private to the user; both ends check the other's uid as well, so that a
// socket reached some other way (a shared folder) neither takes lines from nor hands links to another user.
bool peerIsThisUser(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) !=
        0) {
        return false;
    }
    return cred.uid == ::getuid();
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path_(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

QString SingleInstance::defaultSocketPath() {
    // $XDG_RUNTIME_DIR, or when that is unset a folder Qt makes private to the user (0700, owned by them);
    // never the shared temporary folder, where another user could listen first.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    return QDir(dir).filePath(QStringLiteral("zerva-%1.sock").arg(::getuid()));
}

SingleInstance::Claim SingleInstance::listen(QString* why) {
    auto unavailable = [&](const QString& reason) {
        if (why != nullptr) *why = reason;
        return Claim::unavailable;
    };
    // Two launches at once must not both find no answer and both listen: the probe and the listen happen
    // under a lock file beside the socket.
    const QString lockPath = path_ + QStringLiteral(".lock");
    QLockFile lock(lockPath);
    if (!lock.tryLock(3000)) {
        // Held by a launch under way, that one is the instance; any other failure is the folder's.
        if (lock.error() == QLockFile::LockFailedError) return Claim::another;
        return unavailable(QStringLiteral("cannot create %1 (%2)")
                               .arg(lockPath, lock.error() == QLockFile::PermissionError
                                                  ? QStringLiteral("permission denied")
                                                  : QStringLiteral("unknown error")));
    }
    // Listening with access options replaces whatever file is at the path, so ask first whether an instance
    // answers there; a socket nobody answers on was left by a process that died.
    QLocalSocket probe;
    probe.connectToServer(path_);
    if (probe.waitForConnected(500)) return Claim::another; // ours or not, the path is taken

    QLocalServer::removeServer(path_);
    if (!server_.listen(path_)) return unavailable(QStringLiteral("cannot listen on %1 (%2)").arg(path_, server_.errorString()));
    return Claim::first;
}

bool SingleInstance::forward(const QString& message, int timeoutMs) const {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    // A link may carry a sign-in callback: it goes only to a process of this user.
    if (!peerIsThisUser(socket)) return false;
    socket.write(message.toUtf8().left(kMaxMessage - 1) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            continue;
        }
        // A peer that never finishes its line is dropped.
        QTimer::singleShot(kReadTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() >= kMaxMessage) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxMessage).trimmed();
            socket->disconnectFromServer();
            emit messageReceived(QString::fromUtf8(line));
        });
    }
}

} // namespace zerva
