// One stdio session with an outside MCP server: the program runs as a child in a process group of its own;
// requests go to its standard input as JSON lines, and its standard output is framed (JSON lines or
// Content-Length frames) into replies by a reader thread. Teardown closes standard input, sends SIGTERM
// to the group and SIGKILL 2 s later, and joins the reader, which reaps the child after killing whatever
// is left of its group: no process of the session outlives it.
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/mcp/ZervaMCPClient.hpp"
#include "core/rpc/Connection.hpp"
#include "core/rpc/StreamFramer.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Process.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zerva::ZervaMCPClient {
namespace {

using namespace std::chrono_literals;

constexpr size_t kStderrTailChars = 2000;
constexpr size_t kReasonChars = 300;
constexpr auto kKillAfterTerminate = 2s;
constexpr auto kMinimumRequestTimeout = 3s;

std::string firstChars(const std::string& text, size_t count) {
    std::u32string points = Text::codepoints(text);
    if (points.size() <= count) return text;
    return Text::fromCodepoints(points.substr(0, count));
}

std::string lastChars(const std::string& text, size_t count) {
    std::u32string points = Text::codepoints(text);
    if (points.size() <= count) return text;
    return Text::fromCodepoints(points.substr(points.size() - count));
}

// Our ids are integers; a server request with any other id type is still a request, never a reply.
rpc::Connection::Options connectionOptions() {
    rpc::Connection::Options options;
    options.idRule = rpc::IdRule::stringOrInteger;
    return options;
}

// The shared state of one session: the reader thread, the request path and the teardown meet here.
class StdioSession {
public:
    StdioSession(std::shared_ptr<Process> child, std::chrono::milliseconds requestTimeout)
        : child_(std::move(child)), requestTimeout_(requestTimeout),
          connection_(std::make_shared<rpc::Connection>(rpc::makeProcessStdinTransport(child_, 5s),
                                                        connectionOptions())) {
        // A server's ping is answered so it keeps talking to us; its other requests are refused.
        connection_->setRequestHandler([](const rpc::Message& request, rpc::Reply reply) {
            if (request.method == "ping")
                reply.result(Json::object());
            else
                reply.error(rpc::ErrorCode::methodNotFound, "Method not found: " + request.method);
        });
        reader_ = std::thread([this] { readUntilExit(); });
    }

    ~StdioSession() { tearDown(); }

    MCPResult<Json> request(std::string_view method, const Json& params, std::stop_token stop) {
        // A session whose output has ended fails at once, with the reason it ended (its exit or stderr line):
        // a server that dies at start must say why whether or not its exit was seen before the first request.
        if (isClosed()) return closeReason();
        Status sendFailure;
        rpc::CallOutcome outcome = connection_->callAndWait(connection_->nextId(), method, params,
                                                            requestTimeout_, stop, &sendFailure);
        if (!sendFailure.ok()) {
            // A write fails first when the child has just exited: its exit (and stderr) names the cause.
            if (waitClosed(std::min<std::chrono::milliseconds>(requestTimeout_, kKillAfterTerminate)))
                return closeReason();
            return ZervaMCPClientError::platform(sendFailure.message());
        }
        return toResult(outcome, method);
    }

    void notify(std::string_view method) { (void)connection_->notify(method); }

    void tearDown() {
        if (!reader_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            detached_ = true;
        }
        child_->closeStdin();
        if (child_->running()) child_->terminateGracefully(0ms, kKillAfterTerminate);
        reader_.join();
        connection_->closed();
    }

private:
    MCPResult<Json> toResult(const rpc::CallOutcome& outcome, std::string_view method) {
        switch (outcome.kind) {
        case rpc::CallOutcome::Kind::result:
            return outcome.result.is_object() ? outcome.result : Json::object();
        case rpc::CallOutcome::Kind::error:
            return ZervaMCPClientError::rpcError(loose::integer(outcome.error, "code").value_or(-32000),
                                                 outcome.errorMessage().value_or("Unknown MCP error"));
        case rpc::CallOutcome::Kind::timedOut:
            return ZervaMCPClientError::timeout(std::string(method) + " 超时");
        case rpc::CallOutcome::Kind::cancelled:
            return ZervaMCPClientError::platform("MCP 请求已取消：" + std::string(method));
        case rpc::CallOutcome::Kind::closed:
            return closeReason();
        }
        return closeReason();
    }

    bool isClosed() {
        std::lock_guard lock(mutex_);
        return closed_.has_value();
    }

    bool waitClosed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return closedChanged_.wait_for(lock, limit, [&] { return closed_.has_value(); });
    }

