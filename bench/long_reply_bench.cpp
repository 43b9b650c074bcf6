// A long reply through the real zervad: fake-claude-slow prints a reply in text deltas (then the whole
// text in its assistant message and result, as the agent does) and a loopback WebSocket client reads the
// turn. Prints, beside the same agent read straight from its pipe (the floor):
//   - the agent's exit -> turn end: from the agent's last step (its monotonic clock, logged) to
//     "turn.completed" at the client (negative when it came before that step: the gateway ends a turn on
//     the agent's result line), and to the end of its output at the pipe;
//   - for the 1 MB reply, the session file's write as the store makes it and its syncs' own share: the end
//     event waits for the reply's file on disk, synced;
//   - last delta -> turn end: from the last "message.delta" to "turn.completed" at the client, and from the
//     last delta line to the agent's exit at the pipe;
//   - the gateway's peak resident memory added during the turn, per byte of text, measured once the start has
//     indexed the stored sessions (as for the prompts below) and the gateway has served one short turn (a
//     reply naming an image, in a session of its own): what a process's first turn pays once (its turn
//     thread's allocator pages, the regex library's pages that the first scan for image references touches,
//     about 0.7 bytes per byte of a megabyte) is the process's, not the reply's, and is printed apart;
//   - SIGTERM in the middle of the stream -> exit, beside the agent alone stopped the same way;
//   - a 1 MB and a 32 MiB prompt from the client (LONG_PROMPT_MIB sets the second), which fake-claude reads
//     from its standard input: prompt sent -> turn.completed and the peak memory added per byte, beside the
//     agent given the same prompt on its standard input by this program. The prompt is sent once the
//     gateway's start has indexed the sessions the earlier turns left (a search answers then): that pass
//     reads each stored reply whole, and its memory is the start's, not the prompt's.
// Sizes: 1 MB in 20,000 deltas and 128 MiB in 20,000 deltas (LONG_REPLY_MIB sets the second). The 1 MB
// reply is one line again and again, then (code, code2) a real text: this repository's sources, two
// different megabytes of them in turn, whose search grams cost what a real answer's do (the repeated line
// has about a hundred): the first in a store that holds no such text, the second beside it.
#include "BenchSupport.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Json.hpp"
#include "platform/Process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;
constexpr const char* kToken = "LongReplyTokenLongReplyToken";
constexpr const char* kSession = "5b3c1d2e-0000-4000-8000-000000000001";
// One session for each reply case, so that none reads the replies an earlier case left in its session.
constexpr const char* kReplySessions[] = {kSession, "5b3c1d2e-0000-4000-8000-000000000003",
                                          "5b3c1d2e-0000-4000-8000-000000000004",
                                          "5b3c1d2e-0000-4000-8000-000000000005"};
constexpr const char* kPromptSession = "5b3c1d2e-0000-4000-8000-000000000002";
// The short turn each measured one comes after.
constexpr const char* kWarmSession = "5b3c1d2e-0000-4000-8000-000000000006";

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string fixture(const char* name = "fake-claude-slow") {
    // __FILE__ may be relative to the build folder: made absolute before HOME changes.
    return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / ".." / "tests" /
                                     "fixtures" / name)
        .lexically_normal()
        .string();
}

std::string longPrompt(size_t bytes) {
    std::string text = "scenario:reply ";
    while (text.size() < bytes)
        text += "第一段文字 The quick brown fox jumps over the lazy dog.\n";
    return text;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
double statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
    return 0;
}

// The ends the agent has logged, each its last step on the monotonic clock (the steady clock's).
std::vector<SteadyClock::time_point> agentEnds(const std::string& home) {
    std::ifstream in(home + "/fake-claude-slow-ends.log");
    std::vector<SteadyClock::time_point> ends;
    for (std::string line; std::getline(in, line);) {
        auto parsed = loose::parse(line);
        int64_t ns = parsed ? loose::integer(*parsed, "monotonic_ns").value_or(0) : 0;
        ends.push_back(SteadyClock::time_point(std::chrono::nanoseconds(ns)));
    }
    return ends;
}

