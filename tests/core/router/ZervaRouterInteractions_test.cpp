// Approvals and questions answered through both doors (REST and the live channel), the pending list, the
// resolved broadcasts, and the session fork.
#include "ChannelFixture.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

// What an approval callback was told. The defaulted comparison covers both members, so a missing
// message is not the same as an empty one.
struct Verdict {
    bool approved = false;
    std::optional<std::string> message;
    bool operator==(const Verdict&) const = default;
};

// Each helper that registers an interaction hands back a slot its callback fills, so a test can
// tell "not called yet" (an empty outer optional) from "called with a refusal" (a Verdict holding
// false). answer() then plays the user through either door, so one table of cases can serve both.
class ZervaRouterInteractions : public ChannelTest {
protected:
    // One pending approval "ap" whose callback records the verdict.
    std::shared_ptr<std::optional<Verdict>> pendApproval(const std::string& id = "ap",
                                                         const std::string& session = "s-ap",
                                                         const std::string& agent = "codex") {
        // The callback holds its own share of the slot, so a test may drop the returned pointer
        // and the callback can still write when the answer comes.
        auto got = std::make_shared<std::optional<Verdict>>();
        coordinator->registerPendingApproval(id, session, agent, "Bash", "Run", "why", "ls",
                                             [got](bool approved, const std::optional<std::string>& message) {
                                                 *got = Verdict{approved, message};
                                             });
        return got;
    }
    using Selection = std::pair<std::vector<std::string>, std::optional<std::string>>;
    std::shared_ptr<std::optional<Selection>> pendQuestion(const std::string& id = "q",
                                                           const std::string& session = "s-q") {
        // Two levels of optional: the outer one says whether the callback ran, the one in the pair
        // whether free text came with the values.
        auto got = std::make_shared<std::optional<Selection>>();
        coordinator->registerPendingQuestion(
            id, session, "codex", "Pick", "Which?", {{"a", "A", ""}}, true, true,
            [got](const std::vector<std::string>& values, const std::optional<std::string>& text) {
                *got = Selection{values, text};
            });
        return got;
    }

    // The answer's result object through REST ("rest") or the channel ("ws").
    Json answer(const std::string& door, const std::string& path, const std::string& method,
                const Json& body) {
        // REST uses `path` and ignores `method`; the channel does the reverse, which is why a
        // channel call may pass an empty path.
        if (door == "rest") return send(request("POST", path, bearer(), body.dump())).body;
        // Connected on first use, then kept for the rest of the test. It names no agent, so no
        // agent hint goes along with the answers.
        if (!channel) channel = connect("door");
        return call(*channel, method, body)["result"];
    }

    // Empty until the first "ws" answer. GoogleTest builds a new fixture for each test, so no test
    // inherits a socket from another.
    std::shared_ptr<ChannelSink> channel;
};

