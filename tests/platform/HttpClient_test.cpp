#include "platform/HttpClient.hpp"
#include "support/TempHome.hpp"

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace zerva {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

// A loopback HTTP server on port 0. Each connection runs the handler on a thread of its own with the raw
// request text; handlers write raw answers and may hold the connection until the server stops.
class LoopbackServer {
public:
    using Handler =
        std::function<void(const std::string& request, tcp::socket& socket, LoopbackServer& server)>;

    explicit LoopbackServer(Handler handler)
        : handler_(std::move(handler)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        ioThread_ = std::thread([this] { io_.run(); });
    }

    ~LoopbackServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        asio::post(io_, [this] { acceptor_.close(); });
        ioThread_.join();
        for (auto& t : connections_)
            t.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

    // Blocks a handler until the server stops (bounded, so a broken test cannot hang).
    void holdUntilStopped() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stopping_; });
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Waits until `n` requests arrived.
    bool waitForRequests(size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    int accepted() const { return accepted_; }

private:
    void accept() {
        acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++accepted_;
            connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
            accept();
        });
    }

    void serve(tcp::socket& socket) {
        std::error_code ec;
        asio::streambuf buf;
        size_t headerEnd = asio::read_until(socket, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        std::string head = data.substr(0, headerEnd);
        size_t length = 0;
        auto pos = head.find("Content-Length: ");
        if (pos != std::string::npos) length = std::stoul(head.substr(pos + 16));
        if (data.size() < headerEnd + length) {
            asio::read(socket, buf, asio::transfer_exactly(headerEnd + length - data.size()), ec);
            data.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(data);
        }
        cv_.notify_all();
        handler_(data, socket, *this);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    Handler handler_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread ioThread_;
    std::vector<std::thread> connections_; // touched only on the io thread until it is joined
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::atomic<int> accepted_{0};
};

void say(tcp::socket& socket, const std::string& text) {
    std::error_code ec;
    asio::write(socket, asio::buffer(text), ec);
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

TEST(HttpClientTest, BufferedRequestCarriesMethodHeadersAndBody) {
    LoopbackServer server([](const std::string&, tcp::socket& s, LoopbackServer&) {
        say(s,
            "HTTP/1.1 201 Created\r\nX-Answer: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.headers = {{"X-Zerva", "1"}, {"Content-Type", "application/json"}};
    request.body = R"({"a":1})";
    HttpOutcome out = makeCurlHttpClient()->send(request);
    ASSERT_TRUE(out.ok()) << out.error->message;
    EXPECT_EQ(out.response.status, 201);
    EXPECT_EQ(out.response.header("x-ANSWER"), "yes");
    EXPECT_EQ(out.response.body, "hello");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(seen[0].find("X-Zerva: 1\r\n"), std::string::npos);
    EXPECT_EQ(seen[0].substr(seen[0].size() - 7), R"({"a":1})");
}

TEST(HttpClientTest, StreamsServerSentEvents) {
    LoopbackServer server([](const std::string&, tcp::socket& s, LoopbackServer&) {
        say(s, kStreamHead);
        say(s, "data: one\r\n\r\n");
        say(s, ": keep-alive\n\nevent: done\ndata: a\n");
        say(s, "data:b\nid: 7\n\ndata: tail");
    });
    HttpRequest request;
    request.url = server.url("/events");
    std::vector<SseEvent> events;
    HttpOutcome out = streamEvents(*makeCurlHttpClient(), request, [&](const SseEvent& e) {
        events.push_back(e);
        return true;
    });
    ASSERT_TRUE(out.ok()) << out.error->message;
    EXPECT_EQ(events, (std::vector<SseEvent>{{"", "one", ""}, {"done", "a\nb", "7"}, {"", "tail", ""}}));
}

TEST(HttpClientTest, ANon2xxStreamIsBufferedNotStreamed) {
    LoopbackServer server([](const std::string&, tcp::socket& s, LoopbackServer&) {
        say(s,
            "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 11\r\nConnection: close\r\n\r\nslow\ndown\n!");
    });
    HttpRequest request;
    request.url = server.url("/");
    int lines = 0;
    HttpOutcome out =
        makeCurlHttpClient()->streamLines(request, [&](std::string_view) { return ++lines, true; });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.response.status, 429);
    EXPECT_EQ(out.response.body, "slow\ndown\n!");
    EXPECT_EQ(lines, 0);
}

TEST(HttpClientTest, AnOversizedStreamedErrorBodyIsCutNotFailed) {
    const std::string body(5000, 'e');
    LoopbackServer server([&](const std::string&, tcp::socket& s, LoopbackServer&) {
        say(s, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
    });
    HttpRequest request;
    request.url = server.url("/");
    request.maxBodyBytes = 100;
    HttpOutcome out = makeCurlHttpClient()->streamLines(request, [](std::string_view) { return true; });
    ASSERT_TRUE(out.ok()) << out.error->message;
    EXPECT_EQ(out.response.status, 500);
    EXPECT_EQ(out.response.body, body.substr(0, 100));
}

TEST(HttpClientTest, IdleTimeOutIsDistinctFromTotal) {
    LoopbackServer stalls([](const std::string&, tcp::socket& s, LoopbackServer& server) {
        say(s, kStreamHead + "first\n");
        server.holdUntilStopped();
    });
    HttpRequest idle;
    idle.url = stalls.url("/");
    idle.idleTimeout = milliseconds(200);
    std::vector<std::string> lines;
    HttpOutcome out = makeCurlHttpClient()->streamLines(idle, [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::idleTimedOut);
    EXPECT_EQ(lines, std::vector<std::string>{"first"});

    // Bytes keep coming, so only the total limit can end it.
    LoopbackServer trickles([](const std::string&, tcp::socket& s, LoopbackServer& server) {
        say(s, kStreamHead);
        for (int i = 0; i < 400 && !server.stopping(); ++i) {
            say(s, "x\n");
            std::this_thread::sleep_for(milliseconds(25));
        }
    });
    HttpRequest total;
    total.url = trickles.url("/");
    total.idleTimeout = milliseconds(2000);
    total.totalTimeout = milliseconds(300);
    out = makeCurlHttpClient()->streamLines(total, [](std::string_view) { return true; });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::timedOut);
}

TEST(HttpClientTest, StopTokenCancelsAStalledRequest) {
    LoopbackServer server([](const std::string&, tcp::socket& s, LoopbackServer& srv) {
        say(s, kStreamHead);
        srv.holdUntilStopped();
    });
    HttpRequest request;
    request.url = server.url("/");
    std::stop_source stop;
    std::thread canceller([&] {
        if (server.waitForRequests(1)) stop.request_stop();
    });
    HttpOutcome out = makeCurlHttpClient()->streamLines(
        request, [](std::string_view) { return true; }, stop.get_token());
    canceller.join();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::cancelled);

    // A reader that says stop ends the transfer the same way.
    LoopbackServer endless([](const std::string&, tcp::socket& s, LoopbackServer& srv) {
        say(s, kStreamHead + "a\nb\n");
        srv.holdUntilStopped();
    });
    request.url = endless.url("/");
    out = makeCurlHttpClient()->streamLines(request, [](std::string_view) { return false; });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::cancelled);
}

TEST(HttpClientTest, DownloadReplacesTheFileOnlyWhenComplete) {
    testing::TempDir dir;
    auto dest = dir.path() / "feed.xml";
    testing::writeText(dest, "old");
    LoopbackServer server([](const std::string& request, tcp::socket& s, LoopbackServer&) {
        if (request.find("GET /whole") == 0)
            say(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfresh");
        else
            say(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
    });
    auto client = makeCurlHttpClient();
    HttpRequest request;
    request.url = server.url("/cut");
    HttpOutcome out = client->download(request, dest);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(testing::readText(dest), "old");
    request.url = server.url("/whole");
    out = client->download(request, dest);
    ASSERT_TRUE(out.ok()) << out.error->message;
    EXPECT_EQ(testing::readText(dest), "fresh");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no partial file left";
}

TEST(HttpClientTest, LoopbackNeverGoesThroughAProxy) {
    LoopbackServer server([](const std::string&, tcp::socket& s, LoopbackServer&) {
        say(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    // A proxy that does not exist: using it would fail the request.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    HttpRequest request;
    request.url = server.url("/");
    HttpOutcome out = makeCurlHttpClient()->send(request);
    ::unsetenv("http_proxy");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(out.ok()) << out.error->message;
    EXPECT_EQ(out.response.body, "ok");
}

TEST(HttpClientTest, ALoopbackRequestOpensOneConnection) {
    // The connection that shows the server runs is the one the request then goes over.
    LoopbackServer server([](const std::string&, tcp::socket& s, LoopbackServer&) {
        say(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    auto client = makeCurlHttpClient();
    for (const char* path : {"/one", "/two"}) {
        HttpRequest request;
        request.url = server.url(path);
        HttpOutcome out = client->send(request);
        ASSERT_TRUE(out.ok()) << out.error->message;
        EXPECT_EQ(out.response.body, "ok");
    }
    EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpClientTest, ConnectionErrorsAndBadUrlsAreTyped) {
    tcp::endpoint freed;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        freed = a.local_endpoint();
    }
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(freed.port()) + "/";
    HttpOutcome out = makeCurlHttpClient()->send(request);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::connection);
    EXPECT_NE(out.error->message.find(request.url), std::string::npos);
    request.url = "not a url";
    out = makeCurlHttpClient()->send(request);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::invalidRequest);
}

TEST(HttpClientTest, AllowedProtocolsRefuseOtherSchemesBeforeConnecting) {
    LoopbackServer server([](const std::string&, tcp::socket& socket, LoopbackServer&) {
        say(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const std::string hostPort = server.url("").substr(std::string("http://").size());
    HttpRequest request;
    request.allowedProtocols = "http,https";
    request.connectTimeout = milliseconds(2000);
    request.idleTimeout = milliseconds(2000);
    for (const std::string scheme : {"dict", "gopher", "telnet", "ftp"}) {
        request.url = scheme + "://" + hostPort + "/x";
        HttpOutcome out = makeCurlHttpClient()->send(request);
        ASSERT_FALSE(out.ok()) << scheme;
        EXPECT_EQ(out.error->kind, HttpError::Kind::invalidRequest) << scheme;
    }
    request.url = server.url("/x");
    HttpOutcome plain = makeCurlHttpClient()->send(request);
    ASSERT_TRUE(plain.ok()) << plain.error->message;
    EXPECT_EQ(plain.response.body, "ok");
    EXPECT_EQ(server.accepted(), 1);
    request.allowedProtocols = "https";
    HttpOutcome refused = makeCurlHttpClient()->send(request);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error->kind, HttpError::Kind::invalidRequest);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTest, ErrorTextsMaskCredentialsInTheURL) {
    tcp::endpoint freed;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        freed = a.local_endpoint();
    }
    const std::string port = std::to_string(freed.port());
    HttpRequest request;
    request.method = "POST";
    request.url = "http://me:sk-SECRET@127.0.0.1:" + port + "/v1/chat?key=AIza-SECRET&alt=sse";
    HttpOutcome out = makeCurlHttpClient()->send(request);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::connection);
    EXPECT_NE(out.error->message.find("POST http://***@127.0.0.1:" + port + "/v1/chat?key=***&alt=sse: "),
              std::string::npos)
        << out.error->message;
    EXPECT_EQ(out.error->message.find("SECRET"), std::string::npos) << out.error->message;

    // A URL the parser rejects keeps its credentials out of the text as well.
    request.url = "http://me:sk-SECRET@bad host/v1";
    out = makeCurlHttpClient()->send(request);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->kind, HttpError::Kind::invalidRequest);
    EXPECT_EQ(out.error->message.find("SECRET"), std::string::npos) << out.error->message;

    testing::TempDir dir;
    const std::filesystem::path folder = dir.path() / "no-such-folder";
    request.url = "http://me:sk-SECRET@127.0.0.1:" + port + "/file";
    out = makeCurlHttpClient()->download(request, folder / "file");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message.find("SECRET"), std::string::npos) << out.error->message;
}

} // namespace
} // namespace zerva
