// The built-in agent profiles every installation starts from.
#include "core/models/AgentProfile.hpp"

namespace zerva {

// The 24 come from one native profile, 22 of the 25 kinds in the loop, and one local chat profile.
// Callers get them with enabled still false.
std::vector<AgentProfile> AgentProfile::defaultProfiles() {
    std::vector<AgentProfile> out;
    out.reserve(24);

    AgentProfile native("pylon-agent", AgentKind::pylonNative);
    native.displayName = "PYLON 原生引擎";
    // Set by hand here; the other built-in profiles start with detected false.
    native.detected = true;
    native.defaultModel = "gpt-4o";
    native.availableModels = {"gpt-4o", "claude-sonnet-4-5", "gemini-2.5-pro", "deepseek-chat",
                              "qwen2.5-coder:14b"};
    native.mode = AgentAdapterMode::nativeRuntime;
    native.endpointURL = "https://api.openai.com/v1";
    native.supportsWorkspaces = true;
    native.statusNote = "填入 API Key，或连接本机 Ollama / MLX，即可直接使用原生引擎";
    out.push_back(std::move(native));

    // One profile per known product, in kind order, with the kind's own texts and mode.
    for (AgentKind kind : kAllAgentKinds) {
        // pylonNative is already in the list and customAI gets its own entry below; customAgent
        // has no built-in profile.
        if (kind == AgentKind::pylonNative || kind == AgentKind::customAgent || kind == AgentKind::customAI)
            continue;
        out.emplace_back(std::string(defaultID(kind)), kind);
    }

    // The id is "ollama", not the kind's default "custom-ai", so defaultID(customAI) matches no
    // profile in this list.
    AgentProfile local("ollama", AgentKind::customAI);
    local.displayName = "Ollama / 本地大模型";
    local.tagline = "本地 Ollama / LM Studio / vLLM 纯对话";
    local.mode = AgentAdapterMode::openAICompatible;
    local.endpointURL = "http://127.0.0.1:11434/v1";
    local.supportsWorkspaces = false;
    out.push_back(std::move(local));
    return out;
}

} // namespace zerva
