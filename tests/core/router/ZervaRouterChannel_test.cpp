// The live channel: message reading, registration, the session methods, interrupt and the weak, lock-free
// handling of sinks.
#include "ChannelFixture.hpp"

#include <chrono>
#include <future>
#include <thread>

using namespace zerva;
using namespace zerva::testing;

namespace {

using ZervaRouterChannel = ChannelTest;

// Each text goes through handleWebSocketText and the sink's complete list of messages is compared,
// so an empty list proves silence. An error goes back only when the object has an "id" key and a
// string "method": a null id is answered with a null id, while a missing id or the method 5 brings
// nothing.
TEST_F(ZervaRouterChannel, MessagesThatAreNotRequestsOrHaveNoIdGetNoAnswer) {
    auto sink = connect("S1");
    sink->clear();
    const std::vector<std::pair<std::string, std::vector<Json>>> cases = {
        {R"({"jsonrpc":"2.0","id":7,"method":"no.such"})",
         {rpcError(7, -32601, "Method not found: no.such")}},
        {R"({"id":null,"method":"x"})", {rpcError(nullptr, -32601, "Method not found: x")}},
        {R"({"id":"a","method":"Session.Create"})",
         {rpcError("a", -32601, "Method not found: Session.Create")}},
        {R"({"method":"no.such"})", {}},
        {R"({"method":"session.resume","params":{"session_id":"x"}})", {}},
        {R"({"id":1,"method":5})", {}},
        {R"({"id":1})", {}},
        {"[1,2]", {}},
        {"{broken", {}},
        {"\"text\"", {}},
        // A list of params counts as none, so the session id is empty.
        {R"({"id":2,"method":"session.resume","params":["x"]})", {rpcError(2, -32004, "找不到会话 ")}},
    };
    for (const auto& [text, expected] : cases) {
        // Registration has already sent its settings event and an earlier case perhaps an answer.
        // Without this the whole-list comparison would count them too.
        sink->clear();
        router->handleWebSocketText(text, "S1");
        EXPECT_EQ(sink->sent(), expected) << text;
    }
    // The text for the unregistered id "unknown" only has to return without failing. The sink is
    // emptied after it, so the last check covers S1 alone, whose entry is gone although the test
    // still holds the sink.
    router->handleWebSocketText(R"({"id":3,"method":"x"})", "unknown");
    router->unregisterWebSocket("S1");
    sink->clear();
    router->handleWebSocketText(R"({"id":3,"method":"x"})", "S1");
    EXPECT_TRUE(sink->sent().empty());
}

// A true result means the text needs no further handling, not that something was sent: broken JSON
// gives true and no answer. A false result must leave the sink empty, or handing the same text to
// the slower path afterwards could answer it twice.
TEST_F(ZervaRouterChannel, MessagesHandledAtOnceAreTheQuickOnesAndSlowOnesAreLeftUntouched) {
    auto sink = connect("S1");
    struct Case {
        std::string text;
        bool handled;
        std::vector<Json> answers;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"no.such"})",
         true,
         {rpcError(7, -32601, "Method not found: no.such")}},
        {"{broken", true, {}},
        {"[1,2]", true, {}},
        {R"({"id":1,"method":"session.create"})", false, {}},
        {R"({"id":2,"method":"session.resume","params":{"session_id":"x"}})", false, {}},
        {R"({"id":3,"method":"prompt.submit","params":{}})", false, {}},
        {R"({"id":4,"method":"session.interrupt","params":{}})", false, {}},
    };
    for (const Case& c : cases) {
        sink->clear();
        // The prediction and the handling have to agree on each text, since a caller may choose
        // its thread by the first and then rely on the second.
        EXPECT_EQ(router->messageAnswersAtOnce(c.text), c.handled) << c.text;
        EXPECT_EQ(router->handleWebSocketTextAtOnce(c.text, "S1"), c.handled) << c.text;
        EXPECT_EQ(sink->sent(), c.answers) << c.text;
    }
}

