#include "core/adapters/ACPJSONRPCAdapter.hpp"

#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "core/adapters/ChildOutputText.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/adapters/StreamParserHelpers.hpp"
#include "core/adapters/UnavailableAgentDrivers.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/models/ZervaVersion.hpp"
#include "core/rpc/Connection.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zerva::ACPJSONRPCAdapter {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinimumWaitSeconds = 10;
constexpr int64_t kMaximumWaitSeconds = 100LL * 24 * 3600; // beyond any turn; keeps the clock arithmetic sane
constexpr size_t kStderrTailCharacters = 1200;
constexpr size_t kStderrKeptBytes = 1u << 20;

// Everything one turn shares between the reader (this thread), the connection's callbacks and the timer.
struct TurnState {
    std::mutex mutex;
    std::condition_variable wake; // the timer waits on it
    bool finished = false;
    bool timerDone = false;
    bool cancelRequested = false; // a stop came: "session/cancel" is out, the grace period runs
    bool replaying = false;       // "session/load" replays the history: not this turn's output
    std::optional<std::string> sessionID;
    std::string accumulatedText;
    std::map<std::string, std::string> toolTitles; // an update names only what changed
};

// The agent's permission requests waiting for an answer. Shared with the answer callbacks, which the
// coordinator may still hold after the turn: once closed, every request has been answered "cancelled".
class PermissionDesk {
public:
    void open(const std::string& id, rpc::Reply reply) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            reply.result(cancelledOutcome());
            return;
        }
        open_.emplace(id, std::move(reply));
    }
    void answer(const std::string& id, const Json& outcome) {
        rpc::Reply reply;
        {
            std::lock_guard lock(mutex_);
            auto it = open_.find(id);
            if (it == open_.end()) return;
            reply = std::move(it->second);
            open_.erase(it);
        }
        reply.result(outcome);
    }
    void closeAll() {
        std::map<std::string, rpc::Reply> all;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            all.swap(open_);
        }
        for (auto& [id, reply] : all)
            reply.result(cancelledOutcome());
    }

    static Json cancelledOutcome() { return {{"outcome", {{"outcome", "cancelled"}}}}; }
    static Json selectedOutcome(const std::string& optionID) {
        return {{"outcome", {{"outcome", "selected"}, {"optionId", optionID}}}};
    }

private:
    std::mutex mutex_;
    std::map<std::string, rpc::Reply> open_;
    bool closed_ = false;
};

// The first option of the first kind listed that the agent offers.
std::optional<std::string> optionOfKind(const Json& params, std::initializer_list<std::string_view> kinds) {
    const Json* options = loose::array(params, "options");
    if (!options) return std::nullopt;
    for (std::string_view kind : kinds)
        for (const Json& option : *options)
            if (loose::string(option, "kind") == kind)
                if (auto id = loose::string(option, "optionId")) return id;
    return std::nullopt;
}

std::string toolCallSubject(const Json& toolCall);

AgentTurnEvent::ApprovalRequest permissionCard(const Json& params) {
    static const Json kNone = Json::object();
    const Json* found = loose::object(params, "toolCall");
    const Json& toolCall = found ? *found : kNone;
    AgentTurnEvent::ApprovalRequest card;
    card.id = "acp-" + Uuid::makeLower();
    card.toolName = loose::string(toolCall, "kind").value_or("tool");
    card.title = loose::string(toolCall, "title").value_or("ACP 权限请求");
    card.reason = "ACP Agent 请求授权";
    const Json* rawInput = loose::member(toolCall, "rawInput");
    card.rawInputJSON = rawInput && !rawInput->is_null() ? dumpCompact(*rawInput) : "{}";
    card.summary = toolCallSubject(toolCall);
    if (card.summary.empty() && rawInput && !rawInput->is_null())
        card.summary = rawInput->is_string() ? rawInput->get<std::string>()
                                             : StreamParserHelpers::summarizeToolInput(*rawInput);
    // Gemini CLI names a command only in the call's title ("ls -la [current working directory]").
    if (card.summary.empty()) card.summary = loose::string(toolCall, "title").value_or("");
    return card;
}

