// The probes of the agents that need more than a program lookup: Antigravity, Codex, Claude Code, Hermes,
// OpenCode and the Ollama server. Each runs its commands one after another and returns one ProbeResult.
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Json.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace Env = LocalAgentEnvironment;

// Ends with a slash so that a program name can be appended directly, as in
// /home/linuxbrew/.linuxbrew/bin/hermes.
constexpr std::string_view kLinuxbrewBin = "/home/linuxbrew/.linuxbrew/bin/";

std::string home() {
    return Paths::homeDirectory().string();
}

// Trims every piece before testing it, so lines of blanks are dropped as well as empty ones: three
// lines holding "a", nothing and " b " give "a" and "b".
std::vector<std::string> nonEmptyLines(std::string_view text) {
    std::vector<std::string> out;
    for (std::string& line : Text::split(text, '\n'))
        if (std::string t = Text::trim(line); !t.empty()) out.push_back(std::move(t));
    return out;
}

// The model ids of "agy models": one per line, the first tab-separated field; progress lines are skipped.
std::vector<std::string> agyModelIDs(std::string_view output) {
    std::vector<std::string> ids;
    for (const std::string& line : nonEmptyLines(output)) {
        if (Text::startsWith(line, "Fetching")) continue;
        // Without a tab, find returns npos and substr keeps the whole line, so a bare id passes
        // unchanged.
        std::string id = Text::trim(line.substr(0, line.find('\t')));
        if (id.empty()) id = Text::split(line, ' ').front();
        if (!id.empty()) ids.push_back(std::move(id));
    }
    return ids;
}

} // namespace

// Asks agy for its version and, only when the cached list will not do, for its models; the two
// commands run in turn with limits of 3 s and 6 s. refreshedOnline is set only for a list that agy
// has just printed, which lets the merge tell it from the cached one.
LocalAgentScanner::ProbeResult LocalAgentScanner::probeAgy(const std::vector<std::string>& cachedModels,
                                                           std::optional<Timestamp> lastRefreshed,
                                                           bool forceRefresh, Timestamp now,
                                                           std::stop_token stop) {
    ProbeResult r;
    auto program = Env::findExecutable("agy");
    if (!program) {
        // Without the CLI there is nothing to run: version and models stay empty, and cachedModels
        // is not handed back either. An installed app still counts as detected.
        r.detected = Env::isAppInstalled("/Applications/Antigravity.app") ||
                     Env::isAppInstalled("/Applications/Gemini.app");
        r.note = r.detected ? "已安装应用，未找到 agy CLI" : "未安装 Antigravity / Gemini";
        return r;
    }
    r.detected = true;
    r.binaryPath = *program;
    r.version = Env::runQuickVersion(*program, {"--version"}, seconds(3), stop);
    // lastRefreshed is tested before it is dereferenced, so keep this order. An age of exactly
    // kAgyModelsMaxAge already asks again.
    const bool refresh =
        forceRefresh || cachedModels.empty() || !lastRefreshed || now - *lastRefreshed >= kAgyModelsMaxAge;
    std::vector<std::string> fresh;
    if (refresh) fresh = agyModelIDs(Env::runQuickVersion(*program, {"models"}, seconds(6), stop));
    // An empty list means that the refresh was skipped or that the command printed no ids. Both
    // fall back to the cache, so a scan without a network keeps the earlier models.
    if (!fresh.empty()) {
        r.models = std::move(fresh);
        r.refreshedOnline = true;
        r.note = "已就绪 · " + std::to_string(r.models.size()) + " 个模型可用";
    } else {
        r.models = cachedModels;
        r.note = "已就绪 · " + std::to_string(r.models.size()) + " 个模型可用（离线缓存）";
    }
    return r;
}

std::optional<std::string> LocalAgentScanner::findCodexBinary() {
    return Env::findExecutable("codex");
}

