#include "core/discovery/LocalAgentScanner.hpp"

#include "platform/FileSystem.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

std::string_view trimChars(std::string_view s, std::string_view chars) {
    auto begin = s.find_first_not_of(chars);
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(chars);
    return s.substr(begin, end - begin + 1);
}

void appendOnce(std::vector<std::string>& list, std::string value) {
    if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
    list.push_back(std::move(value));
}

} // namespace

LocalAgentScanner::HermesConfig LocalAgentScanner::readHermesConfig(const std::filesystem::path& hermesHome) {
    HermesConfig out;
    auto text = makePosixFileSystem()->readFile(hermesHome / "config.yaml");
    if (!text.ok() || !Text::isValidUtf8(*text)) return out;

    bool inProviders = false;
    bool inModels = false;
    size_t modelsIndent = 0;
    size_t itemIndent = std::string_view::npos; // where the block's own "- " entries begin
    for (std::string_view line : Text::split(*text, '\n')) {
        // A file written with CRLF line ends reads the same as one with LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = trimChars(line, " \t");
        if (t.empty() || t.front() == '#') continue;
        size_t indent = std::min(line.find_first_not_of(' '), line.size());

        if (indent == 0) {
            inProviders = Text::startsWith(t, "custom_providers:");
            inModels = false;
            itemIndent = std::string_view::npos;
            continue;
        }
        if (!inProviders) continue;

        // Only the block's own entries name providers, not a "- name:" list nested in one of them.
        const bool listItem = Text::startsWith(t, "- ");
        if (listItem && itemIndent == std::string_view::npos) itemIndent = indent;
        const bool entryLevel =
            itemIndent != std::string_view::npos && indent == itemIndent + (listItem ? 0 : 2);
        if (entryLevel && (Text::startsWith(t, "- name:") || Text::startsWith(t, "name:"))) {
            std::string name = Text::replaceAll(Text::replaceAll(t, "- name:", ""), "name:", "");
            appendOnce(out.providers, std::string(trimChars(name, " \t\"'")));
            inModels = false;
        } else if (t == "models:") {
            inModels = true;
            modelsIndent = indent;
        } else if (inModels && indent > modelsIndent && Text::startsWith(t, "- name:")) {
            // A models list of entries instead of a mapping of keys.
            if (indent == modelsIndent + 2)
                appendOnce(out.models, std::string(trimChars(t.substr(7), " \t\"'")));
        } else if (inModels && indent > modelsIndent) {
            auto colon = t.find(':');
            if (colon != std::string_view::npos && indent == modelsIndent + 2)
                appendOnce(out.models, std::string(trimChars(t.substr(0, colon), " \t\"'-")));
        } else {
            inModels = false;
        }
    }
    return out;
}

LocalAgentScanner::GenericAgentSpec LocalAgentScanner::genericAgentSpec(AgentKind kind) {
    using K = AgentKind;
    switch (kind) {
    case K::cursor:
        return {{"cursor-agent", "agent"},
                {"/Applications/Cursor.app"},
                {"auto", "claude-4.5-sonnet", "gpt-5", "gemini-2.5-pro"},
                "curl https://cursor.com/install -fsS | bash",
                "https://cursor.com/cli"};
    case K::geminiCLI:
        return {{"gemini"},
                {},
                {"gemini-2.5-pro", "gemini-2.5-flash"},
                "npm install -g @google/gemini-cli",
                "https://github.com/google-gemini/gemini-cli"};
    case K::aider:
        return {{"aider"},
                {},
                {"default", "sonnet", "gpt-4o", "deepseek"},
                "python3 -m pip install -U aider-install && aider-install",
                "https://aider.chat"};
    case K::goose:
        return {{"goose"},
                {"/Applications/Goose.app"},
                {"default"},
                "brew install block-goose-cli || curl -fsSL "
                "https://github.com/block/goose/releases/download/stable/download_cli.sh | bash",
                "https://block.github.io/goose/"};
    case K::copilotCLI:
        return {{"copilot", "github-copilot-cli"},
                {},
                {"default", "claude-sonnet-4.5", "gpt-5"},
                "npm install -g @github/copilot",
                "https://github.com/features/copilot/cli"};
    case K::amp:
        return {{"amp"}, {}, {"default"}, "npm install -g @sourcegraph/amp", "https://ampcode.com"};
    case K::qwenCode:
        return {{"qwen"},
                {},
                {"qwen3-coder-plus", "default"},
                "npm install -g @qwen-code/qwen-code",
                "https://github.com/QwenLM/qwen-code"};
    case K::kimiCLI:
        return {{"kimi"},
                {},
                {"kimi-k2", "default"},
                "uv tool install --python 3.13 kimi-cli || pipx install kimi-cli",
                "https://github.com/MoonshotAI/kimi-cli"};
    case K::droid:
        return {
            {"droid"}, {}, {"default"}, "curl -fsSL https://app.factory.ai/cli | sh", "https://factory.ai"};
    case K::openhands:
        return {{"openhands"},
                {},
                {"default"},
                "uv tool install openhands || pipx install openhands",
                "https://www.all-hands.dev"};
    case K::windsurf:
        return {{"windsurf"},
                {"/Applications/Windsurf.app"},
                {"default"},
                std::nullopt,
                "https://windsurf.com/download"};
    case K::kiro:
        return {{"kiro-cli", "kiro"},
                {"/Applications/Kiro.app"},
                {"default"},
                "curl -fsSL https://cli.kiro.dev/install | bash",
                "https://kiro.dev"};
    case K::zed:
        return {
            {"zed"}, {"/Applications/Zed.app"}, {"default"}, "brew install --cask zed", "https://zed.dev"};
    case K::cline:
        return {{"cline"}, {}, {"default"}, "npm install -g cline", "https://cline.bot"};
    default:
        return {{}, {}, {"default"}, std::nullopt, "https://github.com"};
    }
}

} // namespace zerva