// Pending items are filtered by the socket's agent, whatever their session. The match ignores
// case: "ap-1" was registered for "CODEX" and still reaches the socket of "codex".
TEST_F(ZervaRouterChannel, RegistrationSendsTheSettingsThenReplaysTheAgentsPendingItems) {
    coordinator->registerPendingApproval("ap-1", "s1", "CODEX", "Bash", "Run", "why", "ls", nullptr);
    coordinator->registerPendingApproval("ap-2", "s2", "claude", "Bash", "Run", "why", "rm", nullptr);
    coordinator->registerPendingQuestion("q-1", "s1", "codex", "Pick", "Which?", {{"a", "A", ""}}, false,
                                         true, nullptr);

    auto codex = connect("C", "codex");
    // The order is part of the check: settings come first, then approvals, then questions. The
    // reads of sent()[0] below depend on it.
    EXPECT_EQ(codex->eventTypes(),
              (std::vector<std::string>{"settings.changed", "approval.request", "question.request"}));
    const Json settings = codex->sent()[0]["params"]["payload"];
    EXPECT_EQ(settings, ZervaRouter::settingsSnapshotJSON(router->resolveAgent("codex")));
    // Both sides of the comparison above come from the same function, so a field added to or lost
    // from the snapshot would go unnoticed there. The fixed count of 8 catches it.
    EXPECT_EQ(settings.size(), 8u);
    // The payload carries the approval's id under two keys: "approval_id" is read here and "id" in
    // the check for claude below.
    const Json approval = codex->payloads("approval.request")[0];
    EXPECT_EQ(approval["approval_id"], "ap-1");
    EXPECT_EQ(approval["summary"], "ls");
    EXPECT_EQ(codex->payloads("question.request")[0]["options"][0]["value"], "a");

    // A socket without an agent is for the default agent here, so it sees that agent's items only.
    auto plain = connect("P");
    EXPECT_EQ(plain->payloads("approval.request").size(), 1u);
    EXPECT_EQ(plain->sent()[0]["params"]["payload"]["agent_id"], "codex");
    auto claude = connect("L", "claude");
    ASSERT_EQ(claude->payloads("approval.request").size(), 1u);
    EXPECT_EQ(claude->payloads("approval.request")[0]["id"], "ap-2");
    EXPECT_TRUE(claude->payloads("question.request").empty());
}

// The log keeps the target as the socket gave it, while the settings event shows what it resolved
// to. A mistyped target can therefore be seen in the log even though the session falls back to
// another one.
TEST_F(ZervaRouterChannel, ConnectLogShowsTheGivenTargetButTheSnapshotTheResolvedOne) {
    auto unknown = connect("A", "remote", "nowhere");
    auto box = connect("B", "remote", " box ");
    EXPECT_EQ(logMessages("WS"), (std::vector<std::string>{"手机实时通道已连接（Agent: remote -> nowhere）",
                                                           "手机实时通道已连接（Agent: remote ->  box ）"}));
    // No target is called "nowhere", so it falls back to "local". " box " is found as "box",
    // because the blanks are cut before the lookup, yet they stay in the log line above.
    EXPECT_EQ(unknown->sent()[0]["params"]["payload"]["active_remote_target_id"], "local");
    EXPECT_EQ(box->sent()[0]["params"]["payload"]["active_remote_target_id"], "box");
    // An empty target counts as none, so the log line has no arrow.
    connect("C", "claude", "");
    EXPECT_EQ(logMessages("WS").back(), "手机实时通道已连接（Agent: claude）");
}

