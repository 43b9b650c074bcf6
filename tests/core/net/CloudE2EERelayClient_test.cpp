// The relay client in process: a fake relay socket and HTTP client at the seams, the small test router,
// and a phone key that seals frames and opens the replies.
#include "core/net/CloudE2EERelayClient.hpp"
#include "core/net/RelayWebSocketSink.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "server/TestRouter.hpp"
#include "support/TempHome.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <thread>

using namespace zerva;
using namespace zerva::testing;
using namespace std::chrono_literals;
using Kind = RelayWireFrame::Kind;

namespace {

// The relay's end of one WebSocket: the test delivers texts, the client's sends are recorded.
class FakeSocket final : public RelayWebSocket {
public:
    // Blocks until a text is queued, the socket is closed or a stop is requested. Queued texts are
    // handed out before the end is reported, so an empty result means closed or stopped with
    // nothing left to read.
    std::optional<std::string> receive(std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return !incoming_.empty() || closed_; });
        if (incoming_.empty()) return std::nullopt;
        std::string text = std::move(incoming_.front());
        incoming_.pop_front();
        return text;
    }
    // Records a text and wakes sends(). After close() nothing is recorded and the result is false.
    bool sendText(std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        sent_.emplace_back(text);
        cv_.notify_all();
        return true;
    }
    bool isOpen() const override {
        std::lock_guard lock(mutex_);
        return !closed_;
    }
    // The close code is ignored. Waking the waiters lets a blocked receive() return without a
    // value.
    void close(uint16_t) override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void deliver(std::string text) {
        std::lock_guard lock(mutex_);
        incoming_.push_back(std::move(text));
        cv_.notify_all();
    }
    // The envelopes of "send" commands, waiting until at least `count` arrived.
    std::vector<Json> sends(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // On a timeout this goes on with what has arrived, so a caller that needs an exact number
        // has to check it. The result covers all sends since the socket was made, not just those
        // since the last call.
        cv_.wait_for(lock, timeout, [&] { return sendCount() >= count; });
        std::vector<Json> out;
        for (const std::string& text : sent_) {
            Json j = Json::parse(text);
            if (j["type"] == "send") out.push_back(j);
        }
        return out;
    }

private:
    // Call with mutex_ held. It searches for the compact spelling and does not parse, as it runs
    // on each wake-up of the wait. With a space after the colon a command would go uncounted, and
    // sends() would run into its timeout.
    size_t sendCount() const {
        size_t n = 0;
        for (const std::string& text : sent_)
            n += text.find("\"type\":\"send\"") != std::string::npos;
        return n;
    }
    mutable std::mutex mutex_;
    // Waiting with a stop token needs the _any variant. receive() and sends() wait here for
    // different conditions, hence notify_all: waking a single waiter could pick the wrong one.
    std::condition_variable_any cv_;
    std::deque<std::string> incoming_;
    std::vector<std::string> sent_;
    bool closed_ = false;
};

// Polls hold until the client stops them, as a relay with nothing to deliver does.
class HoldingHttpClient final : public HttpClient {
public:
    // Records the URL, then blocks until a stop is requested or 30 seconds pass, and reports a
    // cancelled request in both cases.
    HttpOutcome send(const HttpRequest& request, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            urls_.push_back(request.url);
        }
        // A local mutex and a predicate that is never true make this a sleep that a stop can end.
        // mutex_ is already released here, so several requests can be held at once.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, 30s, [] { return false; });
        return {{}, HttpError{HttpError::Kind::cancelled, "cancelled"}};
    }
    // The other two calls behave like send(): no line is delivered and no file is written.
    HttpOutcome streamLines(const HttpRequest& r, const LineSink&, std::stop_token s) override {
        return send(r, s);
    }
    HttpOutcome download(const HttpRequest& r, const std::filesystem::path&, std::stop_token s) override {
        return send(r, s);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> urls_;
};

