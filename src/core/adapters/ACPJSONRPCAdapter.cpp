#include "core/adapters/ACPJSONRPCAdapter.hpp"

#include "core/adapters/AgentProcess.hpp"
#include "core/adapters/UnavailableAgentDrivers.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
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

std::string lastCharacters(const std::string& text, size_t n) {
    auto g = Text::graphemes(text);
    if (g.size() <= n) return text;
    return std::string(g[g.size() - n].data(), text.data() + text.size());
}

// Everything one turn shares between the reader (this thread), the connection's callbacks and the timer.
struct TurnState {
    std::mutex mutex;
    std::condition_variable wake; // the timer waits on it
    bool finished = false;
    bool timerDone = false;
    std::optional<std::string> sessionID;
    std::string accumulatedText;
};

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
             const StartProcess& start, const EventSink& onEvent, std::stop_token stop) {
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
    rpc::Connection connection(rpc::makeProcessStdinTransport(child));

    // The first terminal event wins; every call (also later ones) makes sure the child goes away.
    auto finishOnce = [&](const AgentTurnEvent& event) {
        bool deliver = false;
        {
            std::lock_guard lock(state.mutex);
            if (!state.finished) state.finished = deliver = true;
        }
        if (deliver) onEvent(event);
        if (child->running()) {
            connection.transport().close();
            child->terminateGracefully(0ms); // SIGKILL to the group follows 1 s later if it ignores this
        }
        state.wake.notify_all();
    };
    auto failOnError = [&](const rpc::CallOutcome& outcome) {
        if (outcome.kind == rpc::CallOutcome::Kind::error)
            finishOnce(AgentTurnEvent::failed(outcome.errorMessage().value_or("ACP JSON-RPC 错误")));
        // closed, cancelled: the exit rules or the time-out end the turn
    };

    auto onPromptAnswer = [&](rpc::CallOutcome outcome) {
        if (outcome.kind != rpc::CallOutcome::Kind::result) return failOnError(outcome);
        std::string text;
        {
            std::lock_guard lock(state.mutex);
            text = state.accumulatedText;
        }
        finishOnce(AgentTurnEvent::completed(text.empty() ? std::nullopt : std::optional(text)));
    };
    auto onSession = [&](rpc::CallOutcome outcome) {
        if (outcome.kind != rpc::CallOutcome::Kind::result) return failOnError(outcome);
        const Json result = outcome.result.is_object() ? outcome.result : Json::object();
        std::string id = loose::string(result, "sessionId")
                             .value_or(loose::string(result, "session_id").value_or(Uuid::make()));
        {
            std::lock_guard lock(state.mutex);
            state.sessionID = id;
        }
        onEvent(AgentTurnEvent::externalSessionID(id));
        Json params = {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", prompt}}})}};
        (void)connection.call(3, "session/prompt", params,
                              onPromptAnswer); // a lost write ends by exit or time-out
    };
    auto onInitialized = [&](rpc::CallOutcome outcome) {
        if (outcome.kind != rpc::CallOutcome::Kind::result) return failOnError(outcome);
        (void)connection.call(2, "session/new", {{"cwd", folder}, {"mcpServers", Json::array()}}, onSession);
    };

    auto onUpdate = [&](const rpc::Message& message) {
        if (message.method != "session/update" || !message.params.is_object()) return;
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
            onEvent(AgentTurnEvent::toolStart(std::move(id), std::move(name)));
        } else if (kind == "tool_call_update") {
            std::string status = loose::string(update, "status").value_or("");
            if (status != "completed" && status != "failed") return;
            std::string id = loose::string(update, "toolCallId").value_or(Uuid::make());
            std::string name = loose::string(update, "title").value_or("tool");
            std::string output = loose::string(update, "output").value_or(status);
            onEvent(AgentTurnEvent::toolComplete(std::move(id), std::move(name), std::move(output)));
        }
    };
    connection.setNotificationHandler(onUpdate);
    // The agent's own requests (permissions, files) get no answer at all.
    connection.setRequestHandler([](const rpc::Message&, rpc::Reply reply) { reply.abandon(); });
    // An error reply to an id we never used (or answered twice) still ends the turn.
    connection.setUnmatchedResponseHandler([&](const rpc::Message& message) {
        if (message.kind == rpc::MessageKind::errorResponse && message.id.is_number())
            finishOnce(AgentTurnEvent::failed(message.errorMessage().value_or("ACP JSON-RPC 错误")));
    });

    Json initialize = {{"protocolVersion", 1},
                       {"clientInfo", {{"name", "Zerva"}, {"version", "1.0.0"}}},
                       {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}};
    (void)connection.call(1, "initialize", initialize, onInitialized);

    const int64_t waitSeconds = std::clamp(timeoutSeconds, kMinimumWaitSeconds, kMaximumWaitSeconds);
    std::thread timer([&] {
        std::unique_lock lock(state.mutex);
        bool ended = state.wake.wait_for(lock, std::chrono::seconds(waitSeconds),
                                         [&] { return state.finished || state.timerDone; });
        lock.unlock();
        if (!ended)
            finishOnce(
                AgentTurnEvent::failed("ACP 请求超时（超过 " + std::to_string(timeoutSeconds) + " 秒）"));
    });

    ProcessWaitOptions options;
    options.stderrKeepLimit = kStderrKeptBytes;
    // Output is read to its end before the exit is judged, so an answer written just before exiting counts.
    ProcessExit exit = child->wait(
        [&](const std::string& line) {
            auto message = loose::parseObjectLine(Text::trim(line));
            if (message) connection.receive(*message);
        },
        options, stop);
    connection.closed();

    bool finished;
    std::string text;
    {
        std::lock_guard lock(state.mutex);
        finished = state.finished;
        text = state.accumulatedText;
    }
    if (!finished) {
        std::string tail = Text::trim(lastCharacters(exit.stderrText, kStderrTailCharacters));
        if (exit.status == 0 && !exit.signaled && !text.empty())
            finishOnce(AgentTurnEvent::completed(text));
        else if (!tail.empty())
            finishOnce(AgentTurnEvent::failed("ACP 执行失败：" + tail));
        else
            finishOnce(
                AgentTurnEvent::failed("ACP 进程意外退出（退出码 " + std::to_string(exit.status) + "）"));
    }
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
        if (turn.run) {
            auto input = std::make_shared<ProcessStdin>(); // so that cancel() closes the child's input too
            start = [&turn, launcher, input](const ProcessSpec& spec) {
                return turn.run->launch(*launcher, spec, input);
            };
            stop = turn.run->stopToken();
        }
        ACPJSONRPCAdapter::runTurn(
            plan.executable, plan.arguments, plan.cwd, turn.prompt, plan.extraEnv, turn.timeoutSeconds, start,
            [&turn](const AgentTurnEvent& event) {
                if (!turn.run || !turn.run->interrupted()) turn.onEvent(event);
            },
            stop);
    }
};

} // namespace

std::unique_ptr<AgentDriver> makeACPJSONRPCDriver() {
    return std::make_unique<ACPJSONRPCDriver>();
}

} // namespace zerva
