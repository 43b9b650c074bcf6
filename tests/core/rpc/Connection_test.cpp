/*
 * Exercises request and reply handling from the bottom up: a single reply object, the table of
 * pending calls, then whole connections that write to in-memory transports. A connection is fed by
 * calling receive() with parsed JSON, so a test decides when, and on which thread, a message
 * arrives. The recurring rule is that a call's callback runs at most once, whether a reply, a
 * deadline, a cancellation or a close gets there first.
 */
#include "core/rpc/Connection.hpp"
#include "core/rpc/Framing.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace zerva::rpc {
namespace {

using namespace std::chrono_literals;

// A frame must carry its own trailing line feed, which Json::parse then skips as white space.
// back() is undefined on an empty string, so the frames passed in must have content.
std::vector<Json> parsed(const std::vector<std::string>& frames) {
    std::vector<Json> out;
    for (const auto& f : frames) {
        EXPECT_EQ(f.back(), '\n');
        out.push_back(Json::parse(f));
    }
    return out;
}

// Two connections joined by memory transports; pump() carries the frames across.
struct Pair {
    // Each transport is named for the direction its frames travel: the client writes to toServer,
    // the server to toClient. They stand before the connections because members are initialised in
    // declaration order and the connections' initialisers read them.
    std::shared_ptr<MemoryTransport> toServer = std::make_shared<MemoryTransport>();
    std::shared_ptr<MemoryTransport> toClient = std::make_shared<MemoryTransport>();
    Connection client{toServer};
    Connection server{toClient};

