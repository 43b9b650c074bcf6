#pragma once
// A blocking TCP client for the server's tests, loopback only. Every read waits with a deadline (poll), so a
// server that fails to answer fails the test instead of hanging it.
#include "server/WebSocketCodec.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva::testing {

using namespace std::chrono_literals;

class LoopbackClient {
public:
    using Clock = std::chrono::steady_clock;

    // `source` picks the client's own loopback address (127.0.0.0/8), so tests can act as several peers.
    explicit LoopbackClient(uint16_t port, bool ipv6 = false, const char* source = nullptr) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (source && !ipv6) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
                ADD_FAILURE() << "bind to " << source << ": " << std::strerror(errno);
        }
        int rc;
        if (ipv6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            addr.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        }
        if (rc != 0) ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    }
    ~LoopbackClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Sends everything; the server reads concurrently, so large bodies only need time.
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = 20s) {
        auto deadline = Clock::now() + timeout;
        while (!bytes.empty()) {
            if (!waitFor(POLLOUT, deadline)) {
                ADD_FAILURE() << "send timed out with " << bytes.size() << " bytes left";
                return false;
            }
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false; // the server may have closed on purpose
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Holds small writes back until shutdownWrite, which then sends them together with the end of stream.
    void cork() {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof(one));
    }
    void closeNow() {
        ::close(fd_);
        fd_ = -1;
    }

    // Everything until the server closes (end of stream or reset).
    std::string readUntilClosed(std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (fill(deadline)) {
        }
        if (!closed_) ADD_FAILURE() << "server did not close; got: " << pending_.substr(0, 200);
        return take(pending_.size());
    }

    // Bytes up to and including `marker`; none (and a test failure) on close or time-out before it.
    std::optional<std::string> readUntil(std::string_view marker, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (size_t at = pending_.find(marker); at != std::string::npos) return take(at + marker.size());
            if (!fill(deadline)) {
                ADD_FAILURE() << "no \"" << marker << "\" before " << (closed_ ? "close" : "time-out")
                              << "; got: " << pending_.substr(0, 200);
                return std::nullopt;
            }
        }
    }

    std::optional<std::string> readExactly(size_t n, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (pending_.size() < n)
            if (!fill(deadline)) {
                ADD_FAILURE() << "wanted " << n << " bytes, got " << pending_.size();
                return std::nullopt;
            }
        return take(n);
    }

    // True when the server closes within the deadline with no further bytes.
    bool closesWithoutMoreBytes(std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (pending_.empty() && fill(deadline)) {
        }
        return closed_ && pending_.empty();
    }

    // One server frame (never masked).
    std::optional<WebSocketCodec::Frame> readFrame(std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            size_t offset = 0;
            auto result = WebSocketCodec::decodeFrameAt(pending_, offset);
            if (auto* frame = std::get_if<WebSocketCodec::Frame>(&result)) {
                pending_.erase(0, offset);
                return *frame;
            }
            if (std::holds_alternative<WebSocketCodec::ProtocolError>(result)) {
                ADD_FAILURE() << "server sent a malformed frame";
                return std::nullopt;
            }
            if (!fill(deadline)) {
                ADD_FAILURE() << "no frame before " << (closed_ ? "close" : "time-out");
                return std::nullopt;
            }
        }
    }

private:
    bool waitFor(short events, Clock::time_point deadline) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left));
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
        }
    }

    // Reads once; false on close or deadline.
    bool fill(Clock::time_point deadline) {
        if (closed_ || !waitFor(POLLIN, deadline)) return false;
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) return true;
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    std::string take(size_t n) {
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }

    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

// A client frame with an explicit mask key (or none), built by hand so the tests do not lean on the codec
// under test for what they send.
inline std::string clientFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                               uint8_t rsv = 0) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
    const uint8_t maskBit = masked ? 0x80 : 0;
    const uint64_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<char>(maskBit | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (masked) out.append(reinterpret_cast<const char*>(key), 4);
    size_t start = out.size();
    out.append(payload);
    if (masked)
        for (size_t i = 0; i < size; ++i)
            out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
    return out;
}

} // namespace zerva::testing
