// The live channel over real loopback sockets: the upgrade and its refusals, default agent and target,
// subprotocol echo, frame rules at their exact limits, ping/pong, close replies and the router calls.
#include "server/ServerFixture.hpp"

#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace zerva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Opcode = WebSocketCodec::Opcode;
using Frame = WebSocketCodec::Frame;

// Fixed so that the Sec-WebSocket-Accept value in UpgradeReplyAndRegistration stays constant. A
// different key needs a different expected string there.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Each line in extraHeaders must bring its own CRLF, because the last "\r\n" added here is the
// blank line that ends the head.
std::string upgradeRequest(std::string_view target = "/ws", std::string_view extraHeaders = "") {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           std::string(kKey) + "\r\nSec-WebSocket-Version: 13\r\n" + std::string(extraHeaders) + "\r\n";
}

// The code goes out high byte first: 1007 is 0x03EF, so the payload is the bytes 03 and EF. There
// is no reason text, so a comparison with this frame also fails if the server adds one.
Frame closeFrame(uint16_t code) {
    return Frame{true, Opcode::close,
                 std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}};
}

// Channels here are authorised by default, so connect() needs no ticket. The tests about refusals
// and tickets switch the flag off themselves.
class WebSocketTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        router->setAuthorized(true);
    }

    // A connected channel; the 101 head is checked and returned.
    std::unique_ptr<LoopbackClient> connect(std::string_view target = "/ws", std::string_view headers = "",
                                            std::string* head = nullptr) {
        auto client = std::make_unique<LoopbackClient>(port);
        client->send(upgradeRequest(target, headers));
        // A missing reply becomes an empty string, which fails the check below instead of reading
        // an empty optional. That check is an EXPECT because an ASSERT cannot be used in a
        // function that returns a value, so the client is returned even after a failure.
        auto reply = client->readUntil("\r\n\r\n");
        EXPECT_THAT(reply.value_or(""), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
        if (head) *head = reply.value_or("");
        return client;
    }

    // A connected channel whose messages "<n>" the loop answers with {"t":-1,"i":n} through the sink, which
    // is returned (null if the channel did not register).
    std::shared_ptr<WebSocketClientSink> connectEchoing(std::unique_ptr<LoopbackClient>& client) {
        // Calling each message quick keeps the answers on the connection's I/O thread, where they
        // compete with frames sent from the test's own threads.
        router->setQuickMessages([](const std::string&) { return true; });
        router->setTextHandler([](TestRouter& r, const std::string& text, const std::string&) {
            // The texts must be numbers, since std::stoi throws on anything else. The sender
            // number -1 keeps these answers apart from the test threads, which count from 0.
            r.registrations().back().sink->sendJSON(Json{{"t", -1}, {"i", std::stoi(text)}});
        });
        client = connect();
        // The client can have the 101 before the test sees the registration, so the sink is
        // fetched only after this wait.
        if (!router->waitFor([](TestRouter& r) { return r.registrations_.size() == 1; })) return nullptr;
        return router->registrations()[0].sink;
    }

    // The client's messages "0" to "n - 1", framed.
    static std::string echoRequests(int n) {
        std::string frames;
        for (int i = 0; i < n; ++i)
            frames += clientFrame(1, std::to_string(i));
        return frames;
    }

    // Texts add up over all channels of one test, so n counts from the start of the test and not
    // from the latest connection.
    bool waitForTexts(size_t n) {
        return router->waitFor([n](TestRouter& r) { return r.texts_.size() >= n; });
    }
};