SteadyClock::time_point agentEnd(const std::string& home) {
    auto ends = agentEnds(home);
    return ends.empty() ? SteadyClock::time_point{} : ends.back();
}

// The end of the turn that started after `before` ends were logged: the gateway may tell its client before
// the agent takes its last step (it ends the turn on the agent's result line), so this waits for it a while.
SteadyClock::time_point agentEndAfter(const std::string& home, size_t before) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    for (;;) {
        auto ends = agentEnds(home);
        if (ends.size() > before || SteadyClock::now() > deadline)
            return ends.size() > before ? ends[before] : SteadyClock::time_point{};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void resetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Floor {
    double lastDeltaToEnd = -1; // seconds
    double exitToEnd = -1;      // the agent's last step -> the end of its output here
};

// The agent alone, its output read from the pipe: last delta line -> exit, or (stopAfterHalf) SIGTERM
// halfway -> exit.
Floor floorRun(const std::string& home, const std::string& prompt, bool stopAfterHalf) {
    ProcessSpec spec;
    spec.executable = fixture();
    spec.arguments = {prompt};
    spec.environment = bench::gatewayEnvironment(home);
    spec.workingDirectory = home;
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) return {};
    SteadyClock::time_point lastDelta = SteadyClock::now(), stopped{};
    size_t deltas = 0;
    ProcessWaitOptions options;
    options.timeout = std::chrono::seconds(600);
    child.value()->wait(
        [&](const std::string& line) {
            if (line.find("\"text_delta\"") == std::string::npos) return;
            lastDelta = SteadyClock::now();
            if (stopAfterHalf && ++deltas == 10000) {
                stopped = SteadyClock::now();
                ::kill(child.value()->pid(), SIGTERM);
            }
        },
        options);
    const auto ended = SteadyClock::now();
    return {secondsBetween(stopAfterHalf ? stopped : lastDelta, ended),
            secondsBetween(agentEnd(home), ended)};
}

// fake-claude given the prompt on its standard input, as the gateway gives it: written -> exit.
double promptFloor(const std::string& home, const std::string& prompt) {
    ProcessSpec spec;
    spec.executable = fixture("fake-claude");
    spec.arguments = {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json"};
    spec.environment = bench::gatewayEnvironment(home);
    spec.workingDirectory = home;
    spec.pipeStdin = true;
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) return -1;
    const auto started = SteadyClock::now();
    const std::string line =
        Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", prompt}}}}.dump() + "\n";
    std::thread writer([&] { (void)child.value()->writeStdin(line, std::chrono::seconds(120)); });
    ProcessWaitOptions options;
    options.timeout = std::chrono::seconds(600);
    child.value()->wait([](const std::string&) {}, options);
    writer.join();
    return secondsSince(started);
}

struct Gateway {
    std::shared_ptr<Process> process;
    std::thread waiter;
    std::atomic<bool> exited{false};
    SteadyClock::time_point exitedAt;
    uint16_t port = 0;
};

bool startGateway(Gateway& g, const std::string& home) {
    g.port = bench::freeLoopbackPort();
    ProcessSpec spec;
    spec.executable = ZERVAD_PATH;
    spec.arguments = {"--port", std::to_string(g.port)};
    spec.environment = bench::gatewayEnvironment(home);
    spec.workingDirectory = home;
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) return false;
    g.process = child.value();
    g.waiter = std::thread([&g] {
        ProcessWaitOptions options;
        options.timeout = std::chrono::seconds(1200);
        g.process->wait(nullptr, options);
        g.exitedAt = SteadyClock::now();
        g.exited = true;
    });
    const auto started = SteadyClock::now();
    while (secondsSince(started) < 60) {
        bench::WebSocketClient probe(g.port, "/", std::string("Authorization: Bearer ") + kToken + "\r\n");
        if (probe.ok()) return true;
        ::usleep(20000);
    }
    // Not left running, nor its waiter joinable when the caller gives up.
    ::kill(g.process->pid(), SIGKILL);
    g.waiter.join();
    std::printf("zervad did not answer on port %u within 60 s\n", static_cast<unsigned>(g.port));
    return false;
}

void stopGateway(Gateway& g) {
    if (!g.exited) ::kill(g.process->pid(), SIGTERM);
    g.waiter.join();
}

