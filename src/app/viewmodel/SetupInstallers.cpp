/*
 * Maps an agent kind to an install recipe and turns that recipe into process steps plus the
 * command line shown for them. A recipe either lists alternative programs, of which the first one
 * found is used, or names a script to download and run. plan only describes the work: it looks
 * programs up through the finder it is handed and starts nothing. The rest answers fixed
 * questions: login commands, known pages and apps, and models on offer.
 */
#include "app/viewmodel/SetupInstallers.hpp"

#include "core/adapters/AgentProcess.hpp"
#include "core/discovery/LocalAgentScanner.hpp"

#include <QUrl>

namespace zerva::SetupInstallers {
namespace {

Recipe npm(std::string package, std::vector<AgentKind> kinds) {
    return {{{"npm", {"install", "-g", std::move(package)}}}, {}, {}, std::move(kinds)};
}

// A Python tool: uv when present, else pipx (Debian's pip refuses installs outside a virtual env).
Recipe pythonTool(const std::vector<std::string>& uvArguments, std::string pipxPackage, AgentKind kind) {
    // For kimi-cli uv gets "tool install --python 3.13 kimi-cli", while pipx gets the package name
    // alone, so the Python version is pinned for uv only.
    std::vector<std::string> uv{"tool", "install"};
    uv.insert(uv.end(), uvArguments.begin(), uvArguments.end());
    return {{{"uv", uv}, {"pipx", {"install", std::move(pipxPackage)}}}, {}, {}, {kind}};
}

// Leaves the alternatives empty; plan picks the script route by the URL being set.
Recipe script(std::string url, std::string shell, AgentKind kind) {
    return {{}, std::move(url), std::move(shell), {kind}};
}

bool isPlainWord(const std::string& word) {
    // An empty argument must be quoted, or it would vanish from the shown line.
    if (word.empty()) return false;
    for (char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
        if (!plain) return false;
    }
    return true;
}

} // namespace

std::optional<Recipe> recipeFor(AgentKind kind) {
    using K = AgentKind;
    switch (kind) {
    case K::opencode:
        return npm("opencode-ai", {K::opencode});
    case K::claudeCode:
    case K::claudeAI:
        // One package serves both kinds, so the recipe carries both whichever was asked for.
        return npm("@anthropic-ai/claude-code", {K::claudeCode, K::claudeAI});
    case K::geminiCLI:
        return npm("@google/gemini-cli", {kind});
    case K::copilotCLI:
        return npm("@github/copilot", {kind});
    case K::amp:
        return npm("@sourcegraph/amp", {kind});
    case K::qwenCode:
        return npm("@qwen-code/qwen-code", {kind});
    case K::cline:
        return npm("cline", {kind});
    case K::aider:
        return pythonTool({"aider-chat"}, "aider-chat", kind);
    case K::kimiCLI:
        return pythonTool({"--python", "3.13", "kimi-cli"}, "kimi-cli", kind);
    case K::openhands:
        return pythonTool({"openhands"}, "openhands", kind);
    case K::cursor:
        return script("https://cursor.com/install", "bash", kind);
    case K::goose:
        return script("https://github.com/block/goose/releases/download/stable/download_cli.sh", "bash", kind);
    case K::droid:
        return script("https://app.factory.ai/cli", "sh", kind);
    case K::kiro:
        return script("https://cli.kiro.dev/install", "bash", kind);
    case K::zed:
        return script("https://zed.dev/install.sh", "sh", kind);
    default:
        return std::nullopt;
    }
}

// Quoting is for display only: "install" appears bare and a path with a space appears quoted,
// while the process steps carry the raw arguments.
QString shownCommand(const std::string& program, const std::vector<std::string>& arguments) {
    auto word = [](const std::string& text) {
        return QString::fromStdString(isPlainWord(text) ? text : AgentProcess::shellQuote(text));
    };
    QStringList words{word(program)};
    for (const std::string& argument : arguments)
        words.append(word(argument));
    return words.join(QLatin1Char(' '));
}

// Returns either a complete plan or a message for the user, never a partial plan: a missing
// program ends it before anything is handed back.
std::variant<Plan, QString> plan(const Recipe& recipe, const ProgramFinder& find, const std::string& scratchFolder,
                                 const std::map<std::string, std::string>& environment) {
    auto spec = [&](const std::string& path, std::vector<std::string> arguments) {
        ProcessSpec out;
        out.executable = path;
        out.arguments = std::move(arguments);
        out.environment = environment;
        return out;
    };
    Plan out;
    if (!recipe.scriptURL.empty()) {
        const std::optional<std::string> curl = find("curl");
        if (!curl) return QStringLiteral("未找到 curl 命令，请先安装 curl。");
        const std::optional<std::string> shell = find(recipe.scriptShell);
        if (!shell) return QStringLiteral("未找到 ") + QString::fromStdString(recipe.scriptShell) + QStringLiteral(" 命令。");
        const std::string file = scratchFolder + "/install.sh";
        // -f makes an HTTP error a failed exit instead of saving the error page as the script, and
        // "=https" rules out other protocols, on redirects too. The shell step must follow, since
        // it reads the file this one writes.
        out.steps.push_back(spec(*curl, {"--proto", "=https", "--tlsv1.2", "-fsSL", "-o", file, recipe.scriptURL}));
        out.steps.push_back(spec(*shell, {file}));
    } else {
        // Order is preference: for aider with uv absent and pipx at /usr/bin/pipx, the only step
        // is "/usr/bin/pipx install aider-chat".
        for (const Command& command : recipe.alternatives) {
            if (std::optional<std::string> path = find(command.program)) {
                out.steps.push_back(spec(*path, command.arguments));
                break;
            }
        }
        // No alternative was found, so the message names them all, such as "uv 或 pipx".
        if (out.steps.empty()) {
            QStringList names;
            for (const Command& command : recipe.alternatives)
                names.append(QString::fromStdString(command.program));
            return QStringLiteral("未找到 ") + names.join(QStringLiteral(" 或 ")) + QStringLiteral(" 命令，请先安装后重试。");
        }
    }
    QStringList shown;
    for (const ProcessSpec& step : out.steps)
        shown.append(shownCommand(step.executable, step.arguments));
    out.shownCommand = shown.join(QStringLiteral(" && "));
    return out;
}

std::optional<QString> loginCommandFor(AgentKind kind) {
    switch (kind) {
    case AgentKind::codex:
    case AgentKind::gpt:
        return QStringLiteral("codex login");
    case AgentKind::claudeCode:
    case AgentKind::claudeAI:
        return QStringLiteral("claude auth login");
    default:
        return std::nullopt;
    }
}

// Matches the whole text, not just the host, so a listed page with an added slash or query is
// refused.
bool isVendorPage(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty()) return false;
    const std::string text = url.toStdString();
    for (std::string_view page :
         {kGeminiWebPage, kChatGPTDownloadPage, kClaudeDownloadPage, kHermesProjectPage, kOllamaDownloadPage})
        if (text == page) return true;
    // Each agent kind's download page comes from the scanner's table, so a page changed there is
    // accepted here without an edit.
    for (AgentKind kind : kAllAgentKinds)
        if (LocalAgentScanner::genericAgentSpec(kind).downloadURL == text) return true;
    return false;
}

QStringList googleLoginApps() {
    return {QStringLiteral("/Applications/Antigravity.app"), QStringLiteral("/Applications/Gemini.app")};
}

QStringList hermesLoginApps() { return {QStringLiteral("/Applications/Hermes.app")}; }

// Compares the full path exactly; an app added to either list above is known here at once.
bool isKnownLoginApp(const QString& path) {
    return googleLoginApps().contains(path) || hermesLoginApps().contains(path);
}

QStringList offeredOllamaModels() {
    return {QStringLiteral("qwen2.5:7b"), QStringLiteral("deepseek-r1:8b"), QStringLiteral("llama3.2")};
}

} // namespace zerva::SetupInstallers