TEST_F(WebSocketTest, UpgradeReplyAndRegistration) {
    std::string head;
    auto client = connect("/ws", "", &head);
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.registrations_.size() == 1; }));
    // The id is kept now so that the unregister call at the end can be matched to this same
    // channel.
    auto id = router->registrations()[0].sink->connectionID();
    EXPECT_TRUE(router->requests().empty()); // an upgrade is not a routed request

    client->send(clientFrame(1, "{\"jsonrpc\":\"2.0\"}"));
    ASSERT_TRUE(waitForTexts(1));
    EXPECT_EQ(router->texts()[0], "{\"jsonrpc\":\"2.0\"}");

    // The client goes away without the test sending a close frame, and the channel must still be
    // unregistered, once and under its own id.
    client.reset();
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return !r.unregistered_.empty(); }));
    EXPECT_EQ(router->unregistered(), std::vector<std::string>{id});
}

TEST_F(WebSocketTest, UpgradeIsDecidedByTheHeaderAloneInAnyCase) {
    auto client = std::make_unique<LoopbackClient>(port);
    // A POST to an unrelated path, with lower-case header names, a mixed-case value and no
    // Connection header, is still upgraded.
    client->send("POST /anything HTTP/1.1\r\nupgrade: WebSocket\r\nsec-websocket-key: " + std::string(kKey) +
                 "\r\nsec-websocket-version: 13\r\n\r\n");
    EXPECT_THAT(client->readUntil("\r\n\r\n").value_or(""), StartsWith("HTTP/1.1 101 "));
}

TEST_F(WebSocketTest, RefusedUpgrades) {
    // This request has an empty key and no version header either. The answer is 400 and not 426,
    // so the key is checked before the version.
    EXPECT_EQ(exchange("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: \r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    router->setAuthorized(false);
    // With the flag off, an unknown ticket is the one thing left that could admit the request. The
    // body "Unauthorized" has 12 bytes, which is the Content-Length expected.
    EXPECT_EQ(exchange(upgradeRequest("/ws?ticket=unknown")),
              "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 12\r\n\r\nUnauthorized");
    EXPECT_TRUE(router->registrations().empty());
}

TEST_F(WebSocketTest, VersionOtherThan13GetsUpgradeRequired) {
    const std::string refusal = "HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\nContent-Length: 0\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    // The key line is left without its CRLF, and the loop adds it. With an empty version string
    // the request then simply has no version header.
    const std::string base =
        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + std::string(kKey);
    // The value "13, 8" is refused although it contains 13, so the whole value has to be 13. The
    // router is authorised here, which rules out a 401 as the cause.
    for (std::string version : {"Sec-WebSocket-Version: 8\r\n", "Sec-WebSocket-Version: 13, 8\r\n", ""})
        EXPECT_EQ(exchange(base + "\r\n" + version + "\r\n"), refusal) << version;
    EXPECT_TRUE(router->registrations().empty());
}

// With authorisation off the ticket alone admits the channel. Its agent "codex" wins over the
// query's "ignored", and the offered protocols reach the router split at the comma with the space
// removed.
TEST_F(WebSocketTest, TicketOrAuthorisationAdmits) {
    router->setAuthorized(false);
    router->addTicket("T1", {true, "codex", "ssh-box"});
    auto client =
        connect("/ws?ticket=T1&agent=ignored", "Sec-WebSocket-Protocol: raduzo-redarud-u1, chat\r\n");
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.registrations_.size() == 1; }));
    auto registration = router->registrations()[0];
    EXPECT_EQ(registration.agentID, "codex");
    EXPECT_EQ(registration.targetID, "ssh-box");
    auto calls = router->ticketCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ticket, "T1");
    EXPECT_EQ(calls[0].protocols, (std::vector<std::string>{"raduzo-redarud-u1", "chat"}));

    // The ticket is used up: the same one again is refused.
    EXPECT_THAT(exchange(upgradeRequest("/ws?ticket=T1")), StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    // The spent ticket does no harm once the flag is on: authorisation alone is enough, and
    // connect() checks for the 101.
    router->setAuthorized(true);
    connect("/ws?ticket=T1");
}

