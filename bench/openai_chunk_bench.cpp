// The cost of one streamed token's record on the OpenAI-compatible endpoint: the record written from the
// stream's fixed frame (what the endpoint does), beside the same record built as a Json tree and dumped (how
// it was first made), for tokens of real shape: a short English word piece, a CJK pair, an emoji with a joiner,
// a line of code with quotes and a tab, and a 2 KiB paragraph. Each figure is the median over rounds of
// 100,000 records. Goal: the frame's record well under the 5 us a token the endpoint may add.
#include "core/router/OpenAIChunkFrame.hpp"
#include "core/router/ZervaRouter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

template <typename Make> double nanosecondsPerRecord(Make make) {
    constexpr int kRecords = 100000;
    std::vector<double> rounds;
    size_t bytes = 0;
    for (int round = 0; round < 7; ++round) {
        const SteadyClock::time_point start = SteadyClock::now();
        for (int i = 0; i < kRecords; ++i)
            bytes += make().size();
        rounds.push_back(std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / kRecords);
    }
    std::sort(rounds.begin(), rounds.end());
    if (bytes == 0) std::printf("(no bytes)\n");
    return rounds[rounds.size() / 2];
}

} // namespace

int main() {
    const std::string id = "chatcmpl-6f1c2a7e9b3d4c5f8a0e1d2c";
    const std::string model = "claude/claude-sonnet-4";
    const int64_t created = 1766000000;
    std::string paragraph;
    while (paragraph.size() < 2048)
        paragraph += "The gateway streams each delta as it comes, and the phone shows it at once. ";
    const std::vector<std::pair<const char*, std::string>> tokens = {
        {"word piece", " gate"},
        {"CJK", "网关"},
        {"emoji", "👩‍💻"},
        {"code", "\tif (x == \"y\") {"},
        {"2 KiB", paragraph},
    };
    const OpenAIChunkFrame frame(id, created, model);
    std::printf("%-12s %12s %12s %8s\n", "token", "frame ns", "tree ns", "tree/frame");
    for (const auto& [name, text] : tokens) {
        const double framed = nanosecondsPerRecord([&] { return frame.textChunk("content", text); });
        const double tree = nanosecondsPerRecord(
            [&] { return *ZervaRouter::sseChunk(id, created, model, {{"content", text}}, std::nullopt); });
        std::printf("%-12s %12.0f %12.0f %8.2f\n", name, framed, tree, tree / framed);
    }
    return 0;
}
