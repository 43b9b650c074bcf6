// The agents' stream parsers: every line of the input goes to each parser, as an agent's output would.
// A bad line must be skipped, never fatal.
#include "core/adapters/AgyStreamParser.hpp"
#include "core/adapters/ClaudeStreamParser.hpp"
#include "core/adapters/CodexStreamParser.hpp"
#include "core/rpc/Framing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace zerva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    rpc::LineSplitter splitter(1 << 16);
    std::vector<std::string> lines = splitter.feed(input);
    if (std::optional<std::string> rest = splitter.finish()) lines.push_back(std::move(*rest));
    ClaudeStreamParser claude;
    CodexStreamParser codex;
    AgyStreamParser agy;
    for (const std::string& line : lines) {
        (void)claude.parseLine(line);
        (void)codex.parseLine(line);
        (void)agy.parseLine(line);
    }
    (void)ClaudeStreamParser::humanizeClaudeError(input);
    return 0;
}
