// The session store with 10,000 stored sessions of four messages each: opening the store (the index is
// built from the files), a list page as the session list route asks for it (500 summaries) and as a page of
// 50, a search that finds nothing, opening one session and appending a message. Figures are for comparing
// runs on one machine (bench/gateway_load.py measures the same through the real zervad).
#include "core/router/ZervaRouter.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace zerva;

constexpr int kSessions = 10000;

const char* const kWords[] = {"build",  "parser", "socket", "render", "cache", "thread", "index",
                              "folder", "commit", "branch", "review", "merge", "patch",  "test"};

// The folder of stored sessions, written once per process.
const std::filesystem::path& fixture() {
    static const std::filesystem::path base = [] {
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zerva-session-bench-" + Uuid::makeLower().substr(0, 8));
        std::filesystem::create_directories(dir / "sessions");
        for (int i = 0; i < kSessions; ++i) {
            PylonSession s;
            s.id = "bench-" + std::to_string(i);
            s.agentID = "codex";
            s.title = "Session " + std::to_string(i) + " about " + kWords[i % 14];
            s.cwd = "/home/u/project-" + std::to_string(i % 20);
            s.createdAt = s.updatedAt = Dates::wholeSeconds(Dates::now()) - std::chrono::seconds(i);
            for (int k = 0; k < 4; ++k) {
                PylonMessage m;
                m.id = s.id + "-" + std::to_string(k);
                m.role = k % 2 ? PylonMessage::Role::assistant : PylonMessage::Role::user;
                for (int w = 0; w < 18; ++w)
                    m.content += std::string(kWords[(i * 7 + k * 3 + w) % 14]) + " ";
                m.createdAt = s.createdAt;
                s.messages.push_back(std::move(m));
            }
            std::ofstream(dir / "sessions" / (s.id + ".json")) << dumpPretty(Json(s));
        }
        std::atexit([] { std::filesystem::remove_all(base); });
        return dir;
    }();
    return base;
}

SessionStore& store() {
    static SessionStore opened(fixture());
    return opened;
}

void Open(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        SessionStore s(fixture());
        benchmark::DoNotOptimize(&s);
    }
}
BENCHMARK(Open)->Unit(benchmark::kMillisecond)->Iterations(5);

void ListRoutePage(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(store().list(std::string("codex"), std::nullopt, state.range(0), 0));
}
BENCHMARK(ListRoutePage)->Arg(500)->Arg(50)->Unit(benchmark::kMicrosecond);

void ListFolded(benchmark::State& state) {
    for (auto _ : state) {
        auto page = store().list(std::string("codex"), std::nullopt, 500, 0);
        benchmark::DoNotOptimize(ZervaRouter::foldSessionListing(page.items, {}));
    }
}
BENCHMARK(ListFolded)->Unit(benchmark::kMicrosecond);

void SearchNothing(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(store().search("qqzzx nothing", std::string("codex"), 30));
}
BENCHMARK(SearchNothing)->Unit(benchmark::kMicrosecond);

void GetOne(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(store().get("bench-777"));
}
BENCHMARK(GetOne)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