// Runs a client against the fake socket, the holding HTTP client and the test router, with the
// test playing the phone. A test sets up the router, calls startClient(), sends frames with
// deliver() and reads the opened answers with replies().
class RelayClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<ConfigStore>(home.dataRoot());
        config = store->current();
        phoneKey = *E2EERelayCrypto::privateKey(E2EERelayCrypto::generatePrivateKeyBase64());
        phonePub = phoneKey->publicKeyBase64();
    }
    // Stops the client while the mutex, socket and phone key used by its callbacks still exist.
    // The pointer is null if a test has reset it.
    void TearDown() override {
        if (client) client->stop();
    }

    void startClient(std::chrono::milliseconds collectLimit = 30s) {
        CloudE2EERelayClient::Options options;
        // Hands the client the same socket that the test keeps. It is set under the mutex that
        // waitForSocket() takes, and the wait is woken afterwards.
        options.connector = [this](const RelayWebSocketRequest& request, std::stop_token) {
            RelayWebSocketOpenResult result;
            std::lock_guard lock(mutex);
            if (!socket) {
                socket = std::make_shared<FakeSocket>();
                urls.push_back(request.url);
                result.socket = socket;
                result.httpStatus = 101;
                socketOpened.notify_all();
            } else {
                result.httpStatus = 500; // later attempts fail; the first socket stays the one in use
            }
            return result;
        };
        options.http = std::make_shared<HoldingHttpClient>();
        options.collectTimeLimit = collectLimit;
        client = std::make_shared<CloudE2EERelayClient>(router, store, std::move(options));
        client->setPairedDeviceKeyProvider([this](const std::string& id) -> std::optional<std::string> {
            if (id == kDevice) return phonePub;
            return std::nullopt;
        });
        client->start("http://relay.invalid", "cloud-token");
        ASSERT_TRUE(waitForSocket());
        socket->deliver(R"({"type":"ready"})");
    }

    // The predicate covers a connector that ran before the wait began. After 10 seconds without a
    // socket the result is false.
    bool waitForSocket() {
        std::unique_lock lock(mutex);
        return socketOpened.wait_for(lock, 10s, [&] { return socket != nullptr; });
    }

    // Prints the frame as compact JSON, seals it from the phone's private key to the client's
    // public key, and wraps it as a relay message. The pylon id is lower-cased for sealing,
    // although a configuration read from JSON holds it in upper case. from_client_id names the
    // sender, and replies() expects the same name back as client_id.
    void deliver(const RelayWireFrame& frame) {
        auto envelope =
            E2EERelayCrypto::seal(dumpCompact(frame.toJson()), *phoneKey, kDevice,
                                  config.e2eePublicKeyBase64(), Text::lowercase(config.pylonID), "relay");
        ASSERT_TRUE(envelope.ok());
        Json message = {{"id", Uuid::make()}, {"from_client_id", "phone"}, {"envelope", envelope->toJson()}};
        socket->deliver(dumpCompact(Json{{"type", "message"}, {"message", message}}));
    }

    // Every frame the client sent to the phone so far (at least `count`), opened.
    std::vector<RelayWireFrame> replies(size_t count) {
        // Each call starts again from the first send. An answer that cannot be opened is reported
        // and left out, so the list can be shorter than count.
        std::vector<RelayWireFrame> out;
        for (const Json& send : socket->sends(count)) {
            EXPECT_EQ(send["client_id"], "phone");
            auto plaintext = E2EERelayCrypto::open(E2EEEnvelope::fromJson(send["envelope"]), *phoneKey);
            EXPECT_TRUE(plaintext.ok());
            if (plaintext) out.push_back(RelayWireFrame::fromJson(Json::parse(*plaintext)));
        }
        return out;
    }

    RelayWireFrame frame(std::string id, Kind kind) { return RelayWireFrame::make(std::move(id), kind); }

    // Sealing and the key provider both use this id; if they differed, the provider would have no
    // key for the phone.
    static constexpr const char* kDevice = "phone-device";
    TempHome home;
    std::shared_ptr<ConfigStore> store;
    ZervaConfig config;
    std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
    std::optional<E2EEPrivateKey> phoneKey;
    std::string phonePub;
    std::mutex mutex;
    std::condition_variable socketOpened;
    std::shared_ptr<FakeSocket> socket;
    std::vector<std::string> urls;
    std::shared_ptr<CloudE2EERelayClient> client;
};

// A streamed answer of `chunks` pieces of `size` bytes, left open unless `finish`.
HTTPResponseKind streamed(int chunks, size_t size, bool finish,
                          std::shared_ptr<SSEChunkStream::Producer>& keep) {
    // The pieces are queued before the response is returned. Each repeats one letter, starting
    // with 'a', so a single piece of 5 bytes reads "aaaaa".
    auto [stream, producer] = SSEChunkStream::make();
    for (int i = 0; i < chunks; ++i)
        producer.send(std::string(size, 'a' + i % 26));
    // The test keeps the producer so that it can ask later whether the reader cancelled the
    // stream.
    keep = std::make_shared<SSEChunkStream::Producer>(std::move(producer));
    if (finish) keep->finish();
    return HTTPResponseKind::sse(200, {{"Content-Type", "text/event-stream"}}, stream);
}

} // namespace

