/*
 * Drives one turn of the agy agent and decides whether a second attempt is needed. run() checks
 * the local program or the ssh destination, then calls invokeOnce, which builds the arguments,
 * feeds the process output through a parser of its own and returns true only when a resumed
 * conversation turned out to be missing. In that case run() calls it again with a prompt rebuilt
 * from the history. Approval and question events are registered with the coordinator, whose
 * callbacks write the answer lines to the agent's input. Two flags set by the line handler settle
 * what is reported once the process has ended.
 */
#include "core/adapters/AntigravityDriver.hpp"

#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/AgyStreamParser.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

using DriverSupport::emit;

bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

void writeAnswer(const std::shared_ptr<ProcessStdin>& input, const std::string& line) {
    if (input) (void)input->write(line + "\n"); // with automatic approvals there is no input to answer on
}

} // namespace

// An unknown effort or mode adds no option, so the agent keeps its own default. With effort
// "High", model "default", no automatic approval and no resume ID, a profile without workspaces
// gives --output-format stream-json --effort high and the prompt.
std::vector<std::string> AntigravityDriver::arguments(const PylonSession& session, const AgentProfile& agent,
                                                      const std::map<std::string, std::string>& settings,
                                                      bool autoApprove,
                                                      const std::optional<std::string>& resumeID,
                                                      const std::string& prompt) {
    std::vector<std::string> args = {"--output-format", "stream-json"};
    if (autoApprove) args.push_back("--dangerously-skip-permissions");
    std::string effort = Text::lowercase(DriverSupport::setting(settings, "effort"));
    if (oneOf(effort, {"low", "medium", "high", "xhigh", "max"}))
        args.insert(args.end(), {"--effort", effort});
    // Mode and sandbox are passed only for profiles that work in a folder. The sandbox value is
    // compared exactly, so "True" or "1" adds nothing.
    if (agent.supportsWorkspaces) {
        std::string mode = Text::lowercase(DriverSupport::setting(settings, "mode"));
        if (oneOf(mode, {"auto", "accept-edits", "plan"})) args.insert(args.end(), {"--mode", mode});
        if (DriverSupport::setting(settings, "sandbox") == "true") args.push_back("--sandbox");
    }
    std::string model = DriverSupport::sessionModel(session, agent);
    // The name "default" means no choice was made and is not sent as a model name.
    if (!model.empty() && model != "default") args.insert(args.end(), {"--model", model});
    if (resumeID && !resumeID->empty()) args.insert(args.end(), {"--conversation", *resumeID});
    // Joined to its option by an equals sign, so that a prompt starting with a dash cannot be read
    // as another option.
    args.push_back("--print=" + prompt);
    return args;
}

// The result is a single string for the remote shell, so the arguments are quoted to stay separate
// words. The profile's binaryPath plays no part: the remote shell finds agy through the exported
// PATH.
std::string AntigravityDriver::remoteCommand(const std::vector<std::string>& arguments,
                                             const std::optional<std::string>& remoteCwd) {
    return std::string(DriverSupport::kRemotePathExport) + DriverSupport::remoteFolderPrefix(remoteCwd) +
           "agy " + DriverSupport::quotedWords(arguments);
}

// Filters the history from oldest to newest, picks from the newest end until a limit is reached,
// then restores reading order. When the filter leaves nothing, the prompt comes back as it was,
// without the framing text.
std::string AntigravityDriver::buildAgyContinuationPrompt(const std::string& prompt,
                                                          const std::vector<PylonMessage>& history) {
    struct Kept {
        bool user;
        std::string content;
    };
    std::vector<Kept> kept;
    for (const auto& m : history) {
        if (m.role != PylonMessage::Role::user && m.role != PylonMessage::Role::assistant) continue;
        std::string content = Text::trim(m.content);
        // Messages that begin with the error prefix, with a full-width or an ASCII colon, are left
        // out so that old failures are not replayed as conversation.
        if (content.empty() || Text::startsWith(content, "出错：") || Text::startsWith(content, "出错:"))
            continue;
        kept.push_back({m.role == PylonMessage::Role::user, std::move(content)});
    }
    // The history may already end with the message being sent. It is dropped here because the
    // prompt is appended below and would otherwise appear twice.
    if (!kept.empty() && kept.back().user && kept.back().content == Text::trim(prompt)) kept.pop_back();
    if (kept.empty()) return prompt;

    std::vector<std::string> entries;
    size_t total = 0;
    for (auto it = kept.rbegin(); it != kept.rend() && entries.size() < 12; ++it) {
        std::string content = it->content;
        // The limit counts graphemes while the cut is a byte offset, so shortening never splits a
        // character.
        if (const size_t cut = Text::graphemePrefixLength(content, 800); cut < content.size())
            content = content.substr(0, cut) + "…";
        std::string entry = std::string(it->user ? "用户" : "助手") + "：" + content;
        size_t length = Text::graphemeCount(entry);
        // A shortened entry has 804 graphemes: 3 for the speaker, 800 of text and the ellipsis.
        // Seven of them make 5628; an eighth would make 6432, so it and everything older is left
        // out. The blank lines between entries are not counted.
        if (total + length > 6000 && !entries.empty()) break;
        total += length;
        entries.push_back(std::move(entry));
    }
    std::reverse(entries.begin(), entries.end());
    return "[会话无缝续聊上下文] 以下为当前工作区最近对话记录（原桌面会话无法直接复用轨迹 "
           "ID，已自动衔接至新轨迹继续执行）。"
           "请基于这些上下文直接回答用户的最新消息，不要提及或解释轨迹切换：\n\n" +
           Text::join(entries, "\n\n") + "\n\n[用户最新消息]\n" + prompt;
}

