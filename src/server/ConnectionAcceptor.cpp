/*
 * Runs a blocking accept loop on one thread and passes each new socket, or each lasting failure,
 * to a callback. The loop and its owner share the listening descriptor and a closed flag, and the
 * descriptor is closed when the last of them lets go. stop() sets the flag before shutting the
 * socket down, so the failing accept finds it set and the loop ends.
 */
#include "server/ConnectionAcceptor.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva {

struct ConnectionAcceptor::Shared {
    explicit Shared(int listening) : fd(listening) {}
    ~Shared() { ::close(fd); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const int fd;
    std::mutex mutex;
    std::condition_variable wake;
    bool closed = false;
};

namespace {

// Errors of the one connection being accepted, not of the listener: accept(2) asks for a plain retry.
bool failedForThisConnectionOnly(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

ConnectionAcceptor::ConnectionAcceptor(int listening, Accepted onAccepted, Failed onFailed)
    : shared_(std::make_shared<Shared>(listening)) {
    // Captures the shared state and not `this`, so a detached thread can outlive the acceptor.
    thread_ = std::thread([shared = shared_, onAccepted = std::move(onAccepted),
                           onFailed = std::move(onFailed)] { run(shared, onAccepted, onFailed); });
}

ConnectionAcceptor::~ConnectionAcceptor() {
    stop();
}

void ConnectionAcceptor::run(const std::shared_ptr<Shared>& shared, const Accepted& onAccepted,
                             const Failed& onFailed) {
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int socket = ::accept4(shared->fd, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            asio::ip::tcp::endpoint peer;
            // A longer address would overrun the endpoint, which then stays default-constructed.
            if (length <= peer.capacity()) {
                std::memcpy(peer.data(), &address, length);
                peer.resize(length);
            }
            onAccepted(socket, peer);
            continue;
        }
        // Saved first, since taking the lock may change errno.
        const int error = errno;
        std::unique_lock lock(shared->mutex);
        if (shared->closed) return; // stop() shut the socket down, which fails the accept
        if (failedForThisConnectionOnly(error)) continue;
        // The callback may call stop(), which takes this mutex and would deadlock.
        lock.unlock();
        onFailed(std::error_code(error, std::system_category()));
        lock.lock();
        // The flag is tested before sleeping, so a stop during onFailed is not missed.
        if (shared->wake.wait_for(lock, kRetryPause, [&] { return shared->closed; })) return;
    }
}

void ConnectionAcceptor::stop() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    // A listening socket shut down wakes the blocked accept, which then fails.
    ::shutdown(shared_->fd, SHUT_RDWR);
    shared_->wake.notify_all();
    // A callback is stopping its own thread, which cannot join itself; run() returns at its next
    // look at the flag.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
    shared_.reset();
}

} // namespace zerva
