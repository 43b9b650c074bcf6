// The workspace matrix of a busy machine: 30 git repositories under ~/code, all of them configured
// workspaces, and 500 stored sessions spread over them and three agents. The home folder lives beside this
// program (not below /tmp, which the workspace filter treats as a system folder). Goal: under 50 ms.
#include "core/discovery/LocalAgentScan.hpp"
#include "core/discovery/WorkspaceFilter.hpp"
#include "core/storage/SessionStore.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace zerva;
namespace fs = std::filesystem;

constexpr int kRepositories = 30;
constexpr int kSessions = 500;

class MatrixHome {
public:
    MatrixHome() {
        std::string pattern =
            (fs::read_symlink("/proc/self/exe").parent_path() / "matrix-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        ::setenv("HOME", path_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        for (int i = 0; i < kRepositories; ++i)
            fs::create_directories(fs::path(path_) / "code" / ("repo-" + std::to_string(i)) / ".git");
    }
    ~MatrixHome() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void BM_WorkspaceMatrix(benchmark::State& state) {
    MatrixHome home;
    SessionStore sessions(fs::path(home.path()) / ".config" / "Zerva");
    ZervaConfig config;
    config.agents.clear();
    for (const char* id : {"alpha", "beta", "gamma"}) {
        AgentProfile agent(id, AgentKind::customAgent);
        agent.enabled = true;
        config.agents.push_back(agent);
    }
    config.workspaces = LocalAgentScan::discoverWorkspaces({});
    for (int i = 0; i < kSessions; ++i)
        sessions.create(config.agents[i % 3].id,
                        home.path() + "/code/repo-" + std::to_string(i % kRepositories), "", "", "", true);
    for (auto _ : state) {
        std::vector<WorkspaceMatrixEntry> matrix = WorkspaceFilter::buildWorkspaceMatrix(config, sessions);
        if (matrix.size() != static_cast<size_t>(kRepositories)) {
            state.SkipWithError("the matrix lost workspaces");
            break;
        }
        benchmark::DoNotOptimize(matrix);
    }
}
BENCHMARK(BM_WorkspaceMatrix)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