// The code "not_found" counts only together with "trajectory", since alone it could concern a file
// or a model. "NOT_FOUND: trajectory 12" matches, "NOT_FOUND: file" does not.
bool AntigravityDriver::isAgyTrajectoryNotFoundError(const std::string& text) {
    std::string lower = Text::lowercase(text);
    return Text::contains(lower, "trajectory not found") || Text::contains(lower, "conversation not found") ||
           (Text::contains(lower, "not_found") && Text::contains(lower, "trajectory"));
}

// The choice matters only for an approval; a refusal is "deny" whatever it holds. An approval
// without a choice, or with an unknown one, covers this single request.
std::string AntigravityDriver::approvalAnswerLine(const std::string& requestID, bool approved,
                                                  const std::optional<std::string>& choice) {
    std::string decision = "deny";
    if (approved)
        decision =
            choice == "acceptForSession" || choice == "approve_session" ? "acceptForSession" : "approve";
    return dumpCompact(Json{{"type", "control_response"},
                            {"request_id", requestID},
                            {"approved", approved},
                            {"decision", decision}});
}

std::string AntigravityDriver::questionAnswerLine(const std::string& requestID,
                                                  const std::vector<std::string>& selected,
                                                  const std::optional<std::string>& freeText) {
    return dumpCompact(Json{{"type", "question_response"},
                            {"request_id", requestID},
                            {"selected", selected},
                            {"free_text", freeText.value_or("")}});
}

void AntigravityDriver::run(AgentTurn& turn) {
    const AgentProfile& agent = turn.agent;
    RemoteTargetProfile target = agent.activeRemoteTarget();
    bool remote = target.transport == RemoteTargetProfile::TransportKind::ssh;
    std::string executable = agent.binaryPath;
    if (executable.empty()) executable = LocalAgentEnvironment::findExecutable("agy").value_or("");
    // Only a local program can be checked here. On a remote target the remote shell looks for it,
    // and a failure shows up as the outcome of the ssh process.
    if (!remote && !LocalAgentEnvironment::isExecutableFile(executable)) {
        emit(turn, AgentTurnEvent::failed(
                       "找不到 agy 可执行文件：" +
                       (executable.empty() ? DriverSupport::searchedProgram("agy") : executable)));
        return;
    }
    if (remote) {
        if (auto problem = target.sshDestinationProblem()) {
            emit(turn, AgentTurnEvent::failed(*problem));
            return;
        }
    }
    bool autoApprove = DriverSupport::autoApprove(turn.settings, agent);
    std::optional<std::string> resumeID;
    if (turn.session.externalSessionID && !turn.session.externalSessionID->empty())
        resumeID = turn.session.externalSessionID;

    // The last argument allows the fallback only when a conversation is being resumed, so a first
    // attempt without one can never lead to a second.
    if (!invokeOnce(turn, autoApprove, resumeID, turn.prompt, resumeID.has_value())) return;
    // An interruption can still arrive after invokeOnce has made its own check; no new process may
    // be started then.
    if (turn.run->interrupted()) return;
    // The resumed conversation is gone: one fresh attempt, never a third.
    invokeOnce(turn, autoApprove, std::nullopt, buildAgyContinuationPrompt(turn.prompt, turn.history), false);
}

