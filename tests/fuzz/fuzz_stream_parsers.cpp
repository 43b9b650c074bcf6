// The agents' stream parsers: every line of the input goes to each parser, as an agent's output would.
// A bad line must be skipped, never fatal. What the Claude parser's skim reads of a delta line must be
// what the whole parse reads of it, its invalid UTF-8 replaced, wherever that parse takes the line.
#include "core/adapters/AgyStreamParser.hpp"
#include "core/adapters/ClaudeStreamParser.hpp"
#include "core/adapters/CodexStreamParser.hpp"
#include "core/rpc/Framing.hpp"
#include "platform/Text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zerva;

namespace {

void checkSkim(std::string_view line) {
    const auto skim = ClaudeStreamParser::skimDelta(line);
    if (!skim) return;
    const auto whole = loose::parse(Text::sanitizeUtf8(line));
    if (!whole) return; // a lone surrogate, which the skim reads as U+FFFD
    const Json* event = loose::object(*whole, "event");
    const Json* delta = event ? loose::object(*event, "delta") : nullptr;
    const auto text = delta ? loose::string(*delta, skim->thinking ? "thinking" : "text") : std::nullopt;
    if (!delta || text.value_or("") != (skim->thinking ? skim->thinkingText : skim->text) ||
        loose::string(*whole, "session_id").value_or("") != skim->sessionID)
        std::abort();
}

} // namespace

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
        checkSkim(line);
        (void)codex.parseLine(line);
        (void)agy.parseLine(line);
    }
    (void)ClaudeStreamParser::humanizeClaudeError(input);
    return 0;
}
