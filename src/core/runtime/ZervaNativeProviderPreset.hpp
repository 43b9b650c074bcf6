#pragma once
// The provider presets of the built-in agent engine: identifiers, display texts, the wire each speaks, the
// default base address and models, and whether a key is needed. Pure table lookups.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace zerva {

enum class ZervaNativeProviderPreset { openai, anthropic, gemini, deepseek, openrouter, ollama, mlx, custom };

// The request and stream dialect a preset speaks.
enum class ZervaNativeProviderWire { openAI, anthropic, gemini };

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
ZervaNativeProviderWire wire(ZervaNativeProviderPreset preset);
// The base address calls go to when the profile names none (hosted APIs end in their version path).
std::string_view defaultEndpoint(ZervaNativeProviderPreset preset);
// Never empty; the first entry is the preset's default model.
const std::vector<std::string_view>& defaultModels(ZervaNativeProviderPreset preset);
// False only for the presets that run on this machine (Ollama, MLX).
bool requiresAPIKey(ZervaNativeProviderPreset preset);

// "openAI", "anthropic", "gemini".
std::string_view rawValue(ZervaNativeProviderWire wire);
std::optional<ZervaNativeProviderWire> zervaNativeProviderWireFrom(std::string_view raw);

} // namespace zerva
