#pragma once
// The provider presets of the built-in agent engine, with their identifiers and display texts.
// Pure table lookups.
#include <array>
#include <optional>
#include <string_view>

namespace zerva {

enum class ZervaNativeProviderPreset { openai, anthropic, gemini, deepseek, openrouter, ollama, mlx, custom };

// Declaration order, which is also the order pickers list them in.
inline constexpr std::array<ZervaNativeProviderPreset, 8> kAllZervaNativeProviderPresets = {
    ZervaNativeProviderPreset::openai,     ZervaNativeProviderPreset::anthropic,
    ZervaNativeProviderPreset::gemini,     ZervaNativeProviderPreset::deepseek,
    ZervaNativeProviderPreset::openrouter, ZervaNativeProviderPreset::ollama,
    ZervaNativeProviderPreset::mlx,        ZervaNativeProviderPreset::custom,
};

// The identifier ("openai", "anthropic", ...).
std::string_view rawValue(ZervaNativeProviderPreset preset);
// Exact, case-sensitive match; nullopt for anything else.
std::optional<ZervaNativeProviderPreset> zervaNativeProviderPresetFrom(std::string_view raw);
// Display text ("OpenAI 官方 API", ...).
std::string_view label(ZervaNativeProviderPreset preset);

} // namespace zerva