// Each row sets sources against each other. For the agent the order is ticket, header, query,
// path: "from-ticket" beats "h", "h" beats "q", and "q" beats "claude". For the target the header
// beats the query, and a ticket without a target leaves the query's "t" in place.
TEST_F(WebSocketTest, DefaultAgentAndTarget) {
    router->addTicket("T2", {true, "from-ticket", std::nullopt});
    struct Case {
        std::string target, headers;
        std::optional<std::string> agent, targetID;
    };
    // The double slash in "/a//gemini/x" shows that an empty path segment is skipped, while "/a/"
    // has no name to offer and leaves the agent unset.
    const Case cases[] = {
        {"/a/claude/ws", "", "claude", std::nullopt},
        {"/a//gemini/x", "", "gemini", std::nullopt},
        {"/a/claude/ws?agent=q", "", "q", std::nullopt},
        {"/a/claude/ws?agent=q&target=t", "X-Zerva-Agent: h\r\nX-Zerva-Target: ht\r\n", "h", "ht"},
        {"/ws?ticket=T2&target=t", "X-Zerva-Agent: h\r\n", "from-ticket", "t"},
        {"/ws", "", std::nullopt, std::nullopt},
        {"/a/", "", std::nullopt, std::nullopt},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        auto client = connect(c.target, c.headers);
        ++n;
        // Registrations of earlier rows stay in the list, so the wait is for the exact count n,
        // and back() below is then this row's channel.
        ASSERT_TRUE(router->waitFor([n](TestRouter& r) { return r.registrations_.size() == n; })) << c.target;
        auto registration = router->registrations().back();
        EXPECT_EQ(registration.agentID, c.agent) << c.target;
        EXPECT_EQ(registration.targetID, c.targetID) << c.target;
    }
}