TEST_F(ZervaRouterInteractions, ApprovalDecisionsAreTheSameThroughBothDoors) {
    // A null message stands for none (a table of optionals trips a false warning of the compiler).
    struct Case {
        Json body;
        bool approved;
        const char* message;
        std::string logged;
        // Turns the null pointer back into an empty optional, so a case without a message compares
        // equal to a callback that got none.
        Verdict verdict() const {
            return {approved, message ? std::optional<std::string>(message) : std::nullopt};
        }
    };
    // The table fixes an order of precedence. A boolean "approved" beats "decision"; decisions
    // match in any letter case, and "allow" is not among the accepting words. A true
    // "allow_for_session" approves even an unknown decision, but it cannot overturn "approved":
    // false, where only the message still says acceptForSession. Values of the wrong type count as
    // absent: "approved": 1 leaves the choice to "deny", and the message 3 is dropped.
    const std::vector<Case> cases = {
        {{{"decision", "ACCEPT"}}, true, nullptr, "同意"},
        {{{"decision", "approve"}, {"allow_for_session", false}}, true, nullptr, "同意"},
        {{{"decision", "allow"}}, false, nullptr, "拒绝"},
        {Json::object(), false, nullptr, "拒绝"},
        {{{"decision", "acceptForSession"}}, true, "acceptForSession", "本次会话允许"},
        {{{"decision", "Allow_Session"}, {"allow_for_session", false}},
         true,
         "acceptForSession",
         "本次会话允许"},
        {{{"decision", "nonsense"}, {"allow_for_session", true}}, true, "acceptForSession", "本次会话允许"},
        {{{"approved", false}, {"decision", "accept"}}, false, nullptr, "拒绝"},
        {{{"approved", false}, {"allow_for_session", true}}, false, "acceptForSession", "拒绝"},
        {{{"approved", true}, {"message", "ok"}}, true, "ok", "同意"},
        {{{"approved", 1}, {"decision", "deny"}, {"message", 3}}, false, nullptr, "拒绝"},
    };
    for (const std::string door : {"rest", "ws"}) {
        for (const Case& c : cases) {
            // The same id is registered anew for each case. This works because the answer before
            // took the previous entry off the list, which "matched": true below confirms.
            auto got = pendApproval();
            // A copy, so the table stays as it is for the second door and the failure text shows
            // the case without the added id.
            Json body = c.body;
            body["approval_id"] = "ap";
            const Json result = answer(door, "/api/approvals/resolve", "approval.resolve", body);
            EXPECT_EQ(
                result,
                (Json{{"ok", true}, {"approval_id", "ap"}, {"approved", c.approved}, {"matched", true}}))
                << door << " " << c.body;
            // An empty optional equals no Verdict, so this also fails when the callback did not
            // run.
            EXPECT_EQ(*got, c.verdict()) << door << " " << c.body;
            // The log line is the one place where the doors may differ: each has its own prefix
            // before the same verdict text.
            const std::string prefix = door == "rest" ? "收到审批结果（ap）：" : "WS 审批响应（ap）：";
            EXPECT_EQ(logMessages("Approval").back(), prefix + c.logged) << door << " " << c.body;
        }
    }
}

TEST_F(ZervaRouterInteractions, AnApprovalWithoutAnIdTakesTheFirstPendingOneAndASecondAnswerMatchesNothing) {
    for (const std::string door : {"rest", "ws"}) {
        // A question registered ahead of both approvals. An answer without an id must pass over it
        // and take the first approval, not the first entry of whatever kind.
        coordinator->registerPendingQuestion("q0", "s", "codex", "t", "q", {}, false, false, nullptr);
        auto first = pendApproval("ap1", "s-one");
        auto second = pendApproval("ap2", "s-two");
        // A watcher without an agent, so no agent filter hides an event from it. Its id carries
        // the door's name because each pass connects a new one.
        auto watcher = connect("watch-" + door);
        watcher->clear();
        // With neither an id nor a decision the answer is a refusal of ap1. The singular path and
        // "approval.respond" are second names for the calls used elsewhere, tested here along the
        // way.
        const Json result = answer(door, "/api/approval/resolve", "approval.respond", Json::object());
        EXPECT_EQ(result,
                  (Json{{"ok", true}, {"approval_id", "ap1"}, {"approved", false}, {"matched", true}}));
        EXPECT_EQ(*first, (Verdict{false, std::nullopt}));
        EXPECT_FALSE(*second);
        EXPECT_EQ(logMessages("Approval").back(),
                  (door == "rest" ? "收到审批结果（ap1）：拒绝" : "WS 审批响应（ap1）：拒绝"));

        // ap1 is gone by now, so this answer matches nothing. The reply still repeats the verdict
        // it was sent, and the event still goes out.
        const Json again = answer(door, "/api/approvals/resolve", "approval.resolve",
                                  {{"approval_id", "ap1"}, {"approved", true}, {"session_id", "from-body"}});
        EXPECT_EQ(again,
                  (Json{{"ok", true}, {"approval_id", "ap1"}, {"approved", true}, {"matched", false}}));
        // While the entry exists its own session is reported (s-one). Once it is gone, only the
        // body can name one (from-body).
        EXPECT_EQ(
            watcher->payloads("approval.resolved"),
            (std::vector<Json>{
                {{"approval_id", "ap1"}, {"request_id", "ap1"}, {"session_id", "s-one"}, {"approved", false}},
                {{"approval_id", "ap1"},
                 {"request_id", "ap1"},
                 {"session_id", "from-body"},
                 {"approved", true}},
            }));
        // ap2 and q0 are still unanswered here, and the next pass again expects ap1 to be the
        // first approval, so nothing old may stay ahead of it.
        coordinator->interruptAll();
        router->unregisterWebSocket(watcher->connectionID());
    }
}

