// A long streamed turn through the real zervad beside a bare Node relay of the same agent (stream_relay.js:
// the agent's lines JSON.parse'd and each delta's text sent over a `ws` WebSocket), both read by the same
// loopback client in the same run, taking turns RUNS times (default 3). fake-claude-slow prints
// LONG_STREAM_MIB (default 128) MiB of text in deltas of DELTA_BYTES (default 2048) bytes, then the
// whole text in its assistant and result lines, as the agent does. Prints, for each run and as medians:
// deltas per second at the client (first delta -> last) and the whole turn (prompt sent -> turn end), each
// as a ratio to the relay's. Goals: deltas per second at least the relay's, the turn at most 1.2x its time.
// With ZERVAD_BEFORE=<another zervad>, that binary takes its turn in each run too.
// Node finds ws through NODE_PATH, else <build-dir>/node-clients/node_modules (npm install --prefix
// <build-dir>/node-clients ws).
#include "BenchSupport.hpp"
#include "platform/Json.hpp"
#include "platform/Process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;
constexpr const char* kToken = "LongStreamTokenLongStreamToken";
constexpr const char* kSession = "5b3c1d2e-0000-4000-8000-000000000011";

std::filesystem::path sourceDir() {
    // __FILE__ may be relative to the build folder.
    return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path()).lexically_normal();
}

std::string fixture() {
    return (sourceDir() / ".." / "tests" / "fixtures" / "fake-claude-slow").lexically_normal().string();
}

std::string makeHome() {
    char pattern[] = "/tmp/zerva-long-stream-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return "";
    return pattern;
}

struct Server {
    std::shared_ptr<Process> process;
    std::thread waiter;
    uint16_t port = 0;
};

bool start(Server& s, const ProcessSpec& spec, const std::string& headers) {
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) return false;
    s.process = child.value();
    s.waiter = std::thread([&s] {
        ProcessWaitOptions options;
        options.timeout = std::chrono::seconds(1200);
        s.process->wait(nullptr, options);
    });
    const auto started = SteadyClock::now();
    while (SteadyClock::now() - started < std::chrono::seconds(60)) {
        bench::WebSocketClient probe(s.port, "/", headers);
        if (probe.ok()) return true;
        ::usleep(20000);
    }
    ::kill(s.process->pid(), SIGKILL);
    s.waiter.join();
    return false;
}

void stop(Server& s) {
    ::kill(s.process->pid(), SIGTERM);
    s.waiter.join();
}

struct Turn {
    bool ok = false;
    size_t deltas = 0;
    double deltasPerSecond = 0;
    double seconds = 0; // prompt sent -> turn end
};

// Sends `request`, then reads until `isEnd` says a message ends the turn; `isDelta` counts the deltas.
template <typename IsDelta, typename IsEnd>
Turn runTurn(bench::WebSocketClient& client, const std::string& request, IsDelta isDelta, IsEnd isEnd) {
    Turn turn;
    const auto sent = SteadyClock::now();
    SteadyClock::time_point first{}, last{};
    client.sendText(request);
    for (;;) {
        std::vector<std::string> messages;
        pollfd readable{client.fd(), POLLIN, 0};
        ::poll(&readable, 1, 600000);
        if (!client.readAvailable(messages)) {
            std::printf("the socket closed or stayed silent after %zu deltas\n", turn.deltas);
            return turn;
        }
        for (const std::string& text : messages) {
            if (isDelta(text)) {
                last = SteadyClock::now();
                if (turn.deltas++ == 0) first = last;
            } else if (isEnd(text)) {
                turn.seconds = std::chrono::duration<double>(SteadyClock::now() - sent).count();
                const double span = std::chrono::duration<double>(last - first).count();
                turn.deltasPerSecond = span > 0 ? static_cast<double>(turn.deltas - 1) / span : 0;
                turn.ok = turn.deltas > 0;
                return turn;
            }
        }
    }
}

void seedHome(const std::string& home) {
    const auto config = bench::writeGatewayConfig(
        home, kToken, Json::array({bench::claudeAgentJSON("slow", fixture(), true)}));
    bench::writeEmptySession(config, kSession, "slow", home);
}

// A fresh gateway in a fresh home for each run, so no run reads the replies an earlier one stored.
Turn gatewayTurn(const std::string& prompt, const std::string& zervad) {
    const std::string home = makeHome();
    seedHome(home);
    Server g;
    g.port = bench::freeLoopbackPort();
    ProcessSpec spec;
    spec.executable = zervad;
    spec.arguments = {"--port", std::to_string(g.port)};
    spec.environment = bench::gatewayEnvironment(home);
    spec.workingDirectory = home;
    const std::string headers = std::string("Authorization: Bearer ") + kToken + "\r\n";
    Turn turn;
    if (start(g, spec, headers)) {
        bench::WebSocketClient client(g.port, "/", headers);
        const std::string request = Json{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "prompt.submit"},
                                         {"params", {{"session_id", kSession}, {"text", prompt}}}}
                                        .dump();
        if (client.ok())
            turn = runTurn(
                client, request,
                [](const std::string& m) { return m.find("\"message.delta\"") != std::string::npos; },
                [](const std::string& m) {
                    if (m.find("\"error\"") != std::string::npos)
                        std::printf("turn failed: %.200s\n", m.c_str());
                    return m.find("\"turn.completed\"") != std::string::npos ||
                           m.find("\"error\"") != std::string::npos;
                });
        stop(g);
    } else {
        std::printf("zervad did not answer\n");
    }
    std::filesystem::remove_all(home);
    return turn;
}

