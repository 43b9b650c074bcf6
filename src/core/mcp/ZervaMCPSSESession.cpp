// One session with an outside MCP server of the older HTTP+SSE transport: a GET opens the server's event
// stream, whose "endpoint" event names the URL to POST messages to; each POST is only acknowledged, and the
// reply arrives on the stream as a "message" event with the request's id.
#include "core/mcp/ZervaMCPClient.hpp"
#include "core/rpc/Framing.hpp"
#include "core/rpc/Message.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Text.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zerva::ZervaMCPClient {
namespace {

using SteadyClock = std::chrono::steady_clock;

// "scheme://authority" of an absolute URL, in lower case; empty when there is none.
std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return Text::asciiLower(url.substr(0, end));
}

// The POST target the "endpoint" event names, resolved against the stream's URL; none when it is empty or
// lies on another origin (the bearer token must not go there).
std::optional<std::string> resolveEndpoint(const std::string& streamURL, std::string_view announced) {
    const std::string endpoint = Text::trim(announced);
    if (endpoint.empty()) return std::nullopt;
    const std::string origin = originOf(streamURL);
    if (isHttpURL(endpoint)) {
        if (originOf(endpoint) != origin) return std::nullopt;
        return endpoint;
    }
    if (Text::startsWith(endpoint, "//")) return std::nullopt;
    if (endpoint.front() == '/') return streamURL.substr(0, origin.size()) + endpoint;
    // Relative to the stream's folder.
    std::string base = streamURL.substr(0, streamURL.find_first_of("?#", origin.size()));
    const size_t slash = base.rfind('/');
    base = slash != std::string::npos && slash >= origin.size() ? base.substr(0, slash + 1) : base + "/";
    return base + endpoint;
}

class SSESession {
public:
    SSESession(std::string url, std::string bearerToken, int timeoutSeconds,
               std::shared_ptr<HttpClient> client, std::stop_token stop)
        : url_(std::move(url)), bearerToken_(std::move(bearerToken)), client_(std::move(client)),
          timeout_(std::chrono::seconds(std::max(timeoutSeconds, 1))),
          onCallerStop_(std::move(stop), [this] { streamStop_.request_stop(); }) {}

    ~SSESession() {
        streamStop_.request_stop();
        if (reader_.joinable()) reader_.join();
    }

    // Opens the stream and waits for its endpoint.
    std::optional<ZervaMCPClientError> open() {
        reader_ = std::thread([this] { readStream(); });
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout_, [&] { return endpoint_ || ended_; }))
            return ZervaMCPClientError::timeout("SSE endpoint 超时");
        if (endpoint_) return std::nullopt;
        return endError_ ? *endError_ : ZervaMCPClientError::invalidResponse("SSE 连接未给出 endpoint");
    }

    MCPResult<Json> rpc(std::string_view method, const Json& params, bool isNotification) {
        const int64_t id = nextID_++;
        Json message =
            isNotification ? rpc::makeNotification(method, params) : rpc::makeRequest(id, method, params);
        HttpRequest request = baseRequest("POST", *endpoint_);
        request.body = rpc::encodeText(message);
        request.headers.emplace_back("Content-Type", "application/json");
        request.connectTimeout = timeout_;
        request.totalTimeout = timeout_;
        HttpOutcome outcome = client_->send(request, streamStop_.get_token());
        if (!outcome.ok()) return ZervaMCPClientError::platform(outcome.error->description());
        const HttpResponse& response = outcome.response;
        if (response.status < 200 || response.status > 299)
            return ZervaMCPClientError::httpError(response.status, bodyStart(response.body, 300));
        if (isNotification) return Json::object();
        // A server may answer in the POST itself; the transport's rule is the stream.
        std::optional<Json> answer = parseHTTPOrSSEJSON(response.body);
        if (!answer || !answer->contains("id")) {
            std::unique_lock lock(mutex_);
            const auto deadline = SteadyClock::now() + timeout_;
            if (!changed_.wait_until(lock, deadline, [&] { return replies_.count(id) || ended_; }))
                return ZervaMCPClientError::timeout(std::string(method) + " 超时");
            auto it = replies_.find(id);
            if (it == replies_.end())
                return endError_ ? *endError_
                                 : ZervaMCPClientError::processLaunchFailed("MCP SSE 连接已关闭");
            answer = std::move(it->second);
            replies_.erase(it);
        }
        return replyResult(*answer);
    }