struct Turn {
    bool ok = false;
    double lastDeltaToEnd = 0; // seconds
    double exitToEnd = 0;      // the agent's last step -> turn.completed
    double peakAddedBytes = 0;
    size_t deltas = 0;
};

// One prompt over a WebSocket; with stopAfter, SIGTERM to the gateway after that many deltas, returning
// once it has exited.
Turn runTurn(Gateway& g, const std::string& home, const std::string& prompt, size_t stopAfter = 0,
             const char* sessionID = kSession) {
    Turn turn;
    bench::WebSocketClient client(g.port, "/", std::string("Authorization: Bearer ") + kToken + "\r\n");
    if (!client.ok()) return turn;
    const pid_t pid = g.process->pid();
    // As for the prompts below: the start's pass over the earlier turns' replies is not the turn's memory.
    if (bench::loopbackGet(g.port, "/api/sessions/search?q=quick", kToken).status != 200) return turn;
    resetPeak(pid);
    const double baseKiB = statusKiB(pid, "VmRSS");
    Json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "prompt.submit"},
                    {"params", {{"session_id", sessionID}, {"text", prompt}}}};
    const size_t endsBefore = agentEnds(home).size();
    client.sendText(request.dump());
    SteadyClock::time_point lastDelta = SteadyClock::now();
    for (;;) {
        std::vector<std::string> messages;
        // The agent may take long to print its closing lines: the wait is for the gateway, not for it.
        pollfd readable{client.fd(), POLLIN, 0};
        ::poll(&readable, 1, 600000);
        if (!client.readAvailable(messages)) {
            std::printf("the socket closed or stayed silent for 20 s after %zu deltas\n", turn.deltas);
            return turn;
        }
        for (const std::string& text : messages) {
            if (text.find("\"message.delta\"") != std::string::npos) {
                lastDelta = SteadyClock::now();
                if (++turn.deltas == stopAfter) {
                    const auto sent = SteadyClock::now();
                    ::kill(pid, SIGTERM);
                    g.waiter.join();
                    turn.lastDeltaToEnd = std::chrono::duration<double>(g.exitedAt - sent).count();
                    turn.ok = true;
                    return turn;
                }
            } else if (text.find("\"turn.completed\"") != std::string::npos) {
                const auto completed = SteadyClock::now();
                turn.lastDeltaToEnd = secondsSince(lastDelta);
                turn.peakAddedBytes = (statusKiB(pid, "VmHWM") - baseKiB) * 1024.0;
                turn.exitToEnd = secondsBetween(agentEndAfter(home, endsBefore), completed);
                turn.ok = true;
                return turn;
            } else if (text.find("\"error\"") != std::string::npos) {
                std::printf("turn failed: %.200s\n", text.c_str());
                return turn;
            }
        }
    }
}

// A prompt over a WebSocket to the agent that reads it from its standard input: sent -> turn.completed.
Turn runPrompt(Gateway& g, const std::string& prompt) {
    Turn turn;
    bench::WebSocketClient client(g.port, "/", std::string("Authorization: Bearer ") + kToken + "\r\n");
    if (!client.ok()) return turn;
    const pid_t pid = g.process->pid();
    if (bench::loopbackGet(g.port, "/api/sessions/search?q=quick", kToken).status != 200) return turn;
    std::string request = Json{{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "prompt.submit"},
                               {"params", {{"session_id", kPromptSession}, {"text", prompt}}}}
                              .dump();
    resetPeak(pid);
    const double baseKiB = statusKiB(pid, "VmRSS");
    const auto started = SteadyClock::now();
    client.sendText(request);
    std::string().swap(request);
    for (;;) {
        std::vector<std::string> messages;
        pollfd readable{client.fd(), POLLIN, 0};
        ::poll(&readable, 1, 600000);
        if (!client.readAvailable(messages)) return turn;
        for (const std::string& text : messages) {
            if (text.find("\"turn.completed\"") != std::string::npos) {
                turn.lastDeltaToEnd = secondsSince(started);
                turn.peakAddedBytes = (statusKiB(pid, "VmHWM") - baseKiB) * 1024.0;
                turn.ok = true;
                return turn;
            }
            if (text.find("\"error\"") != std::string::npos) {
                std::printf("prompt failed: %.200s\n", text.c_str());
                return turn;
            }
        }
    }
}

