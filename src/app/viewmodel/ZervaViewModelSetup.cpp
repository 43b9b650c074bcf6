// Setup flows: the managed processes (installs, model downloads) with their progress, cancel, re-check and
// retry, and the per-kind setup steps (login commands, desktop-app logins, starting Ollama).
#include "app/services/DetachedLauncher.hpp"
#include "app/services/LinkOpener.hpp"
#include "app/viewmodel/SetupInstallers.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/runtime/ZervaNativeProviderPreset.hpp"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

namespace zerva {

// An install the user is asked to confirm: exactly what will run, and its download folder.
struct PreparedInstall {
    QString agentID, title;
    SetupInstallers::Plan plan;
    // Shared because the folder must outlive this struct: it is deleted when its last owner lets
    // go, and the running install becomes one of the owners.
    std::shared_ptr<QTemporaryDir> scratch; // script installs only
    std::vector<AgentKind> kinds;
};

namespace {

using Flow = ZervaViewModel::ServiceFlowState;

const QString kInstallDetail = QStringLiteral("Zerva 正在后台自动安装，请保持网络连接，安装完成后会自动重新扫描。");
const QString kInstallSuccess = QStringLiteral("安装完成！Zerva 已自动重新检测该服务。");

QString phaseName(Flow::Phase phase) {
    switch (phase) {
    case Flow::Phase::running:
        return QStringLiteral("running");
    case Flow::Phase::succeeded:
        return QStringLiteral("succeeded");
    case Flow::Phase::failed:
        return QStringLiteral("failed");
    case Flow::Phase::idle:
        break;
    }
    return QStringLiteral("idle");
}

// A desktop app by its bundle path: its desktop entry, started detached through gio.
bool openDesktopEntry(DetachedLauncher& detached, const QString& bundlePath) {
    // Both the desktop entry and gio are needed. A false result makes the caller try its next app
    // path.
    const std::optional<std::filesystem::path> entry =
        LocalAgentEnvironment::desktopEntryFile(bundlePath.toStdString());
    const std::optional<std::string> gio = LocalAgentEnvironment::findExecutable("gio");
    if (!entry || !gio) return false;
    return detached.launch(*gio, {"launch", entry->string()}, LocalAgentEnvironment::enrichedEnvironment()).ok();
}

} // namespace

// Each of these three builders starts from a fresh state, so text from an earlier phase cannot
// linger: a failed flow has no title or log tail, and a running one has no message.
Flow Flow::running(QString title, QString detail, QString logTail) {
    Flow flow;
    flow.phase = Phase::running;
    flow.title = std::move(title);
    flow.detail = std::move(detail);
    flow.logTail = std::move(logTail);
    return flow;
}

Flow Flow::succeeded(QString message) {
    Flow flow;
    flow.phase = Phase::succeeded;
    flow.message = std::move(message);
    return flow;
}

Flow Flow::failed(QString message) {
    Flow flow;
    flow.phase = Phase::failed;
    flow.message = std::move(message);
    return flow;
}

// Only the launcher, the detached launcher and the link opener get defaults here. The other hooks
// may stay empty and are checked where they are used.
void ZervaViewModel::setSetupSeams(SetupSeams seams) {
    if (!seams.launcher) seams.launcher = makePosixProcessLauncher();
    if (!seams.detached) seams.detached = makeDetachedLauncher();
    if (!seams.links) seams.links = makeDesktopLinkOpener();
    setupSeams_ = std::move(seams);
}

// Called before a seam is used, so the real ones are made on first need. Seams already set are
// kept, because setSetupSeams fills only the gaps.
void ZervaViewModel::ensureSetupSeams() {
    if (!setupSeams_.launcher || !setupSeams_.detached || !setupSeams_.links) setSetupSeams(std::move(setupSeams_));
}

// All five keys are present in every phase; those that do not apply are empty strings.
QVariantMap ZervaViewModel::serviceFlowStateForQml() const {
    return {{QStringLiteral("state"), phaseName(serviceFlowState_.phase)},
            {QStringLiteral("title"), serviceFlowState_.title},
            {QStringLiteral("detail"), serviceFlowState_.detail},
            {QStringLiteral("logTail"), serviceFlowState_.logTail},
            {QStringLiteral("message"), serviceFlowState_.message}};
}

// An empty map means that no install awaits confirmation.
QVariantMap ZervaViewModel::pendingInstallForQml() const {
    if (!pendingInstall_) return {};
    return {{QStringLiteral("agentID"), pendingInstall_->agentID},
            {QStringLiteral("title"), pendingInstall_->title},
            {QStringLiteral("command"), pendingInstall_->command}};
}

QVariantMap ZervaViewModel::serviceSetupStates() const {
    QVariantMap states;
    for (const AgentProfile& agent : config_.agents)
        states.insert(QString::fromStdString(agent.id), rawValue(serviceSetupState(agent)));
    return states;
}

void ZervaViewModel::setActiveFlowAgentID(const QString& value) {
    if (activeFlowAgentID_ == value) return;
    activeFlowAgentID_ = value;
    emit activeFlowAgentIDChanged();
}

void ZervaViewModel::setServiceFlowState(ServiceFlowState value) {
    // Equal states are swallowed, so a process repeating the same last line causes no further
    // signals.
    if (serviceFlowState_ == value) return;
    serviceFlowState_ = std::move(value);
    emit serviceFlowStateChanged();
}

void ZervaViewModel::setPendingInstall(std::optional<PendingInstall> value) {
    if (pendingInstall_ == value) return;
    pendingInstall_ = std::move(value);
    emit pendingInstallChanged();
}

std::optional<std::string> ZervaViewModel::findSetupProgram(std::string_view name) const {
    return setupSeams_.findProgram ? setupSeams_.findProgram(name) : LocalAgentEnvironment::findExecutable(name);
}

// Also the first step of the other flows, to clear the ground. The process is not destroyed here,
// since that would wait for its worker; it is told to cancel and set aside until its end is
// reported. A prepared install not yet confirmed is dropped too.
void ZervaViewModel::cancelActiveServiceFlow() {
    activeFlowCancelled_ = true;
    ++lastFlowID_; // a rescan still pending for an earlier flow reports nothing
    if (activeFlow_) {
        activeFlow_->cancel();
        // Filed under the flow's id, so this must come before the id is reset below. What the flow
        // keeps alive moves along with it, so an installer that is still stopping does not lose
        // its download folder.
        retiringFlows_[activeFlowID_] = {std::move(activeFlowCompletion_.keepAlive), std::move(activeFlow_)};
    }
    // Zero stands for no active flow, so late progress from the old process no longer matches.
    activeFlowID_ = 0;
    activeFlowCompletion_ = {};
    preparedInstall_.reset();
    setPendingInstall(std::nullopt);
    if (serviceFlowState_.phase != Flow::Phase::idle) setServiceFlowState({});
}

void ZervaViewModel::startManagedProcessFlow(const QString& agentID, std::vector<ProcessSpec> steps,
                                             const QString& title, const QString& detail,
                                             const std::vector<AgentKind>& kindsToEnable,
                                             const std::vector<std::string>& explicitIDsToEnable,
                                             const QString& successMessage, std::shared_ptr<void> keepAlive) {
    // Has to come first: it clears the completion data, the flow id and the shown state, all of
    // which are set for the new flow below.
    cancelActiveServiceFlow();
    setActiveFlowAgentID(agentID);
    // The cancel above has just set this flag. Left set, it would hide all progress and turn a
    // successful end into a cancelled one.
    activeFlowCancelled_ = false;
    setServiceFlowState(Flow::running(title, detail));
    ensureSetupSeams();
    // Ids are not reused. If the last was 4, the cancel above made it 5 and this flow gets 6.
    const uint64_t id = ++lastFlowID_;
    activeFlowID_ = id;
    // In place before the process exists, so the folder has an owner from the start and the
    // completion is ready when the end is reported.
    activeFlowCompletion_ = {std::move(keepAlive), title, successMessage, kindsToEnable, explicitIDsToEnable};
    const auto hop = hopper();
    // Both events are passed to the main thread and carry the flow's id, so one that arrives after
    // a cancel or a new flow can be told apart there.
    SetupFlowProcess::Events events{
        [hop, this, id](const QString& lastLine) { hop([this, id, lastLine] { applyFlowProgress(id, lastLine); }); },
        [hop, this, id](const SetupFlowProcess::Outcome& outcome) {
            hop([this, id, outcome] { finishManagedProcessFlow(id, outcome); });
        }};
    activeFlow_ = std::make_unique<SetupFlowProcess>(setupSeams_.launcher, std::move(steps),
                                                     setupSeams_.flowTimeLimit, std::move(events));
}

void ZervaViewModel::applyFlowProgress(uint64_t flowID, const QString& lastLine) {
    // Progress may still be queued when the flow ends or is replaced; without these checks it
    // would put a finished flow back to running.
    if (flowID != activeFlowID_ || activeFlowCancelled_ || serviceFlowState_.phase != Flow::Phase::running) return;
    setServiceFlowState(
        Flow::running(serviceFlowState_.title, serviceFlowState_.detail, lastLine.left(kFlowTailLength)));
}

// Sorts out the end of a process in order: set aside earlier, unknown, cancelled, successful, not
// launched, and last any other failure.
void ZervaViewModel::finishManagedProcessFlow(uint64_t flowID, const SetupFlowProcess::Outcome& outcome) {
    // A cancelled or replaced flow only goes away (its worker is at its end, so this joins at once).
    if (auto retired = retiringFlows_.find(flowID); retired != retiringFlows_.end()) {
        retiringFlows_.erase(retired);
        return;
    }
    if (flowID != activeFlowID_) return;
    const bool cancelled = activeFlowCancelled_ || outcome.cancelled;
    // Taken into a local so the flow can be cleared before the follow-ups run. The local holds the
    // download folder until this function returns, which is after the process object is gone.
    const FlowCompletion completion = std::move(activeFlowCompletion_);
    activeFlowCompletion_ = {};
    activeFlow_.reset();
    activeFlowID_ = 0;
    if (cancelled) {
        setServiceFlowState({});
        return;
    }
    if (outcome.succeeded()) {
        // Done before the rescan starts, so the scan's snapshot already has these agents switched
        // on.
        if (!completion.kinds.empty() || !completion.ids.empty()) enableAgents(completion.kinds, completion.ids);
        // Success is shown only after the rescan, and until then the state stays at running. If
        // the id is 6 here and the user cancels or copies a login command meanwhile, it moves on
        // and this message is not shown.
        const uint64_t epoch = lastFlowID_;
        rescanLocalAgents(false, [this, epoch, message = completion.successMessage] {
            if (epoch != lastFlowID_) return; // another flow or step began meanwhile
            setServiceFlowState(Flow::succeeded(message));
            setSetupStatusBanner(message);
            appendLog(PylonLogEntry::Level::success, "Setup", message.toStdString());
        });
        return;
    }
    // The program did not start, so there is no output or exit code worth showing.
    if (!outcome.launchError.isEmpty()) {
        setServiceFlowState(Flow::failed(QStringLiteral("启动失败：") + outcome.launchError));
        return;
    }
    QString message = outcome.lastLine;
    // A timeout outranks the last output line, which outranks the exit code. A silent exit with
    // status 1 gives 操作未完成（退出码 1），请重试。
    if (outcome.timedOut)
        message = QStringLiteral("操作超时，已停止，请重试。");
    else if (message.isEmpty())
        message = QStringLiteral("操作未完成（退出码 %1），请重试。").arg(outcome.status);
    // Only the shown text is cut to length; the log line below gets the whole message.
    setServiceFlowState(Flow::failed(message.left(kFlowFailureLength)));
    appendLog(PylonLogEntry::Level::warning, "Setup", (completion.title + QStringLiteral(" 未完成：") + message).toStdString());
}

// The judgement waits for the rescan, since detection and the status note decide it and are
// refreshed by the scan. The agent is the one active when the scan ends, not when it was
// requested.
void ZervaViewModel::verifyActiveServiceFlowCompletion(std::function<void()> done) {
    rescanLocalAgents(false, [this, done = std::move(done)] {
        const std::optional<AgentProfile> agent =
            activeFlowAgentID_.isEmpty() ? std::nullopt : configuredAgent(activeFlowAgentID_.toStdString());
        if (!agent) {
            // With no agent to judge, only a running state is cleared; an earlier success or
            // failure stays readable.
            if (serviceFlowState_.phase == Flow::Phase::running) setServiceFlowState({});
        } else {
            const ServiceSetupState state = serviceSetupState(*agent);
            const QString name = QString::fromStdString(agent->displayName);
            if (state == ServiceSetupState::needsSetup || state == ServiceSetupState::notInstalled) {
                // While a managed process is at work an unfinished setup is expected, and
                // finishManagedProcessFlow will report the result.
                if (!activeFlow_)
                    setServiceFlowState(Flow::failed(QStringLiteral("尚未检测到 ") + name + QStringLiteral(" 登录完成（当前状态：") +
                                                     QString::fromStdString(agent->statusNote) +
                                                     QStringLiteral("），请完成登录后重试。")));
            } else {
                if (!agent->enabled) enableAgents({}, {agent->id});
                const QString text = name + QStringLiteral(" 已检测就绪并接通！");
                setServiceFlowState(Flow::succeeded(text));
                setSetupStatusBanner(text);
            }
        }
        if (done) done();
    });
}

// Repeats the last install or model download if there was one. Otherwise Ollama is started again,
// and for any other agent a rescan is all that is done.
void ZervaViewModel::retryLastServiceFlow(const QString& fallbackAgentID) {
    if (lastFlowRetryAction_) {
        // A copy: the action may set a new one.
        const std::function<void()> retry = lastFlowRetryAction_;
        retry();
        return;
    }
    if (fallbackAgentID == QLatin1String("ollama")) {
        startOllamaInApp(fallbackAgentID);
        return;
    }
    rescanLocalAgents(false);
}

// Prepares an install and shows its command, but runs nothing. The plan waits in preparedInstall_
// until confirmPendingInstall or dismissPendingInstall.
void ZervaViewModel::requestInAppInstall(const QString& agentID, const QString& title) {
    const std::optional<AgentProfile> agent = configuredAgent(agentID.toStdString());
    if (!agent) return;
    const std::optional<SetupInstallers::Recipe> recipe = SetupInstallers::recipeFor(agent->kind);
    if (!recipe) return;
    QPointer<ZervaViewModel> self(this);
    // Stored before the steps that can fail, so a retry goes through the whole preparation again,
    // with a new folder and a new program lookup.
    lastFlowRetryAction_ = [self, agentID, title] {
        if (self) self->requestInAppInstall(agentID, title);
    };
    // Clears an earlier prepared install as well, so there is at most one to confirm.
    cancelActiveServiceFlow();
    setActiveFlowAgentID(agentID);
    auto prepared = std::make_shared<PreparedInstall>();
    prepared->agentID = agentID;
    prepared->title = title;
    prepared->kinds = recipe->kindsToEnable;
    if (!recipe->scriptURL.empty()) {
        // Qt replaces the X characters to make a unique name, so two preparations do not share a
        // folder. Recipes without a script need no folder and pass an empty path to the plan.
        prepared->scratch = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zerva-setup-XXXXXX"));
        if (!prepared->scratch->isValid()) {
            setServiceFlowState(Flow::failed(QStringLiteral("启动失败：") + prepared->scratch->errorString()));
            return;
        }
    }
    auto planned = SetupInstallers::plan(
        *recipe, [this](std::string_view name) { return findSetupProgram(name); },
        prepared->scratch ? prepared->scratch->path().toStdString() : std::string(), AgentProcess::agentEnvironment({}));
    // The planner returns either a plan or the text explaining why there is none.
    if (const QString* missing = std::get_if<QString>(&planned)) {
        setServiceFlowState(Flow::failed(*missing));
        return;
    }
    prepared->plan = std::get<SetupInstallers::Plan>(std::move(planned));
    // Set as a pair: one is what will run, the other what the user sees. Both come from the same
    // plan, so the command confirmed belongs to the steps started.
    preparedInstall_ = prepared;
    setPendingInstall(PendingInstall{agentID, title, prepared->plan.shownCommand});
}

void ZervaViewModel::confirmPendingInstall() {
    // A second confirmation finds nothing here and does not start the install twice.
    if (!preparedInstall_) return;
    // Taken out of the member first, because starting the flow begins with a cancel that resets
    // preparedInstall_.
    const std::shared_ptr<PreparedInstall> prepared = std::move(preparedInstall_);
    preparedInstall_.reset();
    setPendingInstall(std::nullopt);
    // The folder is handed over as the object to keep alive, so it remains while the installer
    // works in it.
    startManagedProcessFlow(prepared->agentID, prepared->plan.steps, prepared->title, kInstallDetail, prepared->kinds,
                            {}, kInstallSuccess, prepared->scratch);
}

// Releasing the plan also releases its download folder. The flow state is left as it is.
void ZervaViewModel::dismissPendingInstall() {
    preparedInstall_.reset();
    setPendingInstall(std::nullopt);
}

void ZervaViewModel::copyOfficialAuthCommand(const QString& agentID) {
    const std::optional<AgentProfile> agent = configuredAgent(agentID.toStdString());
    if (!agent) return;
    const std::optional<QString> command = SetupInstallers::loginCommandFor(agent->kind);
    if (!command) return;
    // The hook, when set, takes the place of the clipboard.
    if (setupSeams_.copyText) {
        setupSeams_.copyText(*command);
    } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(*command);
    }
    const QString text = QStringLiteral("已复制官方登录命令「") + *command + QStringLiteral("」——请在终端自行完成官方认证后点击「重新检测」。");
    setSetupStatusBanner(text);
    setActiveFlowAgentID(agentID);
    // Makes a rescan still pending for a finished flow stay silent, so it cannot replace the text
    // set below.
    ++lastFlowID_;
    // Success here means only that the command was copied; whether the login worked is found out
    // by the re-check.
    setServiceFlowState(Flow::succeeded(text));
    appendLog(PylonLogEntry::Level::info, "Setup", "已复制官方认证命令：" + command->toStdString());
}

