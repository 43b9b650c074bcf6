/*
 * Runs a turn either through the command line program or through an HTTP server, chosen in run()
 * by whether the profile's binary path is an executable file. The server path goes in a fixed
 * order: check the address, probe, take or create a session id, post the prompt, read the reply's
 * text parts. After each blocking step the interrupt is checked before the result is looked at, so
 * a cancelled turn ends silently instead of reporting a failure.
 */
#include "core/adapters/OpenCodeDriver.hpp"

#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cctype>

namespace zerva {

namespace {

using DriverSupport::emit;

bool is2xx(long status) {
    return status >= 200 && status <= 299;
}

// A body that does not parse, or parses to something other than an object, becomes {}, so the
// lookups that follow just find nothing.
Json objectOrEmpty(const std::string& body) {
    auto parsed = loose::parse(body);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// One path segment: a stored session id cannot reach another route of the server.
std::string pathSegment(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Each other byte becomes "%" and two hex digits: "/" is 0x2F, high half 2 and low
            // half 15, giving "%2F". The loop variable must stay unsigned, or bytes from 0x80 up
            // would index before the table.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

std::vector<std::string> OpenCodeDriver::cliArguments(const PylonSession& session, const AgentProfile& agent,
                                                      const std::map<std::string, std::string>& settings,
                                                      const std::string& prompt) {
    // With model "m1", mode "Plan" and prompt "hi" the result is run -m m1 --agent plan -- hi. An
    // empty or "default" model adds no -m.
    std::vector<std::string> args = {"run"};
    std::string model = DriverSupport::sessionModel(session, agent);
    if (!model.empty() && model != "default") args.insert(args.end(), {"-m", model});
    if (Text::lowercase(DriverSupport::setting(settings, "agent_mode")) == "plan")
        args.insert(args.end(), {"--agent", "plan"});
    // After the end of the options a prompt such as "--help" is the message, not an option.
    args.insert(args.end(), {"--", prompt});
    return args;
}

std::string OpenCodeDriver::serverBase(const AgentProfile& agent) {
    std::string base = agent.endpointURL.empty() ? "http://127.0.0.1:4096" : agent.endpointURL;
    size_t begin = base.find_first_not_of('/');
    // Text made of slashes alone gives "". Otherwise "/a/b//" has begin 1 and end 3, and the three
    // characters from 1 are "a/b".
    if (begin == std::string::npos) return "";
    size_t end = base.find_last_not_of('/');
    return base.substr(begin, end - begin + 1);
}

OpenCodeDriver::OpenCodeDriver(std::shared_ptr<HttpClient> http)
    : http_(http ? std::move(http) : makeCurlHttpClient()) {}

// A path that is set but is not an executable file also goes to the server.
void OpenCodeDriver::run(AgentTurn& turn) {
    const std::string& binary = turn.agent.binaryPath;
    if (!binary.empty() && LocalAgentEnvironment::isExecutableFile(binary))
        runCommandLine(turn);
    else
        runServer(turn);
}

void OpenCodeDriver::runCommandLine(AgentTurn& turn) {
    auto collected = DriverSupport::runCollectingText(
        turn, turn.agent.binaryPath, cliArguments(turn.session, turn.agent, turn.settings, turn.prompt),
        DriverSupport::localWorkingFolder(turn.session.cwd), {});
    // Must come before the status check, or a process ended by an interrupt could be reported as a
    // failed exit.
    if (turn.run->interrupted()) return;
    if (collected.outcome.status != 0) {
        emit(turn, AgentTurnEvent::failed(DriverSupport::exitFailureText(collected.outcome, "OpenCode")));
        return;
    }
    emit(turn, AgentTurnEvent::completed(Text::trim(collected.text)));
}

void OpenCodeDriver::runServer(AgentTurn& turn) {
    std::string base = serverBase(turn.agent);
    if (!DriverSupport::isHttpURL(base + "/session")) {
        emit(turn, AgentTurnEvent::failed(
                       "未检测到 opencode CLI，且 OpenCode 服务地址无效。请安装 opencode CLI 或启动 "
                       "OpenCode 本地服务。"));
        return;
    }
    std::stop_token stop = turn.run->stopToken();
    auto stopped = [&] { return turn.run->interrupted() || stop.stop_requested(); };
    auto request = [&](std::string method, std::string path, std::string body, std::chrono::seconds wait) {
        HttpRequest r;
        r.method = std::move(method);
        r.url = base + path;
        if (r.method == "POST") r.headers.push_back({"Content-Type", "application/json"});
        r.body = std::move(body);
        // Lowers the connect limit to the wait but never raises it: the 2 s probe connects within
        // 2 s at most, while a 60 s call keeps a shorter default.
        r.connectTimeout = std::min<std::chrono::milliseconds>(r.connectTimeout, wait);
        r.idleTimeout = wait; // bounds the wait for the answer's next byte
        return http_->send(r, stop);
    };

    HttpOutcome probe = request("GET", "/session", "", std::chrono::seconds(2));
    if (stopped()) return;
    if (!probe.ok() || !is2xx(probe.response.status)) {
        emit(turn,
             AgentTurnEvent::failed("OpenCode 桌面版未暴露 HTTP 服务且未找到 opencode CLI。请在 Mac 上启动 "
                                    "`opencode serve --port 4096` 或安装 opencode CLI 后重试。"));
        return;
    }
    // Call only with an outcome that is not ok(), since the error is dereferenced.
    auto callFailed = [&](const HttpOutcome& o) {
        if (!stopped())
            emit(turn, AgentTurnEvent::failed("OpenCode 服务调用失败：" + o.error->description()));
    };

    std::string sessionID;
    // A stored id continues that session, and no new one is created or announced.
    if (turn.session.externalSessionID && !turn.session.externalSessionID->empty()) {
        sessionID = *turn.session.externalSessionID;
    } else {
        HttpOutcome created = request("POST", "/session", "{}", std::chrono::seconds(60));
        if (stopped()) return;
        if (!created.ok()) return callFailed(created);
        auto id = loose::string(objectOrEmpty(created.response.body), "id");
        if (!id) {
            emit(turn, AgentTurnEvent::failed("OpenCode 服务未返回 session id"));
            return;
        }
        sessionID = *id;
        // Announced before the prompt is posted, so the id is already reported if the message then
        // fails.
        emit(turn, AgentTurnEvent::externalSessionID(sessionID));
    }

    Json body{{"parts", Json::array({{{"type", "text"}, {"text", turn.prompt}}})}};
    // The wait is at least 30 s: a turn limit of 10 gives 30, one of 600 stays 600.
    HttpOutcome reply = request("POST", "/session/" + pathSegment(sessionID) + "/message", dumpCompact(body),
                                std::chrono::seconds(std::max<int64_t>(turn.timeoutSeconds, 30)));
    if (stopped()) return;
    if (!reply.ok()) return callFailed(reply);
    if (!is2xx(reply.response.status)) {
        std::string head = reply.response.body.substr(0, 300);
        // The cut counts bytes and may split a character; the text is then dropped and the message
        // carries the status alone.
        if (!Text::isValidUtf8(head)) head.clear();
        emit(turn, AgentTurnEvent::failed("OpenCode 服务返回 HTTP " + std::to_string(reply.response.status) +
                                          "：" + head));
        return;
    }
    std::vector<std::string> texts;
    Json answerObject = objectOrEmpty(reply.response.body);
    if (const Json* parts = loose::array(answerObject, "parts"))
        for (const auto& part : *parts)
            if (auto text = loose::string(part, "text")) texts.push_back(*text);
    // Parts without a "text" string were skipped; "a" and "b" join to "a\nb". With no text at all
    // the turn still completes, without a delta.
    std::string answer = Text::join(texts, "\n");
    if (answer.empty()) {
        emit(turn, AgentTurnEvent::completed());
        return;
    }
    emit(turn, AgentTurnEvent::textDelta(answer));
    emit(turn, AgentTurnEvent::completed(answer));
}

std::unique_ptr<AgentDriver> makeOpenCodeDriver() {
    return std::make_unique<OpenCodeDriver>();
}

} // namespace zerva