// What a tool call acts on, as the user needs it to decide: the command or path of its input, else the
// files it changes or points at (agents that send no input, such as Gemini CLI, name them there).
std::string toolCallSubject(const Json& toolCall) {
    if (const Json* rawInput = loose::object(toolCall, "rawInput"))
        if (std::string subject = StreamParserHelpers::toolInputSubject(*rawInput); !subject.empty())
            return subject;
    std::vector<std::string> paths;
    auto add = [&](const Json& item) {
        if (auto path = loose::string(item, "path");
            path && !Text::isBlank(*path) && std::find(paths.begin(), paths.end(), *path) == paths.end())
            paths.push_back(*path);
    };
    if (const Json* content = loose::array(toolCall, "content"))
        for (const Json& item : *content)
            if (loose::string(item, "type") == "diff") add(item);
    if (const Json* locations = loose::array(toolCall, "locations"))
        for (const Json& item : *locations)
            add(item);
    return Text::join(paths, ", ");
}

// The text of a JSON-RPC error: its message, with its "data" when the message says no more than the
// code's generic name ("Internal error"), where agents put the cause ("401 Incorrect API key provided").
std::string errorText(const Json& error) {
    std::string message = Text::trim(loose::string(error, "message").value_or(""));
    const std::string lower = Text::lowercase(message);
    const bool generic = message.empty() || lower == "internal error" || lower == "internal error." ||
                         lower == "server error" || lower == "unknown error";
    std::string detail;
    if (const Json* data = loose::member(error, "data"); generic && data && !data->is_null()) {
        if (data->is_string())
            detail = data->get<std::string>();
        else if (auto nested = loose::string(*data, "message"))
            detail = *nested;
        else if (auto details = loose::string(*data, "details"))
            detail = *details;
        else if (auto inner = loose::string(*data, "error"))
            detail = *inner;
        else
            detail = dumpCompact(*data);
        detail = Text::trim(ChildOutputText::withoutEscapes(detail));
    }
    if (detail.empty())
        return message.empty() ? "ACP JSON-RPC 错误" : ChildOutputText::withoutEscapes(message);
    return Text::graphemePrefix(message.empty() ? detail : message + "：" + detail, 1200);
}

// The output of a finished tool call: the text blocks of its content, else its raw output.
std::optional<std::string> toolOutputOf(const Json& update) {
    std::vector<std::string> texts;
    if (const Json* content = loose::array(update, "content"))
        for (const Json& item : *content) {
            const Json* block = loose::object(item, "content");
            if (auto text = loose::string(block ? *block : item, "text"); text && !text->empty())
                texts.push_back(*text);
        }
    if (!texts.empty()) return Text::join(texts, "\n");
    const Json* raw = loose::member(update, "rawOutput");
    if (!raw || raw->is_null()) return std::nullopt;
    return raw->is_string() ? raw->get<std::string>() : dumpCompact(*raw);
}

constexpr size_t kMaxToolTitles = 4096;
constexpr auto kCancelGrace = 2s; // for the agent to end its prompt with "cancelled"
// Once the turn is over the agent is asked to end (SIGTERM) with its input still open: an agent may still
// be writing the session it answered from (Qwen Code loses it when its input closes first). Its input is
// closed after kInputGrace, and SIGKILL follows kExitGrace after the request.
constexpr auto kInputGrace = 2s;
constexpr auto kExitGrace = 3s;
// After an answered prompt the agent is left alone that long first: an agent that runs another program for
// its turns (claude-code-acp) may still be writing the session, which the next turn loads, when it is asked
// to end, and the request reaches that program too.
constexpr auto kAnsweredSettle = 1s;

} // namespace