TEST_F(ZervaRouterInteractions, AnUnmatchedAnswerFallsBackToTheBodyThenOverTheChannelToTheBoundSession) {
    // Resuming binds the socket to this session, the last source of a session id when neither an
    // entry nor the body gives one.
    const PylonSession bound = storedSession("codex", {});
    auto sink = connect("S", "codex");
    call(*sink, "session.resume", {{"session_id", bound.id}});
    sink->clear();
    router->handleWebSocketText(R"({"id":1,"method":"approval.resolve","params":{"approval_id":"gone"}})",
                                "S");
    router->handleWebSocketText(R"({"id":2,"method":"question.respond","params":{"question_id":"gone"}})",
                                "S");
    // REST has no socket to ask, so the session id of this event stays empty.
    send(request("POST", "/api/approvals/resolve", bearer(), R"({"approval_id":"gone"})"));
    // A body that does not parse counts as an empty one: the answer goes through with an empty id
    // and its event is still sent.
    send(request("POST", "/api/questions/respond", bearer(), "not json"));
    // One event for each answer, in the order sent: the channel's with the bound session, then the
    // one from REST without any.
    EXPECT_EQ(
        sink->payloads("approval.resolved"),
        (std::vector<Json>{
            {{"approval_id", "gone"}, {"request_id", "gone"}, {"session_id", bound.id}, {"approved", false}},
            {{"approval_id", "gone"}, {"request_id", "gone"}, {"session_id", ""}, {"approved", false}},
        }));
    EXPECT_EQ(sink->payloads("question.resolved"),
              (std::vector<Json>{
                  {{"question_id", "gone"}, {"request_id", "gone"}, {"session_id", bound.id}},
                  {{"question_id", ""}, {"request_id", ""}, {"session_id", ""}},
              }));
    // The log writes "default" for the missing id, while the event above carries the empty string.
    EXPECT_EQ(logMessages("Question").back(), "收到选项回复（default）：");
}

TEST_F(ZervaRouterInteractions, QuestionSelectionsAreTheSameThroughBothDoors) {
    struct Case {
        Json body;
        std::vector<std::string> selected;
        const char* freeText; // null: none
        std::string logged;
    };
    // "selected" wins when it is a list of strings, even an empty one, so "value": "x" beside it
    // is ignored. The mixed list ["a", 1] is passed over for "selected_values". An empty "value"
    // still counts as one selection, the empty string. For the free text, "free_text" goes before
    // "text".
    const std::vector<Case> cases = {
        {{{"value", "only"}}, {"only"}, nullptr, "only"},
        {{{"value", ""}}, {""}, nullptr, ""},
        {{{"selected", Json::array()}, {"value", "x"}}, {}, nullptr, ""},
        {{{"selected", {"a", 1}}, {"selected_values", {"b", "c"}}}, {"b", "c"}, nullptr, "b, c"},
        {{{"selected", {"a"}}, {"free_text", "mine"}, {"text", "other"}}, {"a"}, "mine", "a"},
        {{{"text", "other"}}, {}, "other", ""},
    };
    for (const std::string door : {"rest", "ws"}) {
        for (const Case& c : cases) {
            auto got = pendQuestion();
            Json body = c.body;
            // The id is sent as "request_id" here, yet the reply names it "question_id"; the call
            // after the loops uses "question_id" itself.
            body["request_id"] = "q";
            const Json result = answer(door, "/api/questions/respond", "option.select", body);
            EXPECT_EQ(result, (Json{{"ok", true}, {"question_id", "q"}, {"matched", true}}))
                << door << " " << c.body;
            EXPECT_EQ(*got, (Selection{c.selected,
                                       c.freeText ? std::optional<std::string>(c.freeText) : std::nullopt}))
                << door << " " << c.body;
            const std::string prefix = door == "rest" ? "收到选项回复（q）：" : "WS 选项回复（q）：";
            // Only the selected values are logged, joined by a comma and a space; free text does
            // not show, so the last case logs nothing after the prefix.
            EXPECT_EQ(logMessages("Question").back(), prefix + c.logged);
        }
    }
    auto got = pendQuestion("q2");
    // "question.resolve" is a further name for the same call. The path is empty because this door
    // does not use it.
    EXPECT_EQ(
        answer("ws", "", "question.resolve", {{"question_id", "q2"}, {"selected_values", {"z"}}})["matched"],
        true);
    EXPECT_EQ(*got, (Selection{{"z"}, std::nullopt}));
}