private:
    HttpRequest baseRequest(const char* method, const std::string& url) const {
        HttpRequest request;
        request.method = method;
        request.url = url;
        request.headers = {{"Accept", request.method == "GET" ? "text/event-stream" : "application/json"}};
        if (!Text::trim(bearerToken_).empty())
            request.headers.emplace_back("Authorization", "Bearer " + bearerToken_);
        return request;
    }

    void readStream() {
        HttpRequest request = baseRequest("GET", url_);
        request.connectTimeout = timeout_;
        HttpOutcome outcome = streamEvents(
            *client_, request,
            [this](const SseEvent& event) {
                std::lock_guard lock(mutex_);
                if (event.event == "endpoint" && !endpoint_) {
                    endpoint_ = resolveEndpoint(url_, event.data);
                    if (!endpoint_) {
                        endError_ = ZervaMCPClientError::invalidResponse("SSE endpoint 无效：" +
                                                                         bodyStart(event.data, 200));
                        ended_ = true;
                    }
                } else if (event.event.empty() || event.event == "message") {
                    std::optional<Json> message = loose::parse(event.data);
                    // Only replies with an id of ours are kept; server requests and notifications are
                    // dropped.
                    if (message && message->is_object())
                        if (auto id = loose::integer(*message, "id"); id && *id > 0 && *id < nextIDSeen())
                            if (replies_.size() < kMaxUnclaimedReplies) replies_[*id] = std::move(*message);
                }
                changed_.notify_all();
                return !ended_;
            },
            streamStop_.get_token());
        std::lock_guard lock(mutex_);
        if (!endError_) {
            if (outcome.error)
                endError_ = ZervaMCPClientError::platform(outcome.error->description());
            else if (outcome.response.status < 200 || outcome.response.status > 299)
                endError_ = ZervaMCPClientError::httpError(outcome.response.status,
                                                           bodyStart(outcome.response.body, 300));
        }
        ended_ = true;
        changed_.notify_all();
    }

    // Ids handed out so far (requests are made one after the other, on the session's thread).
    int64_t nextIDSeen() const { return nextID_.load(); }

    static constexpr size_t kMaxUnclaimedReplies = 64;

    std::string url_;
    std::string bearerToken_; // a credential: sent, never logged
    std::shared_ptr<HttpClient> client_;
    std::chrono::milliseconds timeout_;
    std::atomic<int64_t> nextID_{1};
    std::stop_source streamStop_;
    std::stop_callback<std::function<void()>> onCallerStop_;
    std::thread reader_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> endpoint_;         // guarded by mutex_; set once
    std::map<int64_t, Json> replies_;             // guarded by mutex_
    bool ended_ = false;                          // guarded by mutex_
    std::optional<ZervaMCPClientError> endError_; // guarded by mutex_
};

} // namespace

std::optional<ZervaMCPClientError> runSSESession(const ZervaMCPServerConfig& server, int timeoutSeconds,
                                                 const Operation& operation, std::stop_token stop,
                                                 const Seams& seams) {
    const std::string url = Text::trim(server.url);
    if (!isHttpURL(url)) return ZervaMCPClientError::invalidConfiguration("无效 HTTP(S) URL：" + url);
    SSESession session(url, server.bearerToken, timeoutSeconds,
                       seams.http ? seams.http : makeCurlHttpClient(), std::move(stop));
    if (auto failed = session.open()) return failed;
    return handshakeThenRun([&](std::string_view method, const Json& params,
                                bool isNotification) { return session.rpc(method, params, isNotification); },
                            operation);
}

} // namespace zerva::ZervaMCPClient
