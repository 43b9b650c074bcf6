// The built-in agent's loop cost of one tool step: a turn whose model (answering at once, in process) asks
// for one read_file of a small file and then answers, against a turn that answers at once. The difference
// of the two is the step's overhead (goal: under 2 ms). Figures are read as ratios, never asserted.
#include "../tests/core/runtime/ScriptedProviderHttp.hpp"
#include "core/runtime/ZervaNativeAgentEngine.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zerva {
namespace {

using testing::ScriptedProviderHttp;
using testing::ScriptedStep;

struct Workspace {
    Workspace() {
        char tmpl[] = "/tmp/zerva-bench-tool-XXXXXX";
        path = ::mkdtemp(tmpl);
        std::ofstream(path / "small.txt") << "line one\nline two\nline three\n";
    }
    ~Workspace() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

void runTurns(benchmark::State& state, bool withToolStep) {
    Workspace ws;
    ScriptedStep tool;
    tool.calls = {{"read_file", R"({"path":"small.txt"})"}};
    ScriptedStep answer;
    answer.text = "done";
    size_t events = 0;
    for (auto _ : state) {
        auto http = std::make_shared<ScriptedProviderHttp>(
            withToolStep ? std::vector<ScriptedStep>{tool, answer} : std::vector<ScriptedStep>{answer});
        ZervaNativeAgentEngine::TurnRequest r;
        r.session.id = "bench";
        r.session.cwd = ws.path.string();
        r.agent = AgentProfile("pylon-agent", AgentKind::pylonNative);
        r.agent.endpointURL = "http://127.0.0.1:9/v1";
        r.agent.runtimeSettings = {{"provider_preset", "custom"}};
        r.agent.supportsWorkspaces = true;
        r.agent.autoApprove = true;
        r.prompt = "read it";
        r.onEvent = [&events](const AgentTurnEvent&) { ++events; };
        r.seams.http = http;
        ZervaNativeAgentEngine::runTurn(r);
    }
    benchmark::DoNotOptimize(events);
}

void BM_TurnAnsweredAtOnce(benchmark::State& state) {
    runTurns(state, false);
}
void BM_TurnWithOneReadFileStep(benchmark::State& state) {
    runTurns(state, true);
}

BENCHMARK(BM_TurnAnsweredAtOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnWithOneReadFileStep)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace zerva

BENCHMARK_MAIN();
