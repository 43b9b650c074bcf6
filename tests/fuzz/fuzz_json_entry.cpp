// The one JSON parsing entry point: whatever it accepts nests at most kMaxJsonDepth deep and survives the
// recursive operations (copy, dump, compare) the rest of the gateway applies; what it refuses as too deep
// really nests deeper; syntax errors are never reported as depth.
#include "platform/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace zerva;

namespace {

int depthOf(const Json& root) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [value, depth] = stack.back();
        stack.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const Json& child : *value)
            stack.emplace_back(&child, depth + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    loose::ParseOutcome outcome = loose::parseChecked(text);
    if (outcome.value) {
        if (outcome.tooDeep || depthOf(*outcome.value) > kMaxJsonDepth) std::abort();
        Json copy = *outcome.value;
        if (!(copy == *outcome.value)) {
            // NaN never equals itself; nothing else may differ.
            if (dumpCompact(copy) != dumpCompact(*outcome.value)) std::abort();
        }
        std::optional<Json> again = loose::parse(dumpCompact(copy));
        if (!again) std::abort();
        (void)dumpPretty(*again);
    } else if (outcome.tooDeep) {
        // Only text that is JSON, or broken after the depth was passed, is refused as too deep; a valid
        // document among those must really be deeper than the limit.
        Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded() && depthOf(parsed) <= kMaxJsonDepth) std::abort();
    }
    return 0;
}