// Tries the app paths in order and stops at the first that opens; the vendor page is used only if
// none did. The running state set here has no managed process behind it, so no end is reported: it
// lasts until a re-check, a cancel or another step changes it.
void ZervaViewModel::startDesktopAppGuidedLogin(const QString& agentID, const QStringList& appPaths,
                                                const QString& fallbackURL, const QString& title,
                                                const QString& detail, const QStringList& kindsToEnable) {
    cancelActiveServiceFlow();
    setActiveFlowAgentID(agentID);
    ensureSetupSeams();
    for (const QString& path : appPaths) {
        if (!SetupInstallers::isKnownLoginApp(path)) continue;
        const bool opened = setupSeams_.openApp ? setupSeams_.openApp(path) : openDesktopEntry(*setupSeams_.detached, path);
        if (!opened) continue;
        setServiceFlowState(Flow::running(title, detail));
        std::vector<AgentKind> kinds;
        // Kind names that are not recognised are skipped, and the rest are still enabled.
        for (const QString& raw : kindsToEnable)
            if (std::optional<AgentKind> kind = agentKindFrom(raw.toStdString())) kinds.push_back(*kind);
        enableAgents(kinds, {});
        return;
    }
    // If the page is refused as well, nothing opens and the state stays idle from the cancel
    // above.
    if (!SetupInstallers::isVendorPage(fallbackURL)) return;
    setupSeams_.links->open(QUrl(fallbackURL, QUrl::StrictMode));
    setServiceFlowState(Flow::running(QStringLiteral("已打开官方页面"),
                                      QStringLiteral("安装并完成官方认证后，回到 Zerva 点击「重新检测」即可。")));
}