// A usable "cwd" in the params wins and is trimmed. After it comes the target's folder for the
// remote agent, or the first workspace and then the home folder for the others. The chat agent
// gets no folder even when one is given.
TEST_F(ZervaRouterChannel, SessionCreateChoosesTheFolderByAgentAndTarget) {
    struct Case {
        std::optional<std::string> socketAgent, socketTarget;
        Json params;
        std::vector<std::string> workspaces;
        std::string agent, cwd, log;
    };
    const std::string home = SessionStore::expandTilde("~");
    // Some results worth tracing: a blank cwd gives "/w/first", the first of two workspaces; the
    // number 5 counts as missing and, with no workspace, gives the home folder; "box" gives
    // "/srv/work" although a workspace is configured; "~/x" for the remote agent stays unexpanded,
    // where a local home folder would mean nothing.
    const std::vector<Case> cases = {
        {std::nullopt,
         std::nullopt,
         {{"cwd", "  /tmp/proj \n"}},
         {},
         "codex",
         "/tmp/proj",
         "新建工作区会话 "},
        {std::nullopt,
         std::nullopt,
         {{"cwd", "  "}},
         {"/w/first", "/w/second"},
         "codex",
         "/w/first",
         "新建工作区会话 "},
        {std::nullopt, std::nullopt, {{"cwd", 5}}, {}, "codex", home, "新建工作区会话 "},
        {"claude", std::nullopt, Json::object(), {}, "claude", home, "新建工作区会话 "},
        {"claude",
         std::nullopt,
         {{"agent_id", "chat"}, {"cwd", "/tmp/proj"}},
         {},
         "chat",
         "",
         "新建纯对话会话 "},
        {"remote", "box", Json::object(), {"/w/first"}, "remote", "/srv/work", "新建工作区会话 "},
        {std::nullopt,
         std::nullopt,
         {{"agent_id", "remote"}, {"target_id", "box"}, {"cwd", "~/x"}},
         {},
         "remote",
         "~/x",
         "新建工作区会话 "},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The whole list is replaced for each case, so a case with no workspaces does not inherit
        // those of the case before it.
        configure([&](ZervaConfig& config) { config.workspaces = c.workspaces; });
        // Each case connects under its own id, S0 to S6, and so does not register over the socket
        // of an earlier one.
        auto sink = connect("S" + std::to_string(n++), c.socketAgent, c.socketTarget);
        const Json result = call(*sink, "session.create", c.params)["result"];
        const std::string id = result["session_id"].get<std::string>();
        // The new id cannot be known beforehand, so it is taken from the answer and put back into
        // the expected object. The other fields are compared as a whole, which also catches an
        // extra key.
        EXPECT_EQ(result, (Json{{"session_id", id},
                                {"stored_session_id", id},
                                {"cwd", c.cwd},
                                {"title", ""},
                                {"model", router->resolveAgent(c.agent).defaultModel},
                                {"provider", c.agent},
                                {"message_count", 0}}))
            << c.params.dump();
        auto stored = sessionStore->get(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->agentID, c.agent);
        EXPECT_EQ(stored->cwd, c.cwd);
        // The creation must be the last thing logged. Its source is the agent's display name, not
        // "WS" as for connections, and the message shows just the first 8 characters of the id.
        const PylonLogEntry last = logged().back();
        EXPECT_EQ(last.source, router->resolveAgent(c.agent).displayName);
        EXPECT_EQ(last.message, c.log + id.substr(0, 8) + "…");
    }
}

// The binding cannot be read directly. An interrupt without a session id acts on the bound
// session, so the id in its "turn.stopped" event tells which session that is.
TEST_F(ZervaRouterChannel, CreateAndResumeBindTheSocketLastOneWins) {
    int changes = 0;
    router->setOnSessionsChanged([&] { ++changes; });
    auto sink = connect("S");
    const std::string created = call(*sink, "session.create")["result"]["session_id"];
    EXPECT_EQ(changes, 1);
    call(*sink, "session.interrupt");
    EXPECT_EQ(sink->payloads("turn.stopped"), (std::vector<Json>{{{"session_id", created}}}));

    const PylonSession other = storedSession("codex", {"m1"});
    call(*sink, "session.resume", {{"session_id", other.id}});
    EXPECT_EQ(changes, 1); // resuming stores nothing
    call(*sink, "session.interrupt");
    // One event is expected although an earlier interrupt on this socket sent one too, so the
    // comparison relies on each call starting from an emptied sink.
    EXPECT_EQ(sink->payloads("turn.stopped"), (std::vector<Json>{{{"session_id", other.id}}}));
    // A failed resume leaves the binding alone.
    call(*sink, "session.resume", {{"session_id", "missing"}});
    call(*sink, "session.interrupt");
    EXPECT_EQ(sink->payloads("turn.stopped"), (std::vector<Json>{{{"session_id", other.id}}}));
}

