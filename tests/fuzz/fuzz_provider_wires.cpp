// The built-in agent's provider stream readers: every line of the input goes to each wire's reader, as a
// provider's answer would, and each payload is parsed by both event parsers, which must agree.
#include "core/rpc/Framing.hpp"
#include "core/runtime/AnthropicMessagesWire.hpp"
#include "core/runtime/GeminiWire.hpp"
#include "core/runtime/NativeEventJson.hpp"
#include "core/runtime/OpenAIChatWire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zerva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    rpc::LineSplitter splitter(1 << 16);
    std::vector<std::string> lines = splitter.feed(input);
    if (std::optional<std::string> rest = splitter.finish()) lines.push_back(std::move(*rest));
    OpenAIChatStreamReader openAI({}, {});
    AnthropicMessagesStreamReader anthropic({}, {});
    GeminiStreamReader gemini({}, {});
    NativeEventParser events({"a", "b", "content"}, {"args"});
    for (const std::string& line : lines) {
        std::string_view trimmed = trimSpacesAndTabs(line);
        (void)openAI.readLine(trimmed);
        (void)anthropic.readLine(trimmed);
        (void)gemini.readLine(trimmed);
        auto fast = events.parseObject(trimmed);
        auto slow = parseEventObjectSlowly(trimmed, {"a", "b", "content"}, {"args"});
        if (fast.has_value() != slow.has_value() || (fast && *fast != *slow)) std::abort();
    }
    (void)openAI.finish();
    (void)anthropic.finish();
    (void)gemini.finish();
    return 0;
}
