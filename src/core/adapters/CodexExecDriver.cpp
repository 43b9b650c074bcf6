/*
 * Turns a session, profile and settings into Codex command lines and runs one turn as a local
 * child or over ssh. run() derives the options once, reports a missing program or bad ssh
 * destination as a failed event, then picks one of two paths. The exec path feeds output lines
 * through a CodexStreamParser created for that turn, while the app-server path passes JSON objects
 * to a session that emits the events itself. On both paths the child's end is reported only if the
 * turn was not interrupted and no terminal event came first.
 */
#include "core/adapters/CodexExecDriver.hpp"

#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "core/adapters/ChildOutputText.hpp"
#include "core/adapters/CodexAppServerSessionAdapter.hpp"
#include "core/adapters/CodexWorkMedia.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <mutex>

namespace zerva {

namespace {

using DriverSupport::emit;

std::string effortText(const std::string& effort) {
    // The inner quotes are part of the argument, since -c takes a TOML value: high becomes
    // model_reasoning_effort="high".
    return "model_reasoning_effort=\"" + effort + "\"";
}

} // namespace

CodexExecDriver::Options CodexExecDriver::options(const PylonSession& session, const AgentProfile& agent,
                                                  const std::map<std::string, std::string>& settings) {
    Options o;
    RemoteTargetProfile target = agent.activeRemoteTarget();
    o.remote = target.transport == RemoteTargetProfile::TransportKind::ssh;
    std::string folder = Text::trim(session.cwd);
    // A local turn gets a folder even when the session names none, while a remote one may end up
    // without, in which case no folder is passed on.
    o.cwd = o.remote ? AgentProcess::resolveRemoteCwd(folder, target)
                     : std::optional<std::string>(DriverSupport::localWorkingFolder(folder));
    std::string model = DriverSupport::sessionModel(session, agent);
    // The name "default" is treated like an empty one: no model is sent and Codex uses its own
    // choice.
    if (!model.empty() && model != "default") o.model = model;
    std::string effort = Text::lowercase(DriverSupport::setting(settings, "reasoning_effort"));
    // Only a listed level is kept, compared after lower-casing: "High" is stored as "high", while
    // an unknown word leaves effort unset so that no override reaches the command line.
    for (const char* level : {"low", "medium", "high", "xhigh", "max", "ultra"})
        if (effort == level) o.effort = effort;
    o.autoApprove = DriverSupport::autoApprove(settings, agent);
    o.sandbox = Text::lowercase(DriverSupport::setting(settings, "sandbox"));
    if (auto it = settings.find("web_search"); it != settings.end()) o.webSearch = it->second;
    // Both conditions are needed; a profile without workspace support takes the app-server path
    // even with the setting at "true".
    o.execPath = agent.supportsWorkspaces && DriverSupport::setting(settings, "worktree") == "true";
    return o;
}

std::vector<std::string> CodexExecDriver::execArguments(const PylonSession& session, const Options& o,
                                                        const std::vector<std::string>& uploadedImages) {
    std::vector<std::string> args = {"exec"};
    // An empty stored id counts as no session and starts a new one, as an empty word would
    // otherwise stand where the session id belongs.
    const bool resume = session.externalSessionID && !session.externalSessionID->empty();
    if (resume) {
        args.insert(args.end(), {"resume", "--json", "--skip-git-repo-check"});
    } else {
        args.insert(args.end(), {"--json", "--skip-git-repo-check"});
        if (o.cwd) args.insert(args.end(), {"-C", *o.cwd});
        args.push_back("--worktree");
    }
    if (o.model) args.insert(args.end(), {"-m", *o.model});
    if (o.effort) args.insert(args.end(), {"-c", effortText(*o.effort)});
    // A named restricted sandbox takes precedence over the bypass flag: "read-only" with
    // autoApprove gives "-s read-only --approve-for-me", whereas autoApprove with an empty sandbox
    // gives the bypass. With neither set, no sandbox flag is added.
    if (o.sandbox == "read-only" || o.sandbox == "workspace-write") {
        args.insert(args.end(), {"-s", o.sandbox});
        if (o.autoApprove) args.push_back("--approve-for-me");
    } else if (o.autoApprove || o.sandbox == "danger-full-access") {
        args.push_back("--dangerously-bypass-approvals-and-sandbox");
    }
    if (o.webSearch == "true")
        args.insert(args.end(), {"--enable", "web_search_request"});
    else if (o.webSearch == "false")
        args.insert(args.end(), {"--disable", "web_search_request"});
    // The image paths are files on this machine, which a Codex running on the remote host could
    // not open.
    if (!o.remote)
        for (const auto& image : uploadedImages)
            args.insert(args.end(), {"-i", image});
    // The prompt is read from standard input ("-"): as an argument one starting with "-" would be an
    // option, and every local user could read it. The session id follows the end of the options.
    args.push_back("--");
    // The id must come before the "-" for the prompt. A resumed turn with no other options reads:
    // exec resume --json --skip-git-repo-check -- ID -.
    if (resume) args.push_back(*session.externalSessionID);
    args.push_back("-");
    return args;
}

std::vector<std::string> CodexExecDriver::appServerArguments(const Options& o) {
    std::vector<std::string> args = {"app-server", "--listen", "stdio://"};
    if (o.effort) args.insert(args.end(), {"-c", effortText(*o.effort)});
    // Without a sandbox Codex never asks, whatever the policy: a turn that must ask runs in the
    // workspace's sandbox at least, so that a command reaching beyond it asks first.
    std::string sandbox = o.sandbox;
    // With autoApprove off, an empty setting and "danger-full-access" both become
    // "workspace-write", and "read-only" is kept. With autoApprove on, the setting stands, and an
    // empty or unknown one adds no sandbox_mode at all.
    if (!o.autoApprove && sandbox != "read-only") sandbox = "workspace-write";
    if (sandbox == "read-only" || sandbox == "workspace-write" || sandbox == "danger-full-access")
        args.insert(args.end(), {"-c", "sandbox_mode=\"" + sandbox + "\""});
    args.insert(args.end(),
                {"-c", o.autoApprove ? "approval_policy=\"never\"" : "approval_policy=\"on-request\""});
    if (o.webSearch)
        args.insert(args.end(), {*o.webSearch == "true" ? "--enable" : "--disable", "web_search_request"});
    return args;
}

std::string CodexExecDriver::remoteCommand(const std::vector<std::string>& arguments) {
    // ssh hands the remote shell one string to parse, so each argument is quoted; unquoted, the
    // shell would strip the quotes inside values such as approval_policy="never".
    return std::string(DriverSupport::kRemotePathExport) + "codex " + DriverSupport::quotedWords(arguments);
}

CodexStreamParser::MediaCollector CodexExecDriver::workMediaCollector() {
    // Exec items carry no working folder, so relative paths in them are skipped.
    return [](const Json& value, std::vector<std::string>& found, std::set<std::string>& seen) {
        CodexWorkMedia::collectPaths(value, std::nullopt, found, seen);
    };
}

CodexExecDriver::CodexExecDriver(CodexAppServerFactory appServer,
                                 CodexStreamParser::MediaCollector collectMedia)
    : appServer_(std::move(appServer)), collectMedia_(std::move(collectMedia)) {}

void CodexExecDriver::run(AgentTurn& turn) {
    const AgentProfile& agent = turn.agent;
    Options o = options(turn.session, agent, turn.settings);
    std::string executable = agent.binaryPath;
    if (executable.empty()) executable = LocalAgentEnvironment::findExecutable("codex").value_or("");
    // Remote turns skip this check because the remote command looks up "codex" on the other host,
    // and the program started here is ssh.
    if (!o.remote && !LocalAgentEnvironment::isExecutableFile(executable)) {
        emit(turn, AgentTurnEvent::failed(
                       "找不到 codex 可执行文件：" +
                       (executable.empty() ? DriverSupport::searchedProgram("codex") : executable)));
        return;
    }
    if (o.remote) {
        if (auto problem = agent.activeRemoteTarget().sshDestinationProblem()) {
            emit(turn, AgentTurnEvent::failed(*problem));
            return;
        }
    }
    if (o.execPath)
        runExec(turn, o, executable);
    else
        runAppServer(turn, o, executable);
}

void CodexExecDriver::runExec(AgentTurn& turn, const Options& o, const std::string& executable) {
    std::vector<std::string> args = execArguments(turn.session, o, turn.uploadedImages);
    std::string program = executable, cwd = o.cwd.value_or("");
    if (o.remote) {
        // The Codex arguments are folded into a single remote command, so args must be complete
        // before this step. From here program and cwd describe the local ssh process, not Codex.
        args = AgentProcess::buildSSHArguments(turn.agent.activeRemoteTarget(), remoteCommand(args));
        program = "/usr/bin/ssh";
        cwd = "~";
    }
    // Lines arrive on this thread, one at a time.
    CodexStreamParser parser(collectMedia_);
    bool completed = false;
    auto onLine = [&](const std::string& line) {
        for (const auto& event : parser.parseLine(line)) {
            // Remembers that the parser has already ended the turn, so the exit status below
            // cannot add a second terminal event.
            completed = completed || event.isTerminal();
            emit(turn, event);
        }
    };
    auto input = std::make_shared<ProcessStdin>();
    auto outcome =
        AgentProcess::streamProcess(*turn.launcher, *turn.run, program, args, cwd, turn.timeoutSeconds, {},
                                    input, std::string_view(turn.prompt), onLine, true);
    // After turn.failed followed by exit status 1, only the parser's failure is reported. A child
    // that exits with 0 without any terminal event still completes the turn.
    if (turn.run->interrupted() || completed) return;
    if (outcome.status != 0)
        emit(turn, AgentTurnEvent::failed(DriverSupport::exitFailureText(outcome, "Codex")));
    else
        emit(turn, AgentTurnEvent::completed());
}

void CodexExecDriver::runAppServer(AgentTurn& turn, const Options& o, const std::string& executable) {
    if (!appServer_) {
        emit(turn, AgentTurnEvent::failed("Codex app-server 在回合结束前断开"));
        return;
    }
    // The sink captures run and onEvent by value because the session may emit from a thread that
    // answers an approval, not just from this one. Events that arrive after an interruption are
    // dropped.
    CodexAppServerSession::Request request{turn.coordinator,
                                           turn.session,
                                           turn.agent.id,
                                           o.cwd,
                                           o.model,
                                           turn.prompt,
                                           o.remote ? std::vector<std::string>{} : turn.uploadedImages,
                                           [run = turn.run, onEvent = turn.onEvent](const AgentTurnEvent& e) {
                                               if (!run->interrupted()) onEvent(e);
                                           }};
    std::unique_ptr<CodexAppServerSession> bridge = appServer_(std::move(request));
    std::vector<std::string> args = appServerArguments(o);
    std::string program = executable, cwd = o.cwd.value_or("");
    // The remote folder already travelled in the request's cwd, so the command line does not carry
    // it.
    if (o.remote) {
        args = AgentProcess::buildSSHArguments(turn.agent.activeRemoteTarget(), remoteCommand(args));
        program = "/usr/bin/ssh";
        cwd = "~";
    }
    std::weak_ptr<ActiveRun> weakRun = turn.run;
    // The app-server does not end with the turn, so the finished session stops it, which lets
    // streamProcess return. The weak pointer keeps this callback from extending the run's life. It
    // has to be set before the child starts, as output may finish the turn at once.
    bridge->setOnFinished([weakRun] {
        if (auto run = weakRun.lock()) run->terminateProcessGracefully(std::chrono::seconds(2));
    });
    auto onLine = [&](const std::string& line) {
        // Output that is not a JSON object, such as a stray log line, is skipped without ending
        // the turn.
        auto message = loose::parse(line);
        if (message && message->is_object()) bridge->receive(*message);
    };
    auto outcome =
        AgentProcess::streamProcess(*turn.launcher, *turn.run, program, args, cwd, turn.timeoutSeconds, {},
                                    bridge->input(), bridge->initializeLine(), onLine);
    // A finished session has emitted its final event, and the exit status of a child stopped on
    // purpose means nothing. Otherwise the turn failed even if the child exited with 0, because
    // the conversation broke off before its end.
    if (turn.run->interrupted() || bridge->isDone()) return;
    std::string err = ChildOutputText::failureText(outcome.text, 400);
    emit(turn, AgentTurnEvent::failed(!err.empty() ? err : "Codex app-server 在回合结束前断开"));
}

std::unique_ptr<AgentDriver> makeCodexExecDriver() {
    return std::make_unique<CodexExecDriver>(makeCodexAppServerFactory(),
                                             CodexExecDriver::workMediaCollector());
}

} // namespace zerva
