// End-to-end delta latency of a prompt turn: fake-claude-slow prints stream lines carrying the monotonic
// clock, the gateway (server, router, runner and the Claude driver, all in this process) turns each into a
// "message.delta" and a loopback WebSocket client measures the delay on arrival. Runs one turn on one
// socket, then ten turns at once on ten sockets (one session each), and prints median and p99 latency and
// the process's resident memory before and during the turns. Figures are for comparing runs on one machine.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "server/WebSocketCodec.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;
constexpr const char* kToken = "BenchTokenBenchTokenBenchTok";
constexpr int kDeltasPerTurn = 300;

// A blocking upgraded client socket that reads whole server frames.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (!ok_) return;
        sendAll(
            std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "Authorization: Bearer ") +
            kToken + "\r\n\r\n");
        while (ok_ && buffer_.find("\r\n\r\n") == std::string::npos)
            ok_ = fill();
        ok_ = ok_ && buffer_.rfind("HTTP/1.1 101", 0) == 0;
        if (ok_) buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }

    void sendText(const std::string& text) {
        std::string frame(1, static_cast<char>(0x81));
        if (text.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | text.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(text.size() >> 8));
            frame.push_back(static_cast<char>(text.size() & 0xFF));
        }
        const char key[4] = {1, 2, 3, 4};
        frame.append(key, 4);
        for (size_t i = 0; i < text.size(); ++i)
            frame.push_back(static_cast<char>(text[i] ^ key[i % 4]));
        sendAll(frame);
    }
    // Reads what is there; appends every whole frame's payload to `out`. False when the peer closed.
    bool readAvailable(std::vector<std::string>& out) {
        if (!fill()) return false;
        for (;;) {
            size_t offset = 0;
            auto result = WebSocketCodec::decodeFrameAt(buffer_, offset);
            auto* frame = std::get_if<WebSocketCodec::Frame>(&result);
            if (!frame) return true;
            out.push_back(std::move(frame->payload));
            buffer_.erase(0, offset);
        }
    }

private:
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
};

double residentKiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

void report(const char* label, std::vector<double>& micros) {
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

// Runs one turn per client at once and collects the delay of every delta; the peak resident size seen
// while they stream goes to `peakKiB`.
bool runTurns(std::vector<std::unique_ptr<Client>>& clients, SessionStore& store, const std::string& cwd,
              std::vector<double>& samples, double& peakKiB) {
    std::atomic<bool> streaming{true};
    std::thread sampler([&] {
        while (streaming) {
            peakKiB = std::max(peakKiB, residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a sampling period, not a wait
        }
    });
    for (auto& client : clients) {
        PylonSession session = store.create("slow", cwd, "", "", "bench", false);
        Json request = {
            {"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "prompt.submit"},
            {"params", {{"session_id", session.id}, {"text", "bench:" + std::to_string(kDeltasPerTurn)}}}};
        client->sendText(request.dump());
    }
    size_t open = clients.size();
    std::vector<bool> done(clients.size(), false);
    bool ok = true;
    while (open > 0 && ok) {
        std::vector<pollfd> fds;
        for (size_t i = 0; i < clients.size(); ++i)
            fds.push_back({done[i] ? -1 : clients[i]->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20000) <= 0) {
            ok = false;
            break;
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            if (done[i] || !(fds[i].revents & POLLIN)) continue;
            std::vector<std::string> messages;
            if (!clients[i]->readAvailable(messages)) {
                ok = false;
                break;
            }
            const auto arrived =
                std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
                    .count();
            for (const std::string& text : messages) {
                std::optional<Json> message = loose::parse(text);
                if (!message || message->value("method", "") != "event") continue;
                const Json& params = (*message)["params"];
                if (params["type"] == "turn.completed" || params["type"] == "error") {
                    done[i] = true;
                    --open;
                } else if (params["type"] == "message.delta") {
                    std::string delta = params["payload"].value("delta", "");
                    if (delta.rfind("t=", 0) == 0)
                        samples.push_back(static_cast<double>(arrived - std::stoll(delta.substr(2))) /
                                          1000.0);
                }
            }
        }
    }
    streaming = false;
    sampler.join();
    return ok;
}

} // namespace

int main() {
    char pattern[] = "/tmp/zerva-prompt-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const std::string fixture =
        (std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "fixtures" / "fake-claude-slow")
            .string();

    auto configStore = std::make_shared<ConfigStore>();
    configStore->update([&](ZervaConfig& c) {
        c.pairingToken = kToken;
        c.safetyPolicy.minIntervalSeconds = 0;
        c.safetyPolicy.maxTurnsPerMinute = 1000;
        c.safetyPolicy.serializePerAccount = false;
        AgentProfile slow("slow", AgentKind::claudeCode);
        slow.displayName = "Slow";
        slow.enabled = true;
        slow.binaryPath = fixture;
        slow.mode = AgentAdapterMode::claudeStreamJSON;
        c.agents = {slow};
        c.defaultAgentID = "slow";
    });
    auto sessionStore = std::make_shared<SessionStore>();
    auto coordinator = AgentExecutionCoordinator::make();
    auto router = std::make_shared<ZervaRouter>(configStore, sessionStore, coordinator);
    auto server = makeHTTPWebSocketServer(router);
    server->start(0);
    if (!server->isRunning()) return 1;

    int status = 0;
    for (size_t count : {size_t(1), size_t(10)}) {
        std::vector<std::unique_ptr<Client>> clients;
        for (size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>(server->boundPort()));
            if (!clients.back()->ok()) return 1;
        }
        const double before = residentKiB();
        double peak = before;
        std::vector<double> samples;
        if (!runTurns(clients, *sessionStore, home, samples, peak)) status = 1;
        std::string label = "delta, " + std::to_string(count) + (count == 1 ? " socket" : " sockets");
        report(label.c_str(), samples);
        std::printf("%-28s resident before %.0f KiB, peak during the turns %.0f KiB\n", "", before, peak);
    }
    server.reset();
    router.reset();
    coordinator.reset();
    std::filesystem::remove_all(home);
    return status;
}