    // Repeats until a whole pass moves nothing, since handling a frame can queue another on the
    // other side: a request taken from toServer makes the server write its reply to toClient. The
    // loop can end only because take() removes the frames it returns.
    void pump() {
        for (bool moved = true; moved;) {
            moved = false;
            for (const auto& f : toServer->take())
                moved = true, server.receive(Json::parse(f));
            for (const auto& f : toClient->take())
                moved = true, client.receive(Json::parse(f));
        }
    }
};

TEST(RpcReply, AnswersExactlyOnce) {
    std::vector<Json> sent;
    std::vector<std::string> logs;
    auto sender = [&](const Json& m) { sent.push_back(m); };
    auto logger = [&](const std::string& t) { logs.push_back(t); };
    {
        // The inner scope runs the reply's destructor before the checks, so an extra answer sent
        // on destruction would be counted too.
        Reply r(5, "m", sender, logger);
        r.result({{"ok", true}});
        r.error(1, "again");
        EXPECT_FALSE(r.pending());
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Json::parse(R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})"));
    // The attempt to answer twice leaves one log entry and no second message.
    EXPECT_EQ(logs.size(), 1u);

    sent.clear();
    { Reply dropped("d", "m", sender, logger, false); }
    // A reply destroyed while still pending answers for itself with an internal error, so the
    // caller is not left waiting. The trailing false argument is what leaves out the jsonrpc
    // member.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["id"], "d");
    EXPECT_EQ(sent[0]["error"]["code"], ErrorCode::internalError);
    EXPECT_FALSE(sent[0].contains("jsonrpc"));

    sent.clear();
    {
        Reply silent(1, "m", sender);
        // Gives up the duty to answer, so the destructor stays quiet.
        silent.abandon();
        Reply moved(2, "m", sender);
        // The move hands over the duty to answer. Both objects are destroyed at the end of the
        // scope, and id 2 would be answered twice if the source still counted as pending.
        Reply target = std::move(moved);
        target.result(1);
    }
    ASSERT_EQ(sent.size(), 1u); // the moved-from reply and the abandoned one send nothing
    EXPECT_EQ(sent[0]["id"], 2);
}

TEST(RpcPendingCalls, EachCallCompletesOnceWhicheverComesFirst) {
    PendingCalls table(2);
    std::vector<CallOutcome::Kind> done;
    auto record = [&](CallOutcome o) { done.push_back(o.kind); };
    auto now = std::chrono::steady_clock::now();
    // Call 1 is due a second after `now` and "b" was due a millisecond before it, so
    // nextDeadline() gives the earlier time and expire(now) ends just "b". Passing in one fixed
    // `now` keeps the result independent of how fast the test runs.
    ASSERT_TRUE(table.add(1, "a", record, now + 1s));
    ASSERT_TRUE(table.add("b", "b", record, now - 1ms));
    EXPECT_FALSE(table.add(3, "c", record)); // full
    EXPECT_EQ(table.nextDeadline(), now - 1ms);
    EXPECT_EQ(table.expire(now), 1u);
    EXPECT_FALSE(table.complete("b", CallOutcome{CallOutcome::Kind::result, 1, {}})); // too late
    // Expiring "b" freed a slot, so this refusal comes from the id and not the capacity: 1.0 and 1
    // count as the same number.
    EXPECT_FALSE(table.add(1.0, "dup", record));                                      // id in use
    EXPECT_TRUE(table.complete(1, CallOutcome{CallOutcome::Kind::result, 7, {}}));
    // Call 1 would be overdue by this time, but its completion already took it out of the table.
    EXPECT_EQ(table.expire(now + 2s), 0u);
    EXPECT_EQ(done, (std::vector<CallOutcome::Kind>{CallOutcome::Kind::timedOut, CallOutcome::Kind::result}));

    ASSERT_TRUE(table.add(9, "z", record));
    // The true argument also shuts the table: the next add is refused although no call is left in
    // it.
    EXPECT_EQ(table.completeAll(CallOutcome::Kind::closed, true), 1u);
    EXPECT_EQ(done.back(), CallOutcome::Kind::closed);
    EXPECT_FALSE(table.add(10, "late", record));
    EXPECT_FALSE(table.add(Json::object(), "bad id", record));
}

TEST(RpcPendingCalls, RacingCompletionsRunEachCallbackOnce) {
    // Four threads complete the same 500 ids while a fifth cancels whatever is left, so they
    // compete for the same entries. A lost callback would lower the count and a repeated one would
    // raise it. Which outcome a call gets depends on timing and is not checked.
    PendingCalls table(1000);
    std::atomic<int> runs{0};
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(table.add(i, "m", [&](CallOutcome) { runs++; }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                table.complete(i, CallOutcome{CallOutcome::Kind::result, {}, {}});
        });
    threads.emplace_back([&] { table.completeAll(CallOutcome::Kind::cancelled, false); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 500);
    EXPECT_EQ(table.size(), 0u);
}

TEST(RpcConnection, CallsAndRepliesRoundTrip) {
    Pair p;
    p.server.setRequestHandler([](const Message& m, Reply reply) {
        if (m.method == "add")
            reply.result(m.params[0].get<int>() + m.params[1].get<int>());
        else if (m.method == "fail")
            reply.error(-32000, "it failed");
        // any other method: the reply is dropped, which answers with an internal error
    });
    std::vector<CallOutcome> outcomes;
    auto record = [&](CallOutcome o) { outcomes.push_back(o); };
    // nextId() must have given out 1 among these three calls for the explicit id 1 below to
    // collide.
    ASSERT_TRUE(p.client.call(p.client.nextId(), "add", Json::array({2, 3}), record));
    ASSERT_TRUE(p.client.call(p.client.nextId(), "fail", Json::array(), record));
    ASSERT_TRUE(p.client.call(p.client.nextId(), "forgotten", Json(), record));
    EXPECT_FALSE(p.client.call(1, "add", Json::array({1, 1}), record)); // id 1 still pending
    EXPECT_EQ(p.client.pendingCount(), 3u);
    // No reply can arrive before this. One pump() takes the three requests over and brings the
    // replies back in the same order, so the outcomes can be checked by index.
    p.pump();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].kind, CallOutcome::Kind::result);
    EXPECT_EQ(outcomes[0].result, 5);
    EXPECT_EQ(outcomes[1].kind, CallOutcome::Kind::error);
    EXPECT_EQ(outcomes[1].errorMessage(), "it failed");
    EXPECT_EQ(outcomes[2].error["code"], ErrorCode::internalError);
    EXPECT_EQ(p.client.pendingCount(), 0u);
}