std::string nodePath() {
    if (const char* set = std::getenv("NODE_PATH")) return set;
    const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    return (build / "node-clients" / "node_modules").string();
}

Turn relayTurn(const std::string& prompt) {
    const std::string home = makeHome();
    Server r;
    r.port = bench::freeLoopbackPort();
    ProcessSpec spec;
    spec.executable = "/usr/bin/env";
    spec.arguments = {"node", (sourceDir() / "stream_relay.js").string(), fixture(), std::to_string(r.port)};
    spec.environment = bench::gatewayEnvironment(home);
    spec.environment["NODE_PATH"] = nodePath();
    spec.environment["PATH"] = std::string("/usr/local/bin:/usr/bin:/bin");
    spec.workingDirectory = home;
    Turn turn;
    if (start(r, spec, "")) {
        bench::WebSocketClient client(r.port, "/");
        if (client.ok())
            turn = runTurn(
                client, prompt, [](const std::string& m) { return !m.empty(); },
                [](const std::string& m) { return m.empty(); });
        stop(r);
    } else {
        std::printf("the Node relay did not answer (is ws in NODE_PATH=%s?)\n", nodePath().c_str());
    }
    std::filesystem::remove_all(home);
    return turn;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto setting = [](const char* name, size_t fallback) {
        const char* v = std::getenv(name);
        return v && std::atol(v) > 0 ? static_cast<size_t>(std::atol(v)) : fallback;
    };
    const size_t bytes = setting("LONG_STREAM_MIB", 128) << 20;
    const size_t deltaBytes = setting("DELTA_BYTES", 2048);
    const size_t runs = setting("RUNS", 3);
    const std::string prompt = "long:" + std::to_string(bytes) + ":" + std::to_string(bytes / deltaBytes);
    std::printf("%zu MiB in %zu deltas of about %zu bytes, %zu runs taking turns\n", bytes >> 20,
                bytes / deltaBytes, deltaBytes, runs);
    struct Figures {
        std::string name, binary;
        std::vector<double> rates, times, rateRatios, timeRatios;
    };
    std::vector<Figures> gateways{{"zervad", ZERVAD_PATH, {}, {}, {}, {}}};
    if (const char* before = std::getenv("ZERVAD_BEFORE"))
        gateways.push_back({"before", before, {}, {}, {}, {}});
    std::vector<double> relayRates, relayTimes;
    for (size_t i = 0; i < runs; ++i) {
        const Turn relay = relayTurn(prompt);
        if (!relay.ok) {
            std::printf("run %zu: the relay's turn did not complete\n", i + 1);
            return 1;
        }
        relayRates.push_back(relay.deltasPerSecond);
        relayTimes.push_back(relay.seconds);
        std::printf("run %zu: relay  deltas/s %9.0f (%zu)  turn %7.3f s\n", i + 1, relay.deltasPerSecond,
                    relay.deltas, relay.seconds);
        for (Figures& f : gateways) {
            const Turn gateway = gatewayTurn(prompt, f.binary);
            if (!gateway.ok) {
                std::printf("run %zu: %s's turn did not complete\n", i + 1, f.name.c_str());
                return 1;
            }
            f.rates.push_back(gateway.deltasPerSecond);
            f.times.push_back(gateway.seconds);
            f.rateRatios.push_back(gateway.deltasPerSecond / relay.deltasPerSecond);
            f.timeRatios.push_back(gateway.seconds / relay.seconds);
            std::printf("run %zu: %-6s deltas/s %9.0f (%zu)  ratio %5.2f   turn %7.3f s  ratio %5.2f\n",
                        i + 1, f.name.c_str(), gateway.deltasPerSecond, gateway.deltas, f.rateRatios.back(),
                        gateway.seconds, f.timeRatios.back());
        }
    }
    std::printf("median of %zu runs: relay deltas/s %.0f, turn %.3f s\n", runs, median(relayRates),
                median(relayTimes));
    for (const Figures& f : gateways)
        std::printf("median of %zu runs: %-6s deltas/s %.0f ratio %.2f (goal >= 1)   turn %.3f s ratio %.2f "
                    "(goal <= 1.2)\n",
                    runs, f.name.c_str(), median(f.rates), median(f.rateRatios), median(f.times),
                    median(f.timeRatios));
    return 0;
}
