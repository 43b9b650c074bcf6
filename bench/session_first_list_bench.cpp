// The first session list after a start: stores of 10, 10,000 and 50,000 sessions of realistic size (user
// prompts, answers with code, tool output, a tenth of them in Chinese), written as the session store writes
// them, in a temporary home each. For every store the real zervad is started on a loopback port and the
// time from its exec until `GET /api/sessions` first answers with every session counted is printed beside
// the time to read the same bytes as one file (the floor) and beside the 10-session store's time, as
// ratios; then the time until a search asked right after that list answers (it needs the search index).
// Each store is started without the store's summary cache (every file read before the list), then with the
// cache that start left. Arguments: the store sizes (default 10 10000 50000). RUNS=<n> starts each store n
// times each way and prints the medians. KEEP=1 leaves each store's home in place (its path printed) for
// profiling zervad on it. Figures are for comparing runs on one machine.
#include "BenchSupport.hpp"
#include "core/models/PylonSession.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Json.hpp"
#include "platform/Process.hpp"
#include "platform/Random.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

const char* const kToken = "bench-token-0123456789abcdef";

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A fixed sequence, so that every run writes the same stores.
struct Rng {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const char* const kWords[] = {"build",   "parser",  "socket", "render", "cache",  "thread",    "index",
                              "folder",  "commit",  "branch", "review", "merge",  "patch",     "test",
                              "retry",   "timeout", "buffer", "stream", "agent",  "model",     "prompt",
                              "session", "window",  "layout", "button", "Failed", "TypeError", "config"};
const char* const kChinese[] = {"修复", "登录", "页面", "测试", "构建",
                                "会话", "搜索", "文件", "错误", "代码"};

std::string words(Rng& rng, size_t bytes, bool chinese) {
    std::string text;
    while (text.size() < bytes) {
        if (chinese && rng.below(3) == 0)
            text += kChinese[rng.below(std::size(kChinese))];
        else
            text += kWords[rng.below(std::size(kWords))];
        text += rng.below(12) == 0 ? ".\n" : " ";
    }
    return text;
}

std::string code(Rng& rng, size_t lines) {
    std::string text = "```cpp\n";
    for (size_t i = 0; i < lines; ++i)
        text += "    if (" + std::string(kWords[rng.below(std::size(kWords))]) + "_ != nullptr) return " +
                kWords[rng.below(std::size(kWords))] + "(" + std::to_string(rng.below(1000)) + ");\n";
    return text + "```\n";
}

PylonSession makeSession(int i, Rng& rng, Timestamp now) {
    const bool chinese = i % 10 == 3;
    PylonSession s;
    s.id = Uuid::makeLower();
    s.agentID = "codex";
    s.provider = "codex";
    s.cwd = "/home/u/code/project-" + std::to_string(i % 40);
    s.createdAt = Dates::wholeSeconds(now) - std::chrono::seconds(3600 + 60 * i);
    s.updatedAt = s.createdAt + std::chrono::seconds(rng.below(3000));
    s.revision = 1;
    const size_t turns = 2 + rng.below(10);
    for (size_t t = 0; t < turns; ++t) {
        PylonMessage user;
        user.id = Uuid::makeLower();
        user.role = PylonMessage::Role::user;
        user.content = words(rng, 40 + rng.below(300), chinese);
        user.createdAt = s.createdAt;
        if (t == 0) s.title = user.content.substr(0, user.content.find_first_of(".\n"));
        s.messages.push_back(std::move(user));
        if (rng.below(2) == 0) {
            PylonMessage tool;
            tool.id = Uuid::makeLower();
            tool.role = PylonMessage::Role::tool;
            tool.toolName = "shell";
            tool.toolCallID = "call_" + std::to_string(rng.next() % 1000000);
            tool.toolStatus = "completed";
            tool.content = "$ grep -rn " + std::string(kWords[rng.below(std::size(kWords))]) + " src\n" +
                           words(rng, 100 + rng.below(1200), false);
            tool.createdAt = s.createdAt;
            s.messages.push_back(std::move(tool));
        }
        PylonMessage answer;
        answer.id = Uuid::makeLower();
        answer.role = PylonMessage::Role::assistant;
        answer.content = words(rng, 100 + rng.below(900), chinese);
        if (rng.below(3) == 0) answer.content += code(rng, 3 + rng.below(20));
        answer.createdAt = s.createdAt;
        s.messages.push_back(std::move(answer));
        s.revision += 2;
    }
    return s;
}

struct Store {
    std::filesystem::path home;
    size_t sessions = 0;
    size_t bytes = 0;
    double oneFileSeconds = 0; // reading the same bytes as one file
};

// Writes `count` sessions into a fresh home, and all of their bytes once more as one file.
Store writeStore(size_t count) {
    Store store;
    store.sessions = count;
    store.home =
        std::filesystem::temp_directory_path() / ("zerva-first-list-" + Uuid::makeLower().substr(0, 8));
    const std::filesystem::path dataRoot = store.home / ".config" / "Zerva";
    std::filesystem::create_directories(dataRoot / "sessions");
    ConfigStore(dataRoot).update([](ZervaConfig& config) { config.pairingToken = kToken; });
    Rng rng{0x9e3779b97f4a7c15ull + count};
    const Timestamp now = Dates::now();
    std::ofstream all(store.home / "all-sessions.bin", std::ios::binary);
    for (size_t i = 0; i < count; ++i) {
        const PylonSession s = makeSession(static_cast<int>(i), rng, now);
        const std::string text = dumpPretty(Json(s));
        std::ofstream(dataRoot / "sessions" / (s.id + ".json"), std::ios::binary) << text;
        all << text;
        store.bytes += text.size();
    }
    all.close();
    // The session files were just written, so they sit in the page cache: so does the one file, read once
    // before it is timed.
    std::string buffer(store.bytes, '\0');
    for (int pass = 0; pass < 2; ++pass) {
        const SteadyClock::time_point start = SteadyClock::now();
        int fd = ::open((store.home / "all-sessions.bin").c_str(), O_RDONLY | O_CLOEXEC);
        size_t got = 0;
        for (ssize_t n;
             got < buffer.size() && (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;)
            got += static_cast<size_t>(n);
        ::close(fd);
        store.oneFileSeconds = secondsSince(start);
    }
    return store;
}

int64_t totalOf(const std::string& body) {
    const size_t at = body.rfind("\"total\":");
    return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + 8);
}

// Processor seconds `pid` has used (user and system), which a machine busy with others stretches far less
// than the wall clock.
double processorSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // After the name: the state is field 3; utime and stime are fields 14 and 15.
    for (int k = 3; k <= 15 && fields >> field; ++k)
        if (k >= 14) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Start {
    double listSeconds = -1;   // exec until a list counting every session
    double listProcessor = -1; // zervad's processor time by then
    double searchSeconds = -1; // that list until a search answered
    size_t hits = 0;
};

std::filesystem::path cacheOf(const Store& store) {
    return store.home / ".config" / "Zerva" / "sessions" / ".summaries.cache";
}

// `leaveCache`: waits until the cache is written before zervad is stopped (a store of fewer than 256 files
// keeps none).
Start startZervad(const Store& store, bool leaveCache) {
    Start figures;
    const uint16_t port = bench::freeLoopbackPort();
    ProcessSpec spec;
    spec.executable = ZERVAD_PATH;
    spec.arguments = {"--port", std::to_string(port)};
    spec.environment = {{"HOME", store.home.string()}, {"PATH", "/usr/bin:/bin"}};
    spec.workingDirectory = store.home.string();
    const SteadyClock::time_point started = SteadyClock::now();
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) return figures;
    while (secondsSince(started) < 120) {
        bench::LoopbackAnswer listed = bench::loopbackGet(port, "/api/sessions?agent=codex&limit=50", kToken);
        // The route counts at most the newest 500 stored sessions; it answers once every file is listed.
        if (listed.status == 200 && totalOf(listed.body) == std::min<int64_t>(store.sessions, 500)) {
            figures.listSeconds = secondsSince(started);
            figures.listProcessor = processorSecondsOf(child.value()->pid());
            break;
        }
        ::usleep(1000);
    }
    if (figures.listSeconds >= 0) {
        const SteadyClock::time_point asked = SteadyClock::now();
        bench::LoopbackAnswer found =
            bench::loopbackGet(port, "/api/sessions/search?agent=codex&limit=1000&q=TypeError%20config", kToken);
        figures.searchSeconds = found.status == 200 ? secondsSince(asked) : -1;
        for (size_t at = 0; (at = found.body.find("\"session_id\"", at)) != std::string::npos; ++at)
            ++figures.hits;
    }
    const SteadyClock::time_point asked = SteadyClock::now();
    while (leaveCache && store.sessions >= 256 && !std::filesystem::exists(cacheOf(store)) &&
           secondsSince(asked) < 120)
        ::usleep(10000);
    child.value()->terminateGracefully(std::chrono::milliseconds(0), std::chrono::seconds(5));
    ProcessWaitOptions options;
    options.timeout = std::chrono::seconds(30);
    child.value()->wait(nullptr, options);
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
    if (sizes.empty()) sizes = {10, 10000, 50000};
    const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 1;
    double smallest[2] = {-1, -1};
    double smallestProcessor[2] = {-1, -1};
    for (size_t count : sizes) {
        const Store store = writeStore(count);
        for (int cached = 0; cached < 2; ++cached) {
            std::vector<double> lists, searches, processors;
            size_t hits = 0;
            for (int run = 0; run < runs; ++run) {
                if (!cached) std::filesystem::remove(cacheOf(store));
                const Start start = startZervad(store, !cached);
                lists.push_back(start.listSeconds);
                processors.push_back(start.listProcessor);
                searches.push_back(start.searchSeconds);
                hits = start.hits;
            }
            const double list = median(lists);
            const double processor = median(processors);
            if (smallest[cached] < 0) smallest[cached] = list;
            if (smallestProcessor[cached] < 0) smallestProcessor[cached] = processor;
            std::printf(
                "%6zu sessions (%6.1f MiB) %-14s first full list %.3f s, one file of the same bytes "
                "%.3f s (x%.1f), x%.2f of the %zu-session store; zervad's processor time by then %.2f s "
                "(x%.2f); a search right after it %.3f s (%zu hits)\n",
                count, static_cast<double>(store.bytes) / (1 << 20),
                cached ? "with cache:" : "without cache:", list, store.oneFileSeconds,
                list / store.oneFileSeconds, list / smallest[cached], sizes.front(), processor,
                processor / smallestProcessor[cached], median(searches), hits);
            std::fflush(stdout);
        }
        if (std::getenv("KEEP"))
            std::printf("       kept in %s\n", store.home.c_str());
        else
            std::filesystem::remove_all(store.home);
    }
    return 0;
}