StartProcess startWith(std::shared_ptr<ProcessLauncher> launcher) {
    return [launcher](const ProcessSpec& spec) {
        ActiveRun::Launch launch;
        auto started = launcher->spawn(spec);
        if (started.ok())
            launch.process = started.value();
        else
            launch.error = started.status();
        return launch;
    };
}

void runTurn(const std::string& executablePath, const std::vector<std::string>& arguments,
             const std::string& cwd, const std::string& prompt,
             const std::map<std::string, std::string>& extraEnv, int64_t timeoutSeconds,
             const StartProcess& start, const EventSink& onEvent, std::stop_token stop,
             const TurnExtras& extras) {
    if (executablePath.empty() || !LocalAgentEnvironment::isExecutableFile(executablePath))
        return onEvent(AgentTurnEvent::failed("找不到 ACP 可执行文件：" + executablePath));

    ProcessSpec spec;
    spec.executable = executablePath;
    spec.arguments = arguments;
    spec.environment = AgentProcess::agentEnvironment(extraEnv);
    const std::string folder = cwd.empty() ? Paths::homeDirectory().string() : SessionStore::expandTilde(cwd);
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) spec.workingDirectory = folder; // else the gateway's own
    spec.pipeStdin = true;

    if (stop.stop_requested()) return onEvent(AgentTurnEvent::failed("会话已取消"));
    ActiveRun::Launch launch = start(spec);
    if (launch.interrupted) return onEvent(AgentTurnEvent::failed("会话已取消"));
    if (!launch.process)
        return onEvent(AgentTurnEvent::failed("启动 ACP 进程失败：" + launch.error.message()));
    const std::shared_ptr<Process> child = launch.process;

    TurnState state;
    auto permissions = std::make_shared<PermissionDesk>();
    rpc::Connection connection(rpc::makeProcessStdinTransport(child));

    // The first terminal event wins; every call (also later ones) makes sure the child goes away.
    auto finishOnce = [&](const AgentTurnEvent& event, std::chrono::milliseconds settle = 0ms) {
        bool deliver = false;
        {
            std::lock_guard lock(state.mutex);
            if (!state.finished) state.finished = deliver = true;
        }
        if (deliver) onEvent(event);
        if (child->running()) {
            permissions->closeAll();
            child->terminateGracefully(settle, kExitGrace); // the timer closes its input after kInputGrace
        }
        state.wake.notify_all();
    };
    auto failOnError = [&](const rpc::CallOutcome& outcome) {
        if (outcome.kind == rpc::CallOutcome::Kind::error)
            finishOnce(AgentTurnEvent::failed(errorText(outcome.error)));
        // closed, cancelled: the exit rules or the time-out end the turn
    };

    auto onPromptAnswer = [&](rpc::CallOutcome outcome) {
        if (outcome.kind != rpc::CallOutcome::Kind::result) return failOnError(outcome);
        std::string text;
        {
            std::lock_guard lock(state.mutex);
            text = state.accumulatedText;
        }
        finishOnce(AgentTurnEvent::completed(text.empty() ? std::nullopt : std::optional(text)),
                   kAnsweredSettle);
    };
    auto startPrompt = [&](const std::string& id) {
        {
            std::lock_guard lock(state.mutex);
            state.sessionID = id;
        }
        onEvent(AgentTurnEvent::externalSessionID(id));
        Json params = {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", prompt}}})}};
        (void)connection.call(3, "session/prompt", params,
                              onPromptAnswer); // a lost write ends by exit or time-out
    };
    auto onSession = [&](rpc::CallOutcome outcome) {
        if (outcome.kind != rpc::CallOutcome::Kind::result) return failOnError(outcome);
        const Json result = outcome.result.is_object() ? outcome.result : Json::object();
        startPrompt(loose::string(result, "sessionId")
                        .value_or(loose::string(result, "session_id").value_or(Uuid::make())));
    };
    const Json newSession = {{"cwd", folder}, {"mcpServers", Json::array()}};
    auto onLoaded = [&](rpc::CallOutcome outcome) {
        {
            std::lock_guard lock(state.mutex);
            state.replaying = false;
        }
        if (outcome.kind == rpc::CallOutcome::Kind::result) return startPrompt(*extras.resumeSessionID);
        if (outcome.kind != rpc::CallOutcome::Kind::error) return;
        // The agent no longer knows that session: start a new one rather than fail the turn.
        (void)connection.call(4, "session/new", newSession, onSession);
    };
    auto onInitialized = [&](rpc::CallOutcome outcome) {
        if (outcome.kind != rpc::CallOutcome::Kind::result) return failOnError(outcome);
        const Json* capabilities = loose::object(outcome.result, "agentCapabilities");
        const bool canLoad = capabilities && loose::boolean(*capabilities, "loadSession").value_or(false);
        if (canLoad && extras.resumeSessionID && !extras.resumeSessionID->empty()) {
            {
                std::lock_guard lock(state.mutex);
                state.replaying = true;
            }
            Json params = newSession;
            params["sessionId"] = *extras.resumeSessionID;
            (void)connection.call(2, "session/load", params, onLoaded);
            return;
        }
        (void)connection.call(2, "session/new", newSession, onSession);
    };

    auto onUpdate = [&](const rpc::Message& message) {
        if (message.method != "session/update" || !message.params.is_object()) return;
        {
            std::lock_guard lock(state.mutex);
            if (state.replaying) return;
        }
        const Json* nested = loose::object(message.params, "update");
        const Json& update = nested ? *nested : message.params;
        std::string kind =
            loose::string(update, "sessionUpdate").value_or(loose::string(update, "type").value_or(""));
        std::optional<std::string> text;
        if (const Json* content = loose::object(update, "content"))
            if (auto t = loose::string(*content, "text"); t && !t->empty()) text = t;
        if (!text)
            if (auto t = loose::string(update, "text"); t && !t->empty()) text = t;

        if (kind == "agent_message_chunk") {
            if (!text) return;
            {
                std::lock_guard lock(state.mutex);
                state.accumulatedText += *text;
            }
            onEvent(AgentTurnEvent::textDelta(*text));
        } else if (kind == "agent_thought_chunk") {
            if (text) onEvent(AgentTurnEvent::reasoningDelta(*text));
        } else if (kind == "tool_call") {
            std::string id = loose::string(update, "toolCallId").value_or(Uuid::make());
            std::string name =
                loose::string(update, "title").value_or(loose::string(update, "name").value_or("tool"));
            {
                std::lock_guard lock(state.mutex);
                if (state.toolTitles.size() < kMaxToolTitles || state.toolTitles.count(id))
                    state.toolTitles[id] = name;
            }
            onEvent(AgentTurnEvent::toolStart(std::move(id), std::move(name)));
        } else if (kind == "tool_call_update") {
            auto id = loose::string(update, "toolCallId");
            std::optional<std::string> title = loose::string(update, "title");
            {
                std::lock_guard lock(state.mutex);
                if (id && title && (state.toolTitles.size() < kMaxToolTitles || state.toolTitles.count(*id)))
                    state.toolTitles[*id] = *title;
                if (id && !title)
                    if (auto it = state.toolTitles.find(*id); it != state.toolTitles.end())
                        title = it->second;
            }
            std::string status = loose::string(update, "status").value_or("");
            if (status != "completed" && status != "failed") return;
            onEvent(AgentTurnEvent::toolComplete(id.value_or(Uuid::make()), title.value_or("tool"),
                                                 toolOutputOf(update).value_or(status)));
        }
    };
    auto onPermission = [&](const rpc::Message& request, rpc::Reply reply) {
        bool over;
        {
            std::lock_guard lock(state.mutex);
            over = state.finished || state.cancelRequested;
        }
        const std::optional<std::string> allow = optionOfKind(request.params, {"allow_once", "allow_always"});
        const std::optional<std::string> always =
            optionOfKind(request.params, {"allow_always", "allow_once"});
        if (over || (extras.autoApprove && !allow)) return reply.result(PermissionDesk::cancelledOutcome());
        if (extras.autoApprove) return reply.result(PermissionDesk::selectedOutcome(*allow));
        if (!extras.askPermission) return reply.result(PermissionDesk::cancelledOutcome());

        const std::optional<std::string> reject =
            optionOfKind(request.params, {"reject_once", "reject_always"});
        AgentTurnEvent::ApprovalRequest card = permissionCard(request.params);
        permissions->open(card.id, std::move(reply));
        std::weak_ptr<PermissionDesk> desk = permissions;
        bool shown = extras.askPermission(
            card, [desk, id = card.id, allow, always, reject](bool approved, bool forSession) {
                const auto& option = !approved ? reject : forSession ? always : allow;
                if (auto d = desk.lock())
                    d->answer(id, option ? PermissionDesk::selectedOutcome(*option)
                                         : PermissionDesk::cancelledOutcome());
            });
        if (!shown) return permissions->answer(card.id, PermissionDesk::cancelledOutcome());
        onEvent(AgentTurnEvent(std::move(card)));
    };
    connection.setNotificationHandler(onUpdate);
    connection.setRequestHandler([&](const rpc::Message& request, rpc::Reply reply) {
        if (request.method == "session/request_permission") return onPermission(request, std::move(reply));
        // No file, terminal or other client service is offered; say so at once rather than let it wait.
        reply.error(rpc::ErrorCode::methodNotFound, "Method not found: " + request.method);
    });
    // An error reply to an id we never used (or answered twice) still ends the turn.
    connection.setUnmatchedResponseHandler([&](const rpc::Message& message) {
        if (message.kind == rpc::MessageKind::errorResponse && message.id.is_number())
            finishOnce(AgentTurnEvent::failed(errorText(message.error)));
    });

    Json initialize = {{"protocolVersion", 1},
                       {"clientInfo", {{"name", "Zerva"}, {"version", std::string(kZervaVersion)}}},
                       {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}};
    (void)connection.call(1, "initialize", initialize, onInitialized);

    const int64_t waitSeconds = std::clamp(timeoutSeconds, kMinimumWaitSeconds, kMaximumWaitSeconds);
    std::thread timer([&] {
        std::unique_lock lock(state.mutex);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        bool ended = state.wake.wait_until(
            lock, deadline, [&] { return state.finished || state.timerDone || state.cancelRequested; });
        if (!ended) {
            lock.unlock();
            finishOnce(
                AgentTurnEvent::failed("ACP 请求超时（超过 " + std::to_string(timeoutSeconds) + " 秒）"));
            lock.lock();
        } else if (!state.finished && !state.timerDone) {
            // Stopped: the agent had its "session/cancel" (when a session was open) and its grace period.
            const auto grace = state.sessionID ? kCancelGrace : 0s;
            if (!state.wake.wait_for(lock, grace, [&] { return state.finished || state.timerDone; })) {
                lock.unlock();
                connection.transport().close();
                child->interrupt();
                return;
            }
        }
        // Over: the agent ends on its own terms (or the exit rules ended it); its input stays open a while.
        if (state.wake.wait_for(lock, kInputGrace, [&] { return state.timerDone; })) return;
        lock.unlock();
        connection.transport().close();
    });
    std::stop_callback onStop(stop, [&] {
        permissions->closeAll(); // cancelled answers come before the cancel itself
        std::optional<std::string> session;
        {
            std::lock_guard lock(state.mutex);
            if (state.finished || state.cancelRequested) return;
            state.cancelRequested = true;
            session = state.sessionID;
        }
        if (session) (void)connection.notify("session/cancel", {{"sessionId", *session}});
        state.wake.notify_all();
    });

    ProcessWaitOptions options;
    options.stderrKeepLimit = kStderrKeptBytes;
    // Agents that relaunch themselves (Qwen Code) end their first process at once on SIGTERM while the
    // second still writes its session: its output is waited for that long before the group is killed.
    options.drainAfterExit = kInputGrace;
    // Output is read to its end before the exit is judged, so an answer written just before exiting counts.
    // A stop is handled above, on the agent's own terms first.
    ProcessExit exit = child->wait(
        [&](const std::string& line) {
            auto message = loose::parseObjectLine(Text::trim(line));
            if (message) connection.receive(*message);
        },
        options);
    connection.closed();
    connection.transport().close();

    bool finished;
    std::string text;
    {
        std::lock_guard lock(state.mutex);
        finished = state.finished;
        text = state.accumulatedText;
    }
    if (!finished) {
        std::string tail = Text::trim(Text::graphemeSuffix(
            ChildOutputText::failureText(exit.stderrText, exit.stderrText.size()), kStderrTailCharacters));
        if (exit.status == 0 && !exit.signaled && !text.empty())
            finishOnce(AgentTurnEvent::completed(text));
        else if (!tail.empty())
            finishOnce(AgentTurnEvent::failed("ACP 执行失败：" + tail));
        else
            finishOnce(
                AgentTurnEvent::failed("ACP 进程意外退出（退出码 " + std::to_string(exit.status) + "）"));
    }
    permissions->closeAll();
    {
        std::lock_guard lock(state.mutex);
        state.timerDone = true;
    }
    state.wake.notify_all();
    timer.join();
}

} // namespace zerva::ACPJSONRPCAdapter

