#pragma once
// What the setup flows may run and open, compiled in: the background install of each agent kind that has
// one, the official login commands, and the vendors' web pages. Nothing here comes from the configuration,
// a manifest or a phone. An install prefers the vendor's registry package (npm, or a Python tool
// installer), whose registry checks what it serves; a vendor that publishes only an install script gets it
// fetched over https alone into a file of its own and run once the download is complete, so a cut stream
// never runs half a script. Every program runs from an argument vector; names never enter shell text.
#include "core/models/AgentKind.hpp"
#include "platform/Process.hpp"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerva::SetupInstallers {

struct Command {
    std::string program; // a program name, looked up on the enriched PATH
    std::vector<std::string> arguments;
    bool operator==(const Command&) const = default;
};

struct Recipe {
    // A package install: the first command whose program is found runs.
    std::vector<Command> alternatives;
    // A vendor script instead (https only): downloaded, then run with `scriptShell` ("bash" or "sh").
    std::string scriptURL;
    std::string scriptShell;
    std::vector<AgentKind> kindsToEnable;
    bool operator==(const Recipe&) const = default;
};

// The install of an agent kind; none for kinds that are downloaded by hand or have no program.
std::optional<Recipe> recipeFor(AgentKind kind);

// What a confirmed install runs, and the text the user confirms: the steps one per line joined by " && ",
// each program by its full path and every word shell-quoted where it needs it.
struct Plan {
    std::vector<ProcessSpec> steps;
    QString shownCommand;
};
using ProgramFinder = std::function<std::optional<std::string>(std::string_view name)>;
// `scratchFolder`: a private folder of this install (the script's download goes there); `environment`: the
// children's. The error text names the program that is missing.
std::variant<Plan, QString> plan(const Recipe& recipe, const ProgramFinder& find, const std::string& scratchFolder,
                                 const std::map<std::string, std::string>& environment);
// One command as shown: words without shell metacharacters as they are, the others single-quoted.
QString shownCommand(const std::string& program, const std::vector<std::string>& arguments);

// The official command-line login of a kind ("codex login", "claude auth login"), or none.
std::optional<QString> loginCommandFor(AgentKind kind);

// Vendor pages (https).
inline constexpr std::string_view kGeminiWebPage = "https://gemini.google.com/";
inline constexpr std::string_view kChatGPTDownloadPage = "https://openai.com/chatgpt/download/";
inline constexpr std::string_view kClaudeDownloadPage = "https://claude.ai/download";
inline constexpr std::string_view kHermesProjectPage = "https://github.com/NousResearch/hermes-agent";
inline constexpr std::string_view kOllamaDownloadPage = "https://ollama.com/download/linux";
// Whether a page is one of the pages above or a generic kind's download page, and https.
bool isVendorPage(const QString& url);

// Desktop apps the guided logins probe, in order.
QStringList googleLoginApps();
QStringList hermesLoginApps();
bool isKnownLoginApp(const QString& path);

// The models offered for download to an Ollama without models, in order.
QStringList offeredOllamaModels();

} // namespace zerva::SetupInstallers