TEST(RpcConnection, RoutesNotificationsUnmatchedRepliesAndUnhandledRequests) {
    auto out = std::make_shared<MemoryTransport>();
    Connection::Options options;
    // Leaves the jsonrpc member out of what is sent, which is why the expected frame at the end
    // has none.
    options.withVersion = false;
    Connection c(out, options);
    std::vector<std::string> notes;
    std::vector<Json> unmatched;
    c.setNotificationHandler([&](const Message& m) { notes.push_back(m.method); });
    c.setUnmatchedResponseHandler([&](const Message& m) { unmatched.push_back(m.id); });
    EXPECT_EQ(c.receive(Json::parse(R"({"method":"session/update","params":{}})")),
              MessageKind::notification);
    EXPECT_EQ(c.receive(Json::parse(R"({"id":42,"result":{}})")), MessageKind::result);
    // No request handler is set, so the connection itself answers with "method not found" and
    // echoes the string id. The notification, the stray result and the invalid array must draw no
    // answer, hence the single frame below.
    EXPECT_EQ(c.receive(Json::parse(R"({"id":"q","method":"ask"})")), MessageKind::request);
    EXPECT_EQ(c.receive(Json::parse("[]")), MessageKind::invalid);
    EXPECT_EQ(notes, std::vector<std::string>{"session/update"});
    EXPECT_EQ(unmatched, std::vector<Json>{Json(42)});
    auto frames = parsed(out->take());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              Json::parse(R"({"id":"q","error":{"code":-32601,"message":"Method not found: ask"}})"));
}

TEST(RpcConnection, ExpectedCallsCompleteFromRepliesToBytesSentElsewhere) {
    auto out = std::make_shared<MemoryTransport>();
    Connection c(out);
    std::optional<CallOutcome> got;
    // expect() registers the callback without writing a frame, for a request whose bytes go out by
    // another route. A reply with the same id then completes it like any other call.
    ASSERT_TRUE(c.expect("pylon-initialize", "initialize", [&](CallOutcome o) { got = o; }));
    EXPECT_TRUE(out->frames().empty());
    c.receive(Json::parse(R"({"id":"pylon-initialize","result":{"v":1}})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result["v"], 1);
}

TEST(RpcConnection, CallAndWaitEndsByReplyDeadlineCloseOrStop) {
    // The pair is not pumped here: replies are handed to the client directly, so the server takes
    // no part.
    Pair p;
    // reply from another thread
    std::thread replier([&] {
        // A frame in the transport shows that the request went out. The reply is then certain to
        // find its call only if the call is registered before its frame is written.
        while (p.toServer->frames().empty())
            std::this_thread::yield();
        p.client.receive({{"id", 1}, {"result", "pong"}});
    });
    CallOutcome answered = p.client.callAndWait(1, "ping", Json(), 10s);
    replier.join();
    EXPECT_EQ(answered.kind, CallOutcome::Kind::result);
    EXPECT_EQ(answered.result, "pong");

    EXPECT_EQ(p.client.callAndWait(2, "slow", Json(), 20ms).kind, CallOutcome::Kind::timedOut);
    // The timed-out call has to leave the table, or the loops below that wait for a non-zero
    // pendingCount() would go ahead too early.
    EXPECT_EQ(p.client.pendingCount(), 0u);
    p.client.receive({{"id", 2}, {"result", "late"}}); // a late reply finds nothing and harms nothing

    std::stop_source stop;
    std::thread stopper([&] {
        // Waits for the call to be pending, so that the stop interrupts a registered call and does
        // not merely precede it. Running into the 10 s limit would give timedOut, so `cancelled`
        // shows that the stop ended the wait.
        while (p.client.pendingCount() == 0)
            std::this_thread::yield();
        stop.request_stop();
    });
    EXPECT_EQ(p.client.callAndWait(3, "stopped", Json(), 10s, stop.get_token()).kind,
              CallOutcome::Kind::cancelled);
    stopper.join();

    std::thread closer([&] {
        while (p.client.pendingCount() == 0)
            std::this_thread::yield();
        p.client.closed();
    });
    EXPECT_EQ(p.client.callAndWait(4, "orphan", Json(), 10s).kind, CallOutcome::Kind::closed);
    closer.join();
    // A closed connection stays closed: a new call ends as closed and does not wait for its
    // deadline.
    EXPECT_EQ(p.client.callAndWait(5, "after close", Json(), 10s).kind, CallOutcome::Kind::closed);
}

TEST(RpcConnection, AFailedSendLeavesNothingPending) {
    auto out = std::make_shared<MemoryTransport>();
    Connection c(out);
    // With the transport closed the send fails, and call() must take its entry back out and report
    // the failure through its return value alone. Had the entry stayed behind, c.closed() would
    // run the callback and set `ran`.
    out->close();
    bool ran = false;
    EXPECT_FALSE(c.call(1, "x", Json(), [&](CallOutcome) { ran = true; }));
    EXPECT_EQ(c.pendingCount(), 0u);
    c.closed();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace zerva::rpc
