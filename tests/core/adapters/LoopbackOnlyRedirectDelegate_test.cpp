/*
 * Checks how the preview proxy forwards a request to a development server on loopback and which
 * redirects it follows on the way. Most tests hand proxyLoopbackDevServer a scripted client, then
 * compare the requests that client saw with the PreviewResponse that came back, so they need no
 * network. The redirect delegate is also tested alone, as a plain yes or no for a URL. The last
 * test uses the overload without a client argument against a real listening socket, because
 * cancelling a request in flight can't be scripted.
 */
#include "core/adapters/LoopbackOnlyRedirectDelegate.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zerva {
namespace {

namespace LTM = LightweightTerminalManager;

// Answers each request with the next scripted outcome and records what it was asked.
class ScriptedClient final : public HttpClient {
public:
    // Outcomes are consumed from the front, one per request. A test must queue them in the order
    // in which the proxy will ask, redirects included.
    std::deque<HttpOutcome> script;
    // Holds copies, so requests can still be inspected after the proxy call has returned.
    std::vector<HttpRequest> seen;

    HttpOutcome send(const HttpRequest& request, std::stop_token) override {
        seen.push_back(request);
        // An exhausted script answers an empty 200. Tests that look only at the outgoing request
        // can therefore leave the script empty.
        if (script.empty()) return answer(200, {}, "");
        HttpOutcome out = script.front();
        script.pop_front();
        return out;
    }
    // Implemented only because the interface demands it; the expectations here rest on what send
    // records and returns.
    HttpOutcome streamLines(const HttpRequest&, const LineSink&, std::stop_token) override { return {}; }
    HttpOutcome download(const HttpRequest&, const std::filesystem::path&, std::stop_token) override {
        return {};
    }

    static HttpOutcome answer(long status, std::vector<std::pair<std::string, std::string>> headers,
                              std::string body) {
        HttpOutcome out;
        out.response.status = status;
        out.response.headers = std::move(headers);
        out.response.body = std::move(body);
        return out;
    }
};

// Names are compared with exact case: "Host" and "host" are different here. It returns the first
// match, or nullopt if there is none, which lets a test assert that a header is absent.
std::optional<std::string> header(const HttpRequest& request, const std::string& name) {
    for (const auto& [k, v] : request.headers)
        if (k == name) return v;
    return std::nullopt;
}

TEST(LoopbackOnlyRedirectDelegate, FollowsOnlyLoopbackNamesOnTheAllowedPort) {
    const LoopbackOnlyRedirectDelegate delegate(5173);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:5173/x", true},
        {"http://LOCALHOST:5173/", true},
        {"http://[::1]:5173/a?b=1", true},
        {"https://localhost:5173/", true},
        {"http://127.0.0.1:5174/", false},
        {"http://127.0.0.1/", false},
        {"http://example.com:5173/", false},
        {"http://10.0.0.1:5173/", false},
        {"http://127.0.0.2:5173/", false},
        {"http://localhost.example.com:5173/", false},
        {"ftp://127.0.0.1:5173/", false},
        {"/relative", false},
        {"", false},
    };
    for (const auto& [url, follow] : cases)
        EXPECT_EQ(delegate.shouldFollow(url), follow) << url;
    // A URL without a port counts as port 80 even with https, whose usual default would be 443.
    EXPECT_TRUE(LoopbackOnlyRedirectDelegate(80).shouldFollow("https://localhost/"));
}