TEST_F(ZervaRouterInteractions, ResolvedEventsReachTheEntrysAgentAndSocketsWithoutOne) {
    // Connected in capitals on purpose: the socket must still hear the events of "codex".
    auto codex = connect("C", "CODEX");
    auto claude = connect("L", "claude");
    auto any = connect("A");
    auto asker = connect("Q", "claude");
    for (auto* s : {codex.get(), claude.get(), any.get()})
        s->clear();
    pendApproval("ap", "s1", "codex");
    call(*asker, "approval.resolve", {{"approval_id", "ap"}, {"decision", "accept"}});
    // The entry's agent wins over the asking socket's, and the asker gets no copy of another agent's event.
    EXPECT_EQ(codex->eventTypes(), std::vector<std::string>{"approval.resolved"});
    EXPECT_EQ(any->eventTypes(), std::vector<std::string>{"approval.resolved"});
    EXPECT_TRUE(claude->eventTypes().empty());
    EXPECT_TRUE(asker->eventTypes().empty());

    // Unmatched over REST: the request's agent hint filters; without one every socket hears it.
    send(request("POST", "/a/claude/api/questions/respond", bearer(), "{}"));
    // The hint is the agent in the path. The codex socket, checked next, stays at the one event it
    // had.
    EXPECT_EQ(claude->eventTypes(), std::vector<std::string>{"question.resolved"});
    EXPECT_EQ(codex->eventTypes().size(), 1u);
    send(request("POST", "/api/questions/respond", bearer(), "{}"));
    EXPECT_EQ(codex->eventTypes().size(), 2u);
    // The socket without an agent heard all three: the approval, the hinted question and the
    // unhinted one.
    EXPECT_EQ(any->eventTypes().size(), 3u);
}