    ZervaMCPClientError closeReason() {
        std::lock_guard lock(mutex_);
        return closed_.value_or(ZervaMCPClientError::processLaunchFailed("MCP 进程意外关闭"));
    }

    // The first reason wins; every pending request then fails with it.
    void close(ZervaMCPClientError reason) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = std::move(reason);
        }
        closedChanged_.notify_all();
        connection_->closed();
    }

    void readUntilExit() {
        rpc::StreamFramer framer;
        ProcessWaitOptions options;
        options.killGroupOnExit = true; // an `npx` server leaves its node grandchild otherwise
        options.onChunk = [&](int stream, std::string_view bytes) {
            {
                std::lock_guard lock(mutex_);
                if (detached_) return;
                if (stream == 2) {
                    stderrTail_ = lastChars(stderrTail_ + Text::sanitizeUtf8(bytes), kStderrTailChars);
                    return;
                }
            }
            rpc::StreamFramer::Output out = framer.feed(bytes);
            for (const Json& message : out.messages)
                connection_->receive(message);
            if (out.oversized) {
                close(ZervaMCPClientError::invalidResponse("消息超过 64 MiB 上限，连接已关闭"));
                child_->closeStdin();
                child_->terminateGracefully(0ms, kKillAfterTerminate);
            }
        };
        child_->wait(nullptr, options);
        std::string reason;
        {
            std::lock_guard lock(mutex_);
            reason = firstChars(Text::trim(stderrTail_), kReasonChars);
        }
        close(ZervaMCPClientError::processLaunchFailed(reason.empty() ? "MCP 进程意外关闭" : reason));
    }

    std::shared_ptr<Process> child_;
    std::chrono::milliseconds requestTimeout_;
    std::shared_ptr<rpc::Connection> connection_;
    std::thread reader_;

    std::mutex mutex_;
    std::string stderrTail_;                    // guarded by mutex_
    std::optional<ZervaMCPClientError> closed_; // guarded by mutex_
    std::condition_variable closedChanged_;
    bool detached_ = false; // teardown began; output is ignored; guarded by mutex_
};

struct ResolvedProgram {
    std::string path;
    std::vector<std::string> arguments;
};

MCPResult<ResolvedProgram> resolveProgram(const ZervaMCPServerConfig& server) {
    const std::string command = Text::trim(server.command);
    if (command.empty()) return ZervaMCPClientError::invalidConfiguration("未设置 stdio 启动命令");
    std::string path = SessionStore::expandTilde(command);
    if (!Text::startsWith(path, "/")) {
        auto found = LocalAgentEnvironment::findExecutable(path);
        if (!found) return ZervaMCPClientError::processLaunchFailed("找不到可执行命令：" + command);
        path = *found;
    }
    ResolvedProgram program{path, {}};
    for (const std::string& argument : server.arguments)
        program.arguments.push_back(SessionStore::expandTilde(argument));
    return program;
}

} // namespace

std::optional<ZervaMCPClientError> runStdioSession(const ZervaMCPServerConfig& server, int timeoutSeconds,
                                                   const Operation& operation, std::stop_token stop,
                                                   const Seams& seams) {
    MCPResult<ResolvedProgram> program = resolveProgram(server);
    if (!program) return program.error();

    ProcessSpec spec;
    spec.executable = program->path;
    spec.arguments = program->arguments;
    spec.environment = LocalAgentEnvironment::enrichedEnvironment();
    for (const auto& [key, value] : server.env) {
        std::string name = Text::trim(key);
        if (!name.empty()) spec.environment[name] = value; // values are credentials: never logged
    }
    spec.pipeStdin = true;
    std::shared_ptr<ProcessLauncher> launcher = seams.launcher ? seams.launcher : makePosixProcessLauncher();
    Result<std::shared_ptr<Process>> child = launcher->spawn(spec);
    if (!child) return ZervaMCPClientError::processLaunchFailed(child.status().message());

    const auto requestTimeout = std::max<std::chrono::milliseconds>(
        std::chrono::seconds(std::max(timeoutSeconds, 0)), kMinimumRequestTimeout);
    StdioSession session(child.value(), requestTimeout);
    MCPResult<Json> initialized = session.request("initialize", initializeParams(), stop);
    if (!initialized) return initialized.error();
    session.notify("notifications/initialized");
    std::optional<ZervaMCPClientError> result = operation(
        [&](std::string_view method, const Json& params) { return session.request(method, params, stop); });
    session.tearDown();
    return result;
}

} // namespace zerva::ZervaMCPClient