TEST(LoopbackPreviewProxy, PortOutsideTheRangeIsRefusedWithoutARequest) {
    const std::string body =
        "{\"ok\":false,\"error\":{\"message\":\"预览端口仅支持 1024-65535 范围的本机开发服务\"}}";
    // 1023 and 65536 are the nearest values outside the range on either side. The refusal has to
    // come before any request, hence the empty record checked for each port.
    for (int64_t port : {80, 1023, 65536, 70000, -1}) {
        ScriptedClient client;
        auto out = LTM::proxyLoopbackDevServer(client, port, "/", std::nullopt, "GET", {}, "");
        EXPECT_EQ(out,
                  (LTM::PreviewResponse{400, {{"Content-Type", "application/json; charset=utf-8"}}, body}))
            << port;
        EXPECT_TRUE(client.seen.empty());
    }
    // Both ends of the range are allowed, so each must produce exactly one request.
    for (int64_t port : {1024, 65535}) {
        ScriptedClient client;
        LTM::proxyLoopbackDevServer(client, port, "/", std::nullopt, "GET", {}, "");
        ASSERT_EQ(client.seen.size(), 1u);
        EXPECT_EQ(client.seen[0].url, "http://127.0.0.1:" + std::to_string(port) + "/");
    }
}

TEST(LoopbackPreviewProxy, BuildsTheLoopbackURL) {
    struct Case {
        std::string subpath;
        std::optional<std::string> query;
        std::string url;
    };
    // A missing leading slash is added and an empty query leaves no "?" behind. The slash matters
    // in the last row: without it "@evil.example/x" would follow the port directly, and a URL
    // parser would take everything before the "@" as user information and evil.example as the
    // host.
    const std::vector<Case> cases = {
        {"app/index.html", "v=1", "http://127.0.0.1:3000/app/index.html?v=1"},
        {"/app/index.html", "", "http://127.0.0.1:3000/app/index.html"},
        {"/", std::nullopt, "http://127.0.0.1:3000/"},
        {"@evil.example/x", std::nullopt, "http://127.0.0.1:3000/@evil.example/x"},
    };
    for (const auto& c : cases) {
        ScriptedClient client;
        LTM::proxyLoopbackDevServer(client, 3000, c.subpath, c.query, "GET", {}, "");
        ASSERT_EQ(client.seen.size(), 1u) << c.subpath;
        EXPECT_EQ(client.seen[0].url, c.url);
    }
    ScriptedClient client;
    // A raw space can't stand in a URL. The path is refused with 400 instead of being encoded, and
    // nothing is sent.
    auto out = LTM::proxyLoopbackDevServer(client, 3000, "/a b", std::nullopt, "GET", {}, "");
    EXPECT_EQ(out.status, 400);
    EXPECT_EQ(out.body, "{\"ok\":false,\"error\":{\"message\":\"无效的预览路径\"}}");
    EXPECT_TRUE(client.seen.empty());
}

TEST(LoopbackPreviewProxy, WithholdsCredentialsAndCarriesBodiesOnlyWhereTheyBelong) {
    // Only accept and x-custom are meant to pass. Cookie and authorization belong to the caller's
    // session with this service, host and connection describe the caller's own connection, and the
    // other two are left out as well.
    const std::map<std::string, std::string> headers = {
        {"cookie", "zerva_session=abc"},
        {"authorization", "Bearer secret"},
        {"host", "phone"},
        {"connection", "keep-alive"},
        {"content-length", "4"},
        {"accept", "text/html"},
        {"x-custom", "1"},
        {"accept-encoding", "gzip"},
    };
    ScriptedClient client;
    LTM::proxyLoopbackDevServer(client, 4000, "/", std::nullopt, "POST", headers, "data");
    // Same headers and body as the POST before it, but the body of a GET is dropped, as the second
    // recorded request shows.
    LTM::proxyLoopbackDevServer(client, 4000, "/", std::nullopt, "GET", headers, "data");
    LTM::proxyLoopbackDevServer(client, 4000, "/", std::nullopt, "PUT", {}, "more");
    ASSERT_EQ(client.seen.size(), 3u);
    EXPECT_EQ(client.seen[0].headers,
              (std::vector<std::pair<std::string, std::string>>{{"accept", "text/html"}, {"x-custom", "1"}}));
    EXPECT_EQ(client.seen[0].method, "POST");
    EXPECT_EQ(client.seen[0].body, "data");
    EXPECT_EQ(client.seen[1].body, "");
    EXPECT_EQ(client.seen[2].method, "PUT");
    EXPECT_EQ(client.seen[2].body, "more");
    // The client must not follow redirects by itself, or a hop would bypass the proxy's check of
    // the target host and port.
    EXPECT_FALSE(client.seen[0].followRedirects);
    EXPECT_EQ(client.seen[0].totalTimeout.count() > 0 && client.seen[0].totalTimeout.count() <= 20000, true);
}