TEST_F(WebSocketTest, OnlyTheSpokenSubprotocolIsEchoed) {
    const std::pair<std::string, std::string> cases[] = {
        {"Sec-WebSocket-Protocol: hermes-gateway-ticket.abc, chat\r\n", ""},
        {"Sec-WebSocket-Protocol: a, b, raduzo-redarud-u1\r\n",
         "Sec-WebSocket-Protocol: raduzo-redarud-u1\r\n"},
        {"Sec-WebSocket-Protocol: hermes-gateway-ticket.abc , \r\n", ""},
        {"Sec-WebSocket-Protocol: chat\r\n", ""},
        {"", ""},
    };
    for (const auto& [offered, echoed] : cases) {
        std::string head;
        auto client = connect("/ws", offered, &head);
        // When nothing is to be echoed, the header name itself must be absent, so an empty header
        // would fail too.
        if (echoed.empty())
            EXPECT_THAT(head, Not(HasSubstr("Sec-WebSocket-Protocol"))) << offered;
        else
            EXPECT_THAT(head, HasSubstr(echoed)) << offered;
    }
    // Each upgrade so far consulted the router for a ticket once, which gives five calls, even
    // where no ticket was offered.
    EXPECT_EQ(router->ticketCalls().size(), std::size(cases));
    // A bare LF inside a value could start a line of its own in some reader: the head is refused before
    // any upgrade, and nothing of it reaches an answer.
    for (const std::string_view offered : {"Sec-WebSocket-Protocol: raduzo-redarud-u1\nX-Injected: 1\r\n",
                                           "Sec-WebSocket-Protocol: x\ny, raduzo-redarud-u1\r\n"}) {
        LoopbackClient client(port);
        client.send(upgradeRequest("/ws", offered));
        const std::string head = client.readUntilClosed();
        EXPECT_THAT(head, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << offered;
        EXPECT_THAT(head, Not(HasSubstr("X-Injected"))) << offered;
    }
    // The count is still five, so the two malformed heads were refused before the ticket step.
    EXPECT_EQ(router->ticketCalls().size(), std::size(cases));
}

TEST_F(WebSocketTest, RouterMessagesFollowThe101) {
    router->setGreeting(Json{{"type", "settings.snapshot"}, {"n", 1}});
    auto client = connect();
    // connect() has already read the head up to its blank line, so the greeting, sent from inside
    // registerWebSocket, has to come after the 101.
    auto frame = client->readFrame();
    ASSERT_TRUE(frame);
    // The keys are written in sorted order, "n" before "type", although the greeting was built the
    // other way round.
    EXPECT_EQ(*frame, (Frame{true, Opcode::text, "{\"n\":1,\"type\":\"settings.snapshot\"}"}));
}

TEST_F(WebSocketTest, FramesSentWithTheUpgradeRequest) {
    auto client = std::make_unique<LoopbackClient>(port);
    // The head and both frames go out in one send, so the server may read frame bytes together
    // with the request. It must keep what follows the blank line and parse it as frames.
    client->send(upgradeRequest() + clientFrame(1, "first") + clientFrame(1, "second"));
    EXPECT_THAT(client->readUntil("\r\n\r\n").value_or(""), StartsWith("HTTP/1.1 101 "));
    ASSERT_TRUE(waitForTexts(2));
    EXPECT_EQ(router->texts(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(WebSocketTest, MessagesKeepTheirOrderAndEchoThroughSendJSON) {
    // back() needs a recorded registration, so this handler relies on the channel being registered
    // before its first message is handled.
    router->setTextHandler([](TestRouter& r, const std::string& text, const std::string&) {
        r.registrations().back().sink->sendJSON(Json{{"echo", text}});
    });
    auto client = connect();
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += clientFrame(1, std::to_string(i));
    // All 200 messages go out in one send. No message is called quick here, so they take the
    // worker path, and answer number i must still carry the text i.
    client->send(burst);
    for (int i = 0; i < 200; ++i) {
        auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, Json({{"echo", std::to_string(i)}}).dump());
    }
}

TEST_F(WebSocketTest, InvalidUTF8FailsTheChannelWith1007) {
    // In the first row C3 opens a two-byte character and 28 cannot continue it. FF is never valid
    // in UTF-8. In the last row E4 B8 are the first two bytes of a three-byte character, and the
    // empty final fragment ends the message before the third.
    const std::pair<const char*, std::string> invalid[] = {
        {"one frame", clientFrame(1, "\xc3\x28")},
        {"across fragments", clientFrame(1, "a", false) + clientFrame(0, "\xff", true)},
        {"truncated at the end", clientFrame(1, "ok \xe4\xb8", false) + clientFrame(0, "", true)},
    };
    for (const auto& [what, bytes] : invalid) {
        auto client = connect();
        // The valid frame behind the bad one must be dropped. The check after the loop finds no
        // text at all in the router.
        client->send(bytes + clientFrame(1, "never read"));
        EXPECT_EQ(client->readFrame(), closeFrame(1007)) << what;
        EXPECT_TRUE(client->closesWithoutMoreBytes()) << what;
    }
    EXPECT_TRUE(router->texts().empty());
    // A character split between two fragments is valid once reassembled.
    auto client = connect();
    // E4 alone is incomplete and B8 AD alone is invalid, so checking each fragment as a complete
    // text would wrongly fail this message.
    client->send(clientFrame(1, "\xe4", false) + clientFrame(0, "\xb8\xad", true));
    ASSERT_TRUE(waitForTexts(1));
    EXPECT_EQ(router->texts(), std::vector<std::string>{"\xe4\xb8\xad"});
}

TEST_F(WebSocketTest, PingIsAnsweredWithItsPayload) {
    auto client = connect();
    // A control frame may carry at most 125 bytes, so this ping is at the limit. The unrequested
    // pong behind it must neither be answered nor close the channel, which the text sent next
    // confirms.
    client->send(clientFrame(9, std::string(125, 'q')) + clientFrame(10, "ignored"));
    EXPECT_EQ(client->readFrame(), (Frame{true, Opcode::pong, std::string(125, 'q')}));
    client->send(clientFrame(1, "still open"));
    ASSERT_TRUE(waitForTexts(1));
}

TEST_F(WebSocketTest, CloseIsAnsweredWithThePeersCode) {
    struct Case {
        const char* what;
        std::string payload;
        std::string answer;
    };
    // The payloads are codes with the high byte first: 03E8 is 1000 and 0FA1 is 4001, both sent
    // back without the reason. A single byte, 1005 (03ED) and 999 (03E7) are answered with 1002
    // (03EA), a reason that is not UTF-8 with 1007 (03EF), and an empty close with an empty one.
    const Case cases[] = {
        {"1000", std::string("\x03\xe8", 2), std::string("\x03\xe8", 2)},
        {"4001 with a reason", std::string("\x0f\xa1", 2) + "bye", std::string("\x0f\xa1", 2)},
        {"no code", "", ""},
        {"one byte", "\x03", std::string("\x03\xea", 2)},
        {"1005 never goes on the wire", std::string("\x03\xed", 2), std::string("\x03\xea", 2)},
        {"999", std::string("\x03\xe7", 2), std::string("\x03\xea", 2)},
        {"reason not UTF-8", std::string("\x03\xe8\xff", 3), std::string("\x03\xef", 2)},
    };
    for (const auto& c : cases) {
        auto client = connect();
        // The text travels behind the close frame and must not reach the router, which is checked
        // once for all rows after the loop.
        client->send(clientFrame(8, c.payload) + clientFrame(1, "after close"));
        EXPECT_EQ(client->readFrame(), (Frame{true, Opcode::close, c.answer})) << c.what;
        EXPECT_TRUE(client->closesWithoutMoreBytes()) << c.what;
    }
    EXPECT_TRUE(router->texts().empty());
}

TEST_F(WebSocketTest, ProtocolViolationsCloseWithTheirCode) {
    struct Case {
        const char* what;
        std::string bytes;
        uint16_t code;
    };
    // A payload of 126 bytes is the smallest that needs the 16-bit length form, which control
    // frames may not use. In the last row 81 is a final text frame and FF means masked with a
    // 64-bit length, here 0x04000001 or 67108865. The explicit size 10 keeps the zero bytes in the
    // string.
    const Case cases[] = {
        {"ping in the 16-bit length form", clientFrame(9, std::string(126, 'p')), 1002},
        {"ping without FIN", clientFrame(9, "p", false), 1002},
        {"reserved bit", clientFrame(1, "x", true, true, 0x4), 1002},
        {"opcode 3", clientFrame(3, "x"), 1002},
        {"text inside a fragmented text", clientFrame(1, "a", false) + clientFrame(1, "b"), 1002},
        {"continuation with none open", clientFrame(0, "x"), 1002},
        {"unmasked text", clientFrame(1, "x", true, false), 1002},
        {"unmasked ping", clientFrame(9, "x", true, false), 1002},
        {"binary", clientFrame(2, "bin"), 1003},
        {"fragmented binary", clientFrame(2, "a", false) + clientFrame(0, "b"), 1003},
        {"64-bit length 67108865, header only", std::string("\x81\xff\x00\x00\x00\x00\x04\x00\x00\x01", 10),
         1009},
    };
    for (const auto& c : cases) {
        auto client = connect();
        // For the row with only a header no payload ever follows, so the server has to refuse on
        // the announced length instead of waiting for the bytes.
        client->send(c.bytes);
        EXPECT_EQ(client->readFrame(), closeFrame(c.code)) << c.what;
        EXPECT_TRUE(client->closesWithoutMoreBytes()) << c.what;
    }
    EXPECT_TRUE(router->texts().empty());
}

TEST_F(WebSocketTest, LargestFrameIsWaitedForAndDelivered) {
    auto client = connect();
    // The payload is exactly at the limit, so an off-by-one in the size check would close the
    // channel instead of delivering it.
    client->send(clientFrame(1, std::string(WebSocketCodec::kMaxFramePayload, 'm')));
    EXPECT_TRUE(router->waitFor([](TestRouter& r) {
        return r.texts_.size() == 1 && r.texts_[0].size() == WebSocketCodec::kMaxFramePayload;
    }));
}

// Three channels share one router: the first sends a message of exactly the limit, the other two
// exceed it by one byte in different ways. The text count at the end shows that just the first was
// delivered.
TEST_F(WebSocketTest, FragmentedTextUpToSixteenMiB) {
    const size_t half = WebSocketCodec::kMaxFragmentedMessage / 2;
    {
        auto client = connect();
        // The two halves add up to the limit. The empty fragment between them adds nothing and
        // must not end the message, and the ping must be answered without disturbing what has been
        // collected.
        client->send(clientFrame(1, std::string(half, 'a'), false) + clientFrame(0, "", false) +
                     clientFrame(9, "mid") + clientFrame(0, std::string(half, 'b'), true));
        EXPECT_EQ(client->readFrame(), (Frame{true, Opcode::pong, "mid"})); // control frames may interleave
        ASSERT_TRUE(waitForTexts(1));
        auto text = router->texts()[0];
        EXPECT_EQ(text.size(), WebSocketCodec::kMaxFragmentedMessage);
        EXPECT_EQ(text.front(), 'a');
        EXPECT_EQ(text.back(), 'b');
    }
    {
        auto client = connect();
        // Neither fragment is over the limit alone, but half plus half plus one is, so the check
        // has to cover the running total.
        client->send(clientFrame(1, std::string(half, 'a'), false) +
                     clientFrame(0, std::string(half + 1, 'b')));
        EXPECT_EQ(client->readFrame(), closeFrame(1009));
    }
    {
        auto client = connect();
        // One byte too many in the very first fragment is enough: the close comes although no
        // final fragment was sent.
        client->send(clientFrame(1, std::string(WebSocketCodec::kMaxFragmentedMessage + 1, 'a'), false));
        EXPECT_EQ(client->readFrame(), closeFrame(1009));
    }
    EXPECT_EQ(router->texts().size(), 1u);
}

TEST_F(WebSocketTest, SendJSONAfterTheServerIsGoneIsHarmless) {
    auto client = connect();
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.registrations_.size() == 1; }));
    auto sink = router->registrations()[0].sink;
    // The sink is held by the test and outlives the server, so sendJSON below has to cope with a
    // channel that no longer exists and drop its message.
    server.reset();
    sink->sendJSON(Json{{"late", true}});
    EXPECT_EQ(client->readFrame(), closeFrame(1001)); // the stop's "going away", and nothing after it
    EXPECT_TRUE(client->closesWithoutMoreBytes());
}

