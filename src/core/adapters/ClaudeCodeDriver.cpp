/*
 * Runs one turn of the Claude Code command-line program, locally or through ssh. plan() turns
 * settings and profile into arguments and decides whether standard input carries JSON lines both
 * for the prompt and for later answers, or just the plain prompt. run() prepares that input with
 * as few copies of the prompt as it can, then streams the output through a parser whose state is
 * guarded by a mutex. Approvals and questions go to the coordinator and come back as control
 * responses on the same input. A reported failure is held until the process has ended, because a
 * time-out takes precedence over it.
 */
#include "core/adapters/ClaudeCodeDriver.hpp"

#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "core/adapters/ClaudeStreamParser.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/JsonLineSkimmer.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace zerva {

namespace {

std::string settingOf(const std::map<std::string, std::string>& settings, const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

// Accepts a whole decimal number or nothing. from_chars takes no leading plus, so one is removed
// first, and "+-5" is refused rather than read as -5. "+12" gives 12, while "12x", an empty text
// and a number beyond 64 bits give no value.
std::optional<int64_t> parseDecimalInteger(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Text that does not parse, or parses to something other than an object, becomes an empty object,
// so the decisions built from it still carry an object as their input.
Json objectFromJSONText(const std::string& text) {
    auto parsed = loose::parse(text);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

void writeReply(const std::shared_ptr<ProcessStdin>& input, const std::string& requestID,
                const Json& decision) {
    if (!input) return; // a non-interactive turn has nowhere to send answers
    (void)input->write(ClaudeCodeDriver::controlResponseLine(requestID, decision) + "\n");
}

// Shared by the line handler and the skimmer's callback; both take the mutex before touching the
// parser. The first terminal event sets completed, and a failure that comes after it is ignored.
struct ClaudeAcc {
    std::mutex mutex;
    ClaudeStreamParser parser;
    bool completed = false;
    // A failure the program reported, held until it has ended: a time-out that made it give up says so.
    std::optional<AgentTurnEvent> failure;
};

} // namespace

// Chooses between three ways to handle permissions: ask over standard input, skip the checks, or
// ask and let run() allow each request. For a workspace profile with automatic approval and no
// named mode, an ordinary user gets --dangerously-skip-permissions, while root gets the stdio
// prompt tool with allowEveryRequest set.
ClaudeCodeDriver::Plan ClaudeCodeDriver::plan(const PylonSession& session, const AgentProfile& agent,
                                              const std::map<std::string, std::string>& settings,
                                              bool asRoot) {
    // A setting, when present, overrides the profile, and any value but "true" switches automatic
    // approval off.
    bool autoApprove =
        settings.count("auto_approve") ? settings.at("auto_approve") == "true" : agent.autoApprove;
    std::string mode = settingOf(settings, "permission_mode");
    bool namedMode = mode == "acceptEdits" || mode == "plan" || mode == "default";
    Plan p;
    p.interactive = agent.supportsWorkspaces && !autoApprove && mode != "bypassPermissions";
    // "--dangerously-skip-permissions cannot be used with root/sudo privileges", nor the bypass mode.
    p.allowEveryRequest = asRoot && agent.supportsWorkspaces && !p.interactive && !namedMode;
    // The requests arrive over the JSON channel, so answering them automatically still needs the
    // interactive form.
    if (p.allowEveryRequest) p.interactive = true;
    auto& args = p.arguments;
    args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
    if (agent.supportsWorkspaces && p.interactive) {
        args.insert(args.end(), {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"});
        if (namedMode) args.insert(args.end(), {"--permission-mode", mode});
    } else if (agent.supportsWorkspaces) {
        // A named mode wins over automatic approval: with "plan" and auto_approve both set, only
        // --permission-mode plan is passed.
        if (namedMode)
            args.insert(args.end(), {"--permission-mode", mode});
        else if (autoApprove || mode == "bypassPermissions")
            args.push_back("--dangerously-skip-permissions");
    } else {
        args.insert(args.end(), {"--tools", ""});
    }
    std::string effort = Text::lowercase(settingOf(settings, "effort"));
    if (effort == "low" || effort == "medium" || effort == "high" || effort == "max")
        args.insert(args.end(), {"--effort", effort});
    // The parsed number is written back, so "+07" is passed as 7. Zero, negative and unreadable
    // values add no limit.
    if (auto turns = parseDecimalInteger(settingOf(settings, "max_turns")); turns && *turns > 0)
        args.insert(args.end(), {"--max-turns", std::to_string(*turns)});
    std::string model = session.model.empty() ? agent.defaultModel : session.model;
    if (!model.empty() && model != "default") args.insert(args.end(), {"--model", model});
    // Option and ID form one argument, so the ID cannot be taken for a separate word or option.
    if (session.externalSessionID && !session.externalSessionID->empty())
        args.insert(args.end(), {"--resume=" + *session.externalSessionID});
    // In both forms the prompt travels on standard input and not among the arguments. This flag
    // marks the plain form, where it is sent as raw text without a JSON line around it.
    p.promptOnStdin = !p.interactive;
    return p;
}

// Builds one string for the remote shell. $HOME and $PATH are left for that shell to expand, while
// folder and arguments are quoted so that it takes them literally. If the folder cannot be
// entered, the command goes on in the home folder.
std::string ClaudeCodeDriver::remoteCommand(const std::vector<std::string>& arguments,
                                            const std::optional<std::string>& remoteCwd) {
    std::string command =
        "unset CLAUDECODE CLAUDE_CODE_ENTRYPOINT; export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:"
        "/usr/local/bin:$HOME/.bun/bin:$HOME/.opencode/bin:/usr/bin:$PATH\"; ";
    command += remoteCwd ? "cd " + AgentProcess::shellQuote(*remoteCwd) + " 2>/dev/null || cd \"$HOME\"; "
                         : "cd \"$HOME\"; ";
    command += "claude";
    for (const auto& a : arguments)
        command += " " + AgentProcess::shellQuote(a);
    return command;
}

// An approval hands the tool's input back unchanged and ignores the message. A refusal passes the
// message on as its reason, or a standard text when there is none.
Json ClaudeCodeDriver::approvalDecision(bool approved, const std::optional<std::string>& message,
                                        const Json& input) {
    if (approved) return Json{{"behavior", "allow"}, {"updatedInput", input}};
    return Json{{"behavior", "deny"}, {"message", message.value_or("用户拒绝了此操作")}};
}

// Answers a question by allowing the tool call with the answer written into its input. Selected
// values "A" and "B" with the free text " c " become the single answer "A, B, c"; blank free text
// adds nothing.
Json ClaudeCodeDriver::questionDecision(const std::vector<std::string>& selectedValues,
                                        const std::optional<std::string>& freeText, Json input,
                                        const std::string& questionText) {
    std::vector<std::string> parts = selectedValues;
    if (freeText) {
        std::string trimmed = Text::trim(*freeText);
        if (!trimmed.empty()) parts.push_back(trimmed);
    }
    std::string answer = Text::join(parts, ", ");
    if (!input.is_object()) input = Json::object();
    Json answers = Json::object();
    if (const Json* existing = loose::object(input, "answers")) {
        // Answers already in the input are kept only when each is a string; otherwise the map
        // starts empty.
        bool allStrings =
            std::all_of(existing->begin(), existing->end(), [](const Json& v) { return v.is_string(); });
        if (allStrings) answers = *existing;
    }
    // The answer is filed under the text of the first question in the input, or under the given
    // text when that is absent. If both are empty, no answer is added.
    std::string key;
    const Json* questions = loose::array(input, "questions");
    if (questions && !questions->empty() &&
        std::all_of(questions->begin(), questions->end(), [](const Json& q) { return q.is_object(); }))
        key = loose::string(questions->front(), "question").value_or("");
    if (key.empty()) key = questionText;
    if (!key.empty()) answers[key] = answer;
    input["answers"] = std::move(answers);
    return Json{{"behavior", "allow"}, {"updatedInput", std::move(input)}};
}

std::string ClaudeCodeDriver::controlResponseLine(const std::string& requestID, const Json& decision) {
    Json line{{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", requestID}, {"response", decision}}}};
    return dumpCompact(line);
}

void ClaudeCodeDriver::run(AgentTurn& turn) {
    const PylonSession& session = turn.session;
    const AgentProfile& agent = turn.agent;
    // After an interruption nothing more is reported, even for lines that were already being
    // handled.
    auto emit = [&](const AgentTurnEvent& event) {
        if (!turn.run->interrupted()) turn.onEvent(event);
    };

    RemoteTargetProfile target = agent.activeRemoteTarget();
    bool remote = target.transport == RemoteTargetProfile::TransportKind::ssh;
    std::string executable = agent.binaryPath;
    // A configured path that is not executable gives way to a discovered program. If none is found
    // the configured path is kept, and the check below ends a local turn.
    if (executable.empty() || !LocalAgentEnvironment::isExecutableFile(executable))
        executable = LocalAgentEnvironment::findClaudeBinary().value_or(agent.binaryPath);
    if (!remote && (executable.empty() || !LocalAgentEnvironment::isExecutableFile(executable))) {
        emit(AgentTurnEvent::failed(
            "未找到 Claude Code CLI 可执行文件，请先安装 Claude Code 或 Claude Desktop。"));
        return;
    }

    // These views are needed only for the escapable test below, before the stored prompt is moved
    // into a writer.
    const std::array<std::string_view, 2> pieces = turn.promptPieces();
    // For a remote turn it is the configured ssh user that counts, not the user this process runs
    // as.
    const bool asRoot = remote ? target.sshUser.value_or("") == "root" : ::geteuid() == 0;
    Plan p = plan(session, agent, turn.settings, asRoot);
    std::vector<std::string> arguments = p.arguments;
    std::string cwd;
    if (remote) {
        if (auto problem = target.sshDestinationProblem()) {
            emit(AgentTurnEvent::failed(*problem));
            return;
        }
        executable = "/usr/bin/ssh";
        arguments = AgentProcess::buildSSHArguments(
            target, remoteCommand(p.arguments, AgentProcess::resolveRemoteCwd(session.cwd, target)));
        // The folder of the local ssh process; the session's folder is entered by the remote
        // command.
        cwd = Paths::homeDirectory().string();
    } else if (agent.supportsWorkspaces) {
        cwd = session.cwd;
    } else {
        // A profile without workspaces runs in a folder of its own instead of the session's. An
        // error while creating it is not thrown.
        auto folder = Paths::homeDirectory() / ".claude" / "PYLON";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        cwd = folder.string();
    }

    // Declared outside the branches so that the pipe and the built line last until the process has
    // been streamed.
    std::shared_ptr<ProcessStdin> input;
    std::string line;
    AgentProcess::InitialInput initial;
    // The bytes dumpCompact gives the user line, written around the prompt rather than through a tree and
    // its dump, each a copy of a prompt that can be tens of MiB.
    static constexpr std::string_view kHead = "{\"message\":{\"content\":";
    static constexpr std::string_view kTail = ",\"role\":\"user\"},\"type\":\"user\"}\n";
    // Streaming the JSON line needs a stored prompt whose two pieces can both be escaped; any
    // other interactive prompt is built whole in the next branch.
    if (p.interactive && turn.storedPrompt && JsonPrettyWriter::escapable(pieces[0]) &&
        JsonPrettyWriter::escapable(pieces[1])) {
        input = std::make_shared<ProcessStdin>();
        // Escaped from the stored message a piece at a time as the agent takes it, which it lets go after.
        initial.write = [prompt = std::move(turn.storedPrompt)](ProcessStdin& to) {
            constexpr size_t kPieceBytes = size_t(64) << 10;
            std::string out(kHead);
            out += '"';
            for (std::string_view piece : prompt.pieces())
                for (size_t at = 0; at < piece.size();) {
                    // Returns the position to go on from, so a long piece takes several rounds.
                    // The buffer is written out once it holds 65536 bytes; a shorter line never
                    // gets there and leaves in the single write after the loop.
                    at = JsonPrettyWriter::appendEscapedPiece(out, piece, at, kPieceBytes);
                    if (out.size() >= kPieceBytes) {
                        // A failed write means the agent no longer takes input, so the rest of the
                        // prompt is not escaped for nothing.
                        if (!to.write(out).ok()) return;
                        out.clear();
                    }
                }
            out += '"';
            out += kTail;
            (void)to.write(out);
        };
    } else if (p.interactive) {
        input = std::make_shared<ProcessStdin>();
        // In the prompt's own buffer when it has the room, else beside it. The prompt then goes: the line
        // holds it for the rest of the turn.
        if (turn.storedPrompt) turn.prompt = turn.storedPrompt.take();
        if (JsonPrettyWriter::quoteInPlace(turn.prompt, kHead, kTail)) {
            line = std::move(turn.prompt);
        } else {
            line = kHead;
            // The exact final size is reserved, so appending a large prompt does not grow and copy
            // the buffer again.
            line.reserve(kHead.size() + JsonPrettyWriter::quotedSize(turn.prompt) + kTail.size());
            JsonPrettyWriter::appendQuoted(line, turn.prompt);
            line += kTail;
        }
        // Swapping with an empty string gives the memory back, which clear() would not promise.
        std::string().swap(turn.prompt);
        initial = line;
    } else if (p.promptOnStdin && turn.storedPrompt) {
        input = std::make_shared<ProcessStdin>();
        // The plain form needs no escaping, so the stored pieces are written as they are, and the
        // first failed write ends it.
        initial.write = [prompt = std::move(turn.storedPrompt)](ProcessStdin& to) {
            for (std::string_view piece : prompt.pieces())
                if (!to.write(piece).ok()) return;
        };
    } else if (p.promptOnStdin) {
        input = std::make_shared<ProcessStdin>();
        initial = turn.prompt;
    }
    turn.storedPrompt = StoredPrompt(); // an argument holds its copy

    auto acc = std::make_shared<ClaudeAcc>();
    auto coordinator = turn.coordinator;
    auto onLine = [&](std::string& line) {
        std::vector<AgentTurnEvent> events;
        {
            // A closing line repeats the whole reply: it goes before the turn's end is handled.
            const std::string taken = std::move(line);
            // The lock covers only the parsing and the flags. Events are handled after it is
            // released, so that calls into the coordinator and the listener do not run under it.
            std::lock_guard lock(acc->mutex);
            events = acc->parser.parseLine(taken);
            for (const auto& e : events) {
                if (!e.isTerminal()) continue;
                // The turn is over, so the agent sees the end of its input and does not wait for
                // another message.
                if (input) input->close();
                if (e.is<AgentTurnEvent::Failed>() && !acc->completed) acc->failure = e;
                acc->completed = true;
            }
        }
        for (const auto& event : events) {
            if (event.isTerminal() && event.is<AgentTurnEvent::Failed>()) continue; // held, or a repeat
            // Answered at once and neither registered nor emitted, so the user sees no request.
            // Questions are not covered by this and still go to the coordinator.
            if (const auto* a = event.as<AgentTurnEvent::ApprovalRequest>(); a && p.allowEveryRequest) {
                writeReply(input, a->id,
                           approvalDecision(true, std::nullopt, objectFromJSONText(a->rawInputJSON)));
                continue;
            }
            if (const auto* a = event.as<AgentTurnEvent::ApprovalRequest>(); a && coordinator) {
                Json toolInput = objectFromJSONText(a->rawInputJSON);
                // Registered before the event is emitted, so that an immediate answer finds its
                // entry. The callback keeps its own copy of the tool input, since an approval must
                // send it back.
                coordinator->registerPendingApproval(
                    a->id, session.id, agent.id, a->toolName, a->title, a->reason, a->summary,
                    [input, id = a->id, toolInput](bool approved, const std::optional<std::string>& message) {
                        writeReply(input, id, approvalDecision(approved, message, toolInput));
                    },
                    turn.run);
            } else if (const auto* q = event.as<AgentTurnEvent::QuestionPrompt>(); q && coordinator) {
                Json toolInput = objectFromJSONText(q->rawInputJSON);
                coordinator->registerPendingQuestion(
                    q->id, session.id, agent.id, q->title, q->question, q->options, q->allowMultiple,
                    q->allowFreeText,
                    [input, id = q->id, toolInput,
                     question = q->question](const std::vector<std::string>& selected,
                                             const std::optional<std::string>& freeText) {
                        writeReply(input, id, questionDecision(selected, freeText, toolInput, question));
                    },
                    turn.run);
            }
            emit(event);
        }
    };

    // The closing lines' copies of a streamed reply are left out as they are read. The lines come as read:
    // the parser checks their UTF-8 as it reads them.
    JsonLineSkimmer skimmer({"text", "result"}, ClaudeStreamParser::kLeftOutValueBytes,
                            [acc](std::string_view type) {
                                // The skimmer asks this while output is being read, and the answer
                                // depends on what the parser has already streamed, hence the same
                                // mutex.
                                std::lock_guard lock(acc->mutex);
                                return acc->parser.repeatsStreamedText(type);
                            });
    AgentProcess::Outcome outcome = AgentProcess::streamProcess(
        *turn.launcher, *turn.run, executable, arguments, cwd, turn.timeoutSeconds, {}, input,
        std::move(initial), onLine, p.promptOnStdin, &skimmer, /*rawLines=*/true);
    if (turn.run->interrupted()) return;
    std::optional<AgentTurnEvent> failure;
    std::string retryCause;
    {
        std::lock_guard lock(acc->mutex);
        // A completion was already emitted by the line handler. Leaving here also keeps a finished
        // turn successful when the process afterwards runs into its time limit or exits with an
        // error.
        if (acc->completed && !acc->failure) return;
        failure = std::move(acc->failure);
        retryCause = acc->parser.lastRetryCause();
    }
    // From here the causes are tried in order: time-out, failure reported by the program, exit
    // status. A failure event written while the program was being stopped is therefore replaced by
    // the time-out text.
    if (outcome.timedOut) {
        // Whatever the program said as it was stopped, the turn ended because its time ran out.
        std::string text = Text::trim(AgentProcess::timeoutText(turn.timeoutSeconds));
        // The last API error tells the user why the time ran out, for example after repeated
        // retries.
        if (!retryCause.empty()) text += "；最后一次 API 错误：" + retryCause;
        emit(AgentTurnEvent::failed(std::move(text)));
    } else if (failure) {
        emit(*failure);
    } else if (outcome.status != 0) {
        emit(AgentTurnEvent::failed(DriverSupport::exitFailureText(outcome, "Claude Code")));
    } else {
        // An exit status of 0 without a terminal event counts as a completed turn, so the listener
        // is not left waiting.
        emit(AgentTurnEvent::completed());
    }
}

std::unique_ptr<AgentDriver> makeClaudeCodeDriver() {
    return std::make_unique<ClaudeCodeDriver>();
}

} // namespace zerva