TEST(CloudE2EERelayURLs, NormalisationAndSocketURL) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, // not configured: no default host is guessed
        {" \n", ""},
        {"  relay.example.com//\n", "https://relay.example.com"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
        {"https://a.b/base/", "https://a.b/base"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(CloudE2EERelayClient::normalizeServerURL(input), expected);
    EXPECT_EQ(CloudE2EERelayClient::wsURL("https://a.b", "id1"),
              "wss://a.b/v1/relay/ws?pylon_id=id1&role=mac&client_id=id1");
    EXPECT_EQ(CloudE2EERelayClient::wsURL("http://a.b:8", "id1"),
              "ws://a.b:8/v1/relay/ws?pylon_id=id1&role=mac&client_id=id1");
    EXPECT_FALSE(CloudE2EERelayClient::wsURL("ftp://a.b", "id1"));
}

TEST_F(RelayClientTest, StreamedAnswersStopAtTheSizeBoundOrTheEnd) {
    std::shared_ptr<SSEChunkStream::Producer> big, small;
    router->setHTTPHandler([&](const HTTPRequestData& request) {
        return request.path == "/big" ? streamed(300, 1000, true, big) : streamed(1, 10, true, small);
    });
    startClient();
    RelayWireFrame bigRequest = frame("big", Kind::httpRequest);
    bigRequest.path = "/big";
    deliver(bigRequest);
    RelayWireFrame smallRequest = frame("small", Kind::httpRequest);
    smallRequest.path = "/small";
    deliver(smallRequest);
    // The two answers may come in either order, so they are looked up by id.
    std::map<std::string, RelayWireFrame> byID;
    for (RelayWireFrame& reply : replies(2))
        byID.emplace(reply.id, reply);
    ASSERT_EQ(byID.count("big"), 1u);
    // 300 pieces of 1,000 bytes were offered and 263,000 bytes are 263 of them, so the body ends
    // between two pieces.
    EXPECT_EQ(Crypto::base64Decode(*byID.at("big").bodyBase64)->size(), 263000u);
    EXPECT_EQ(byID.at("big").statusText, "OK");
    EXPECT_EQ(byID.at("big").status, 200);
    EXPECT_EQ(Crypto::base64Decode(*byID.at("small").bodyBase64)->size(), 10u);
    EXPECT_TRUE(big->cancelled()); // the rest of the stream is not read
    const auto requests = router->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remoteHost, "e2ee-relay");
}

// At about 3 MB the file is far longer than the point where a streamed answer is cut, yet it has
// to arrive complete.
TEST_F(RelayClientTest, AFileAnswerIsRelayedWholeWithItsHeaders) {
    TempDir folder;
    const auto path = folder.path() / "file.bin";
    std::string bytes;
    // Counting numbers, unlike one repeated byte, change the content when a part is lost, doubled
    // or swapped.
    for (int i = 0; bytes.size() < 3'000'000; ++i)
        bytes += std::to_string(i) + ",";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    router->setHTTPHandler([&](const HTTPRequestData&) {
        return HTTPResponseKind::file(200, "OK", {{"Content-Type", "application/octet-stream"}},
                                      OpenFile::openRegular(path).value());
    });
    startClient();
    deliver(frame("file", Kind::httpRequest));
    std::vector<RelayWireFrame> reply = replies(1);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].status, 200);
    // The handler set no Content-Length, so the relayed answer has to gain it on the way.
    EXPECT_EQ(reply[0].headers->at("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(reply[0].headers->at("Content-Type"), "application/octet-stream");
    // Compared as a bool, because EXPECT_EQ would print both 3 MB strings on a mismatch.
    EXPECT_TRUE(*Crypto::base64Decode(*reply[0].bodyBase64) == bytes);
}

// A stream that stays open must not hold up its request: at the limit the client answers with what
// it has and cancels the stream.
TEST_F(RelayClientTest, AnOpenStreamIsAnsweredAtTheTimeLimit) {
    std::shared_ptr<SSEChunkStream::Producer> open;
    router->setHTTPHandler([&](const HTTPRequestData&) { return streamed(1, 5, false, open); });
    // With the default of 30 seconds no answer would come within the 10 seconds that replies()
    // waits.
    startClient(200ms);
    deliver(frame("slow", Kind::httpRequest));
    std::vector<RelayWireFrame> reply = replies(1);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(*Crypto::base64Decode(*reply[0].bodyBase64), "aaaaa");
    EXPECT_TRUE(open->cancelled());
}

// Opens a virtual socket over the relay, passes 60 texts in and 100 out, then opens the same
// stream id again under another ticket and stops the client.
TEST_F(RelayClientTest, VirtualSocketsKeepOrderBothWaysAndAReusedStreamReplacesItsSink) {
    router->addTicket("t1", {true, std::string("claude"), std::nullopt});
    router->addTicket("t2", {true, std::nullopt, std::nullopt});
    startClient();
    RelayWireFrame open = frame("o1", Kind::wsOpen);
    open.streamID = "s1";
    open.path = "/ws?ticket=t1";
    deliver(open);
    // Waits until the sink is registered, since registrations()[0] is read next and the texts
    // belong to this socket.
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.registrations_.size() == 1; }));
    EXPECT_EQ(router->registrations()[0].agentID, "claude");
    for (int i = 0; i < 60; ++i) {
        RelayWireFrame text = frame("t" + std::to_string(i), Kind::wsText);
        text.streamID = "s1";
        text.text = std::to_string(i);
        deliver(text);
    }
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.texts_.size() == 60; }));
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(router->texts()[i], std::to_string(i));

    std::shared_ptr<WebSocketClientSink> sink = router->registrations()[0].sink;
    for (int i = 0; i < 100; ++i)
        sink->sendJSON(Json{{"n", i}});
    // Waiting for 101 sends leaves room for one frame besides the 100 texts. The kind check keeps
    // other frames out of the comparison, which would fail on a lost, doubled or reordered text.
    std::vector<int> received;
    for (const RelayWireFrame& reply : replies(101))
        if (reply.kind == Kind::wsText) {
            EXPECT_EQ(reply.streamID, "s1");
            received.push_back(Json::parse(*reply.text)["n"].get<int>());
        }
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[i] = i;
    EXPECT_EQ(received, expected);

    RelayWireFrame again = open;
    again.id = "o2";
    again.path = "/ws?ticket=t2";
    deliver(again);
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.registrations_.size() == 2; }));
    // The list holds exactly the first sink's connection, so the one that replaced it is still
    // registered.
    ASSERT_TRUE(router->waitFor(
        [&](TestRouter& r) { return r.unregistered_ == std::vector<std::string>{sink->connectionID()}; }));
    client->stop();
    EXPECT_EQ(router->unregistered().size(), 2u); // stop() unregisters the remaining sink
    // 62 is the two opens plus the 60 texts from the phone; the 100 texts going out are not
    // counted.
    EXPECT_EQ(client->relayedCount(), 62);        // kept across stop()
}

