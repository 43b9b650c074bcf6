// Reading cost of one model call's answer on each provider wire: a stream of 10,000 events in the shapes the
// services send (reasoning, answer text, tool calls in pieces, keep-alives), fed line by line through the
// wire's reader as the exchange does. The goal is under 50 ms per stream on each wire.
#include "core/runtime/AnthropicMessagesWire.hpp"
#include "core/runtime/GeminiWire.hpp"
#include "core/runtime/OpenAIChatWire.hpp"
#include "platform/Json.hpp"

#include <benchmark/benchmark.h>

namespace {

using zerva::Json;

constexpr int kEvents = 10000;
const std::string kText = "Streamed reply text with some code `x += 1;` and 中文也有。 ";
const std::string kThought = "Considering the next step of the plan ";

struct Stream {
    std::vector<std::string> lines;
    // Appends one server-sent event: an optional event: line, the JSON on a data: line, and the
    // blank line that ends an event in that format. Lines are stored without their newline, which
    // is why readStream adds one byte for each when it sums the input.
    void event(const Json& data, const std::string& name = "") {
        if (!name.empty()) lines.push_back("event: " + name);
        lines.push_back("data: " + data.dump());
        lines.push_back("");
    }
};

Stream openAIStream() {
    Stream s;
    // Stops one short of kEvents because the closing [DONE] line is the last event. The first of
    // every ten chunks is reasoning; a tool call needs i % 50 == 7, which is never a multiple of
    // 10, so the two tests cannot compete. For i = 7 the piece has index 1 and id call_7, while i
    // = 57 has index 0 and an empty id.
    for (int i = 0; i < kEvents - 1; ++i) {
        Json delta;
        if (i % 10 == 0)
            delta = {{"reasoning_content", kThought}};
        else if (i % 50 == 7)
            delta = {{"tool_calls",
                      Json::array({{{"index", i % 3},
                                    {"id", i % 100 == 7 ? "call_" + std::to_string(i) : ""},
                                    {"function", {{"name", "read_file"}, {"arguments", "{\"pa"}}}}})}};
        else
            delta = {{"content", kText}};
        s.event({{"id", "chatcmpl-1"},
                 {"object", "chat.completion.chunk"},
                 {"choices", Json::array({{{"index", 0}, {"delta", delta}}})}});
        // A line that starts with a colon is a comment in the event-stream format, so it carries
        // no data and does not count towards kEvents. It falls between two events, after the blank
        // line that ended the one before.
        if (i % 500 == 0) s.lines.push_back(": keep-alive");
    }
    s.lines.push_back("data: [DONE]");
    return s;
}

Stream anthropicStream() {
    Stream s;
    s.event({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"role", "assistant"}}}},
            "message_start");
    s.event({{"type", "content_block_start"},
             {"index", 0},
             {"content_block", {{"type", "thinking"}, {"thinking", ""}}}},
            "content_block_start");
    for (int i = 0; i < kEvents - 3; ++i) {
        Json delta;
        // The first 1,000 deltas belong to block 0. From then on every hundredth goes to block 2
        // and the rest to block 1: i = 1000 gives 2, i = 1001 gives 1, i = 1100 gives 2.
        int index = i < 1000 ? 0 : 1 + (i % 100 == 0 ? 1 : 0);
        if (i < 1000)
            delta = {{"type", "thinking_delta"}, {"thinking", kThought}};
        else if (index == 2)
            delta = {{"type", "input_json_delta"}, {"partial_json", "{\"path\": \"a\"}"}};
        else
            delta = {{"type", "text_delta"}, {"text", kText}};
        // Block 2 has to be opened ahead of the delta below, because i = 1000 is also the first to
        // give index 2.
        if (i == 1000)
            s.event({{"type", "content_block_start"},
                     {"index", 2},
                     {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "grep"}}}},
                    "content_block_start");
        s.event({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}, "content_block_delta");
    }
    s.event({{"type", "message_stop"}}, "message_stop");
    return s;
}

Stream geminiStream() {
    Stream s;
    // A function call arrives whole in one part, at i = 5, 205, 405 and so on, not in pieces as on
    // the other two wires. No closing marker follows the last event.
    for (int i = 0; i < kEvents; ++i) {
        Json part;
        if (i % 10 == 0)
            part = {{"text", kThought}, {"thought", true}};
        else if (i % 200 == 5)
            part = {
                {"functionCall", {{"name", "read_file"}, {"args", {{"path", "src/a.cpp"}, {"limit", 200}}}}}};
        else
            part = {{"text", kText}};
        s.event(
            {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({part})}}},
                                          {"index", 0}}})},
             {"usageMetadata", {{"promptTokenCount", 100}}}});
    }
    return s;
}

template <typename Reader> void readStream(benchmark::State& state, const Stream& stream) {
    size_t bytes = 0;
    for (const auto& l : stream.lines)
        bytes += l.size() + 1;
    size_t fragments = 0;
    for (auto _ : state) {
        // A new reader and feed for each iteration keep one replay's state out of the next;
        // building them is part of the measured time. Both callbacks only bump a counter, so the
        // figure holds next to no cost for consuming the text.
        Reader reader([&](const std::string&) { ++fragments; }, [&](const std::string&) { ++fragments; });
        zerva::NativeStreamFeed feed(reader);
        for (const auto& line : stream.lines)
            if (!feed.line(line)) break;
        feed.end();
        auto out = reader.finish();
        benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(fragments);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["events"] = kEvents;
}

void BM_OpenAIChatStream(benchmark::State& state) {
    // Static, so the stream is built once, outside the timed loop, and reused when the library
    // calls this function again with another iteration count.
    static const Stream stream = openAIStream();
    readStream<zerva::OpenAIChatStreamReader>(state, stream);
}
void BM_AnthropicMessagesStream(benchmark::State& state) {
    static const Stream stream = anthropicStream();
    readStream<zerva::AnthropicMessagesStreamReader>(state, stream);
}
void BM_GeminiStream(benchmark::State& state) {
    static const Stream stream = geminiStream();
    readStream<zerva::GeminiStreamReader>(state, stream);
}
BENCHMARK(BM_OpenAIChatStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicMessagesStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiStream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
