// Claude stream parser throughput over a generated stream of about 10 MB in the program's real line shapes.
#include "core/adapters/ClaudeStreamParser.hpp"
#include "platform/Json.hpp"

#include <benchmark/benchmark.h>

namespace {

using zerva::Json;

// Builds the stream in memory as one JSON document per string: an init line, whole turns until the
// target size is reached, then one result line. A target of 0 gives just the init and result
// lines.
std::vector<std::string> makeStream(size_t targetBytes) {
    std::vector<std::string> lines;
    size_t bytes = 0;
    auto add = [&](const Json& j) {
        lines.push_back(j.dump());
        // The extra 1 counts the newline that would end each line in a real stream; the stored
        // strings don't hold it.
        bytes += lines.back().size() + 1;
    };
    const std::string sid = "0b6c2c5e-4a0e-4c7b-9d55-1f2e3d4c5b6a";
    add({{"type", "system"}, {"subtype", "init"}, {"session_id", sid}, {"cwd", "/home/dev/project"}});
    // The size is checked between turns only, so no tool call is left without its result and the
    // stream runs past the target by up to one turn plus the result line. A turn adds 6 + 40 + 3 =
    // 49 lines, so n turns give 49n + 2 lines.
    for (int turn = 0; bytes < targetBytes; ++turn) {
        for (int i = 0; i < 6; ++i)
            add({{"type", "stream_event"},
                 {"session_id", sid},
                 {"event",
                  {{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta",
                    {{"type", "thinking_delta"}, {"thinking", "Considering the next step of the plan "}}}}}});
        for (int i = 0; i < 40; ++i)
            add({{"type", "stream_event"},
                 {"session_id", sid},
                 {"event",
                  {{"type", "content_block_delta"},
                   {"index", 1},
                   {"delta", {{"type", "text_delta"}, {"text", "Some streamed reply text, 中文也有。 "}}}}}});
        // One id per turn, such as "toolu_0" for the first, ties together the block start, the
        // assistant message and the tool result below.
        std::string toolID = "toolu_" + std::to_string(turn);
        add({{"type", "stream_event"},
             {"session_id", sid},
             {"event",
              {{"type", "content_block_start"},
               {"index", 2},
               {"content_block",
                {{"type", "tool_use"}, {"id", toolID}, {"name", "Bash"}, {"input", Json::object()}}}}}});
        add({{"type", "assistant"},
             {"session_id", sid},
             {"message",
              {{"role", "assistant"},
               {"content", Json::array({{{"type", "text"}, {"text", std::string(1200, 'r')}},
                                        {{"type", "tool_use"},
                                         {"id", toolID},
                                         {"name", "Bash"},
                                         {"input", {{"command", "ls -la src"}}}}})}}}});
        add({{"type", "user"},
             {"session_id", sid},
             {"message",
              {{"role", "user"},
               {"content", Json::array({{{"type", "tool_result"},
                                         {"tool_use_id", toolID},
                                         {"content", std::string(2000, 'o')}}})}}}});
    }
    add({{"type", "result"},
         {"subtype", "success"},
         {"is_error", false},
         {"session_id", sid},
         {"result", "done"},
         {"usage", {{"input_tokens", 1000}, {"output_tokens", 500}}},
         {"total_cost_usd", 0.5}});
    return lines;
}

void BM_ClaudeStreamParser(benchmark::State& state) {
    // Static, because the benchmark library may call this function several times while it settles
    // on an iteration count; the 10 MiB stream is then generated once, outside the timed loop.
    static const std::vector<std::string> lines = makeStream(10u << 20);
    size_t bytes = 0;
    // Sums sizes the same way as makeStream, newline included, so that the byte rate matches the
    // generated size.
    for (const auto& l : lines)
        bytes += l.size() + 1;
    size_t events = 0;
    for (auto _ : state) {
        // A new parser for each pass, so no state carries over from the previous pass's end; its
        // construction and destruction are timed too.
        zerva::ClaudeStreamParser parser;
        for (const auto& line : lines)
            events += parser.parseLine(line).size();
        // Keeps the event total observable, so the compiler can't drop the parsing as unused work.
        // The total runs on across iterations and isn't reported.
        benchmark::DoNotOptimize(events);
    }
    // Items are input lines, not the events parsed from them.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["lines"] = static_cast<double>(lines.size());
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * lines.size()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClaudeStreamParser)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
