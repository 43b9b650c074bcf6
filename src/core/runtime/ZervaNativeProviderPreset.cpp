#include "core/runtime/ZervaNativeProviderPreset.hpp"

namespace zerva {

namespace {

struct PresetRow {
    std::string_view raw;
    std::string_view label;
};

// Indexed by the enum's value.
constexpr std::array<PresetRow, 8> kPresetRows = {{
    {"openai", "OpenAI 官方 API"},
    {"anthropic", "Anthropic Claude API"},
    {"gemini", "Google Gemini API"},
    {"deepseek", "DeepSeek API"},
    {"openrouter", "OpenRouter"},
    {"ollama", "Ollama（本机开源模型）"},
    {"mlx", "Apple MLX（mlx_lm.server）"},
    {"custom", "自定义 OpenAI 兼容"},
}};

} // namespace

std::string_view rawValue(ZervaNativeProviderPreset preset) {
    return kPresetRows[static_cast<size_t>(preset)].raw;
}

std::optional<ZervaNativeProviderPreset> zervaNativeProviderPresetFrom(std::string_view raw) {
    for (ZervaNativeProviderPreset p : kAllZervaNativeProviderPresets)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string_view label(ZervaNativeProviderPreset preset) {
    return kPresetRows[static_cast<size_t>(preset)].label;
}

} // namespace zerva
