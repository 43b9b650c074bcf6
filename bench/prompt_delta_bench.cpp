// End-to-end delta latency of a prompt turn: fake-claude-slow prints stream lines carrying the monotonic
// clock, the gateway (server, router, runner and the Claude driver, all in this process) turns each into a
// "message.delta" and a loopback WebSocket client measures the delay on arrival. Runs one turn on one
// socket, then ten turns at once on ten sockets (one session each), and prints median and p99 latency and
// the process's resident memory before and during the turns; once with frames written by the connection's
// loop, once with frames written on the thread that makes them. Figures are for comparing runs on one
// machine.
#include "BenchSupport.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "server/HTTPWebSocketServer.hpp"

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

// Opened with the pairing token, as a phone on the LAN would.
struct Client : bench::WebSocketClient {
    explicit Client(uint16_t port)
        : bench::WebSocketClient(port, "/", std::string("Authorization: Bearer ") + kToken + "\r\n") {}
};
using bench::report;
using bench::residentKiB;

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
        // __FILE__ may be relative to the build folder: made absolute before HOME and the agent's cwd change.
        std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / ".." / "tests" /
                                  "fixtures" / "fake-claude-slow")
            .lexically_normal()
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

    int status = 0;
    for (bool direct : {false, true}) {
        HTTPWebSocketServer::Options options;
        options.directFrames = direct;
        auto server = makeHTTPWebSocketServer(router, options);
        server->start(0);
        if (!server->isRunning()) return 1;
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
            std::string label = "delta, " + std::to_string(count) + (count == 1 ? " socket" : " sockets") +
                                (direct ? ", direct" : ", by loop");
            report(label.c_str(), samples);
            std::printf("%-28s resident before %.0f KiB, peak during the turns %.0f KiB\n", "", before, peak);
        }
    }
    router.reset();
    coordinator.reset();
    std::filesystem::remove_all(home);
    return status;
}
