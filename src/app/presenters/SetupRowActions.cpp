/*
 * Decides which buttons an agent's setup row shows and turns a click into a view-model call. An
 * agent map and its state string become a typed SetupAgent, and actions() derives the buttons from
 * that agent's kind and state alone. The view receives them as maps and sends back just an id;
 * run() then derives the list again, finds the action with that id and passes it to runAction()
 * with progress texts. Nothing is stored between calls, so the outcome depends on the agent as it
 * is at the moment of the click.
 */
#include "app/presenters/SetupRowActions.hpp"

#include "app/viewmodel/SetupInstallers.hpp"
#include "core/discovery/LocalAgentScanner.hpp"

namespace zerva {
namespace {

using State = ZervaViewModel::ServiceSetupState;
using Style = SetupAction::Style;

// Passes the length explicitly because a string_view need not end in a null character. Each byte
// becomes one Latin-1 character, so the table entries have to be plain ASCII to come through
// unchanged.
QString page(std::string_view url) { return QString::fromLatin1(url.data(), static_cast<qsizetype>(url.size())); }

// A kind counts as generic when the scanner's spec for it lists at least one binary; an empty list
// means there is no generic spec to take an install command or download page from.
bool isGeneric(AgentKind kind) { return !LocalAgentScanner::genericAgentSpec(kind).binaries.empty(); }

} // namespace

// Keys missing from the map read as empty strings, an empty list or false, so a partial map still
// yields a usable agent.
SetupAgent SetupAgent::from(const QVariantMap& agent, const QString& state) {
    SetupAgent out;
    out.id = agent.value(QStringLiteral("id")).toString();
    out.kind = agent.value(QStringLiteral("kind")).toString();
    out.displayName = agent.value(QStringLiteral("displayName")).toString();
    out.tagline = agent.value(QStringLiteral("tagline")).toString();
    out.statusNote = agent.value(QStringLiteral("statusNote")).toString();
    out.defaultModel = agent.value(QStringLiteral("defaultModel")).toString();
    out.availableModels = agent.value(QStringLiteral("availableModels")).toStringList();
    out.detected = agent.value(QStringLiteral("detected")).toBool();
    out.enabled = agent.value(QStringLiteral("enabled")).toBool();
    // Turns the raw string back into the enum by comparing it with each state's raw value. An
    // empty or unknown string matches none of them and leaves the member's default, notInstalled.
    for (State s : {State::connected, State::readyToEnable, State::needsSetup, State::notInstalled})
        if (ZervaViewModel::rawValue(s) == state) out.state = s;
    return out;
}

// The url is left out because the view needs it neither to draw the button nor to trigger it:
// run() finds the action again by id, url included. The style is reduced to one flag, primary or
// not.
QVariantMap SetupAction::toMap() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("primary"), style == Style::primary},
            {QStringLiteral("title"), title},
            {QStringLiteral("icon"), icon}};
}