// A true result means that nothing terminal was emitted for this attempt because its failure was
// withheld. The caller then owes the turn another attempt.
bool AntigravityDriver::invokeOnce(AgentTurn& turn, bool autoApprove,
                                   const std::optional<std::string>& resumeID, const std::string& prompt,
                                   bool allowTrajectoryFallback) {
    const AgentProfile& agent = turn.agent;
    const PylonSession& session = turn.session;
    RemoteTargetProfile target = agent.activeRemoteTarget();
    bool remote = target.transport == RemoteTargetProfile::TransportKind::ssh;
    std::vector<std::string> args = arguments(session, agent, turn.settings, autoApprove, resumeID, prompt);
    std::string program = agent.binaryPath, cwd = session.cwd;
    if (program.empty()) program = LocalAgentEnvironment::findExecutable("agy").value_or("agy");
    if (remote) {
        args = AgentProcess::buildSSHArguments(
            target, remoteCommand(args, AgentProcess::resolveRemoteCwd(session.cwd, target)));
        program = "/usr/bin/ssh";
        // This is the folder of the local ssh process; the session's folder is already part of the
        // remote command.
        cwd = "~";
    }
    std::shared_ptr<ProcessStdin> input = autoApprove ? nullptr : std::make_shared<ProcessStdin>();
    auto closeInput = [&] {
        if (input) input->close();
    };

    // Lines arrive on this thread, one at a time; the answer callbacks only touch `input`.
    AgyStreamParser parser;
    // The flag completed means that a terminal event went out from the line handler,
    // trajectoryNotFound that one was held back.
    bool completed = false, trajectoryNotFound = false;
    auto coordinator = turn.coordinator;
    auto onLine = [&](const std::string& line) {
        for (auto& event : parser.parseLine(line)) {
            if (event.is<AgentTurnEvent::Completed>()) {
                completed = true;
                closeInput();
            } else if (const auto* f = event.as<AgentTurnEvent::Failed>()) {
                closeInput();
                if (allowTrajectoryFallback && isAgyTrajectoryNotFoundError(f->message)) {
                    trajectoryNotFound = true;
                    continue; // withheld: the fresh attempt answers instead
                }
                completed = true;
            }
            if (const auto* a = event.as<AgentTurnEvent::ApprovalRequest>(); a && coordinator) {
                // Registered before the event is emitted, so that a quick answer finds its pending
                // entry. The callback owns copies of the input pointer and the ID because it can
                // run on another thread, after this function's locals are gone.
                coordinator->registerPendingApproval(
                    a->id, session.id, agent.id, a->toolName, a->title, a->reason, a->summary,
                    [input, id = a->id](bool approved, const std::optional<std::string>& choice) {
                        writeAnswer(input, approvalAnswerLine(id, approved, choice));
                    },
                    turn.run);
            } else if (const auto* q = event.as<AgentTurnEvent::QuestionPrompt>(); q && coordinator) {
                coordinator->registerPendingQuestion(
                    q->id, session.id, agent.id, q->title, q->question, q->options, q->allowMultiple,
                    q->allowFreeText,
                    [input, id = q->id](const std::vector<std::string>& selected,
                                        const std::optional<std::string>& freeText) {
                        writeAnswer(input, questionAnswerLine(id, selected, freeText));
                    },
                    turn.run);
            }
            emit(turn, event);
        }
    };
    auto outcome = AgentProcess::streamProcess(*turn.launcher, *turn.run, program, args, cwd,
                                               turn.timeoutSeconds, {}, input, {}, onLine);
    if (turn.run->interrupted()) return false;
    // Tested before completed, so that a closing event after the withheld failure does not cancel
    // the fresh attempt.
    if (allowTrajectoryFallback && trajectoryNotFound) return true;
    if (completed) return false;
    // The process ended well without a closing event of its own, so the turn is completed here.
    if (outcome.status == 0) {
        emit(turn, AgentTurnEvent::completed());
        return false;
    }
    // The missing conversation may be reported only in the process's final text and not as a
    // stream event, so that text gets the same test.
    if (allowTrajectoryFallback && isAgyTrajectoryNotFoundError(outcome.text)) return true;
    emit(turn, AgentTurnEvent::failed(DriverSupport::exitFailureText(outcome, "Antigravity")));
    return false;
}

std::unique_ptr<AgentDriver> makeAntigravityDriver() {
    return std::make_unique<AntigravityDriver>();
}

} // namespace zerva