TEST_F(ZervaRouterInteractions, PendingListFiltersByHintAndFallsBackToAllSessions) {
    pendApproval("ap-c", "s1", "codex");
    pendApproval("ap-l", "s2", "claude");
    // pendQuestion registers for "codex", so session s1 holds two codex entries and s2 a single
    // claude one.
    pendQuestion("q-c", "s1");
    // Keeps the order of the list, so the comparisons below check the order as well as the
    // members.
    const auto ids = [](const Json& list) {
        std::vector<std::string> out;
        for (const Json& item : list)
            out.push_back(item["id"]);
        return out;
    };

    Answer all = send(request("GET", "/api/interactions/pending", bearer()));
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body["ok"], true);
    EXPECT_EQ(all.body["agent_id"], "codex"); // the default agent, though nothing was filtered
    EXPECT_EQ(ids(all.body["pending"]), (std::vector<std::string>{"ap-c", "ap-l", "q-c"}));
    EXPECT_EQ(ids(all.body["approvals"]), (std::vector<std::string>{"ap-c", "ap-l"}));
    EXPECT_EQ(ids(all.body["questions"]), std::vector<std::string>{"q-c"});
    // The REST entry must be the coordinator's own dictionary, unchanged. Both sides pick ap-c
    // here.
    EXPECT_EQ(all.body["approvals"][0], coordinator->listPendingInteractions("s1", "codex")[0].jsonDict());

    // No entry belongs to the session "unknown", so the session filter is given up, but the agent
    // hint still holds: ap-l alone, not all three.
    Answer claude =
        send(request("GET", "/api/approvals/pending?session_id=unknown",
                     {{"x-zerva-agent", "claude"}, {"Authorization", std::string("Bearer ") + kToken}}));
    EXPECT_EQ(claude.body["agent_id"], "claude");
    EXPECT_EQ(ids(claude.body["pending"]), std::vector<std::string>{"ap-l"});
    Answer session = send(request("GET", "/a/codex/api/interactions/pending?session_id=s1", bearer()));
    EXPECT_EQ(ids(session.body["pending"]), (std::vector<std::string>{"ap-c", "q-c"}));
    // Without a hint the default agent does not filter: s2 yields claude's entry although the
    // default is codex.
    Answer elsewhere = send(request("GET", "/api/interactions/pending?session_id=s2", bearer()));
    EXPECT_EQ(ids(elsewhere.body["pending"]), std::vector<std::string>{"ap-l"});

    // A known path with the wrong method is a 404 even with a valid token; the right method
    // without a token is a 401.
    EXPECT_EQ(send(request("POST", "/api/approvals/pending", bearer(), "{}")).status, 404);
    EXPECT_EQ(send(request("GET", "/api/approvals/resolve", bearer())).status, 404);
    EXPECT_EQ(send(request("GET", "/api/interactions/pending")).status, 401);
}

TEST_F(ZervaRouterInteractions, ForkCopiesTheHistoryUpToAMessage) {
    // "m1" appears twice so that the cases can show which of the two ends the copy.
    const PylonSession source = storedSession("codex", {"m1", "m2", "m1", "m3"});
    struct Case {
        Json extra;
        size_t copied;
    };
    // The message named is copied too, and the first match counts: m1 gives 1 message, not 3, and
    // m2 gives 2. Spaces around the id are trimmed. An id that is not found, or not a string,
    // copies all 4.
    const std::vector<Case> cases = {
        {Json::object(), 4},
        {{{"up_to_message_id", "nope"}}, 4},
        {{{"up_to_message_id", " m1 "}}, 1},
        {{{"up_to_message_id", "m2"}}, 2},
        {{{"up_to_message_id", 7}}, 4},
    };
    for (const Case& c : cases) {
        Json body = c.extra;
        // Whitespace around the session id must be trimmed as well, or the source would not be
        // found.
        body["session_id"] = " " + source.id + "\n";
        Answer a = send(request("POST", "/api/sessions/fork", bearer(), body.dump()));
        // Stops the test on failure, since the lines below read the new session's id from this
        // body.
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body["message_count"], c.copied);
        auto fork = sessionStore->get(a.body["session_id"]);
        ASSERT_TRUE(fork);
        EXPECT_EQ(fork->messages,
                  std::vector<PylonMessage>(source.messages.begin(), source.messages.begin() + c.copied));
        // A fork begins a life of its own: its first revision, and no external session that it
        // would share with the source.
        EXPECT_EQ(fork->revision, 1);
        EXPECT_EQ(fork->externalSessionID, std::nullopt);
    }
    // Five forks later the source still has all its messages.
    EXPECT_EQ(sessionStore->get(source.id)->messages.size(), 4u);
}