TEST(LoopbackPreviewProxy, PassesAnyStatusWithTheTwoHeadersAndThePort) {
    ScriptedClient client;
    // A 404 is passed through as an answer, not turned into the error page. Only content type and
    // cache control survive, under their capitalised names, so set-cookie is gone and the port
    // header is added.
    client.script.push_back(ScriptedClient::answer(
        404, {{"content-type", "text/plain"}, {"cache-control", "no-store"}, {"set-cookie", "a=b"}},
        "missing"));
    auto out = LTM::proxyLoopbackDevServer(client, 4001, "/x", std::nullopt, "GET", {}, "");
    EXPECT_EQ(out, (LTM::PreviewResponse{404,
                                         {{"Content-Type", "text/plain"},
                                          {"Cache-Control", "no-store"},
                                          {"X-Zerva-Preview-Port", "4001"}},
                                         "missing"}));
}

TEST(LoopbackPreviewProxy, FollowsRedirectsOnlyToTheSameLoopbackPort) {
    {
        ScriptedClient client;
        // The first hop turns the POST into a GET without body or content type. The second
        // Location is resolved against /next, the URL of the latest request and not of the first
        // one, so "../final?q=1" becomes /final?q=1.
        client.script.push_back(
            ScriptedClient::answer(302, {{"location", "http://localhost:4100/next"}}, ""));
        client.script.push_back(ScriptedClient::answer(301, {{"location", "../final?q=1"}}, ""));
        client.script.push_back(ScriptedClient::answer(200, {{"content-type", "text/html"}}, "done"));
        auto out = LTM::proxyLoopbackDevServer(client, 4100, "/a/start", std::nullopt, "POST",
                                               {{"content-type", "text/plain"}}, "payload");
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.body, "done");
        ASSERT_EQ(client.seen.size(), 3u);
        // localhost is reached as 127.0.0.1, with the Host the redirect named.
        EXPECT_EQ(client.seen[1].url, "http://127.0.0.1:4100/next");
        EXPECT_EQ(header(client.seen[1], "Host"), "localhost:4100");
        EXPECT_EQ(client.seen[1].method, "GET");
        EXPECT_EQ(client.seen[1].body, "");
        EXPECT_EQ(header(client.seen[1], "content-type"), std::nullopt);
        EXPECT_EQ(client.seen[2].url, "http://127.0.0.1:4100/final?q=1");
    }
    {
        ScriptedClient client;
        // Unlike 302, a 307 repeats the request as it was, so method and body must both reach the
        // second URL.
        client.script.push_back(ScriptedClient::answer(307, {{"location", "/again"}}, ""));
        LTM::proxyLoopbackDevServer(client, 4100, "/", std::nullopt, "POST", {}, "keep");
        ASSERT_EQ(client.seen.size(), 2u);
        EXPECT_EQ(client.seen[1].url, "http://127.0.0.1:4100/again");
        EXPECT_EQ(client.seen[1].method, "POST");
        EXPECT_EQ(client.seen[1].body, "keep");
    }
    // These miss by port, by host and by the absent port, which counts as 80 and not as 4100. The
    // proxy then hands the 302 itself to the caller, with its body but without the location
    // header, and sends no second request.
    for (std::string location : {"http://127.0.0.1:4101/", "http://example.com:4100/", "http://localhost/"}) {
        ScriptedClient client;
        client.script.push_back(ScriptedClient::answer(
            302, {{"location", location}, {"content-type", "text/html"}, {"x-other", "1"}}, "moved"));
        auto out = LTM::proxyLoopbackDevServer(client, 4100, "/", std::nullopt, "GET", {}, "");
        EXPECT_EQ(client.seen.size(), 1u) << location;
        EXPECT_EQ(out, (LTM::PreviewResponse{
                           302, {{"Content-Type", "text/html"}, {"X-Zerva-Preview-Port", "4100"}}, "moved"}))
            << location;
    }
}

