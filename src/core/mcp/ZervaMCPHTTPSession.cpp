// One streamable-HTTP session with an outside MCP server: every message is its own POST to the configured
// URL, the answer a JSON body or an event stream holding it. (The older "sse" transport is
// ZervaMCPSSESession.cpp.)
#include "core/mcp/ZervaMCPClient.hpp"
#include "core/rpc/Framing.hpp"
#include "core/rpc/Message.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>

namespace zerva::ZervaMCPClient {
namespace {

// Returns a view into the argument, so the text behind it must outlive the result. Only spaces and
// tabs go; a carriage return stays for the caller to handle.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Holds what must last from one POST to the next: the request counter and the session id the
// server handed out. Neither is locked, so the calls of one session have to follow each other.
class HTTPSession {
public:
    // A time-out below one second, including zero and negative values, is raised to one second.
    HTTPSession(std::string url, std::string bearerToken, int timeoutSeconds,
                std::shared_ptr<HttpClient> client, std::stop_token stop)
        : url_(std::move(url)), bearerToken_(std::move(bearerToken)), client_(std::move(client)),
          stop_(std::move(stop)), timeout_(std::chrono::seconds(std::max(timeoutSeconds, 1))) {}

    MCPResult<Json> rpc(std::string_view method, const Json& params, bool isNotification) {
        // Only requests use up an id: "initialize" gets 1, the notification after it none, and the
        // operation's first request 2.
        Json message = isNotification ? rpc::makeNotification(method, params)
                                      : rpc::makeRequest(nextID_++, method, params);
        HttpRequest request;
        request.method = "POST";
        request.url = url_;
        request.body = rpc::encodeText(message);
        request.headers = {{"Content-Type", "application/json"},
                           {"Accept", "application/json, text/event-stream"}};
        // Trimming only decides whether there is a token at all; a token that is not blank is sent
        // exactly as configured.
        if (!Text::trim(bearerToken_).empty())
            request.headers.emplace_back("Authorization", "Bearer " + bearerToken_);
        if (sessionID_) request.headers.emplace_back("Mcp-Session-Id", *sessionID_);
        // Idle bound as the caller asked; the total bound only stops a peer that trickles bytes forever.
        request.idleTimeout = timeout_;
        request.connectTimeout = timeout_;
        // With a time-out of 30 seconds, an answer that keeps arriving may take up to 120 seconds
        // in total.
        request.totalTimeout = timeout_ * 4;

        HttpOutcome outcome = client_->send(request, stop_);
        if (!outcome.ok()) return ZervaMCPClientError::platform(outcome.error->description());
        const HttpResponse& response = outcome.response;
        // Read before the status check, so an id on an error answer is kept as well. A later
        // non-empty id replaces the earlier one, and an answer without one leaves it alone.
        if (auto id = response.header("mcp-session-id"); id && !id->empty()) sessionID_ = *id;
        if (response.status < 200 || response.status > 299)
            return ZervaMCPClientError::httpError(response.status, bodyStart(response.body, 300));
        // A notification's body is never parsed, but a bad status has already been reported as a
        // failure above. A request answered with an empty body counts as an empty result.
        if (isNotification || response.body.empty()) return Json::object();
        std::optional<Json> answer = parseHTTPOrSSEJSON(response.body);
        if (!answer) return ZervaMCPClientError::invalidResponse(bodyStart(response.body, 200));
        return replyResult(*answer);
    }

private:
    std::string url_;
    std::string bearerToken_; // a credential: sent, never logged
    std::shared_ptr<HttpClient> client_;
    std::stop_token stop_;
    std::chrono::milliseconds timeout_;
    int64_t nextID_ = 1;
    std::optional<std::string> sessionID_;
};

} // namespace

std::optional<Json> parseHTTPOrSSEJSON(std::string_view body) {
    // A body that parses as something other than an object, such as an array, goes on to the line
    // scan.
    if (std::optional<Json> whole = loose::parse(body); whole && whole->is_object()) return whole;
    std::optional<Json> latest;
    for (const std::string& rawLine : Text::split(Text::sanitizeUtf8(body), '\n')) {
        std::string_view line = trimBlanks(rawLine);
        // Splitting at line feeds leaves the carriage return of a CRLF ending; blanks in front of
        // it show only once it is gone, hence the second trim.
        if (!line.empty() && line.back() == '\r') line = trimBlanks(line.substr(0, line.size() - 1));
        if (!Text::startsWith(line, "data:")) continue;
        std::string_view data = trimBlanks(line.substr(5));
        if (!Text::startsWith(data, "{")) continue;
        std::optional<Json> object = loose::parse(data);
        if (!object || !object->is_object()) continue;
        // A result ends the scan at once. With a progress notification on the first data line and
        // the result on the second, the first is only remembered in `latest` and the second is
        // returned.
        if (object->contains("result")) return object;
        const bool isError = object->contains("error");
        latest = std::move(object);
        if (isError) break;
    }
    return latest;
}

std::optional<ZervaMCPClientError> runHTTPSession(const ZervaMCPServerConfig& server, int timeoutSeconds,
                                                  const Operation& operation, std::stop_token stop,
                                                  const Seams& seams) {
    const std::string url = Text::trim(server.url);
    if (!isHttpURL(url)) return ZervaMCPClientError::invalidConfiguration("无效 HTTP(S) URL：" + maskedURL(url));
    // The lambda below refers to this local session, which works because handshakeThenRun has
    // finished with it before this function returns.
    HTTPSession session(url, server.bearerToken, timeoutSeconds,
                        seams.http ? seams.http : makeCurlHttpClient(), stop);
    return handshakeThenRun([&](std::string_view method, const Json& params,
                                bool isNotification) { return session.rpc(method, params, isNotification); },
                            operation);
}

std::optional<ZervaMCPClientError> handshakeThenRun(const Sender& send, const Operation& operation) {
    // Must come first: over HTTP its answer may bring the session id that the following messages
    // carry.
    MCPResult<Json> initialized = send("initialize", initializeParams(), false);
    if (!initialized) return initialized.error();
    (void)send("notifications/initialized", Json::object(), true);
    return operation(
        [&](std::string_view method, const Json& params) { return send(method, params, false); });
}

MCPResult<Json> replyResult(const Json& reply) {
    // An error object wins even when a result is present too. An "error" that is not an object is
    // ignored, and a missing code or message gets the defaults below.
    if (const Json* error = loose::object(reply, "error"))
        return ZervaMCPClientError::rpcError(
            loose::integer(*error, "code").value_or(-32000),
            loose::string(*error, "message").value_or("Unknown MCP HTTP error"));
    if (const Json* result = loose::object(reply, "result")) return *result;
    return Json::object();
}

std::string bodyStart(std::string_view body, size_t bytes) {
    // The cut counts bytes and may split a multi-byte character, so the text is sanitized after
    // cutting, not before.
    return Text::sanitizeUtf8(body.substr(0, std::min(bytes, body.size())));
}

} // namespace zerva::ZervaMCPClient
