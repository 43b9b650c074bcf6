/*
 * Keeps one table row per provider preset and answers the lookups from it. The enum's numeric
 * value is the row index, so enum, table and list of presets must change together. The reverse
 * lookups from text scan for an exact match and give nullopt when there is none. Returned views
 * and references point at literals or static storage and stay valid while the program runs.
 */
#include "core/runtime/ZervaNativeProviderPreset.hpp"

namespace zerva {

namespace {

using Wire = ZervaNativeProviderWire;

// The views refer to string literals; a row filled from temporary strings would leave them
// dangling.
struct PresetRow {
    std::string_view raw;
    std::string_view label;
    Wire wire;
    std::string_view endpoint;
    std::vector<std::string_view> models;
    bool requiresKey;
};

constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";

// Indexed by the enum's value.
const std::array<PresetRow, 8>& presetRows() {
    // Row order must equal the enum's declaration order: deepseek has the value 3 and so reads the
    // fourth row. Swapping two rows would silently exchange their addresses, wires and key rules.
    // The array is built once, on first use.
    static const std::array<PresetRow, 8> rows = {{
        {"openai", "OpenAI 官方 API", Wire::openAI, kOpenAIBase, {"gpt-4o", "o3-mini", "gpt-4.1"}, true},
        {"anthropic",
         "Anthropic Claude API",
         Wire::anthropic,
         "https://api.anthropic.com/v1",
         {"claude-sonnet-4-5", "claude-opus-4-1", "claude-3-5-haiku-latest"},
         true},
        {"gemini",
         "Google Gemini API",
         Wire::gemini,
         "https://generativelanguage.googleapis.com/v1beta",
         {"gemini-2.5-pro", "gemini-2.5-flash"},
         true},
        {"deepseek",
         "DeepSeek API",
         Wire::openAI,
         "https://api.deepseek.com/v1",
         {"deepseek-chat", "deepseek-reasoner"},
         true},
        {"openrouter",
         "OpenRouter",
         Wire::openAI,
         "https://openrouter.ai/api/v1",
         {"anthropic/claude-sonnet-4.5", "openai/gpt-4o", "google/gemini-2.5-pro"},
         true},
        {"ollama",
         "Ollama（本机开源模型）",
         Wire::openAI,
         "http://127.0.0.1:11434/v1",
         {"qwen2.5-coder:14b", "llama3.3:latest", "deepseek-r1:14b"},
         false},
        {"mlx",
         "Apple MLX（mlx_lm.server）",
         Wire::openAI,
         "http://127.0.0.1:8080/v1",
         {"mlx-community/Qwen2.5-Coder-7B-Instruct-4bit"},
         false},
        {"custom", "自定义 OpenAI 兼容", Wire::openAI, kOpenAIBase, {"default"}, true},
    }};
    return rows;
}

const PresetRow& row(ZervaNativeProviderPreset preset) {
    // The index is not range-checked, so the preset must be one of the declared enumerators.
    return presetRows()[static_cast<size_t>(preset)];
}

// Follows the order of the wire enum, since it is indexed by value and the reverse lookup casts
// the index back.
constexpr std::array<std::string_view, 3> kWireRaw = {"openAI", "anthropic", "gemini"};

} // namespace

std::string_view rawValue(ZervaNativeProviderPreset preset) {
    return row(preset).raw;
}

std::optional<ZervaNativeProviderPreset> zervaNativeProviderPresetFrom(std::string_view raw) {
    // Goes through the preset list, so a preset missing there could not be found by its name.
    for (ZervaNativeProviderPreset p : kAllZervaNativeProviderPresets)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string_view label(ZervaNativeProviderPreset preset) {
    return row(preset).label;
}

ZervaNativeProviderWire wire(ZervaNativeProviderPreset preset) {
    return row(preset).wire;
}

std::string_view defaultEndpoint(ZervaNativeProviderPreset preset) {
    return row(preset).endpoint;
}

const std::vector<std::string_view>& defaultModels(ZervaNativeProviderPreset preset) {
    return row(preset).models;
}

bool requiresAPIKey(ZervaNativeProviderPreset preset) {
    return row(preset).requiresKey;
}

std::string_view rawValue(ZervaNativeProviderWire wire) {
    return kWireRaw[static_cast<size_t>(wire)];
}

std::optional<ZervaNativeProviderWire> zervaNativeProviderWireFrom(std::string_view raw) {
    for (size_t i = 0; i < kWireRaw.size(); ++i)
        if (kWireRaw[i] == raw) return static_cast<ZervaNativeProviderWire>(i);
    return std::nullopt;
}

} // namespace zerva
