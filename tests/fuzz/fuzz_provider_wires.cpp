// The built-in agent's provider stream readers: every line of the input goes to each wire's reader through
// the stream feed, as a provider's answer would.
#include "core/rpc/Framing.hpp"
#include "core/runtime/AnthropicMessagesWire.hpp"
#include "core/runtime/GeminiWire.hpp"
#include "core/runtime/OpenAIChatWire.hpp"

#include <cstddef>
#include <cstdint>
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
    NativeStreamFeed feeds[] = {NativeStreamFeed(openAI), NativeStreamFeed(anthropic),
                                NativeStreamFeed(gemini)};
    for (const std::string& line : lines)
        for (auto& feed : feeds)
            (void)feed.line(line);
    for (auto& feed : feeds)
        feed.end();
    (void)openAI.finish();
    (void)anthropic.finish();
    (void)gemini.finish();
    return 0;
}