TEST_F(ZervaRouterChannel, SessionResumeAnswersTheStoredHistory) {
    const PylonSession s = storedSession("codex", {"m1", "m2"});
    auto sink = connect("S");
    const Json full = call(*sink, "session.resume", {{"session_id", s.id}})["result"];
    EXPECT_EQ(full["session_id"], s.id);
    EXPECT_EQ(full["stored_session_id"], s.id);
    EXPECT_EQ(full["cwd"], "/work/app");
    EXPECT_EQ(full["title"], "Title");
    EXPECT_EQ(full["model"], "model-x");
    EXPECT_EQ(full["provider"], "codex");
    EXPECT_EQ(full["message_count"], 2);
    EXPECT_EQ(full["queued_prompts"], Json::array());
    EXPECT_EQ(full["desktop_running"], false);
    // Two objects in braces form a JSON array, so this compares both the messages and their order.
    EXPECT_EQ(full["messages"],
              (Json{ZervaRouter::messageJSON(s.messages[0]), ZervaRouter::messageJSON(s.messages[1])}));

    // Only the boolean true leaves the messages out. The values 1 and "yes" are ignored and the
    // history is sent, which is why the expectation asks for the type of the value and not for its
    // truth. The count stays 2 either way.
    for (const Json& omit : {Json(true), Json(1), Json("yes")}) {
        const Json brief =
            call(*sink, "session.resume", {{"session_id", s.id}, {"omit_messages", omit}})["result"];
        EXPECT_EQ(brief.contains("messages"), !omit.is_boolean()) << omit;
        EXPECT_EQ(brief["message_count"], 2);
    }
}

TEST_F(ZervaRouterChannel, UnsafeSessionIDsAreAnsweredLikeUnknownOnes) {
    // A session the store keeps only in memory because its id could not be a file name: an unchecked
    // lookup would find it.
    PylonSession unsafe = storedSession("codex", {"m1"});
    for (const std::string& id :
         {std::string("../evil"), std::string("a/b"), std::string("a\\b"), std::string("..")}) {
        // One session is stored again under four different ids, so a lookup without the check
        // would succeed for each of them and the expected error would not come.
        unsafe.id = id;
        sessionStore->upsert(unsafe);
    }
    auto sink = connect("S");
    for (const std::string& id :
         {std::string("../evil"), std::string("a/b"), std::string("a\\b"), std::string(".."), std::string(""),
          std::string("   "), std::string(257, 'x'), std::string("nope")}) {
        // The message repeats the id as it was sent, blanks included, and the code is the one for
        // "nope", so the answer does not show whether an id was refused or just not found. Forking
        // uses one fixed text without the id.
        EXPECT_EQ(call(*sink, "session.resume", {{"session_id", id}}),
                  rpcError(1, -32004, "找不到会话 " + id))
            << id;
        EXPECT_EQ(call(*sink, "session.fork", {{"session_id", id}}), rpcError(1, -32004, "分叉会话失败"))
            << id;
    }
}

