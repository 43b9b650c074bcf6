#pragma once
// A UDP peer on a loopback address for tests: every datagram it receives is recorded and handed to a
// handler whose replies go back to the sender, each from the loopback address it names (so a test can
// send a decoy from 127.0.0.2 before the real answer). Stopped and joined by its destructor.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zerva::testing {

// A datagram written as its byte values.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

class LoopbackUdpResponder {
public:
    struct Reply {
        std::string bytes;
        std::string fromIP = "127.0.0.1";
    };
    // Gets the request's bytes and its index (0 for the first), answers what to send back.
    using Handler = std::function<std::vector<Reply>(const std::string& request, size_t index)>;

    explicit LoopbackUdpResponder(Handler handler) : handler_(std::move(handler)) {
        fd_ = bound("127.0.0.1");
        sockaddr_in self{};
        socklen_t length = sizeof self;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
        port_ = ntohs(self.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackUdpResponder() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackUdpResponder(const LoopbackUdpResponder&) = delete;
    LoopbackUdpResponder& operator=(const LoopbackUdpResponder&) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `count` requests have arrived or `limit` passed.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

private:
    static int bound(const std::string& ip) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind a UDP socket on " + ip);
        return fd;
    }

    void run() {
        char buffer[4096];
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (n < 0) continue;
            const std::string request(buffer, static_cast<size_t>(n));
            size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = requests_.size();
                requests_.push_back(request);
            }
            arrived_.notify_all();
            for (const Reply& reply : handler_(request, index)) {
                const bool own = reply.fromIP == "127.0.0.1";
                const int fd = own ? fd_ : bound(reply.fromIP);
                ::sendto(fd, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                         length);
                if (!own) ::close(fd);
            }
        }
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace zerva::testing