// Runs the version and login commands in turn (limits 3 s and 4 s), then reads the models from the
// .codex folder in the home directory. Being signed out changes only the note: detected, the
// models and the default model are filled in all the same.
LocalAgentScanner::ProbeResult LocalAgentScanner::probeCodex(std::stop_token stop) {
    ProbeResult r;
    auto program = findCodexBinary();
    if (!program) {
        r.note = "未安装 Codex CLI";
        return r;
    }
    r.detected = true;
    r.binaryPath = *program;
    r.version = Env::runQuickVersion(*program, {"--version"}, seconds(3), stop);
    // Codex says "Not logged in" on standard error: both streams count. Nothing printed (a failure, the
    // time limit) reads as signed in.
    std::string status =
        Text::lowercase(Env::runQuickStatus(*program, {"login", "status"}, seconds(4), stop));
    // The phrases are in lower case because the status was lowercased above. mergeGPTChat learns
    // of this result only through the words of the note.
    const bool signedOut = Text::contains(status, "not logged in") || Text::contains(status, "logged out");
    const std::filesystem::path codexHome = Paths::homeDirectory() / ".codex";
    std::optional<std::string> configured = readCodexConfiguredModel(codexHome);
    r.models = readCodexCachedModels(configured, codexHome);
    // The configured model wins, then the first cached one; with neither, the default stays empty
    // and mergeCodexFacts chooses.
    r.defaultModel = configured.value_or(r.models.empty() ? std::string() : r.models.front());
    if (signedOut)
        r.note = "未登录（请登录 ChatGPT / Codex 账号）";
    else if (!r.models.empty())
        r.note = "已就绪（ChatGPT Codex CLI · " + std::to_string(r.models.size()) + " 个模型）";
    else
        r.note = "已就绪（ChatGPT Codex CLI）";
    return r;
}

// Returns no models, so the merges for Claude keep the profile's own list or a built-in one. Two
// commands run in turn, each with a limit of 4 s.
LocalAgentScanner::ProbeResult LocalAgentScanner::probeClaude(std::stop_token stop) {
    ProbeResult r;
    auto program = Env::findClaudeBinary();
    if (!program) {
        r.detected = Env::isAppInstalled("/Applications/Claude.app");
        r.note = r.detected ? "检测到 Claude.app，未找到 claude CLI" : "未安装 Claude Code";
        return r;
    }
    r.detected = true;
    r.binaryPath = *program;
    r.version = Env::runQuickVersion(*program, {"--version"}, seconds(4), stop);
    const std::string status = Env::runQuickVersion(*program, {"auth", "status"}, seconds(4), stop);
    // Signed out needs an explicit loggedIn false, written with or without a space after the
    // colon; empty output from a failed command therefore reads as signed in. A credential in the
    // settings overrules the command's answer.
    const bool signedOut = !claudeSettingsHoldCredential() && (Text::contains(status, "\"loggedIn\":false") ||
                                                               Text::contains(status, "\"loggedIn\": false"));
    r.note = signedOut ? "未登录（请在终端运行 claude auth login）" : "已检测到 Claude Code CLI";
    return r;
}

// The program or the desktop app is enough to be detected. With the app alone binaryPath and
// version stay empty, but the configured models are still read.
LocalAgentScanner::ProbeResult LocalAgentScanner::probeHermes(std::stop_token stop) {
    ProbeResult r;
    const std::string program = Env::findFirstExecutable({"hermes", home() + "/.local/bin/hermes",
                                                          std::string(kLinuxbrewBin) + "hermes"})
                                    .value_or("");
    const bool app = Env::isAppInstalled("/Applications/Hermes.app");
    if (program.empty() && !app) {
        r.note = "未安装 Hermes";
        return r;
    }
    r.detected = true;
    r.binaryPath = program;
    if (!program.empty()) {
        // The version output may span several lines; only the first one with text is kept, since
        // it also goes into the note.
        auto lines = nonEmptyLines(Env::runQuickVersion(program, {"--version"}, seconds(5), stop));
        if (!lines.empty()) r.version = lines.front();
    }
    // "default" comes first and is not repeated when the config names it too, so an installed
    // Hermes never reports an empty list.
    r.models = {"default"};
    for (std::string& model : readHermesConfig(Paths::homeDirectory() / ".hermes").models)
        if (std::find(r.models.begin(), r.models.end(), model) == r.models.end())
            r.models.push_back(std::move(model));
    // The count leaves out the "default" entry: a list of 3 shows 2 models, and a list holding
    // only "default" shows no count.
    const std::string suffix =
        r.models.size() >= 2 ? " · " + std::to_string(r.models.size() - 1) + " 个模型" : std::string();
    r.note = program.empty()
                 ? "检测到 Hermes.app" + suffix
                 : "已就绪（" + (r.version.empty() ? std::string("Hermes CLI") : r.version) + "）" + suffix;
    return r;
}

