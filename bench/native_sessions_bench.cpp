// Listing the native Claude Code sessions of a home with 2,000 transcripts of realistic size (tens to
// hundreds of KiB: a metadata line, the prompt, then long tool results and answers), spread over 40
// project folders. "Cold" drops the transcripts' pages from the page cache before every listing (the
// folders stay cached: dropping those needs root); "warm" lists again and again. Goal: cold under 200 ms,
// warm under 20 ms on the reference machine.
#include "core/storage/NativeSessionReader.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zerva;

constexpr int kTranscripts = 2000;
constexpr int kProjects = 40;

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// One transcript in the shape Claude Code writes: about `targetBytes` long.
std::string transcript(int index, const std::string& cwd, size_t targetBytes, std::mt19937& rng) {
    const std::string stamp = "\"timestamp\":\"2025-03-01T10:00:00.000Z\"";
    const std::string common = "\"cwd\":" + jsonString(cwd) + ",\"sessionId\":\"s" + std::to_string(index) +
                               "\",\"version\":\"1.0.0\",\"gitBranch\":\"main\"," + stamp;
    std::string text = "{\"type\":\"summary\",\"summary\":\"Work on module " + std::to_string(index) +
                       "\",\"leafUuid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n";
    text += "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\"," + common +
            ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"Please refactor the parser in "
            "module " +
            std::to_string(index) + " so that errors name their line, and add tests\"}}\n";
    const std::string filler = "Lorem ipsum dolor sit amet, 中文内容也有一些, consectetur adipiscing elit. ";
    while (text.size() < targetBytes) {
        std::string body;
        const size_t length = 500 + rng() % 6000;
        while (body.size() < length)
            body += filler;
        text += "{" + common +
                ",\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\","
                "\"text\":" +
                jsonString(body) +
                "},{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Read\",\"input\":{}}]}}\n";
        text += "{" + common +
                ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
                "\"tool_use_id\":\"t1\",\"content\":" +
                jsonString(body + body) + "}]}}\n";
    }
    return text;
}

class FixtureHome {
public:
    FixtureHome() {
        char tmpl[] = "/tmp/zerva-native-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        root_ = tmpl;
        ::setenv("HOME", root_.c_str(), 1);
        std::mt19937 rng(42);
        size_t total = 0;
        for (int i = 0; i < kTranscripts; ++i) {
            const fs::path folder =
                root_ / ".claude" / "projects" / ("-home-dev-project-" + std::to_string(i % kProjects));
            fs::create_directories(folder);
            // Mostly 20-200 KiB, a tenth up to 1 MiB.
            const size_t size = (rng() % 10 == 0) ? 200'000 + rng() % 800'000 : 20'000 + rng() % 180'000;
            const std::string text =
                transcript(i, "/home/dev/project-" + std::to_string(i % kProjects), size, rng);
            const fs::path path =
                folder / ("0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i) + ".jsonl");
            FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fflush(f);
            ::fdatasync(::fileno(f));
            std::fclose(f);
            total += text.size();
            files_.push_back(path);
        }
        std::fprintf(stderr, "fixture: %d transcripts, %.1f MiB\n", kTranscripts, total / 1048576.0);
    }
    ~FixtureHome() { fs::remove_all(root_); }

    void dropPageCache() const {
        for (const fs::path& path : files_) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }

private:
    fs::path root_;
    std::vector<fs::path> files_;
};

FixtureHome& fixture() {
    static FixtureHome home;
    return home;
}

void ListClaudeSessionsCold(benchmark::State& state) {
    const FixtureHome& home = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        home.dropPageCache();
        state.ResumeTiming();
        auto sessions = NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code", std::nullopt);
        if (sessions.size() != 150) state.SkipWithError("expected 150 sessions");
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(ListClaudeSessionsCold)->Unit(benchmark::kMillisecond)->Iterations(10);

void ListClaudeSessionsWarm(benchmark::State& state) {
    fixture();
    NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code", std::nullopt);
    for (auto _ : state) {
        auto sessions = NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code", std::nullopt);
        if (sessions.size() != 150) state.SkipWithError("expected 150 sessions");
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(ListClaudeSessionsWarm)->Unit(benchmark::kMillisecond);

// A folder filter that matches one project in forty: the listing opens transcripts until the cap of 150
// matches or the transcripts run out (here: all 2,000).
void ListClaudeSessionsFilteredWarm(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        auto sessions = NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code",
                                                          std::string("/home/dev/project-7"));
        if (sessions.size() != 50) state.SkipWithError("expected 50 sessions");
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(ListClaudeSessionsFilteredWarm)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