// Follows the status reports of start() and stop() in order. No frame passes through the client
// here, so the count stays 0.
TEST_F(RelayClientTest, StartAndStopRules) {
    std::vector<std::pair<bool, int64_t>> statuses;
    std::mutex statusMutex;
    std::vector<std::string> logs;
    // No fake socket is used: the reports are expected as soon as start() or stop() returns,
    // without waiting for a connection.
    client = std::make_shared<CloudE2EERelayClient>(
        router, store, CloudE2EERelayClient::Options{{}, std::make_shared<HoldingHttpClient>()});
    client->setOnStatusChanged([&](bool connected, int64_t count) {
        std::lock_guard lock(statusMutex);
        statuses.emplace_back(connected, count);
    });
    client->setOnLog([&](const PylonLogEntry& entry) {
        std::lock_guard lock(statusMutex);
        logs.push_back(entry.message);
    });
    // Returns a copy made under the lock, as a callback may add to the list from another thread.
    auto seen = [&] {
        std::lock_guard lock(statusMutex);
        return statuses;
    };
    client->stop(); // idle: only the report
    EXPECT_EQ(seen(), (std::vector<std::pair<bool, int64_t>>{{false, 0}}));
    // A token without a server URL goes nowhere: no default host is guessed.
    client->start("", "token-a");
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(seen(), (std::vector<std::pair<bool, int64_t>>{{false, 0}, {false, 0}}));
    client->start("relay.example", "token-a");
    client->start(" https://relay.example/ ", " token-a\n"); // the same after normalisation: nothing at all
    // A start from idle stops first, which reports disconnected, then connected.
    EXPECT_EQ(seen(), (std::vector<std::pair<bool, int64_t>>{{false, 0}, {false, 0}, {false, 0}, {true, 0}}));
    EXPECT_TRUE(client->isRunning());
    // A changed token is a real restart, reported as disconnected and then connected.
    client->start("relay.example", "token-b");
    EXPECT_EQ(seen(), (std::vector<std::pair<bool, int64_t>>{
                          {false, 0}, {false, 0}, {false, 0}, {true, 0}, {false, 0}, {true, 0}}));
    // Without a token start() acts as a stop.
    client->start("relay.example", "");
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(seen().back(), (std::pair<bool, int64_t>{false, 0}));
    client.reset(); // its callbacks refer to this test's locals
    // Locked only after the reset, because a callback running during it would need this mutex.
    std::lock_guard lock(statusMutex);
    // One entry for each of the two starts that took effect; the repeated start and the two
    // without a server or token log nothing.
    EXPECT_EQ(logs, (std::vector<std::string>(
                        2, "已启用零知识 E2EE WebSocket 跨网中继（Curve25519 + ChaCha20-Poly1305）")));
}