// A message the router calls quick runs on the connection's I/O thread, but never before the messages ahead
// of it that went to the worker pool are handled.
TEST_F(WebSocketTest, AQuickMessageWaitsForTheSlowOnesAheadOfIt) {
    std::atomic<bool> slowEntered{false}, release{false}, slowDone{false}, quickAfterSlow{false};
    // Spins on a flag with a deadline: the router's own wait is notified only after a handler returns.
    auto waitUntil = [](const std::atomic<bool>& flag) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!flag && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return flag.load();
    };
    // rfind with position 0 can match only at the start, so this is a prefix test: "quick first"
    // and "quick after" pass and "slow" does not.
    router->setQuickMessages([](const std::string& text) { return text.rfind("quick", 0) == 0; });
    router->setTextHandler([&](TestRouter&, const std::string& text, const std::string&) {
        if (text == "slow") {
            slowEntered = true;
            // Holds the handler of "slow" so that "quick after" gets the chance to overtake it if
            // the server allowed that.
            waitUntil(release);
            slowDone = true;
        } else if (text == "quick after") {
            // Had this message run while "slow" was still held, slowDone would be read as false
            // here.
            quickAfterSlow = slowDone.load();
        }
    });
    auto client = connect();
    client->send(clientFrame(1, "quick first") + clientFrame(1, "slow") + clientFrame(1, "quick after"));
    ASSERT_TRUE(waitUntil(slowEntered));
    release = true;
    ASSERT_TRUE(waitForTexts(3));
    EXPECT_TRUE(quickAfterSlow);
    // Texts are recorded on entry to the router, so this list also shows that the calls came in
    // the order of the frames.
    EXPECT_EQ(router->texts(), (std::vector<std::string>{"quick first", "slow", "quick after"}));
}