// Launches the server detached, waits, then rescans. The rescan and not the launch result decides
// what is reported, so a server that was already running leads to success too.
void ZervaViewModel::startOllamaInApp(const QString& agentID) {
    cancelActiveServiceFlow();
    setActiveFlowAgentID(agentID);
    setServiceFlowState(Flow::running(QStringLiteral("正在启动本机 Ollama 服务…"),
                                      QStringLiteral("Zerva 正在后台启动 Ollama 并检测本地已下载模型，请稍候 2 秒。")));
    // Two quick starts give two timers and two rescans; only the one holding the latest number may
    // report.
    const uint64_t generation = ++ollamaStartGeneration_;
    // Linux has no app bundle to open: the program itself serves.
    const std::optional<std::string> program = findSetupProgram("ollama");
    if (!program) {
        setServiceFlowState(Flow::failed(QStringLiteral("未检测到本机 Ollama，请先点击「下载 Ollama」安装。")));
        return;
    }
    ensureSetupSeams();
    // A server that cannot start (one runs already, say) changes nothing: the rescan tells.
    (void)setupSeams_.detached->launch(*program, {"serve"}, LocalAgentEnvironment::enrichedEnvironment());
    // The wait gives the server time to come up before the scan looks for it. Qt drops the timer
    // if the view model is destroyed first.
    QTimer::singleShot(setupSeams_.ollamaStartWait, this, [this, generation] {
        rescanLocalAgents(false, [this, generation] {
            if (generation != ollamaStartGeneration_) return;
            // Read again inside the callback, because the rescan has just updated detection and
            // the model list.
            const std::optional<AgentProfile> ollama = configuredAgent("ollama");
            if (!ollama || !ollama->detected) {
                setServiceFlowState(Flow::failed(QStringLiteral("Ollama 正在启动中，请稍等几秒后点「重新检测」。")));
                return;
            }
            enableAgents({}, {"ollama"});
            // With 3 models found the text names the number; with 0 it points to the downloads
            // instead.
            const size_t models = ollama->availableModels.size();
            const QString text = models > 0 ? QStringLiteral("Ollama 已启动并自动接通（检测到 %1 个本地模型）。").arg(models)
                                            : QStringLiteral("Ollama 服务已启动！可在下方点选一个推荐模型一键下载。");
            setServiceFlowState(Flow::succeeded(text));
            setSetupStatusBanner(text);
        });
    });
}