namespace zerva {

namespace {

class ACPJSONRPCDriver final : public AgentDriver {
public:
    void run(AgentTurn& turn) override {
        if (turn.run && turn.run->interrupted()) return;
        AcpLaunchPlan plan = acpLaunchPlan(turn.agent, turn.session, turn.manifestsDirectory);
        auto launcher = turn.launcher ? turn.launcher : makePosixProcessLauncher();
        ACPJSONRPCAdapter::StartProcess start = ACPJSONRPCAdapter::startWith(launcher);
        std::stop_token stop;
        ACPJSONRPCAdapter::TurnExtras extras;
        extras.autoApprove = DriverSupport::autoApprove(turn.settings, turn.agent);
        extras.resumeSessionID = turn.session.externalSessionID;
        if (turn.run) {
            // The adapter stops the child itself: the agent is asked to cancel before any signal.
            start = [&turn, launcher](const ProcessSpec& spec) {
                return turn.run->launch(*launcher, spec, nullptr, /*driverStops=*/true);
            };
            stop = turn.run->stopToken();
            if (turn.coordinator)
                extras.askPermission = [coordinator = turn.coordinator, run = turn.run,
                                        sessionID = turn.session.id,
                                        agentID = turn.agent.id](const AgentTurnEvent::ApprovalRequest& card,
                                                                 ACPJSONRPCAdapter::PermissionAnswer answer) {
                    return coordinator->registerPendingApproval(
                        card.id, sessionID, agentID, card.toolName, card.title, card.reason, card.summary,
                        [answer = std::move(answer)](bool approved,
                                                     const std::optional<std::string>& message) {
                            answer(approved, message == "acceptForSession");
                        },
                        run);
                };
        }
        ACPJSONRPCAdapter::runTurn(
            plan.executable, plan.arguments, plan.cwd, turn.prompt, plan.extraEnv, turn.timeoutSeconds, start,
            [&turn](const AgentTurnEvent& event) {
                if (!turn.run || !turn.run->interrupted()) turn.onEvent(event);
            },
            stop, extras);
    }
};

} // namespace

std::unique_ptr<AgentDriver> makeACPJSONRPCDriver() {
    return std::make_unique<ACPJSONRPCDriver>();
}

} // namespace zerva