// A frame the router makes on the connection's own thread does not overtake one sent before it from
// another thread.
TEST_F(WebSocketTest, FramesLeaveInTheOrderTheyWereSent) {
    // inQuick tells the test that the handler now occupies the I/O thread, and outsideSent tells
    // the handler that the other frame has been handed to the sink.
    std::atomic<bool> inQuick{false}, outsideSent{false};
    auto waitUntil = [](const std::atomic<bool>& flag) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!flag && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return flag.load();
    };
    router->setQuickMessages([](const std::string&) { return true; });
    router->setTextHandler([&](TestRouter& r, const std::string&, const std::string&) {
        inQuick = true;
        waitUntil(outsideSent); // the loop is held here while the other frame is sent
        r.registrations().back().sink->sendJSON(Json{{"n", "quick"}});
    });
    auto client = connect();
    ASSERT_TRUE(router->waitFor([](TestRouter& r) { return r.registrations_.size() == 1; }));
    auto sink = router->registrations()[0].sink;
    client->send(clientFrame(1, "go"));
    ASSERT_TRUE(waitUntil(inQuick));
    // This call must return while the I/O thread is held in the handler. If it waited for that
    // thread, the handler would be let go only by its ten-second deadline.
    sink->sendJSON(Json{{"n", "outside"}});
    outsideSent = true;
    // "outside" was handed over first, so it must be read first, even though "quick" was sent on
    // the thread that serves the connection.
    for (const char* expected : {"outside", "quick"}) {
        auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, Json({{"n", expected}}).dump());
    }
}

