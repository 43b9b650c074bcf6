/*
 * Runs a turn on Hermes, either as a command-line program, started here or over SSH, or as a
 * streamed HTTP request to a gateway. run() chooses by the transport of the active remote target.
 * The command-line path collects the whole output, then takes the session id and the cleaned
 * answer out of it. The gateway path settles token and model, posts the history and turns "data:"
 * lines into events as they arrive. Both look for an interruption before judging the result, and
 * an interrupted turn ends without a completed or failed event.
 */
#include "core/adapters/HermesDriver.hpp"

#include "core/adapters/DriverSupport.hpp"
#include "core/adapters/HermesTextCleaner.hpp"
#include "core/discovery/HermesSavedCredentials.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <filesystem>

namespace zerva {

namespace {

using DriverSupport::emit;

std::string stripSlashes(std::string s) {
    size_t begin = s.find_first_not_of('/');
    if (begin == std::string::npos) return "";
    size_t end = s.find_last_not_of('/');
    return s.substr(begin, end - begin + 1);
}

} // namespace

// Returns plain, unquoted words. A local run passes them on as they are, while runCommandLine()
// quotes them for a remote one.
std::vector<std::string> HermesDriver::cliArguments(const PylonSession& session, const AgentProfile& agent,
                                                    const std::map<std::string, std::string>& settings,
                                                    const std::vector<std::string>& uploadedImages,
                                                    const std::string& prompt, const std::string& folder,
                                                    bool remote) {
    std::vector<std::string> args = {"chat", "-q", prompt, "--oneshot", "--in", folder};
    if (Text::startsWith(session.id, "space-")) args.push_back("-Q");
    std::string model = DriverSupport::sessionModel(session, agent);
    if (!model.empty() && model != "default") args.insert(args.end(), {"-m", model});
    std::string reasoning = Text::lowercase(DriverSupport::setting(settings, "reasoning"));
    // Only these levels are passed on; any other setting leaves the flag out, and the program
    // keeps its own default.
    for (const char* level : {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"}) {
        if (reasoning == level) {
            args.insert(args.end(), {"--reasoning", reasoning});
            break;
        }
    }
    std::string provider = Text::trim(DriverSupport::setting(settings, "provider"));
    if (!provider.empty() && provider != "auto") args.insert(args.end(), {"--provider", provider});
    std::string toolsets = Text::trim(DriverSupport::setting(settings, "toolsets"));
    if (!toolsets.empty() && toolsets != "default") args.insert(args.end(), {"-t", toolsets});
    // Safe mode outranks automatic approval, so the two flags never appear together.
    if (DriverSupport::setting(settings, "safe_mode") == "true")
        args.push_back("--safe-mode");
    else if (DriverSupport::autoApprove(settings, agent))
        args.push_back("--yolo");
    // Only the first uploaded image is sent, and none on a remote run.
    if (!remote && !uploadedImages.empty()) args.insert(args.end(), {"--image", uploadedImages.front()});
    if (session.externalSessionID && !session.externalSessionID->empty())
        args.insert(args.end(), {"--resume", *session.externalSessionID});
    return args;
}

Json HermesDriver::requestBody(const std::string& model, const std::vector<PylonMessage>& history,
                               const std::string& prompt) {
    Json messages = Json::array();
    for (const auto& m : history) {
        // Messages of other roles, and those that are blank once trimmed, are not sent.
        if (m.role != PylonMessage::Role::user && m.role != PylonMessage::Role::assistant &&
            m.role != PylonMessage::Role::system)
            continue;
        std::string content = Text::trim(m.content);
        if (content.empty()) continue;
        messages.push_back({{"role", PylonMessage::roleText(m.role)}, {"content", content}});
    }
    std::string trimmedPrompt = Text::trim(prompt);
    if (!trimmedPrompt.empty()) {
        Json last = {{"role", "user"}, {"content", trimmedPrompt}};
        // A history that already ends in a user message has it replaced by the prompt, not
        // followed by it. With user "hi", assistant "yo", user "fix it" and the prompt "fix it",
        // three messages go out instead of four. A blank prompt leaves the history as it is.
        if (!messages.empty() && messages.back()["role"] == "user")
            messages.back() = std::move(last);
        else
            messages.push_back(std::move(last));
    }
    // Streaming is asked for because forwardHermesHTTP() reads the answer from "data:" lines.
    return Json{{"model", model}, {"stream", true}, {"messages", std::move(messages)}};
}

std::string HermesDriver::chatURL(const std::string& endpoint) {
    std::string base = endpoint;
    if (Text::endsWith(base, "/v1")) base.resize(base.size() - 3);
    return base + "/v1/chat/completions";
}

// A null client is replaced by the curl one. The credential loader may be empty, so runGateway()
// tests it before calling.
HermesDriver::HermesDriver(std::shared_ptr<HttpClient> http, HermesCredentialLoader loadCredentials)
    : http_(http ? std::move(http) : makeCurlHttpClient()), loadCredentials_(std::move(loadCredentials)) {}

// Every transport but the gateway's goes to runCommandLine(), which itself tells SSH from a local
// run.
void HermesDriver::run(AgentTurn& turn) {
    RemoteTargetProfile target = turn.agent.activeRemoteTarget();
    if (target.transport == RemoteTargetProfile::TransportKind::hermesHTTP)
        runGateway(turn, target);
    else
        runCommandLine(turn, target);
}

void HermesDriver::runCommandLine(AgentTurn& turn, const RemoteTargetProfile& target) {
    const AgentProfile& agent = turn.agent;
    const PylonSession& session = turn.session;
    bool remote = target.transport == RemoteTargetProfile::TransportKind::ssh;
    std::string home = Paths::homeDirectory().string();
    std::string executable = agent.binaryPath;
    if (executable.empty())
        executable = LocalAgentEnvironment::findExecutable("hermes").value_or(home + "/.local/bin/hermes");
    // Checked for local runs only: a remote run starts "hermes" by name on the other machine and
    // does not use this path.
    if (!remote && !LocalAgentEnvironment::isExecutableFile(executable)) {
        emit(turn, AgentTurnEvent::failed("未找到 hermes 可执行文件：" + executable));
        return;
    }
    std::string trimmed = Text::trim(session.cwd);
    std::string folder;
    if (remote) {
        // A bad destination ends the turn here, before any ssh command is built from it.
        if (auto problem = target.sshDestinationProblem()) {
            emit(turn, AgentTurnEvent::failed(*problem));
            return;
        }
        folder = AgentProcess::resolveRemoteCwd(trimmed, target).value_or("~");
    } else {
        folder = DriverSupport::localWorkingFolder(trimmed);
    }
    std::vector<std::string> args =
        cliArguments(session, agent, turn.settings, turn.uploadedImages, turn.prompt, folder, remote);
    std::string program = executable, cwd = folder;
    // ssh takes the remote call as one command string that a shell on the other side splits again,
    // so the words are quoted first. The path export comes before "hermes" because that shell has
    // to find the program by name.
    if (remote) {
        std::string command =
            std::string(DriverSupport::kRemotePathExport) + "hermes " + DriverSupport::quotedWords(args);
        args = AgentProcess::buildSSHArguments(target, command);
        program = "/usr/bin/ssh";
        // `folder` names a place on the remote machine, so the local ssh process starts in the
        // home folder instead.
        cwd = home;
    }
    // The answer is reported as one piece once the program has exited.
    std::string output;
    auto outcome =
        AgentProcess::streamProcess(*turn.launcher, *turn.run, program, args, cwd, turn.timeoutSeconds, {},
                                    nullptr, {}, [&](const std::string& line) { output += line + "\n"; });
    if (turn.run->interrupted()) return;
    // Sent before the exit status is looked at, so a failed run still hands over its session id,
    // the value cliArguments() needs for "--resume".
    if (auto id = HermesTextCleaner::extractSessionID(output))
        emit(turn, AgentTurnEvent::externalSessionID(*id));
    if (outcome.status != 0) {
        emit(turn, AgentTurnEvent::failed(DriverSupport::exitFailureText(outcome, "Hermes")));
        return;
    }
    std::string answer = HermesTextCleaner::cleanResponse(output);
    // A run that succeeds without an answer still has to be closed, so it completes with no text
    // and no delta.
    if (answer.empty()) {
        emit(turn, AgentTurnEvent::completed());
        return;
    }
    emit(turn, AgentTurnEvent::textDelta(answer));
    emit(turn, AgentTurnEvent::completed(answer));
}

void HermesDriver::runGateway(AgentTurn& turn, const RemoteTargetProfile& target) {
    std::string endpoint = stripSlashes(target.endpoint);
    if (endpoint.empty()) {
        emit(turn, AgentTurnEvent::failed("Hermes 远程目标地址为空"));
        return;
    }
    std::optional<HermesSavedCredential> saved;
    // Looked up by target id first, then by address. The address key is compared in lower case and
    // without outer slashes, so saved keys must have that form to match.
    if (loadCredentials_) {
        auto credentials = loadCredentials_(Paths::homeDirectory());
        auto it = credentials.find(target.id);
        if (it == credentials.end()) it = credentials.find(Text::lowercase(endpoint));
        if (it != credentials.end()) saved = it->second;
    }
    std::optional<std::string> token;
    // The target's own token wins, and an empty one counts as none. Without a saved credential
    // either, the request goes out with no token.
    if (target.savedToken && !target.savedToken->empty())
        token = target.savedToken;
    else if (saved)
        token = saved->token;
    // Chosen separately from the token: a mode set on the target applies even when the token comes
    // from the saved credential.
    std::string headerMode = target.authHeaderMode ? *target.authHeaderMode
                             : saved               ? saved->headerMode
                                                   : "bearer";
    // Unlike on the command line, where "default" means no flag, the gateway is sent "default" as
    // the model's name.
    std::string model = !turn.session.model.empty()        ? turn.session.model
                        : !turn.agent.defaultModel.empty() ? turn.agent.defaultModel
                                                           : "default";
    forwardHermesHTTP(turn, endpoint, token, headerMode, model);
}

void HermesDriver::forwardHermesHTTP(AgentTurn& turn, const std::string& endpoint,
                                     const std::optional<std::string>& token, const std::string& headerMode,
                                     const std::string& model) {
    HttpRequest request;
    request.method = "POST";
    request.url = chatURL(endpoint);
    // Tested before the token is attached or anything is sent.
    if (!DriverSupport::isHttpURL(request.url)) {
        emit(turn, AgentTurnEvent::failed("无效的 Hermes 远程网关地址：" + maskedURL(endpoint)));
        return;
    }
    request.headers.push_back({"Content-Type", "application/json"});
    if (token && !token->empty()) {
        // In "session_token" mode the token travels in both headers; in every other mode only
        // Authorization carries it.
        if (headerMode == "session_token") request.headers.push_back({"X-Session-Token", *token});
        request.headers.push_back({"Authorization", "Bearer " + *token});
    }
    request.body = dumpCompact(requestBody(model, turn.history, turn.prompt));
    // The wait for more data is bounded, not the whole stream: a long answer may take its time.
    request.idleTimeout = std::chrono::seconds(std::max<int64_t>(turn.timeoutSeconds, 30));

    // The token also goes to streamLines(), because onLine can notice a stop only when a line
    // arrives.
    std::stop_token stop = turn.run->stopToken();
    auto stopped = [&] { return turn.run->interrupted() || stop.stop_requested(); };
    std::string answer;
    bool ended = false;                 // "[DONE]" or an error ended the stream on purpose
    std::optional<std::string> failure; // a streamed error
    // Called for each line of the stream; true asks for more, false ends it. Results are kept in
    // the captured variables, and the closing event is sent after streamLines() returns.
    auto onLine = [&](std::string_view raw) {
        if (stopped()) return false;
        std::string line = Text::trim(raw);
        // Blank separators and other fields of the event stream are passed over. The 5 is the
        // length of "data:"; trimming makes the blank after it optional.
        if (!Text::startsWith(line, "data:")) return true;
        std::string payload = Text::trim(std::string_view(line).substr(5));
        if (payload == "[DONE]") {
            ended = true;
            return false;
        }
        auto chunk = loose::parse(payload);
        // A chunk that does not parse is skipped, so one damaged line does not cost the rest of
        // the answer.
        if (!chunk || !chunk->is_object()) return true;
        // The error may be an object with a "message" or a bare string; any other shape gets the
        // general text.
        if (const Json* error = loose::member(*chunk, "error")) {
            std::optional<std::string> message;
            if (error->is_object())
                message = loose::string(*error, "message");
            else if (error->is_string())
                message = error->get<std::string>();
            failure = message.value_or("远端 Hermes 网关返回错误");
            ended = true;
            return false;
        }
        const Json* choices = loose::array(*chunk, "choices");
        // Only the first choice is read. A chunk without choices or without a delta carries no
        // text and is no error.
        if (!choices || choices->empty() || !(*choices)[0].is_object()) return true;
        const Json* delta = loose::object((*choices)[0], "delta");
        if (!delta) return true;
        // "reasoning_content" is used whenever it is a string, even an empty one; "reasoning" is
        // the fallback. Neither is added to `answer`, so the completed event holds the reply
        // alone.
        std::string reasoning = loose::string(*delta, "reasoning_content")
                                    .value_or(loose::string(*delta, "reasoning").value_or(""));
        if (!reasoning.empty()) emit(turn, AgentTurnEvent::reasoningDelta(reasoning));
        if (auto content = loose::string(*delta, "content"); content && !content->empty()) {
            answer += *content;
            emit(turn, AgentTurnEvent::textDelta(*content));
        }
        return true;
    };
    HttpOutcome outcome = http_->streamLines(request, onLine, stop);
    // The checks from here on run in order of meaning: a stop by the user, an error the gateway
    // streamed, a transport error, then the HTTP status. A stop has to come first, since breaking
    // off the stream may itself look like a failure.
    if (stopped()) return;
    if (failure) {
        emit(turn, AgentTurnEvent::failed(*failure));
        return;
    }
    // `ended` matters after "[DONE]": onLine broke off the stream itself then, and an error left
    // over from that must not spoil a full answer.
    if (outcome.error && !ended) {
        emit(turn, AgentTurnEvent::failed("Zerva 转发远端 Hermes 失败：" + outcome.error->description()));
        return;
    }
    long status = outcome.response.status;
    // Zero means that no HTTP status was received, so there is no code to show.
    if (status == 0) {
        emit(turn, AgentTurnEvent::failed("远端 Hermes 网关响应无效"));
        return;
    }
    if (status < 200 || status > 299) {
        std::string text;
        // Lines are joined without their line endings until the text is longer than 300 graphemes.
        // The length is tested before a whole line is added, so the message can run past 300.
        for (const auto& line : Text::split(outcome.response.body, '\n')) {
            if (Text::graphemePrefixLength(text, 300) < text.size()) break;
            text += Text::endsWith(line, "\r") ? line.substr(0, line.size() - 1) : line;
        }
        emit(turn,
             AgentTurnEvent::failed("远端 Hermes 网关返回 HTTP " + std::to_string(status) + "：" + text));
        return;
    }
    // An empty answer is reported as no text, matching what runCommandLine() does.
    emit(turn, AgentTurnEvent::completed(answer.empty() ? std::nullopt : std::optional<std::string>(answer)));
}

std::unique_ptr<AgentDriver> makeHermesDriver() {
    // The null client makes the constructor fall back to curl. The loader is only stored here and
    // called by runGateway(), so credentials are looked up on each gateway turn, not when the
    // driver is made.
    return std::make_unique<HermesDriver>(nullptr, [](const std::filesystem::path& home) {
        std::map<std::string, HermesSavedCredential> out;
        for (auto& [key, credential] : loadHermesSavedCredentials(home))
            out[key] = {credential.first, credential.second};
        return out;
    });
}

} // namespace zerva
