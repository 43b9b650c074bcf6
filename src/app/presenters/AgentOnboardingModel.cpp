/*
 * Turns one agent's setup state and kind into the texts and buttons of its card, and turns button
 * presses into view model calls. The rules are plain functions of a SetupAgent; the model looks
 * that agent up afresh for each read, so a card can't show a stale copy. Presses go through the
 * same button rules before anything runs. Progress and pending installs belong to the view model
 * and are matched to this card by agent id.
 */
#include "app/presenters/AgentOnboardingModel.hpp"

#include "app/viewmodel/SetupInstallers.hpp"
#include "core/discovery/LocalAgentScanner.hpp"

namespace zerva {
namespace {

using State = ZervaViewModel::ServiceSetupState;
using Style = SetupAction::Style;

// A string_view need not end in a null character, so its length is passed along.
QString page(std::string_view url) { return QString::fromLatin1(url.data(), static_cast<qsizetype>(url.size())); }

bool isBuiltIn(const SetupAgent& agent) { return agent.kind == QLatin1String("pylonAgent"); }

} // namespace

namespace AgentOnboardingRules {

// The built-in agent is answered before its state is looked at, so its headline is the same in
// every state; description does likewise.
QString headline(const SetupAgent& agent) {
    if (isBuiltIn(agent)) return QStringLiteral("填入 API Key 或一键使用本地 Ollama");
    switch (agent.state) {
    case State::connected:
        return QStringLiteral("正在同步状态");
    case State::readyToEnable:
        return QStringLiteral("本机环境已就绪");
    case State::needsSetup:
        return QStringLiteral("完成本机工具认证即可使用");
    case State::notInstalled:
        break;
    }
    return QStringLiteral("尚未在本机检测到 ") + agent.displayName;
}

QString description(const SetupAgent& agent) {
    if (isBuiltIn(agent)) return QStringLiteral("支持 OpenAI / Anthropic / Gemini / DeepSeek / 本地 Ollama 与 MLX，密钥仅存本机。");
    switch (agent.state) {
    case State::connected:
        return QStringLiteral("已接入并向手机端开放。");
    case State::readyToEnable:
        return QStringLiteral("已识别可用环境（") + agent.statusNote + QStringLiteral("），开启后即可同步到手机端 PYLON。");
    case State::needsSetup:
        // The scan's own note takes precedence, since it can name the exact step left; the general
        // advice fills in when the note is empty.
        return agent.statusNote.isEmpty() ? QStringLiteral("请先在本机官方客户端或终端完成认证，完成后点击重新检测。")
                                          : agent.statusNote;
    case State::notInstalled:
        break;
    }
    return QStringLiteral("支持后台一键安装或打开官网下载，安装完成后将自动识别。");
}

// The order of the checks matters: the state comes first, then kinds with their own buttons, then
// the generic install spec. A kind text that doesn't parse gets no buttons, and neither does a
// connected agent. trigger() accepts an id only if it is in this list, so a new button needs its
// id handled there as well.
std::vector<SetupAction> buttons(const SetupAgent& agent) {
    const std::optional<AgentKind> parsed = agentKindFrom(agent.kind.toStdString());
    if (!parsed) return {};
    using K = AgentKind;
    const K kind = *parsed;
    const bool google = kind == K::antigravity || kind == K::gemini;
    const bool claude = kind == K::claudeCode || kind == K::claudeAI;
    // customAI covers more than Ollama, so the kind alone doesn't decide; other custom AI entries
    // get no Ollama buttons.
    const bool ollama = kind == K::customAI && agent.isOllama();
    switch (agent.state) {
    case State::connected:
        return {};
    case State::readyToEnable:
        return {SetupAction::make("enable", Style::primary, "立即开启", "power")};
    case State::needsSetup:
        if (google) return {SetupAction::make("googleLogin", Style::primary, "打开应用登录", "arrow.up.forward.app")};
        if (kind == K::codex || kind == K::gpt || claude)
            return {SetupAction::make("recheck", Style::secondary, "重新检测", "arrow.clockwise"),
                    SetupAction::make("copyLogin", Style::primary, "复制官方登录命令", "doc.on.doc")};
        if (kind == K::hermes) return {SetupAction::make("hermesLogin", Style::primary, "打开 Hermes", "arrow.up.forward.app")};
        if (kind == K::pylonNative) return {SetupAction::make("useLocalOllama", Style::secondary, "使用本地 Ollama", "server.rack")};
        if (ollama) return {SetupAction::make("startOllama", Style::primary, "启动 Ollama", "play.fill")};
        // Kinds without a login step of their own show just the headline and description here.
        return {};
    case State::notInstalled:
        break;
    }
    if (google) return {SetupAction::make("download", Style::secondary, "前往下载", {}, page(SetupInstallers::kGeminiWebPage))};
    if (kind == K::codex || kind == K::gpt)
        return {SetupAction::make("download", Style::secondary, "下载 ChatGPT", {}, page(SetupInstallers::kChatGPTDownloadPage))};
    if (kind == K::hermes) return {SetupAction::make("download", Style::secondary, "前往下载", {}, page(SetupInstallers::kHermesProjectPage))};
    if (kind == K::opencode) return {SetupAction::make("install", Style::primary, "后台安装", "arrow.down.circle")};
    if (claude)
        return {SetupAction::make("download", Style::secondary, "下载桌面版", {}, page(SetupInstallers::kClaudeDownloadPage)),
                SetupAction::make("install", Style::primary, "后台安装 CLI", "arrow.down.circle")};
    // Kinds handled above never get here, so their buttons win over whatever the generic spec
    // holds. A spec without binaries means there is nothing generic to offer, and the Ollama check
    // below still gets its turn.
    const LocalAgentScanner::GenericAgentSpec spec = LocalAgentScanner::genericAgentSpec(kind);
    if (!spec.binaries.empty()) {
        // An install command is preferred; the download page is the fallback for kinds that have
        // none.
        if (spec.installCommand) return {SetupAction::make("install", Style::primary, "后台安装", "arrow.down.circle")};
        return {SetupAction::make("download", Style::secondary, "前往下载", {}, QString::fromStdString(spec.downloadURL))};
    }
    if (ollama) return {SetupAction::make("download", Style::secondary, "下载 Ollama", {}, page(SetupInstallers::kOllamaDownloadPage))};
    return {};
}

} // namespace AgentOnboardingRules

AgentOnboardingModel::AgentOnboardingModel(QObject* parent) : QObject(parent) {}

void AgentOnboardingModel::setVm(QObject* vm) {
    if (vm == vm_.object()) return;
    vm_ = ViewModelAccess(vm);
    // The new access must be in place before the watch is set and before the signals go out,
    // because the getters they wake read through vm_. A change of one watched property refreshes
    // the whole card.
    vm_.watch({"config", "activeFlowAgentID", "serviceFlowState", "pendingInstall"}, this, [this] { emit changed(); });
    emit vmChanged();
    emit changed();
}

void AgentOnboardingModel::setAgentID(const QString& id) {
    if (id == agentID_) return;
    agentID_ = id;
    // vmChanged is the notify signal of agentID too; changed then refreshes everything derived
    // from the id.
    emit vmChanged();
    emit changed();
}

// Joins two view model properties: the entry in the config's agent list with this id, and the
// state stored under the same id. The result is a separate value, so it stays usable after the
// view model changes.
std::optional<SetupAgent> AgentOnboardingModel::agent() const {
    const QVariantMap states = vm_.read("serviceSetupStates").toMap();
    for (const QVariant& item : vm_.readKey("config", QStringLiteral("agents")).toList()) {
        const QVariantMap agent = item.toMap();
        if (agent.value(QStringLiteral("id")).toString() == agentID_)
            return SetupAgent::from(agent, states.value(agentID_).toString());
    }
    return std::nullopt;
}

bool AgentOnboardingModel::showFlow() const {
    // The view model has one active flow, so the card must check that it is its own. Without the
    // empty check, a card with no id would match an unset active id, as both read as "".
    if (agentID_.isEmpty() || vm_.read("activeFlowAgentID").toString() != agentID_) return false;
    // An install awaiting confirmation shows on the card even while the flow is still idle.
    return flow().value(QStringLiteral("state")).toString() != QLatin1String("idle") ||
           pendingInstall().value(QStringLiteral("agentID")).toString() == agentID_;
}

bool AgentOnboardingModel::shown() const {
    const std::optional<SetupAgent> a = agent();
    // A connected agent's card stays up as long as its flow shows, so the result of a setup that
    // just succeeded can still be read.
    return a && (a->state != State::connected || showFlow());
}

QString AgentOnboardingModel::headline() const {
    const std::optional<SetupAgent> a = agent();
    return a ? AgentOnboardingRules::headline(*a) : QString();
}

QString AgentOnboardingModel::description() const {
    const std::optional<SetupAgent> a = agent();
    return a ? AgentOnboardingRules::description(*a) : QString();
}

QVariantList AgentOnboardingModel::buttons() const {
    QVariantList out;
    if (const std::optional<SetupAgent> a = agent())
        for (const SetupAction& action : AgentOnboardingRules::buttons(*a))
            out.append(action.toMap());
    return out;
}

QVariantMap AgentOnboardingModel::flow() const { return vm_.read("serviceFlowState").toMap(); }

QVariantMap AgentOnboardingModel::pendingInstall() const { return vm_.read("pendingInstall").toMap(); }

QStringList AgentOnboardingModel::models() const {
    const std::optional<SetupAgent> a = agent();
    // All three conditions are needed: once a model is available the list turns empty and the row
    // goes away.
    if (!a || !a->isOllama() || !a->detected || !a->availableModels.isEmpty()) return {};
    return SetupInstallers::offeredOllamaModels();
}

// The buttons are worked out again at the press, so an id that no longer fits the agent's state
// does nothing. For example, "enable" sent after the agent became connected finds an empty list.
void AgentOnboardingModel::trigger(const QString& actionID) {
    const std::optional<SetupAgent> a = agent();
    if (!a) return;
    for (const SetupAction& action : AgentOnboardingRules::buttons(*a)) {
        if (action.id != actionID) continue;
        if (actionID == QLatin1String("useLocalOllama")) {
            // Goes straight to the view model with the agent's id, unlike the other actions, which
            // go through runAction.
            vm_.call("useLocalOllamaForBuiltInAgent", Q_ARG(QString, a->id));
        } else if (actionID == QLatin1String("googleLogin")) {
            SetupRowActions::runAction(vm_, *a, action, QStringLiteral("等待完成 Google 登录…"),
                                       QStringLiteral("在桌面应用中完成登录后切回 Zerva 即可。"));
        } else if (actionID == QLatin1String("hermesLogin")) {
            SetupRowActions::runAction(vm_, *a, action, QStringLiteral("等待 Hermes 启动…"),
                                       QStringLiteral("完成后切回 Zerva 自动接入。"));
        } else if (actionID == QLatin1String("install")) {
            const QString kind = a->kind;
            // Both Claude kinds share one title because their button installs the same CLI; other
            // kinds are named by their display name.
            const QString title = kind == QLatin1String("opencode") ? QStringLiteral("正在后台安装 OpenCode…")
                                  : kind == QLatin1String("claudeCode") || kind == QLatin1String("claudeAI")
                                      ? QStringLiteral("正在后台安装 Claude Code…")
                                      : QStringLiteral("正在后台安装 ") + a->displayName + QStringLiteral("…");
            SetupRowActions::runAction(vm_, *a, action, title, {});
        } else {
            // The ids left are enable, recheck, copyLogin, startOllama and download; they pass no
            // waiting title or hint.
            SetupRowActions::runAction(vm_, *a, action, {}, {});
        }
        return;
    }
}

void AgentOnboardingModel::pullModel(const QString& model) {
    // The card's agent id goes along with the model name, as it does for a retry, while verify and
    // cancel act on whichever flow is active.
    vm_.call("pullOllamaModelInApp", Q_ARG(QString, model), Q_ARG(QString, agentID_));
}

void AgentOnboardingModel::verifyFlow() { vm_.call("verifyActiveServiceFlowCompletion"); }

void AgentOnboardingModel::cancelFlow() { vm_.call("cancelActiveServiceFlow"); }

void AgentOnboardingModel::retryFlow() { vm_.call("retryLastServiceFlow", Q_ARG(QString, agentID_)); }

void AgentOnboardingModel::confirmInstall() { vm_.call("confirmPendingInstall"); }

void AgentOnboardingModel::dismissInstall() { vm_.call("dismissPendingInstall"); }

} // namespace zerva