void ZervaViewModel::pullOllamaModelInApp(const QString& model, const QString& agentID) {
    // The name becomes an argument of the ollama program, so only models from the offered list are
    // accepted.
    if (!SetupInstallers::offeredOllamaModels().contains(model)) return;
    QPointer<ZervaViewModel> self(this);
    // Set before the program lookup, so once Ollama has been installed a retry repeats the
    // download that failed for lack of it.
    lastFlowRetryAction_ = [self, model, agentID] {
        if (self) self->pullOllamaModelInApp(model, agentID);
    };
    const std::optional<std::string> program = findSetupProgram("ollama");
    if (!program) {
        setActiveFlowAgentID(agentID);
        setServiceFlowState(Flow::failed(QStringLiteral("未找到 ollama 命令，请先安装并启动 Ollama。")));
        return;
    }
    ProcessSpec pull;
    pull.executable = *program;
    pull.arguments = {"pull", model.toStdString()};
    pull.environment = AgentProcess::agentEnvironment({});
    // Ollama is enabled by id with an empty kind list, so no other agent of its kind is switched
    // on. There is no folder to keep alive.
    startManagedProcessFlow(agentID, {pull}, QStringLiteral("正在下载本机模型：") + model + QStringLiteral("…"),
                            QStringLiteral("下载期间可继续使用其他功能，完成后会自动启用 Ollama 并刷新模型列表。"), {},
                            {"ollama"},
                            QStringLiteral("模型 ") + model + QStringLiteral(" 下载完成！Ollama 已自动接通，手机端 PYLON 现可离线免费使用。"),
                            nullptr);
}

