#pragma once
// What the benchmark programs share: a blocking loopback WebSocket client, the latency report and the
// process's resident memory. Header-only; each benchmark is a program of its own.
#include "platform/Json.hpp"
#include "server/WebSocketCodec.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zerva::bench {

// A gateway home for the benches that start zervad: the environment it runs with, a Claude-format agent's
// profile, config.json with the turns unpaced, and an empty session of an agent.
inline std::map<std::string, std::string> gatewayEnvironment(const std::string& home) {
    return {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

inline Json claudeAgentJSON(const std::string& id, const std::string& binaryPath, bool autoApprove) {
    return {{"id", id},
            {"kind", "claudeCode"},
            {"displayName", id},
            {"enabled", true},
            {"binaryPath", binaryPath},
            {"mode", "claudeStreamJSON"},
            {"autoApprove", autoApprove},
            {"supportsWorkspaces", true}};
}

// Writes config.json below the home's data folder (made with its sessions/) and returns that folder.
inline std::filesystem::path writeGatewayConfig(const std::string& home, const std::string& token,
                                                const Json& agents) {
    const std::filesystem::path config = std::filesystem::path(home) / ".config" / "Zerva";
    std::filesystem::create_directories(config / "sessions");
    Json settings = {{"pairingToken", token},
                     {"allowLANNoAuth", false},
                     {"defaultAgentID", agents.at(0).at("id")},
                     {"agents", agents},
                     {"safetyPolicy",
                      {{"enabled", true},
                       {"minIntervalSeconds", 0},
                       {"maxTurnsPerMinute", 1000},
                       {"serializePerAccount", false},
                       {"turnTimeoutSeconds", 1200}}}};
    std::ofstream(config / "config.json") << settings.dump();
    return config;
}

inline void writeEmptySession(const std::filesystem::path& config, const std::string& id,
                              const std::string& agentID, const std::string& cwd) {
    Json session = {{"id", id},
                    {"agentID", agentID},
                    {"title", "long"},
                    {"cwd", cwd},
                    {"model", ""},
                    {"provider", ""},
                    {"revision", 1},
                    {"generation", 1},
                    {"createdAt", "2026-01-01T00:00:00Z"},
                    {"updatedAt", "2026-01-01T00:00:00Z"},
                    {"messages", Json::array()}};
    std::ofstream(config / "sessions" / (id + ".json")) << session.dump();
}

// An upgraded client socket to 127.0.0.1 that sends masked text frames and reads whole server frames.
class WebSocketClient {
public:
    // `extraHeaders`: further request lines, each ending in "\r\n". `source`: the local 127.x address to
    // connect from (the gateway admits 64 connections per peer address); 0 lets the system choose.
    WebSocketClient(uint16_t port, const std::string& target = "/", const std::string& extraHeaders = "",
                    uint32_t source = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (source != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(source);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (!ok_) return;
        sendAll("GET " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                extraHeaders + "\r\n");
        while (ok_ && buffer_.find("\r\n\r\n") == std::string::npos)
            ok_ = fill();
        ok_ = ok_ && buffer_.rfind("HTTP/1.1 101", 0) == 0;
        if (ok_) buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    }
    ~WebSocketClient() { ::close(fd_); }
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }

    void sendText(const std::string& text) {
        std::string frame(1, static_cast<char>(0x81));
        if (text.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | text.size()));
        } else if (text.size() < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(text.size() >> 8));
            frame.push_back(static_cast<char>(text.size() & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<char>((static_cast<uint64_t>(text.size()) >> shift) & 0xFF));
        }
        frame.reserve(frame.size() + 4 + text.size());
        const char key[4] = {1, 2, 3, 4};
        frame.append(key, 4);
        for (size_t i = 0; i < text.size(); ++i)
            frame.push_back(static_cast<char>(text[i] ^ key[i % 4]));
        sendAll(frame);
    }
    // Reads what is there; appends every whole frame's payload to `out`. False when the peer closed.
    bool readAvailable(std::vector<std::string>& out) {
        if (!fill()) return false;
        while (auto payload = take())
            out.push_back(std::move(*payload));
        return true;
    }
    // Consumes a buffered whole frame, else reads once and tries again; for sockets poll() found readable.
    bool pollFrame() {
        if (take()) return true;
        return fill() && take().has_value();
    }
    // Waits for one whole frame and consumes it; false when the peer closed or nothing came in time.
    bool readFrame() {
        while (!take())
            if (!fill()) return false;
        return true;
    }

private:
    // The next whole message: a message sent in several frames is joined.
    std::optional<std::string> take() {
        size_t offset = 0;
        for (;;) {
            auto result = WebSocketCodec::decodeFrameAt(buffer_, offset);
            auto* frame = std::get_if<WebSocketCodec::Frame>(&result);
            if (!frame) {
                buffer_.erase(0, offset);
                return std::nullopt;
            }
            if (static_cast<uint8_t>(frame->opcode) >= 8) { // a control frame may come between
                buffer_.erase(0, offset);
                return std::move(frame->payload);
            }
            if (frame->opcode == WebSocketCodec::Opcode::continuation)
                partial_ += frame->payload;
            else
                partial_ = std::move(frame->payload);
            if (frame->fin) {
                buffer_.erase(0, offset);
                return std::exchange(partial_, std::string());
            }
        }
    }
    void sendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                ok_ = false;
                return;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
    std::string partial_; // the frames of a message not yet whole
};

// What one GET answered on a connection of its own, read to its end; status 0 when nothing answered.
struct LoopbackAnswer {
    int status = 0;
    std::string body;
};

inline LoopbackAnswer loopbackGet(uint16_t port, const std::string& target, const std::string& token) {
    LoopbackAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[65536];
        pollfd readable{fd, POLLIN, 0};
        while (::poll(&readable, 1, 60000) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            raw.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const size_t head = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head == std::string::npos) return answer;
    answer.status = std::atoi(raw.c_str() + 9);
    answer.body = raw.substr(head + 4);
    return answer;
}

// A loopback port no socket is bound to at the moment, for a server started as a program of its own.
inline uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline double residentKiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Prints median and p99 of the samples (sorted in place).
inline void report(const char* label, std::vector<double>& micros) {
    if (micros.empty()) {
        std::printf("%-28s no samples\n", label);
        return;
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    std::printf("%-28s samples %6zu  median %8.1f us  p99 %8.1f us\n", label, micros.size(), at(0.5),
                at(0.99));
}

} // namespace zerva::bench