namespace SetupRowActions {

// The order of the returned list is the order of the buttons. For example, a codex agent gets
// recheck and copyLogin in needsSetup, a single enable in readyToEnable and a download button when
// not installed. A kind string that does not parse gives no buttons in any state.
std::vector<SetupAction> actions(const SetupAgent& agent) {
    const std::optional<AgentKind> parsed = agentKindFrom(agent.kind.toStdString());
    if (!parsed) return {};
    const AgentKind kind = *parsed;
    using K = AgentKind;
    const bool googleLogin = kind == K::antigravity || kind == K::gemini;
    const bool claude = kind == K::claudeCode || kind == K::claudeAI;
    const bool commandLogin = kind == K::codex || kind == K::gpt || claude;
    // The customAI kind alone does not identify Ollama, so the agent's id is checked as well.
    // Other customAI agents take the general branches.
    const bool ollama = kind == K::customAI && agent.isOllama();
    // Every case but notInstalled returns inside the switch, so the code after it deals with
    // agents that are not installed and nothing else.
    switch (agent.state) {
    case State::connected:
        return {SetupAction::make("configure", Style::secondary, "配置")};
    case State::readyToEnable:
        return {SetupAction::make("enable", Style::primary, "开启")};
    case State::needsSetup:
        if (googleLogin) return {SetupAction::make("googleLogin", Style::primary, "去应用登录")};
        if (commandLogin)
            return {SetupAction::make("recheck", Style::secondary, "重新检测"), SetupAction::make("copyLogin", Style::primary, "复制登录命令")};
        if (kind == K::hermes) return {SetupAction::make("hermesLogin", Style::primary, "打开 Hermes")};
        if (ollama) return {SetupAction::make("startOllama", Style::primary, "启动 Ollama")};
        // Kinds without a login flow of their own are sent to their settings page.
        return {SetupAction::make("configure", Style::secondary, "配置")};
    case State::notInstalled:
        break;
    }
    // From here on the agent is not installed. The named kinds are tested before the generic spec,
    // so their own page or installer wins even if the scanner also has a spec for them.
    if (googleLogin) return {SetupAction::make("download", Style::secondary, "下载", {}, page(SetupInstallers::kGeminiWebPage))};
    if (kind == K::codex || kind == K::gpt)
        return {SetupAction::make("download", Style::secondary, "下载", {}, page(SetupInstallers::kChatGPTDownloadPage))};
    if (kind == K::hermes) return {SetupAction::make("download", Style::secondary, "下载", {}, page(SetupInstallers::kHermesProjectPage))};
    if (kind == K::opencode) return {SetupAction::make("install", Style::primary, "后台安装")};
    if (claude) return {SetupAction::make("install", Style::primary, "后台安装 CLI")};
    if (isGeneric(kind)) {
        const LocalAgentScanner::GenericAgentSpec spec = LocalAgentScanner::genericAgentSpec(kind);
        // A spec with an install command gets the in-app install; otherwise the button opens the
        // spec's own download page.
        if (spec.installCommand) return {SetupAction::make("install", Style::primary, "后台安装")};
        return {SetupAction::make("download", Style::secondary, "下载", {}, QString::fromStdString(spec.downloadURL))};
    }
    if (ollama) return {SetupAction::make("download", Style::secondary, "下载", {}, page(SetupInstallers::kOllamaDownloadPage))};
    return {};
}

QVariantList actionsForQml(const SetupAgent& agent) {
    QVariantList out;
    for (const SetupAction& action : actions(agent))
        out.append(action.toMap());
    return out;
}

// Dispatches on the action's id alone and does not check that the agent offers it; run() does that
// check first. "configure" matches no branch here because it also has to close the sheet, which
// run() handles.
void runAction(const ViewModelAccess& vm, const SetupAgent& agent, const SetupAction& action, const QString& title,
               const QString& detail) {
    const QString& id = action.id;
    if (id == QLatin1String("enable")) {
        vm.call("setAgentEnabled", Q_ARG(QString, agent.id), Q_ARG(bool, true));
    } else if (id == QLatin1String("googleLogin")) {
        // The extra parentheses around the last list are needed: the preprocessor does not group
        // by braces, so the comma inside would otherwise split it into two macro arguments.
        vm.call("startDesktopAppGuidedLogin", Q_ARG(QString, agent.id),
                Q_ARG(QStringList, SetupInstallers::googleLoginApps()),
                Q_ARG(QString, page(SetupInstallers::kGeminiWebPage)), Q_ARG(QString, title), Q_ARG(QString, detail),
                Q_ARG(QStringList, (QStringList{"antigravity", "gemini"})));
    } else if (id == QLatin1String("hermesLogin")) {
        vm.call("startDesktopAppGuidedLogin", Q_ARG(QString, agent.id),
                Q_ARG(QStringList, SetupInstallers::hermesLoginApps()),
                Q_ARG(QString, page(SetupInstallers::kHermesProjectPage)), Q_ARG(QString, title),
                Q_ARG(QString, detail), Q_ARG(QStringList, QStringList{"hermes"}));
    } else if (id == QLatin1String("recheck")) {
        vm.call("rescanLocalAgents", Q_ARG(bool, false));
    } else if (id == QLatin1String("copyLogin")) {
        vm.call("copyOfficialAuthCommand", Q_ARG(QString, agent.id));
    } else if (id == QLatin1String("startOllama")) {
        vm.call("startOllamaInApp", Q_ARG(QString, agent.id));
    } else if (id == QLatin1String("install")) {
        vm.call("requestInAppInstall", Q_ARG(QString, agent.id), Q_ARG(QString, title));
    } else if (id == QLatin1String("download")) {
        vm.call("openVendorPage", Q_ARG(QString, action.url));
    }
}

// Looks the id up in a freshly derived list, so a click that arrives late is dropped: "enable"
// does nothing once the agent passed in is connected, since that state offers only "configure".
void run(const ViewModelAccess& vm, const SetupAgent& agent, const QString& actionID,
         const std::function<void()>& closeSheet) {
    for (const SetupAction& action : actions(agent)) {
        if (action.id != actionID) continue;
        if (actionID == QLatin1String("configure")) {
            vm.call("openAgentSettings", Q_ARG(QString, agent.id));
            // The callback may be empty, and calling an empty std::function throws.
            if (closeSheet) closeSheet();
        } else if (actionID == QLatin1String("googleLogin")) {
            runAction(vm, agent, action, QStringLiteral("等待 Google 登录…"), QStringLiteral("在桌面应用中完成登录后切回本页即可。"));
        } else if (actionID == QLatin1String("hermesLogin")) {
            runAction(vm, agent, action, QStringLiteral("等待 Hermes 启动…"), QStringLiteral("完成后切回本页自动接入。"));
        } else if (actionID == QLatin1String("install")) {
            const std::optional<AgentKind> kind = agentKindFrom(agent.kind.toStdString());
            // OpenCode and both Claude kinds have fixed product names in the title; any other kind
            // uses the agent's display name.
            const QString title = kind == AgentKind::opencode ? QStringLiteral("正在安装 OpenCode…")
                                  : kind == AgentKind::claudeCode || kind == AgentKind::claudeAI
                                      ? QStringLiteral("正在安装 Claude Code…")
                                      : QStringLiteral("正在安装 ") + agent.displayName + QStringLiteral("…");
            runAction(vm, agent, action, title, {});
        } else {
            // The remaining actions show no progress text, and runAction() ignores title and
            // detail for them.
            runAction(vm, agent, action, {}, {});
        }
        return;
    }
}

} // namespace SetupRowActions

} // namespace zerva
