/*
 * Turns an agent profile into a checked model call. The preset is settled first, because it
 * decides the fallback address, whether a key is demanded and which wire carries the call.
 * streamTurn then works on its own copy of the call, trims and completes it, and returns an error
 * value instead of starting a transfer when the endpoint or key is unusable.
 */
#include "core/runtime/ZervaNativeProviderClient.hpp"

#include "core/runtime/AnthropicMessagesWire.hpp"
#include "core/runtime/GeminiWire.hpp"
#include "core/runtime/OpenAIChatWire.hpp"
#include "platform/Text.hpp"

namespace zerva::ZervaNativeProviderClient {

namespace {

using Preset = ZervaNativeProviderPreset;

// The Gemini base's host without its top-level domain.
std::string geminiHostStem() {
    std::string host = httpURLHost(std::string(defaultEndpoint(Preset::gemini))).value_or("");
    // Cutting at the last dot turns "generativelanguage.googleapis.com" into
    // "generativelanguage.googleapis".
    return host.substr(0, host.rfind('.'));
}

Preset inferredPreset(const std::string& endpointURL) {
    const std::string endpoint = Text::lowercase(endpointURL);
    // The first match wins, so the order matters: a URL holding both "anthropic" and ":8080"
    // counts as anthropic. An empty endpoint matches no name or port and ends as openai.
    if (Text::contains(endpoint, "anthropic")) return Preset::anthropic;
    if (Text::contains(endpoint, geminiHostStem()) || Text::contains(endpoint, "gemini"))
        return Preset::gemini;
    if (Text::contains(endpoint, "deepseek")) return Preset::deepseek;
    if (Text::contains(endpoint, "openrouter")) return Preset::openrouter;
    if (Text::contains(endpoint, ":11434")) return Preset::ollama;
    if (Text::contains(endpoint, ":8080")) return Preset::mlx;
    return Preset::openai;
}

} // namespace

ZervaNativeProviderPreset resolvePreset(const AgentProfile& agent) {
    const auto& settings = agent.runtimeSettings;
    std::string chosen;
    // A present but empty "provider_preset" still wins over "provider".
    if (auto it = settings.find("provider_preset"); it != settings.end())
        chosen = it->second;
    else if (auto other = settings.find("provider"); other != settings.end())
        chosen = other->second;
    // An empty or unknown name matches no preset and falls through to the endpoint, while " Gemini
    // " is found as "gemini".
    if (auto preset = zervaNativeProviderPresetFrom(Text::lowercase(Text::trim(chosen)))) return *preset;
    return inferredPreset(agent.endpointURL);
}

ResolvedEndpoint resolveEndpointAndKey(const AgentProfile& agent) {
    ResolvedEndpoint out{resolvePreset(agent), Text::trim(agent.endpointURL), ""};
    if (out.endpoint.empty()) out.endpoint = std::string(defaultEndpoint(out.preset));
    if (auto it = agent.runtimeSettings.find("api_key"); it != agent.runtimeSettings.end())
        out.apiKey = Text::trim(it->second);
    if (out.apiKey.empty()) out.apiKey = Text::trim(agent.apiKey);
    return out;
}

bool isLocalLoopbackURL(const std::string& url) {
    auto host = httpURLHost(url);
    if (!host) return false;
    std::string h = Text::asciiLower(*host);
    // An IPv6 host may come in URL brackets, so "[::1]" is reduced to "::1" before the comparison.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

NativeProviderOutcome streamTurn(ZervaNativeProviderPreset preset, NativeModelCall call, HttpClient& http,
                                 std::stop_token stop) {
    const std::string endpoint = Text::trim(call.endpointURL);
    if (endpoint.empty() || !isHttpURL(endpoint))
        return {{}, NativeProviderError::invalidEndpoint(call.endpointURL)};
    // A local server needs no key, also under a hosted preset's name.
    if (requiresAPIKey(preset) && Text::isBlank(call.apiKey) && !isLocalLoopbackURL(endpoint))
        return {{}, NativeProviderError::missingAPIKey(std::string(label(preset)))};
    call.endpointURL = endpoint;
    std::string model = Text::trim(call.model);
    // The literal name is reached only if a preset's model list is empty; otherwise the list's
    // first entry is used.
    if (model.empty())
        model = defaultModels(preset).empty() ? "gpt-4o" : std::string(defaultModels(preset).front());
    call.model = std::move(model);

    switch (wire(preset)) {
    case ZervaNativeProviderWire::anthropic:
        return streamAnthropic(call, http, stop);
    case ZervaNativeProviderWire::gemini:
        return streamGemini(call, http, stop);
    case ZervaNativeProviderWire::openAI:
        break;
    }
    return streamOpenAI(call, http, stop);
}

} // namespace zerva::ZervaNativeProviderClient
