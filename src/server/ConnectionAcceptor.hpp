#pragma once
// Accepts the connections of one listening socket on a thread of its own and hands each, in arrival order,
// to `onAccepted` on that thread. A blocking accept is woken for one connection at a time and costs one
// system call per connection; the event loops register their own sockets, so no loop waits on another's
// epoll lock for every connection.
#include <asio.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zerva {

class ConnectionAcceptor {
public:
    // `socket`: a new non-blocking, close-on-exec descriptor, owned by the callee from then on.
    using Accepted = std::function<void(int socket, const asio::ip::tcp::endpoint& peer)>;
    // Accept failures other than a connection given up by its peer (out of descriptors, ...). The acceptor
    // waits `kRetryPause` after each before it tries again instead of spinning.
    using Failed = std::function<void(const std::error_code& error)>;
    static constexpr std::chrono::milliseconds kRetryPause{50};

    // Takes ownership of `listening`, a bound, listening and blocking socket, and starts accepting.
    ConnectionAcceptor(int listening, Accepted onAccepted, Failed onFailed);
    // stop().
    ~ConnectionAcceptor();
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

    // Wakes the thread, waits for it and closes the socket, so the port is free when stop returns;
    // connections still queued in the kernel are reset. Called from a callback, it does not wait and the
    // socket is closed as the callback returns. Idempotent, but not to be called from two threads at once.
    void stop();

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared, const Accepted& onAccepted,
                    const Failed& onFailed);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace zerva
