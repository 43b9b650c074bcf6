// The safety guard and the usage ledger on a turn's path: taking and giving back a permit with no other
// turn around, and recording a turn's usage (file write included) with the session table full.
#include "core/safety/ProviderSafetyGuard.hpp"
#include "core/safety/UsageCostTracker.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace zerva;

// System time plus a step after every turn, so the turn stamps of the last minute stay as many as a real
// pace leaves (one turn per `step`), instead of piling up as a loop of back-to-back turns would.
class SteppingClock : public SafetyClock {
public:
    explicit SteppingClock(std::chrono::seconds step) : step_(step) {}
    Timestamp now() override { return Dates::now() + offset_; }
    bool sleepUntil(Timestamp, std::stop_token stop) override { return !stop.stop_requested(); }
    void step() { offset_ += step_; }

private:
    std::chrono::seconds step_;
    std::chrono::seconds offset_{0};
};

// Default policy without the pause (which would sleep): serialised, capped at 10 a minute.
void PermitAcquireRelease(benchmark::State& state) {
    auto clock = std::make_shared<SteppingClock>(std::chrono::seconds(state.range(0)));
    ProviderSafetyGuard guard(clock);
    SafetyPolicy policy;
    policy.minIntervalSeconds = 0;
    for (auto _ : state) {
        auto permit = guard.acquire(AgentKind::claudeCode, policy);
        guard.release(std::get<SafetyPermit>(permit));
        clock->step();
    }
}
// 61 s: the previous stamp has aged out; 7 s: nine stamps stay within the minute.
BENCHMARK(PermitAcquireRelease)->Arg(61)->Arg(7)->ArgName("seconds_between_turns");

// A temporary folder for the ledger, removed when the benchmark ends.
struct LedgerFolder {
    LedgerFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zerva-ledger-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~LedgerFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Keeps nothing: the ledger's own work without the disk.
class DiscardingFileSystem : public FileSystemWrapper {
public:
    DiscardingFileSystem() : FileSystemWrapper(makePosixFileSystem()) {}
    Status writeFileAtomic(const Path&, std::string_view, mode_t) override { return Status::success(); }
};

void RecordUsageWithFullSessionTable(benchmark::State& state) {
    LedgerFolder folder;
    const bool disk = state.range(0) != 0;
    UsageCostTracker tracker(folder.path,
                             disk ? makePosixFileSystem() : std::make_shared<DiscardingFileSystem>());
    const SafetyPolicy policy;
    auto record = [](size_t session) {
        return UsageRecord{"session-" + std::to_string(session),
                           "claude-code",
                           "Claude Code",
                           "claude-sonnet-4",
                           1200,
                           800,
                           std::nullopt};
    };
    for (size_t i = 0; i < UsageCostTracker::kMaxSessions; ++i)
        tracker.recordUsage(record(i), policy);
    size_t next = 0;
    for (auto _ : state) // a known session each time, so every write holds all 200
        benchmark::DoNotOptimize(
            tracker.recordUsage(record(next++ % UsageCostTracker::kMaxSessions), policy));
    if (disk)
        state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(tracker.fileURL()));
}
BENCHMARK(RecordUsageWithFullSessionTable)->Arg(1)->Arg(0)->ArgName("disk")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