TEST_F(ZervaRouterInteractions, ForkChoosesAgentModelTitleAndFolder) {
    PylonSession source = storedSession("codex", {"m1"}, "");
    source.revision = 9;
    source.externalSessionID = "native-1";
    sessionStore->upsert(source);
    // Counts the router's notices. One is expected for each successful fork.
    int changes = 0;
    router->setOnSessionsChanged([&] { ++changes; });

    struct Case {
        HTTPHeaderMap headers;
        Json extra;
        std::string agent, model, cwd;
    };
    // The agent is chosen from the target in the body, then the request's hint, then the source's
    // own agent; an unknown target is passed over. The model stays "model-x" only while the agent
    // stays codex, and a move to claude takes "sonnet". A given folder is trimmed and replaces the
    // source's.
    const std::vector<Case> cases = {
        {{}, Json::object(), "codex", "model-x", "/work/app"},
        {{}, {{"target_agent_id", "claude"}, {"cwd", " /else "}}, "claude", "sonnet", "/else"},
        {{{"x-zerva-agent", "claude"}}, Json::object(), "claude", "sonnet", "/work/app"},
        {{{"x-zerva-agent", "claude"}}, {{"target_agent_id", "codex"}}, "codex", "model-x", "/work/app"},
        {{}, {{"target_agent_id", "no-such-agent"}}, "codex", "model-x", "/work/app"},
    };
    for (const Case& c : cases) {
        Json body = c.extra;
        body["session_id"] = source.id;
        HTTPHeaderMap headers = c.headers;
        headers["Authorization"] = std::string("Bearer ") + kToken;
        Answer a = send(request("POST", "/api/sessions/fork", headers, body.dump()));
        ASSERT_EQ(a.status, 200);
        // The new id cannot be known beforehand, so it is read from the answer and put into the
        // expected object, which still proves that both id fields agree.
        const std::string id = a.body["session_id"];
        EXPECT_EQ(a.body, (Json{{"ok", true},
                                {"session_id", id},
                                {"stored_session_id", id},
                                {"agent_id", c.agent},
                                {"title", "会话 · 分叉"},
                                {"cwd", c.cwd},
                                {"model", c.model},
                                {"message_count", 1}}))
            << c.extra;
        EXPECT_EQ(sessionStore->get(id)->provider, c.agent);
    }
    // Has to come before the channel forks below, which would add to the count.
    EXPECT_EQ(changes, static_cast<int>(cases.size()));
    // The last case fell back to codex and copied the source's single message, hence this name and
    // the 1.
    EXPECT_EQ(logMessages("Fork").back(),
              "已分叉会话至 " + router->resolveAgent("codex").displayName + "（保留 1 条上下文）");

    // A fork of a fork appends the mark again; over the channel the socket's agent is the default.
    auto sink = connect("S", "claude");
    // The source belongs to codex, but the socket's agent comes before it, as the header does over
    // REST.
    Json first = call(*sink, "session.fork", {{"session_id", source.id}})["result"];
    EXPECT_EQ(first["agent_id"], "claude");
    Json second = call(*sink, "session.fork", {{"session_id", first["session_id"]}})["result"];
    EXPECT_EQ(second["title"], "会话 · 分叉 · 分叉");
    EXPECT_EQ(second["model"], "sonnet");
}

TEST_F(ZervaRouterInteractions, ForkOfAnUnknownSessionIs404OverRestAndAnRPCErrorOverTheChannel) {
    int changes = 0;
    router->setOnSessionsChanged([&] { ++changes; });
    // The id is trimmed before it is looked up and repeated in the message.
    Answer missing = send(request("POST", "/api/sessions/fork", bearer(), R"({"session_id":" nope "})"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, (Json{{"ok", false}, {"error", {{"message", "未找到原会话：nope"}}}}));
    // A body that is JSON but not an object names no session, so the message ends after the colon.
    Answer blank = send(request("POST", "/api/sessions/fork", bearer(), "[]"));
    EXPECT_EQ(blank.body, (Json{{"ok", false}, {"error", {{"message", "未找到原会话："}}}}));
    auto sink = connect("S");
    EXPECT_EQ(call(*sink, "session.fork", {{"session_id", "nope"}}), rpcError(1, -32004, "分叉会话失败"));
    // A refused fork changes no session, so the notice must not fire.
    EXPECT_EQ(changes, 0);
}

} // namespace