// One short turn, whose first-turn costs the measured turn then does not carry; the peak it added.
double warmUp(Gateway& g, const std::string& home) {
    return runTurn(g, home, "long:70:1 text:" + home + "/short-reply.txt", 0, kWarmSession).peakAddedBytes;
}

// A file in `home` holding `bytes` bytes of this repository's sources from byte `from` of them (by name);
// its path.
std::string sourceText(const std::string& home, size_t from, size_t bytes) {
    const std::filesystem::path sources =
        std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / ".." / "src")
            .lexically_normal();
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources))
        if (entry.is_regular_file() &&
            (entry.path().extension() == ".cpp" || entry.path().extension() == ".hpp"))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.size() >= from + bytes) break;
    }
    const std::string path = home + "/answer-" + std::to_string(from) + ".txt";
    std::ofstream(path, std::ios::binary) << text.substr(std::min(from, text.size()), bytes);
    return path;
}

// The store's write of a session file as the turn's end makes it (a temporary written, fsynced, renamed over
// the file, the folder fsynced), beside the same write without the two syncs: the difference is the syncs'
// own share of the turn's end. Medians of a few writes of the file the turn left, in its own folder.
struct WriteCost {
    double synced = 0;
    double unsynced = 0;
};
WriteCost sessionWriteCost(const std::string& home, const char* session) {
    const std::filesystem::path folder = std::filesystem::path(home) / ".config" / "Zerva" / "sessions";
    std::ifstream in(folder / (std::string(session) + ".json"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::filesystem::path target = folder / ".write-cost.json";
    auto fs = makePosixFileSystem();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> synced, unsynced;
    for (int round = 0; round < 7; ++round) {
        auto start = SteadyClock::now();
        (void)fs->writeFileAtomic(target, bytes, 0600);
        synced.push_back(secondsSince(start));
        start = SteadyClock::now();
        const std::filesystem::path temporary = folder / ".write-cost.tmp";
        std::ofstream(temporary, std::ios::binary) << bytes;
        std::filesystem::rename(temporary, target);
        unsynced.push_back(secondsSince(start));
    }
    std::filesystem::remove(target);
    return {median(synced), median(unsynced)};
}

void seedHome(const std::string& home) {
    // "ask" asks before tools, so its prompt goes to its standard input.
    const auto config = bench::writeGatewayConfig(
        home, kToken,
        Json::array({bench::claudeAgentJSON("slow", fixture(), true),
                     bench::claudeAgentJSON("ask", fixture("fake-claude"), false)}));
    for (const char* id : kReplySessions)
        bench::writeEmptySession(config, id, "slow", home);
    bench::writeEmptySession(config, kWarmSession, "slow", home);
    std::ofstream(home + "/short-reply.txt")
        << "The chart is at ![chart](/tmp/chart.png), also file:///tmp/b.jpg.\n";
    bench::writeEmptySession(config, kPromptSession, "ask", home);
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as it is measured
    char pattern[] = "/tmp/zerva-long-reply-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string home = pattern;
    seedHome(home);
    const size_t bigMiB = std::getenv("LONG_REPLY_MIB") ? std::atoi(std::getenv("LONG_REPLY_MIB")) : 128;
    struct Case {
        const char* label;
        size_t bytes;
        std::string words;
    } cases[] = {{"1 MB", 1000000, ""},
                 {"code", 1000000, " text:" + sourceText(home, 0, 1000000)},
                 {"code2", 1000000, " text:" + sourceText(home, 1000000, 1000000)},
                 {"large", bigMiB << 20, ""}};
    int status = 0;
    static_assert(std::size(cases) <= std::size(kReplySessions));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const std::string prompt = "long:" + std::to_string(c.bytes) + ":20000" + c.words;
        const Floor floor = floorRun(home, prompt, false);
        Gateway g;
        if (!startGateway(g, home)) {
            std::printf("zervad did not start\n");
            return 1;
        }
        const double firstTurn = warmUp(g, home);
        Turn turn = runTurn(g, home, prompt, 0, kReplySessions[k]);
        stopGateway(g);
        if (!turn.ok) {
            std::printf("%s: the turn did not complete\n", c.label);
            status = 1;
            continue;
        }
        std::printf("%-6s %9zu bytes: agent's exit -> turn.completed %8.1f ms   pipe floor (exit -> end of "
                    "output) %6.1f ms   ratio %6.2f%s\n",
                    c.label, c.bytes, turn.exitToEnd * 1e3, floor.exitToEnd * 1e3,
                    turn.exitToEnd / floor.exitToEnd, turn.exitToEnd < 0 ? " (ended before the agent)" : "");
        if (k == 0) {
            // The end waits for the reply's file on disk: how much of it is the disk's syncs.
            const WriteCost cost = sessionWriteCost(home, kReplySessions[k]);
            std::printf(
                "%-6s %9zu bytes: the session file's write %6.1f ms, of it the syncs %6.1f ms = %4.0f%% "
                "of exit -> turn.completed\n",
                c.label, c.bytes, cost.synced * 1e3, (cost.synced - cost.unsynced) * 1e3,
                100 * (cost.synced - cost.unsynced) / turn.exitToEnd);
        }
        std::printf("%-6s %9zu bytes: last delta -> turn.completed %8.1f ms   pipe floor (last delta -> "
                    "exit) %8.1f ms   ratio %6.2f\n",
                    c.label, c.bytes, turn.lastDeltaToEnd * 1e3, floor.lastDeltaToEnd * 1e3,
                    turn.lastDeltaToEnd / floor.lastDeltaToEnd);
        std::printf("%-6s %9zu bytes: peak RSS added %8.1f MiB = %5.2f bytes per byte of text (goal <= 2); "
                    "the process's short first turn before it: %.1f MiB\n",
                    c.label, c.bytes, turn.peakAddedBytes / 1048576.0,
                    turn.peakAddedBytes / static_cast<double>(c.bytes), firstTurn / 1048576.0);
    }
    // SIGTERM halfway through the large reply.
    {
        const std::string prompt = "long:" + std::to_string(bigMiB << 20) + ":20000";
        const double floor = floorRun(home, prompt, true).lastDeltaToEnd;
        Gateway g;
        if (!startGateway(g, home)) return 1;
        Turn turn = runTurn(g, home, prompt, 10000);
        if (g.waiter.joinable()) stopGateway(g);
        std::printf("SIGTERM halfway through the large reply -> exit: zervad %8.1f ms   the agent alone "
                    "%8.1f ms   ratio %6.2f\n",
                    turn.lastDeltaToEnd * 1e3, floor * 1e3, turn.lastDeltaToEnd / floor);
    }
    // Long prompts from the client: 1 MB and LONG_PROMPT_MIB.
    const size_t promptMiB = std::getenv("LONG_PROMPT_MIB") ? std::atoi(std::getenv("LONG_PROMPT_MIB")) : 32;
    for (const size_t bytes : {size_t{1000000}, promptMiB << 20}) {
        const std::string prompt = longPrompt(bytes);
        const double floor = promptFloor(home, prompt);
        Gateway g;
        if (!startGateway(g, home)) return 1;
        warmUp(g, home);
        Turn turn = runPrompt(g, prompt);
        stopGateway(g);
        if (turn.ok) {
            std::printf(
                "prompt %9zu bytes: sent -> turn.completed %8.1f ms   the agent alone (stdin -> exit) "
                "%8.1f ms   ratio %6.2f\n",
                prompt.size(), turn.lastDeltaToEnd * 1e3, floor * 1e3, turn.lastDeltaToEnd / floor);
            std::printf(
                "prompt %9zu bytes: peak RSS added %8.1f MiB = %5.2f bytes per byte of prompt (goal <= 2)\n",
                prompt.size(), turn.peakAddedBytes / 1048576.0,
                turn.peakAddedBytes / static_cast<double>(prompt.size()));
        } else {
            std::printf("prompt %zu bytes: the turn did not complete\n", prompt.size());
            status = 1;
        }
    }
    std::filesystem::remove_all(home);
    return status;
}