// Frames from several threads at once, while the client reads nothing for a while (so the socket fills and
// writes stop part-way) and the loop writes answers of its own in between: every frame arrives whole, each
// thread's and the loop's in the order they were sent.
TEST_F(WebSocketTest, FramesFromManyThreadsArriveWholeAndInOrderThroughAFullSocket) {
    constexpr int kThreads = 4, kFrames = 250, kEchoes = 100;
    std::unique_ptr<LoopbackClient> client;
    auto sink = connectEchoing(client);
    ASSERT_TRUE(sink);
    // The four senders produce 1000 frames of a little over 16000 bytes, about 16 MB in all, so
    // that the socket fills while nothing is read.
    const std::string pad(16000, 'x');
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i)
                sink->sendJSON(Json{{"t", t}, {"i", i}, {"pad", pad}});
        });
    client->send(echoRequests(kEchoes));
    // The client starts reading after this join, so sendJSON must not wait for room in the socket.
    // If it did, the senders and this thread would wait for each other.
    for (auto& sender : senders)
        sender.join();
    // The next number expected from each sender, with key -1 for the loop's answers. A key not
    // seen before starts at 0.
    std::map<int, int> next;
    for (int n = 0; n < kThreads * kFrames + kEchoes; ++n) {
        auto frame = client->readFrame();
        ASSERT_TRUE(frame) << n;
        ASSERT_EQ(frame->opcode, Opcode::text);
        Json message = Json::parse(frame->payload);
        const int t = message["t"].get<int>();
        // Frames of different senders may mix freely, but within one sender a lost, repeated or
        // overtaking frame breaks the count here.
        ASSERT_EQ(message["i"].get<int>(), next[t]) << "sender " << t;
        ++next[t];
        if (t >= 0) {
            EXPECT_EQ(message["pad"], pad);
        }
    }
    // The loop read 1100 frames. If 100 of them are echoes, 1000 are left for four senders of at
    // most 250 each, so each sender is complete too.
    EXPECT_EQ(next[-1], kEchoes);
}