// The same page check as in the guided login; other addresses are ignored without a message.
void ZervaViewModel::openVendorPage(const QString& url) {
    if (!SetupInstallers::isVendorPage(url)) return;
    ensureSetupSeams();
    setupSeams_.links->open(QUrl(url, QUrl::StrictMode));
}

void ZervaViewModel::openAgentSettings(const QString& agentID) {
    setSelectedAgentID(agentID);
    setSelectedTab(rawValue(SidebarTab::agents));
}

// Points the built-in agent at the local server by editing a copy and handing it to updateAgent in
// one go, so config_ is not seen half changed. Agents of another kind are left alone.
void ZervaViewModel::useLocalOllamaForBuiltInAgent(const QString& agentID) {
    std::optional<AgentProfile> agent = configuredAgent(agentID.toStdString());
    if (!agent || agent->kind != AgentKind::pylonNative) return;
    // The ollama preset is one of the two that serviceSetupState accepts without a key.
    agent->runtimeSettings["provider_preset"] = "ollama";
    agent->endpointURL = "http://127.0.0.1:11434/v1";
    // The old provider's models are dropped first; otherwise its names would remain on offer and
    // one of them would become the default below.
    agent->availableModels.clear();
    for (std::string_view model : defaultModels(ZervaNativeProviderPreset::ollama))
        agent->availableModels.emplace_back(model);
    // The fixed name is used only if the preset offers no models, so the default is not left
    // empty.
    agent->defaultModel = agent->availableModels.empty() ? "qwen2.5-coder:14b" : agent->availableModels.front();
    agent->enabled = true;
    updateAgent(*agent);
}

} // namespace zerva