// The approval of "s1" is registered with a callback, so the test can tell an item that was
// dropped from one that was answered with a refusal.
TEST_F(ZervaRouterChannel, SessionInterruptDropsPendingItemsAndTellsThisSocket) {
    bool answered = false;
    coordinator->registerPendingApproval("ap", "s1", "codex", "Bash", "t", "r", "s",
                                         [&](bool, const std::optional<std::string>&) { answered = true; });
    coordinator->registerPendingApproval("keep", "s2", "codex", "Bash", "t", "r", "s", nullptr);
    auto sink = connect("S");
    auto other = connect("O");
    other->clear();
    // Nothing here has stored this session, yet the answer is ok: an interrupt does not ask for a
    // known session. The log shows 8 of the 11 characters of its id.
    const Json answer = call(*sink, "session.interrupt", {{"session_id", "s1234567890"}});
    EXPECT_EQ(answer, (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"ok", true}}}}));
    EXPECT_EQ(sink->payloads("turn.stopped"), (std::vector<Json>{{{"session_id", "s1234567890"}}}));
    EXPECT_EQ(logMessages("WS").back(), "已中断会话 s1234567…");

    call(*sink, "session.interrupt", {{"session_id", "s1"}});
    // Dropping the item must not run its callback. The approval of "s2" stays, since items go by
    // session and not by agent.
    EXPECT_FALSE(answered);
    auto left = coordinator->listPendingInteractions();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "keep");
    EXPECT_TRUE(other->payloads("turn.stopped").empty());

    // Nothing bound and no id: still ok and an empty "turn.stopped", but nothing is interrupted or logged.
    auto fresh = connect("F");
    // Counted after connecting, because the connection writes a log line of its own.
    const size_t logs = logged().size();
    EXPECT_EQ(call(*fresh, "session.interrupt", {{"session_id", 9}})["result"], (Json{{"ok", true}}));
    EXPECT_EQ(fresh->payloads("turn.stopped"), (std::vector<Json>{{{"session_id", ""}}}));
    EXPECT_EQ(logged().size(), logs);
}

TEST_F(ZervaRouterChannel, TheRouterHoldsSinksWeaklyAndNeverSendsUnderItsLock) {
    // Every send calls back into the router's table: a send made under the lock would deadlock.
    auto sink = std::make_shared<ChannelSink>("R");
    std::weak_ptr<ZervaRouter> weakRouter = router;
    // The callback holds the router weakly, so the sink does not keep it alive. The id it removes
    // is not in the table: the call needs the lock but changes nothing.
    sink->onSend = [weakRouter](const Json&) {
        if (auto r = weakRouter.lock()) r->unregisterWebSocket("not-registered");
    };
    coordinator->registerPendingApproval("ap", "s1", "codex", "Bash", "t", "r", "s", nullptr);
    // The calls run on a second thread so that the wait below can give up after 20 seconds and
    // report a deadlock. They cover the sends of registration, answers, events and a broadcast.
    auto work = std::async(std::launch::async, [&] {
        router->registerWebSocket(sink, std::nullopt, std::nullopt);
        const std::string id = call(*sink, "session.create")["result"]["session_id"];
        call(*sink, "session.resume", {{"session_id", id}});
        call(*sink, "approval.resolve", {{"approval_id", "ap"}});
        call(*sink, "session.interrupt");
        router->broadcastSettingsChanged(router->resolveAgent("codex"));
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a send happened under the lock";
    // Passes on an exception thrown inside the task, which would otherwise be lost.
    work.get();

    std::weak_ptr<ChannelSink> weakSink = sink;
    sink->onSend = nullptr;
    // This gives up the test's own handle. If the weak pointer has expired afterwards, neither the
    // router nor a finished call still owns the sink.
    sink.reset();
    EXPECT_TRUE(weakSink.expired());
    // The entry stays until unregistered, but a gone sink is skipped everywhere.
    router->handleWebSocketText(R"({"id":1,"method":"session.create"})", "R");
    auto witness = connect("W");
    witness->clear();
    // The broadcast goes over a table that still holds the entry of "R" and must reach "W" all the
    // same. The witness was emptied first, so the one event left is this one.
    router->broadcastInteractionEvent("agents.updated", std::nullopt, Json::object());
    EXPECT_EQ(witness->eventTypes(), std::vector<std::string>{"agents.updated"});
}

} // namespace