// A message made in pieces while other threads send and the loop answers, through a socket the client
// leaves full for a while: its frames come in one run, a text frame then continuations up to the final one,
// the pieces joined in order; the frame its thread sends next comes after it, every other one whole.
TEST_F(WebSocketTest, AMessageInPiecesGoesOutInOneRunOfFrames) {
    // More than the socket's buffers take, so that the pieces wait on the client while the others are sent.
    constexpr int kPieces = 800, kFrames = 150, kEchoes = 50;
    std::unique_ptr<LoopbackClient> client;
    auto sink = connectEchoing(client);
    ASSERT_TRUE(sink);
    // Neighbouring pieces use different letters, so swapping two of them changes the joined text.
    // The letters repeat after 26 pieces.
    auto piece = [](int n) { return std::string(16000, static_cast<char>('a' + n % 26)); };
    std::string expected;
    for (int n = 0; n < kPieces; ++n)
        expected += piece(n);
    std::atomic<bool> piecesSent{false};
    // Waits until the message in pieces has been handed over, so that these whole frames are sent
    // behind it and would show up between its pieces if the order were not kept.
    std::thread other([&] {
        while (!piecesSent)
            std::this_thread::yield();
        for (int i = 0; i < kFrames; ++i)
            sink->sendJSON(Json{{"t", 1}, {"i", i}, {"pad", std::string(4000, 'o')}});
    });
    std::thread pieced([&] {
        sink->sendJSON(Json{{"t", 0}, {"i", 0}});
        // Each call appends one piece and returns whether more follow: the first returns true as 1
        // < 800, and the 800th returns false as 800 < 800 fails. The producer refers to the local
        // piece, so that must live until the message is complete.
        sink->sendTextPieces(
            [&piece, n = 0](std::string& out) mutable {
                out += piece(n);
                return ++n < kPieces;
            },
            0);
        piecesSent = true;
        sink->sendJSON(Json{{"t", 0}, {"i", 1}});
    });
    client->send(echoRequests(kEchoes));
    // Both threads finish before the client reads, so handing over 12.8 MB in pieces must not
    // depend on the client making room.
    other.join();
    pieced.join();
    std::map<int, int> next;
    std::optional<std::string> joined; // while the message in pieces is coming
    bool sawPieces = false;
    // n counts whole messages, not frames: 150 from the other thread, 50 echoes, the two framing
    // the pieces and the message in pieces itself, 203 together. It goes up when a message is
    // complete.
    for (int n = 0; n < kFrames + kEchoes + 2 + 1;) {
        auto frame = client->readFrame();
        ASSERT_TRUE(frame) << n;
        if (joined) {
            ASSERT_EQ(frame->opcode, Opcode::continuation) << "a frame between the pieces";
            *joined += frame->payload;
        } else if (!frame->fin) {
            ASSERT_EQ(frame->opcode, Opcode::text);
            // At this point frame 0 of the same thread must have been read and frame 1 must not,
            // so its next number is exactly 1.
            ASSERT_EQ(next[0], 1) << "the message overtook the frame sent before it";
            joined = frame->payload;
        } else {
            Json message = Json::parse(frame->payload);
            const int t = message["t"].get<int>();
            ASSERT_EQ(message["i"].get<int>(), next[t]) << "sender " << t;
            // This is the frame that the thread sent after its pieces, so the joined message must
            // be complete by now.
            if (t == 0 && next[t] == 1) {
                EXPECT_TRUE(sawPieces) << "the frame sent after the message overtook it";
            }
            ++next[t];
            ++n;
            // A whole message has nothing to join, so the step below, which dereferences joined,
            // must be skipped.
            continue;
        }
        if (frame->fin) {
            EXPECT_EQ(*joined, expected);
            // Clearing it ends the run, so that the frames which follow are treated as whole
            // messages again.
            joined.reset();
            sawPieces = true;
            ++n;
        }
    }
    EXPECT_TRUE(sawPieces);
    EXPECT_EQ(next[1], kFrames);
    EXPECT_EQ(next[-1], kEchoes);
}

} // namespace
} // namespace zerva::testing
