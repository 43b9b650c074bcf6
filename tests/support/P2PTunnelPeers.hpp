#pragma once
// What the tunnel tests share: a movable clock, a fake phone (a UDP socket on loopback holding the tunnel
// key), a local TCP stub standing in for the gateway port, a lossy UDP proxy between phone and tunnel, and a
// phone-side stream client that fetches a reply through the tunnel. Loopback only; every wait has a deadline.
// Free of the test framework, so the benchmarks use it too.
#include "core/net/P2PPacketCodec.hpp"
#include "core/net/P2PUDPTunnelServer.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zerva::testing {

using namespace std::chrono_literals;

class FakeClock {
public:
    using TimePoint = P2PUDPTunnelServer::Clock::time_point;
    TimePoint now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::function<TimePoint()> source() {
        return [this] { return now(); };
    }

private:
    std::mutex mutex_;
    TimePoint now_ = P2PUDPTunnelServer::Clock::now();
};

inline sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline uint16_t boundPortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A UDP socket on 127.0.0.1 (a system-chosen port unless given).
class UdpSocket {
public:
    explicit UdpSocket(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(port);
        // A failed bind leaves port() 0, which the caller's checks see.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            port_ = boundPortOf(fd_);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void sendTo(uint16_t port, std::string_view bytes) const {
        sockaddr_in address = loopbackAddress(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // One datagram and its sender's port, or none within `timeout`.
    std::optional<std::pair<std::string, uint16_t>> receive(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        return std::make_pair(std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The phone: sends sealed packets to the tunnel's port and reads what comes back.
class FakePhone {
public:
    FakePhone(std::string key, uint16_t tunnelPort) : key_(std::move(key)), tunnelPort_(tunnelPort) {}

    uint16_t port() const { return socket_.port(); }
    void setTarget(uint16_t port) { tunnelPort_ = port; }
    std::string packet(P2PPacketType type, uint32_t stream, uint32_t seq = 0, uint32_t ack = 0,
                       std::string_view payload = {}) const {
        return P2PPacketCodec::encode(key_, type, stream, seq, ack, payload);
    }
    void sendRaw(std::string_view bytes) const { socket_.sendTo(tunnelPort_, bytes); }
    std::string send(P2PPacketType type, uint32_t stream, uint32_t seq = 0, uint32_t ack = 0,
                     std::string_view payload = {}) const {
        std::string bytes = packet(type, stream, seq, ack, payload);
        sendRaw(bytes);
        return bytes;
    }
    // The next packet that decodes and satisfies `want` (others are skipped), or none within `timeout`.
    std::optional<P2PPacket> receive(const std::function<bool(const P2PPacket&)>& want = nullptr,
                                     std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto datagram = socket_.receive(left);
            if (!datagram) return std::nullopt;
            lastSenderPort_ = datagram->second;
            lastDatagram_ = datagram->first;
            auto decoded = P2PPacketCodec::decode(key_, datagram->first);
            if (decoded && (!want || want(*decoded))) return decoded;
        }
    }
    std::optional<P2PPacket> receiveType(P2PPacketType type, std::chrono::milliseconds timeout = 5s) {
        return receive([type](const P2PPacket& p) { return p.type == type; }, timeout);
    }
    // True when nothing of `type` arrives within `window` (a quiet check, not a wait for something).
    bool nothingOfType(P2PPacketType type, std::chrono::milliseconds window = 200ms) {
        return !receiveType(type, window);
    }
    uint16_t lastSenderPort() const { return lastSenderPort_; }
    const std::string& lastDatagram() const { return lastDatagram_; }

private:
    std::string key_;
    uint16_t tunnelPort_;
    UdpSocket socket_;
    uint16_t lastSenderPort_ = 0;
    std::string lastDatagram_;
};

// Stands in for the gateway port: records what each connection sent and, once a request head arrived,
// answers `reply` and ends its sending side (unless `holdOpen`).
class LocalStub {
public:
    struct Connection {
        std::string received;
        bool sawEOF = false;
    };

    explicit LocalStub(std::string reply = "", bool holdOpen = false)
        : reply_(std::move(reply)), holdOpen_(holdOpen) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 128);
        port_ = boundPortOf(listener_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LocalStub() {
        stopping_ = true;
        acceptor_.join();
        for (auto& thread : workers_)
            thread.join();
        ::close(listener_);
    }

    uint16_t port() const { return port_; }
    // Waits until connection `index` satisfies `check`; false at the deadline.
    bool waitFor(size_t index, const std::function<bool(const Connection&)>& check,
                 std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return connections_.size() > index && check(connections_[index]); });
    }
    // While off, connections are accepted but not read, so their senders back up.
    void setReading(bool on) { reading_ = on; }
    size_t connectionCount() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    Connection connection(size_t index) {
        std::lock_guard lock(mutex_);
        return connections_.at(index);
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            size_t index;
            {
                std::lock_guard lock(mutex_);
                index = connections_.size();
                connections_.emplace_back();
            }
            changed_.notify_all();
            workers_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }
    void serve(int fd, size_t index) {
        bool replied = false;
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (!reading_ || ::poll(&p, 1, 20) <= 0) {
                if (!reading_) ::poll(nullptr, 0, 5);
                continue;
            }
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            bool eof = n <= 0;
            bool headDone = false;
            {
                std::lock_guard lock(mutex_);
                if (eof)
                    connections_[index].sawEOF = true;
                else
                    connections_[index].received.append(buffer, static_cast<size_t>(n));
                headDone = connections_[index].received.find("\r\n\r\n") != std::string::npos;
            }
            changed_.notify_all();
            if (headDone && !replied && !reply_.empty()) {
                replied = true;
                std::string_view left = reply_;
                while (!left.empty()) {
                    ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
                    if (sent <= 0) break;
                    left.remove_prefix(static_cast<size_t>(sent));
                }
                if (!holdOpen_) ::shutdown(fd, SHUT_WR);
            }
            if (eof) break;
        }
        ::close(fd);
    }

    std::string reply_;
    bool holdOpen_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reading_{true};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;
};

// Forwards datagrams between one phone and the tunnel, dropping, duplicating and reordering them by a
// seeded rule, in both directions.
class LossyProxy {
public:
    struct Rule {
        double drop = 0, duplicate = 0, reorder = 0;
    };
    LossyProxy(uint16_t tunnelPort, Rule rule, uint32_t seed = 7)
        : tunnelPort_(tunnelPort), rule_(rule), random_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    ~LossyProxy() {
        stopping_ = true;
        thread_.join();
    }
    uint16_t port() const { return socket_.port(); }
    size_t dropped() const { return dropped_; }

private:
    void run() {
        std::optional<std::pair<std::string, uint16_t>> held; // a datagram waiting to go after the next one
        while (!stopping_) {
            auto datagram = socket_.receive(10ms);
            if (!datagram) {
                if (held) forward(held->first, held->second), held.reset();
                continue;
            }
            uint16_t to;
            if (datagram->second == tunnelPort_) {
                if (phonePort_ == 0) continue;
                to = phonePort_;
            } else {
                phonePort_ = datagram->second;
                to = tunnelPort_;
            }
            std::uniform_real_distribution<double> chance(0, 1);
            if (chance(random_) < rule_.drop) {
                ++dropped_;
                continue;
            }
            if (!held && chance(random_) < rule_.reorder) {
                held = std::make_pair(datagram->first, to);
                continue;
            }
            forward(datagram->first, to);
            if (chance(random_) < rule_.duplicate) forward(datagram->first, to);
            if (held) forward(held->first, held->second), held.reset();
        }
    }
    void forward(const std::string& bytes, uint16_t to) { socket_.sendTo(to, bytes); }