// Asks whether something answers at the URL, not whether the request succeeds. The whole exchange
// is limited to one second, because callers may try several paths in turn.
bool LocalAgentScanner::checkHTTPReachable(HttpClient& http, const std::string& url, std::stop_token stop) {
    if (!isHttpURL(url)) return false;
    HttpRequest request;
    request.url = url;
    request.connectTimeout = seconds(1);
    request.totalTimeout = seconds(1);
    request.maxBodyBytes = 1 << 20;
    HttpOutcome outcome = http.send(request, stop); // redirects are not followed: the answer itself counts
    // Client errors count as reachable, since a 401 or 404 still proves that a server is there; a
    // 500 does not.
    return outcome.ok() && outcome.response.status >= 200 && outcome.response.status <= 499;
}

// Looks for a server, a program and an app independently; one of them is enough to be detected.
// The endpoint is filled in even when nothing answers, so that the merge can offer it to a profile
// without one.
LocalAgentScanner::ProbeResult LocalAgentScanner::probeOpenCode(HttpClient& http, std::string_view base,
                                                                std::stop_token stop) {
    ProbeResult r;
    r.endpoint = std::string(base);
    const std::string program =
        Env::findFirstExecutable({"opencode", home() + "/.opencode/bin/opencode",
                                  home() + "/.local/bin/opencode", std::string(kLinuxbrewBin) + "opencode"})
            .value_or("");
    const bool app = Env::isAppInstalled("/Applications/OpenCode.app");
    // One check after the other: the health path first, the session list when that fails.
    r.serverReachable = checkHTTPReachable(http, r.endpoint + "/global/health", stop) ||
                        checkHTTPReachable(http, r.endpoint + "/session", stop);
    r.detected = r.serverReachable || !program.empty() || app;
    r.binaryPath = program;
    if (!program.empty()) r.version = Env::runQuickVersion(program, {"--version"}, seconds(4), stop);
    // The strongest finding picks the note: a running server before the program, the program
    // before the app.
    if (r.serverReachable)
        r.note = "OpenCode 本地服务在线 (127.0.0.1:4096)";
    else if (!program.empty())
        r.note = "已就绪（opencode CLI）";
    else if (app)
        r.note = "已安装 OpenCode.app（打开服务或填写 OpenCode 端口 4096）";
    else
        r.note = "未安装 OpenCode";
    return r;
}

// Detected here means running: only a successful answer with a readable model list counts, and an
// installed but stopped server does not. The endpoint and the offline note are set first, so that
// each early return is already a complete result.
LocalAgentScanner::ProbeResult LocalAgentScanner::probeOllama(HttpClient& http, std::string_view base,
                                                              std::stop_token stop) {
    ProbeResult r;
    r.endpoint = std::string(base) + "/v1";
    r.note = "Ollama / LM Studio 未检测到运行";
    HttpRequest request;
    request.url = std::string(base) + "/api/tags";
    request.connectTimeout = milliseconds(1500);
    request.totalTimeout = milliseconds(1500);
    request.maxBodyBytes = 4 << 20;
    HttpOutcome outcome = http.send(request, stop);
    // Stricter than checkHTTPReachable, because the body is needed: a 404 from another server on
    // this port must not pass as Ollama.
    if (!outcome.ok() || outcome.response.status < 200 || outcome.response.status > 299) return r;
    auto body = loose::parse(outcome.response.body);
    const Json* models = body ? loose::array(*body, "models") : nullptr;
    // One entry that is not an object rejects the whole answer, and the find calls below rely on
    // that. An empty array passes: the server is online with 0 models.
    if (!models || !std::all_of(models->begin(), models->end(), [](const Json& m) { return m.is_object(); }))
        return r;
    for (const Json& model : *models)
        if (auto name = model.find("name"); name != model.end() && name->is_string())
            r.models.push_back(name->get<std::string>());
    r.detected = true;
    r.serverReachable = true;
    r.note = "Ollama 在线 · " + std::to_string(r.models.size()) + " 个本地模型";
    return r;
}

} // namespace zerva
