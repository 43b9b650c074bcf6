/*
 * Runs ZervaMCPClient::listTools over its legacySSE transport against an HttpClient held in
 * memory. streamLines announces an endpoint and then waits on a queue of lines, while send records
 * each POST and puts the reply on that queue, so results arrive on the stream and not in the
 * POST's own response. One mutex guards the queue and the recorded requests. The test varies the
 * announced endpoint and checks where the posts went, or that there were none.
 */
#include "core/mcp/ZervaMCPClient.hpp"
#include "platform/HttpClient.hpp"

#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>

using namespace zerva;

namespace {

// An HTTP+SSE server in memory: the GET stream announces `endpoint`, each POSTed request is acknowledged
// with 202 and answered on the stream.
class ScriptedSSEServer : public HttpClient {
public:
    explicit ScriptedSSEServer(std::string endpoint) : endpoint_(std::move(endpoint)) {}

    HttpOutcome send(const HttpRequest& request, std::stop_token) override {
        std::lock_guard lock(mutex_);
        posts.push_back(request);
        Json message = Json::parse(request.body);
        // A message without an id is a notification: it is recorded and acknowledged with 202, but
        // nothing is queued for it.
        if (message.contains("id")) {
            Json result = message["method"] == "tools/list"
                              ? Json{{"tools", Json::array({{{"name", "echo"}}})}}
                              : Json::object();
            // A notification of the server's first, as real servers send them on the same stream.
            lines_.push_back("event: message");
            lines_.push_back(R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{}})");
            lines_.push_back("");
            lines_.push_back("event: message");
            // The reply copies the request's id, which is how JSON-RPC pairs an answer with its
            // call. The notification queued ahead has no id, so a client that took the first
            // message as its answer would fail here.
            lines_.push_back("data: " +
                             Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
            // An empty line ends an SSE event; without it the data above would not be dispatched.
            lines_.push_back("");
            wake_.notify_all();
        }
        HttpOutcome outcome;
        outcome.response.status = 202;
        outcome.response.body = "Accepted";
        return outcome;
    }

    HttpOutcome streamLines(const HttpRequest& request, const LineSink& onLine,
                            std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            streams.push_back(request);
        }
        // Delivered before mutex_ is taken, so a sink that posts from inside the callback can
        // enter send without a deadlock.
        for (const std::string& line : {std::string("event: endpoint"), "data: " + endpoint_, std::string()})
            if (!onLine(line)) return {};
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // The wait also ends when a stop is requested, possibly with the queue still empty;
            // the inner loop then does nothing and the outer condition ends the stream.
            wake_.wait(lock, stop, [&] { return !lines_.empty(); });
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                // The line has already left the queue, so the lock can be dropped for the
                // callback. send needs the same mutex and may add lines meanwhile, which the inner
                // loop picks up.
                lock.unlock();
                const bool more = onLine(line);
                lock.lock();
                if (!more) return {};
            }
        }
        HttpOutcome cancelled;
        cancelled.error = HttpError{HttpError::Kind::cancelled, "cancelled"};
        return cancelled;
    }

    HttpOutcome download(const HttpRequest&, const std::filesystem::path&, std::stop_token) override {
        return {};
    }

    std::vector<HttpRequest> posts;   // guarded by mutex_ while the session runs
    std::vector<HttpRequest> streams; // guarded by mutex_ while the session runs

private:
    std::string endpoint_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::string> lines_;
};

ZervaMCPServerConfig sseServer(const std::string& url) {
    ZervaMCPServerConfig server;
    server.id = "old";
    server.transport = ZervaMCPTransport::legacySSE;
    server.url = url;
    server.bearerToken = "t0ken";
    return server;
}

std::optional<std::string> header(const HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return std::nullopt;
}

} // namespace

TEST(MCPClientSSE, PostsToTheAnnouncedEndpointAndTakesRepliesFromTheStream) {
    struct Case {
        const char* endpoint;
        const char* posted; // none: refused before anything is posted
    };
    // Endpoints resolve against the stream's URL, whose path is /mcp/sse: a leading slash replaces
    // the whole path, while a bare name replaces only "sse", giving /mcp/messages. A full URL is
    // taken if its origin matches; another host or another scheme is refused.
    const Case cases[] = {
        {"/messages?sessionId=1", "http://127.0.0.1:9/messages?sessionId=1"},
        {"messages?sessionId=2", "http://127.0.0.1:9/mcp/messages?sessionId=2"},
        {"http://127.0.0.1:9/other", "http://127.0.0.1:9/other"},
        {"http://evil.example/steal", nullptr},
        {"//evil.example/steal", nullptr},
        {"https://127.0.0.1:9/other", nullptr},
    };
    for (const Case& c : cases) {
        auto fake = std::make_shared<ScriptedSSEServer>(c.endpoint);
        auto tools =
            ZervaMCPClient::listTools(sseServer("http://127.0.0.1:9/mcp/sse"), 5, {}, {nullptr, fake});
        ASSERT_EQ(fake->streams.size(), 1u) << c.endpoint;
        EXPECT_EQ(header(fake->streams[0], "Accept"), "text/event-stream") << c.endpoint;
        EXPECT_EQ(header(fake->streams[0], "Authorization"), "Bearer t0ken") << c.endpoint;
        if (!c.posted) {
            ASSERT_FALSE(tools) << c.endpoint;
            // The error quotes the endpoint as announced, not as resolved.
            EXPECT_EQ(tools.error().description(),
                      std::string("MCP 响应无法解析：SSE endpoint 无效：") + c.endpoint);
            EXPECT_TRUE(fake->posts.empty()) << c.endpoint; // the token never went there
            continue;
        }
        ASSERT_TRUE(tools) << c.endpoint << ": " << tools.error().description();
        ASSERT_EQ(tools->size(), 1u);
        EXPECT_EQ((*tools)[0].name, "echo");
        ASSERT_EQ(fake->posts.size(), 3u); // initialize, the notification, tools/list
        for (const HttpRequest& post : fake->posts) {
            EXPECT_EQ(post.url, c.posted);
            EXPECT_EQ(header(post, "Authorization"), "Bearer t0ken");
        }
        // The notification sits between the two requests, so its index is 1.
        EXPECT_EQ(Json::parse(fake->posts[1].body)["method"], "notifications/initialized");
    }
}