    uint16_t tunnelPort_;
    Rule rule_;
    std::mt19937 random_;
    UdpSocket socket_;
    uint16_t phonePort_ = 0;
    std::atomic<size_t> dropped_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The phone's side of one stream: sends `request` in chunks (resent until acknowledged), reads the reply in
// order, acknowledges cumulatively and returns it once the gateway's close covers every chunk. `onIdle` runs
// whenever nothing arrived for a short while (the test moves the tunnel's clock there).
// The phone answers the gateway's punch, so the tunnel counts its address as verified and sends it more
// than it received. `port`: where the gateway sees the phone (a proxy's port); a lossy path may take a few
// punches. Leaves no punch waiting at the phone. False when the tunnel never verified it.
inline bool answerPunch(P2PUDPTunnelServer& tunnel, FakePhone& phone, FakeClock& clock,
                        std::optional<uint16_t> port = std::nullopt) {
    const size_t before = tunnel.stats().verifiedPeers;
    auto verified = [&] { return tunnel.stats().verifiedPeers > before; };
    for (int attempt = 0; attempt < 20 && !verified(); ++attempt) {
        phone.send(P2PPacketType::keepalive, 0); // a proxy learns the phone's port from it
        tunnel.initiatePunch("127.0.0.1", port.value_or(phone.port()), "cone", "handshake-token");
        if (auto punch = phone.receiveType(P2PPacketType::punch, 200ms))
            phone.send(P2PPacketType::punchAck, 0, 0, 0, punch->payload);
        for (auto deadline = std::chrono::steady_clock::now() + 200ms;
             !verified() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
        clock.advance(std::chrono::seconds(2)); // the next punch at the same address is due
    }
    // The rest of the bursts go out now, so they do not turn up among the caller's packets.
    tunnel.tick(clock.now());
    while (phone.receiveType(P2PPacketType::punch, 20ms)) {
    }
    return verified();
}

inline std::optional<std::string> fetchThroughTunnel(FakePhone& phone, uint32_t stream,
                                                     const std::string& request,
                                                     const std::function<void()>& onIdle,
                                                     std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> chunks;
    for (size_t at = 0; at < request.size(); at += P2PPacketCodec::kMaxDataPayload)
        chunks.push_back(request.substr(at, P2PPacketCodec::kMaxDataPayload));
    std::vector<std::string> sent; // stored bytes, resent as they are
    phone.send(P2PPacketType::open, stream);
    for (size_t i = 0; i < chunks.size(); ++i)
        sent.push_back(phone.send(P2PPacketType::data, stream, static_cast<uint32_t>(i + 1), 0, chunks[i]));
    uint32_t peerAcked = 0;
    uint32_t expected = 1;
    std::map<uint32_t, std::string> early;
    std::string reply;
    std::optional<uint32_t> closeAt;
    auto lastResend = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        if (closeAt && expected >= *closeAt) return reply;
        auto packet = phone.receive([stream](const P2PPacket& p) { return p.streamID == stream; }, 15ms);
        if (std::chrono::steady_clock::now() - lastResend > 100ms) {
            for (uint32_t i = peerAcked; i < sent.size(); ++i)
                phone.sendRaw(sent[i]);
            lastResend = std::chrono::steady_clock::now();
        }
        if (!packet) {
            if (onIdle) onIdle();
            continue;
        }
        switch (packet->type) {
        case P2PPacketType::ack:
            peerAcked = std::max(peerAcked, packet->ack);
            break;
        case P2PPacketType::data:
            if (packet->seq == expected) {
                reply += packet->payload;
                ++expected;
                for (auto it = early.find(expected); it != early.end(); it = early.find(expected)) {
                    reply += it->second;
                    early.erase(it);
                    ++expected;
                }
            } else if (packet->seq > expected) {
                early.emplace(packet->seq, packet->payload);
            }
            phone.send(P2PPacketType::ack, stream, 0, expected - 1);
            break;
        case P2PPacketType::close:
            closeAt = packet->seq;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

} // namespace zerva::testing
