// A whole agent scan on a machine with none of the agents installed: `zervad --scan` as a child (start-up,
// configuration, every probe, the listing) and the scan alone in this process. Both run with a temporary
// HOME and PATH=/usr/bin:/bin; the loopback probes meet closed ports unless something of the machine
// listens on 4096 or 11434.
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/discovery/LocalAgentScan.hpp"
#include "platform/Process.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace zerva;

class BenchHome {
public:
    BenchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zerva-scan-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        ::setenv("HOME", path_.c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~BenchHome() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

#ifdef ZERVAD_PATH
void BM_ZervadScan(benchmark::State& state) {
    BenchHome home;
    auto launcher = makePosixProcessLauncher();
    ProcessSpec spec;
    spec.executable = ZERVAD_PATH;
    spec.arguments = {"--scan"};
    spec.environment = LocalAgentEnvironment::enrichedEnvironment();
    spec.workingDirectory = home.path();
    for (auto _ : state) {
        auto child = launcher->spawn(spec);
        if (!child.ok()) {
            state.SkipWithError("zervad did not start");
            break;
        }
        ProcessWaitOptions options;
        options.timeout = std::chrono::seconds(30);
        ProcessExit exit = child.value()->wait(nullptr, options);
        if (exit.status != 0 || exit.timedOut) {
            state.SkipWithError("zervad --scan failed");
            break;
        }
    }
}
BENCHMARK(BM_ZervadScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
#endif

void BM_ScanAllInProcess(benchmark::State& state) {
    BenchHome home;
    for (auto _ : state)
        benchmark::DoNotOptimize(LocalAgentScan::scanAll({}, {}, false));
}
BENCHMARK(BM_ScanAllInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

BENCHMARK_MAIN();