TEST(LoopbackPreviewProxy, EndlessRedirectsEndInTheErrorPage) {
    ScriptedClient client;
    // Twenty redirects are more than the proxy will follow, so the script can't run dry and end
    // the loop with its default 200.
    for (int i = 0; i < 20; ++i)
        client.script.push_back(ScriptedClient::answer(302, {{"location", "/loop"}}, ""));
    auto out = LTM::proxyLoopbackDevServer(client, 4200, "/", std::nullopt, "GET", {}, "");
    EXPECT_EQ(out.status, 502);
    EXPECT_NE(out.body.find("too many redirects"), std::string::npos);
    // The first request plus ten followed redirects; the eleventh redirect answer gives the error
    // page.
    EXPECT_EQ(client.seen.size(), 11u);
}

TEST(LoopbackPreviewProxy, TransportFailureAnswersTheEscapedErrorPage) {
    ScriptedClient client;
    HttpOutcome failed;
    // The message holds <, >, & and quotes so that the page below proves each of them is escaped
    // before it enters the HTML.
    failed.error = HttpError{HttpError::Kind::connection, "GET <x> & \"y\": refused"};
    client.script.push_back(failed);
    auto out = LTM::proxyLoopbackDevServer(client, 4300, "/", std::nullopt, "GET", {}, "");
    const std::string page =
        "<!doctype html><html><body style=\"font-family:-apple-system,sans-serif;padding:24px;color:#181B20;"
        "background:#F4F5F7\">\n<h3 style=\"margin-top:0\">本机端口 :4300 暂未响应</h3>\n<p "
        "style=\"color:#5D6470\">"
        "请确认 Mac 上的本地开发服务器正在监听 <code>127.0.0.1:4300</code>。</p>\n<pre "
        "style=\"font-size:12px;"
        "color:#666\">GET &lt;x&gt; &amp; &quot;y&quot;: refused</pre>\n</body></html>";
    // The whole page is compared, so any change to its wording or style needs the same change
    // here. The error page carries no preview port header.
    EXPECT_EQ(out, (LTM::PreviewResponse{502, {{"Content-Type", "text/html; charset=utf-8"}}, page}));
}

TEST(LoopbackPreviewProxy, AStopRequestAbandonsADevServerThatNeverAnswers) {
    // A listener on loopback that takes the connection and never answers.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    // Below 1024 the proxy would refuse the port with 400 and never connect, so the stop request
    // would go untested.
    if (port < 1024) GTEST_SKIP() << "the kernel gave a port below the preview's range";

    std::stop_source stop;
    // Written by the stopper thread and read here only after join, which is what makes the plain
    // int sufficient.
    int accepted = -1;
    std::thread stopper([&] {
        // Blocks until the proxy has connected. Stopping only then makes sure a request under way
        // is cancelled, not one that never began.
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); // the request is on its way
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto out = LTM::proxyLoopbackDevServer(port, "/", std::nullopt, "GET", {}, "", stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
    EXPECT_EQ(out.status, 502) << out.body;
    EXPECT_NE(out.body.find(": cancelled</pre>"), std::string::npos) << out.body; // not refused or timed out
    EXPECT_LT(took, std::chrono::seconds(5));                                     // not the 15 s without data
}

} // namespace
} // namespace zerva
