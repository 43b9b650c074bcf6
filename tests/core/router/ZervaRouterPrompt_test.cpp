// prompt.submit, the turn's events and what it stores, the queue and its drain, steering with the
// generation rule, and the push and interrupt routes, against a router with scripted agent turns.
#include "PromptFixture.hpp"
#include "core/models/MessageText.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

using ZervaRouterPrompt = PromptRouterTest;

// The default mode is "queue", so a prompt sent while the session is busy waits unless a test asks
// for "steer" or "interrupt".
Json submitParams(const std::string& sessionID, const std::string& text, const std::string& mode = "queue") {
    return {{"session_id", sessionID}, {"text", text}, {"mode", mode}};
}

// The tests that use post() first write this value to the config's pairingToken, so that the
// Bearer header matches it.
constexpr const char* kToken = "PairTokenPairTokenPairToken1";

HTTPRequestData post(const std::string& path, const std::string& body, const std::string& method = "POST") {
    return HTTPRequestData(method, path,
                           {{"Host", "127.0.0.1"}, {"Authorization", std::string("Bearer ") + kToken}}, body,
                           "127.0.0.1");
}

// Returns null JSON and leaves *status untouched when the response is not buffered. A caller that
// starts status at 0 therefore sees a mismatch and not a false pass.
Json bodyOf(const HTTPResponseKind& response, int* status = nullptr) {
    const auto* buffered = response.asBuffered();
    if (!buffered) return nullptr;
    if (status) *status = buffered->status;
    return Json::parse(buffered->body);
}

// For conditions that no sink event announces. The condition runs on the calling thread with no
// lock held here, so it has to take its own. It is tested at least once, and after 20 seconds the
// result is false, so a stuck turn fails the test and does not hang it.
bool waitUntil(const std::function<bool()>& test) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!test()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

// The first line of a goal command is cut off and its value becomes goal_verify_command, but only
// when text follows: " /goal verify: true \nfix it\n" runs as "fix it", while the same command
// alone stays an ordinary prompt. A round limit of 10 is capped to 6; 0 and the string "3" set
// nothing. Of the options, strings, booleans and integers arrive as strings, and a list, an object
// and a real number are dropped.
TEST_F(ZervaRouterPrompt, ParametersBecomePromptAndTurnOptions) {
    struct Case {
        Json params;
        std::string prompt;
        std::map<std::string, std::string> options; // expected among the turn's settings
        std::vector<std::string> absent;
    };
    // Verify commands that pass, so no round is fed back as a prompt of its own.
    const std::vector<Case> cases = {
        {{{"text", " /goal verify: true \nfix it\n"}}, "fix it", {{"goal_verify_command", "true"}}, {}},
        {{{"text", "/goal verify: true"}}, "/goal verify: true", {}, {"goal_verify_command"}},
        {{{"text", "/goal build it"}}, "/goal build it", {}, {"goal_verify_command"}},
        {{{"text", "a"}, {"goal_max_rounds", 10}, {"goal_verify_command", "  ls "}},
         "a",
         {{"goal_max_rounds", "6"}, {"goal_verify_command", "ls"}},
         {}},
        {{{"text", "b"}, {"goal_max_rounds", 0}}, "b", {}, {"goal_max_rounds"}},
        {{{"text", "c"}, {"goal_max_rounds", "3"}}, "c", {}, {"goal_max_rounds"}},
        {{{"text", "d"},
          {"options",
           {{"o_str", "x"},
            {"o_bool", true},
            {"o_int", 5},
            {"o_list", {1}},
            {"o_obj", Json::object()},
            {"o_real", 1.5}}}},
         "d",
         {{"o_str", "x"}, {"o_bool", "true"}, {"o_int", "5"}},
         {"o_list", "o_obj", "o_real"}},
    };
    auto sink = connect("S1");
    // The index serves as request id and as position in prompts and settings. The sink's counts
    // run on across cases, so case i waits for i + 1 ends, which also keeps the turns strictly one
    // after another.
    for (size_t i = 0; i < cases.size(); ++i) {
        PylonSession session = newSession();
        Json params = cases[i].params;
        params["session_id"] = session.id;
        submit(sink, static_cast<int>(i), params);
        ASSERT_TRUE(sink->waitFor("turn.completed", i + 1)) << i;
        // The turns write these vectors from elsewhere, so they are read under the mutex. The size
        // is asserted first because the indexing below relies on it.
        std::lock_guard lock(promptsMutex);
        ASSERT_EQ(prompts.size(), i + 1);
        EXPECT_EQ(prompts[i], cases[i].prompt) << i;
        for (const auto& [key, value] : cases[i].options)
            EXPECT_EQ(settings[i].count(key) ? settings[i].at(key) : "<none>", value) << i << " " << key;
        for (const auto& key : cases[i].absent)
            EXPECT_EQ(settings[i].count(key), 0u) << i << " " << key;
    }
}

TEST_F(ZervaRouterPrompt, TheHistoryReachesOnlyTheDriversThatSendItAndALongPromptIsStoredCut) {
    // Both are captured by value in the script, so it never refers to locals of this body, however
    // long the script is kept.
    auto histories = std::make_shared<std::vector<std::vector<std::string>>>();
    auto historiesMutex = std::make_shared<std::mutex>();
    script("", [histories, historiesMutex](AgentTurn& turn) {
        {
            // Recorded before the events go out, so whoever has seen turn.completed finds the
            // entry. The inner block releases the mutex before onEvent runs, which keeps the
            // router's work outside this lock.
            std::lock_guard lock(*historiesMutex);
            histories->emplace_back();
            for (const PylonMessage& m : turn.history)
                histories->back().push_back(m.content);
        }
        turn.onEvent(E::textDelta("ok"));
        turn.onEvent(E::completed());
    });
    // Cut by its message, a prompt moves into it (its buffer at most twice what the message keeps) or is
    // copied from.
    const std::string longPrompt(MessageText::kKeptBytes + 100, 'p');
    // One byte past twice the limit, so this prompt is copied from, while longPrompt, 100 bytes
    // over the limit, is moved.
    const std::string longerPrompt(2 * MessageText::kKeptBytes + 1, 'q');
    // The expectation uses the same function as the stored message, so the test checks where the
    // cut applies and not how the cut is made.
    const std::string keptPrompt = MessageText::kept(longPrompt);
    // The two command-line modes get an empty history. The other two get the stored messages, and
    // these already include the prompt being run, in its cut form: for nativeRuntime the history
    // ends with keptPrompt although the turn's own prompt is whole.
    struct Case {
        AgentAdapterMode mode;
        std::string prompt;
        std::vector<std::string> history; // as the driver sees it
    } cases[] = {
        {AgentAdapterMode::customCommand, "hi", {}},
        {AgentAdapterMode::claudeStreamJSON, longPrompt, {}},
        {AgentAdapterMode::claudeStreamJSON, longerPrompt, {}},
        {AgentAdapterMode::openAICompatible, "hi", {"before", "hi"}},
        {AgentAdapterMode::nativeRuntime, longPrompt, {"before", keptPrompt}},
    };
    PylonMessage before;
    before.content = "before";
    auto sink = connect("S1");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The mode is switched before the session is made and the prompt submitted, so the turn is
        // built for this case's driver.
        configStore->update([&](ZervaConfig& config) { config.agents[0].mode = c.mode; });
        PylonSession session = newSession();
        sessionStore->appendMessage(session.id, before, false);
        submit(sink, static_cast<int>(i), submitParams(session.id, c.prompt));
        ASSERT_TRUE(sink->waitFor("turn.completed", i + 1)) << i;
        {
            std::lock_guard lock(*historiesMutex);
            ASSERT_EQ(histories->size(), i + 1);
            EXPECT_EQ(histories->at(i), c.history) << i;
        }
        EXPECT_EQ(promptsRun().at(i), c.prompt) << "the agent gets the whole prompt " << i;
        std::optional<PylonSession> stored = sessionStore->get(session.id);
        ASSERT_TRUE(stored);
        // The message put in beforehand, the prompt and the reply, which is why index 1 below is
        // the prompt.
        ASSERT_EQ(stored->messages.size(), 3u) << i;
        EXPECT_EQ(stored->messages[1].content, MessageText::kept(c.prompt)) << i;
    }
}

// The session is checked before the text: request 2 has neither a known session nor any text and
// gets the session error. A real id behind a path step counts as unknown too. Blank text in a real
// session is no error but a result with the status "rejected".
TEST_F(ZervaRouterPrompt, NoSessionOrNoTextIsRefusedBeforeAnythingIsStored) {
    auto sink = connect("S1");
    PylonSession session = newSession();
    // For a refused request result() yields the error object, so it can be compared in the same
    // way as a normal result.
    const Json missing = {{"code", -32004}, {"message", "会话不存在，请重新打开"}};
    submit(sink, 1, submitParams("", "hello"));
    submit(sink, 2, submitParams("no-such-session", ""));
    submit(sink, 3, submitParams("../" + session.id, "hello"));
    submit(sink, 4, submitParams(session.id, " \n "));
    EXPECT_EQ(sink->result(1), missing);
    EXPECT_EQ(sink->result(2), missing);
    EXPECT_EQ(sink->result(3), missing);
    EXPECT_EQ(sink->result(4), (Json{{"status", "rejected"}}));
    EXPECT_TRUE(sessionStore->get(session.id)->messages.empty());
    // Still the one session made above: an unknown id must not create a session.
    EXPECT_EQ(sessionStore->list(std::nullopt, std::nullopt, 10, 0).total, 1);
    EXPECT_TRUE(sink->eventTypes().empty());
}

TEST_F(ZervaRouterPrompt, ATurnStreamsStoresTitlesOnceAndRecordsEstimatedUsage) {
    script("full", [](AgentTurn& turn) {
        turn.onEvent(E::externalSessionID("ext-1"));
        turn.onEvent(E::reasoningDelta("think"));
        turn.onEvent(E::textDelta("Hel"));
        turn.onEvent(E::textDelta("lo"));
        turn.onEvent(E::toolStart("t1", "Bash"));
        turn.onEvent(E::toolComplete("t1", "Bash", std::string(500, 'x')));
        // Zero counts are treated as not reported, which leads to the estimate checked below.
        turn.onEvent(E(E::Usage{0, 0, std::nullopt, std::nullopt}));
        // Text has already been streamed, so the final text is the joined deltas, "Hello", and
        // this argument must not show up in the event or in the store.
        turn.onEvent(E::completed("ignored final"));
    });
    auto sink = connect("S1");
    // Made without a title, so the first prompt supplies one. Tests that pass "t" avoid the extra
    // session.title event.
    PylonSession session = newSession();
    submit(sink, 1, submitParams(session.id, "full run please"));
    ASSERT_TRUE(sink->waitFor("turn.completed"));
    EXPECT_EQ(sink->result(1), (Json{{"status", "accepted"}, {"session_id", session.id}}));
    // The external session id and the usage report reach the store and the tracker but send
    // nothing to the socket. The title comes before anything from the agent.
    EXPECT_EQ(sink->eventTypes(),
              (std::vector<std::string>{"session.title", "reasoning.delta", "message.delta", "message.delta",
                                        "tool.start", "tool.complete", "turn.completed"}));
    EXPECT_EQ(
        sink->payloads("session.title")[0],
        (Json{{"session_id", session.id}, {"stored_session_id", session.id}, {"title", "full run please"}}));
    EXPECT_EQ(sink->payloads("tool.complete")[0]["output"], std::string(400, 'x'));
    EXPECT_EQ(sink->payloads("turn.completed")[0],
              (Json{{"session_id", session.id}, {"final_text", "Hello"}}));

    PylonSession stored = *sessionStore->get(session.id);
    EXPECT_EQ(stored.externalSessionID, "ext-1");
    // The tool call is stored ahead of the reply even though text was streamed before it, because
    // the reply is one message written at the end, with the reasoning attached.
    ASSERT_EQ(stored.messages.size(), 3u);
    EXPECT_EQ(stored.messages[0].content, "full run please");
    EXPECT_EQ(stored.messages[1].role, PylonMessage::Role::tool);
    // The cut to 400 applies to the output alone; with the name and the newline the stored content
    // has 405 characters.
    EXPECT_EQ(stored.messages[1].content, "Bash\n" + std::string(400, 'x'));
    EXPECT_EQ(stored.messages[1].toolStatus, "done");
    EXPECT_EQ(stored.messages[2].role, PylonMessage::Role::assistant);
    EXPECT_EQ(stored.messages[2].content, "Hello");
    EXPECT_EQ(stored.messages[2].reasoning, "think");
    // No counts reported: at least 80 in and 40 out, priced by the model's name.
    const double cost = UsageCostTracker::estimateUSD("m1", 80, 40);
    EXPECT_EQ(usageOf(session.id), (UsageCostTracker::SessionUsage{session.id, 80, 40, cost, 1}));
    EXPECT_EQ(router->usageTracker()->snapshot().byAgentToday,
              (std::vector<UsageCostTracker::AgentUsageBreakdown>{{"fake", "Fake", 80, 40, cost, 1}}));

    submit(sink, 2, submitParams(session.id, "second"));
    ASSERT_TRUE(sink->waitFor("turn.completed", 2));
    // The count is still one after the second turn: a session that has its title is not renamed.
    EXPECT_EQ(sink->payloads("session.title").size(), 1u);
}

TEST_F(ZervaRouterPrompt, AFailedTurnSendsErrorKeepsOnlyThePromptAndFreesTheSession) {
    script("boom", [](AgentTurn& turn) {
        turn.onEvent(E::textDelta("partial"));
        turn.onEvent(E::failed("进程异常退出"));
        // An end that follows the failure must be ignored. If it counted, the wait for
        // turn.completed below could be met by this turn, and its partial reply would make four
        // stored messages.
        turn.onEvent(E::completed("late"));
    });
    auto sink = connect("S1");
    PylonSession session = newSession("t");
    submit(sink, 1, submitParams(session.id, "boom"));
    ASSERT_TRUE(sink->waitFor("error"));
    EXPECT_EQ(sink->payloads("error")[0], (Json{{"session_id", session.id}, {"message", "进程异常退出"}}));
    // Whether it starts at once or right after the hand-over, it runs.
    submit(sink, 2, submitParams(session.id, "after"));
    ASSERT_TRUE(sink->waitFor("turn.completed"));
    auto messages = sessionStore->get(session.id)->messages;
    ASSERT_EQ(messages.size(), 3u); // boom, after, its reply
    EXPECT_EQ(messages[0].content, "boom");
    EXPECT_EQ(messages[1].content, "after");
    // One push for two turns: the failed one sends it and the completed one adds none.
    ASSERT_EQ(pushed().size(), 1u);
    EXPECT_EQ(pushed()[0].title, "Fake 任务中断");
    EXPECT_EQ(pushed()[0].body, "进程异常退出");
}

TEST_F(ZervaRouterPrompt, TheToolStepBreakerStopsTheTurnAndFreesTheSession) {
    configStore->update([](ZervaConfig& c) {
        c.safetyPolicy.enabled = true;
        c.safetyPolicy.maxToolStepsPerTurn = 2;
    });
    script("loop", [shared = shared](AgentTurn& turn) {
        for (int i = 1; i <= 3; ++i)
            turn.onEvent(E::toolStart("t" + std::to_string(i), "Bash"));
        // No one opens the gate "never", so only the run's stop token ends this wait. The turn
        // thus cannot finish by itself, and the error must come from the breaker.
        if (shared->gates.wait("never", turn.run->stopToken())) turn.onEvent(E::completed());
    });
    auto sink = connect("S1");
    PylonSession session = newSession("t");
    submit(sink, 1, submitParams(session.id, "loop"));
    ASSERT_TRUE(sink->waitFor("error"));
    const std::string message = "单轮工具调用步数已超过上限（2 步），已自动硬熔断停止任务以防失控。";
    EXPECT_EQ(sink->payloads("error")[0],
              (Json{{"session_id", session.id}, {"message", message}, {"code", "max_tool_steps"}}));
    // With a limit of 2 the third start trips the breaker and is not passed on to the socket.
    EXPECT_EQ(sink->payloads("tool.start").size(), 2u);
    EXPECT_EQ(sessionStore->get(session.id)->messages.size(), 3u); // the prompt and two tool calls
    // The runner reports nothing for the stopped run; the session must not stay busy.
    submit(sink, 2, submitParams(session.id, "next"));
    ASSERT_TRUE(sink->waitFor("turn.completed"));
}

TEST_F(ZervaRouterPrompt, ABudgetRefusalSendsItsCodeKeepsThePromptAndDrains) {
    // Today's ledger already holds 1.50 USD (another session's turn) against a budget of 1.00.
    setPolicy([](SafetyPolicy& p) { p.dailyBudgetUSD = 1.0; });
    // The cost is given directly with zero token counts, so the day's total is exactly 1.50 before
    // the first prompt.
    router->usageTracker()->recordUsage({"earlier", "fake", "Fake", "m1", 0, 0, 1.5}, SafetyPolicy{});
    auto sink = connect("S1");
    PylonSession session = newSession("t");
    submit(sink, 1, submitParams(session.id, "expensive"));
    ASSERT_TRUE(sink->waitFor("error"));
    const std::string refusal =
        "已触及今日估算预算上限（$1.50 / $1.00），已硬熔断暂停自动派单。可在「安全与用量」中上调限额。";
    EXPECT_EQ(sink->payloads("error")[0],
              (Json{{"session_id", session.id}, {"message", refusal}, {"code", "daily_budget"}}));
    // The budget is checked before the agent is called but after the prompt is stored, so the
    // user's text survives the refusal and no usage is recorded for the session.
    EXPECT_TRUE(promptsRun().empty()); // the agent got no request
    EXPECT_EQ(sessionStore->get(session.id)->messages.size(), 1u);
    EXPECT_EQ(usageOf(session.id), std::nullopt);
    ASSERT_EQ(pushed().size(), 1u);
    EXPECT_EQ(pushed()[0].title, "预算熔断保护已触发");
    EXPECT_EQ(pushed()[0].category, ZeroKnowledgePushAlert::Category::alert);

    // A budget the next turn reaches only by its own cost lets it run and says so afterwards.
    setPolicy([](SafetyPolicy& p) { p.dailyBudgetUSD = 1.5001; });
    // 1.50 is below 1.5001, so the turn may start; its own estimated cost, for at least 80 tokens
    // in and 40 out, then takes the total past the limit.
    submit(sink, 2, submitParams(session.id, "cheap"));
    ASSERT_TRUE(sink->waitFor("turn.completed"));
    EXPECT_EQ(usageOf(session.id)->turnCount, 1);
    ASSERT_EQ(pushed().size(), 2u); // sent before the turn's end
    EXPECT_EQ(pushed()[1].title, "预算提醒");
    // Both amounts are shown with two decimals, so 1.5001 reads as $1.50, and so does the slightly
    // higher total.
    EXPECT_EQ(pushed()[1].body, "本轮完成后已触及今日预算上限（$1.50 / $1.50），后续任务将暂停。");
    bool logged = false;
    // The local variable hides the fixture's function of the same name, hence this->.
    for (const auto& entry : this->logged())
        logged = logged || (entry.source == "Budget" && entry.level == PylonLogEntry::Level::warning &&
                            entry.message == pushed()[1].body);
    EXPECT_TRUE(logged);
}

TEST_F(ZervaRouterPrompt, QuickPromptsQueueInOrderAndAQueueWhoseSocketLeftRunsOnTheFallback) {
    // The gate holds the first turn open, so the next two prompts are sure to find the session
    // busy.
    gated("first");
    auto a = connect("A");
    auto b = connect("B");
    PylonSession session = newSession("t");
    submit(a, 1, submitParams(session.id, "first"));
    submit(b, 2, submitParams(session.id, "second"));
    submit(a, 3, submitParams(session.id, "third"));
    EXPECT_EQ(a->result(1)["status"], "accepted");
    Json queued = b->result(2);
    EXPECT_EQ(queued["status"], "queued");
    // Positions start at 1 and the count covers waiting prompts only, not the running one.
    EXPECT_EQ(queued["queue_position"], 1);
    EXPECT_EQ(queued["queue_count"], 1);
    EXPECT_EQ(queued["desktop_running"], false);
    EXPECT_EQ(a->result(3)["queue_position"], 2);
    EXPECT_EQ(b->payloads("prompt.queued")[0]["queue_id"], queued["queue_id"]);
    // Both sockets see each snapshot; the last lists both prompts in order.
    ASSERT_EQ(a->payloads("queue.updated").size(), 2u);
    Json listing = a->payloads("queue.updated")[1]["queued_prompts"];
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0]["text"], "second");
    EXPECT_EQ(listing[0]["source"], "zerva");
    EXPECT_EQ(listing[1]["text"], "third");

    // B leaves while its prompt "second" is still queued and before the gate opens. The prompt
    // must not be lost with its socket: it runs in its turn and its events go to A.
    router->unregisterWebSocket("B");
    gates.open("first");
    ASSERT_TRUE(a->waitFor("turn.completed", 3));
    EXPECT_EQ(promptsRun(), (std::vector<std::string>{"first", "second", "third"}));
    auto dequeued = a->payloads("prompt.dequeued");
    ASSERT_EQ(dequeued.size(), 2u);
    // queue_count is taken after the removal, so the two events carry 1 and 0.
    EXPECT_EQ(dequeued[0], (Json{{"session_id", session.id},
                                 {"queue_id", queued["queue_id"]},
                                 {"queue_count", 1},
                                 {"text", "second"}}));
    EXPECT_EQ(dequeued[1]["queue_count"], 0);
    EXPECT_TRUE(b->payloads("prompt.dequeued").empty());
    EXPECT_EQ(a->payloads("turn.completed")[1]["final_text"], "re:second");
}

// The order matters: the old turn is stopped in its end handling, the steer takes over the
// session, and only then may the old end go on. Without that hold the old turn could finish first
// and the overlap would go untested.
TEST_F(ZervaRouterPrompt, TheEndOfASteeredTurnNeitherDrainsNorFreesTheSession) {
    // The first turn's end is held inside its usage callback until the steer has replaced it.
    std::mutex m;
    std::condition_variable cv;
    bool inUsage = false, release = false;
    router->setOnUsageChanged([&] {
        std::unique_lock lock(m);
        // Only the first usage change is held; the turns that follow pass straight through. The
        // time limit on the wait keeps a failed assertion from blocking the turn for good.
        if (inUsage) return;
        inUsage = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
    });
    // Named by the words the router puts before a steering text, so the replacing turn stays open
    // and the session busy until this gate is opened.
    gated("[中途纠偏指令]");
    auto sink = connect("S1");
    PylonSession session = newSession("t");
    submit(sink, 1, submitParams(session.id, "old"));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inUsage; }));
    }
    // The mode is trimmed and its case ignored, so this counts as "steer".
    submit(sink, 2, submitParams(session.id, "fix", "  STEER "));
    EXPECT_EQ(sink->result(2), (Json{{"status", "steer"}, {"session_id", session.id}}));
    EXPECT_EQ(sink->payloads("turn.steered")[0], (Json{{"session_id", session.id}, {"mode", "steer"}}));
    submit(sink, 3, submitParams(session.id, "waiting"));
    EXPECT_EQ(sink->result(3)["status"], "queued");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(sink->waitFor("turn.completed")); // the old turn's own end
    EXPECT_EQ(usageOf(session.id)->turnCount, 1);

    // The old end left the queue alone, so the session is still busy.
    submit(sink, 4, submitParams(session.id, "later"));
    EXPECT_EQ(sink->result(4)["status"], "queued");
    EXPECT_TRUE(sink->payloads("prompt.dequeued").empty());

    gates.open("[中途纠偏指令]");
    // The four ends are those of the old turn, the steered one and the two queued prompts.
    ASSERT_TRUE(sink->waitFor("turn.completed", 4));
    EXPECT_EQ(promptsRun(), (std::vector<std::string>{"old", "[中途纠偏指令] 请立刻按以下调整继续处理：\nfix",
                                                      "waiting", "later"}));
}

TEST_F(ZervaRouterPrompt, InterruptDropsTheQueueAndSteerKeepsIt) {
    // This gate is never opened, so a busy turn can end only by being stopped.
    gated("busy");
    for (const std::string mode : {"interrupt", "steer"}) {
        // A new sink and session for each mode, so the event counts start from zero.
        auto sink = connect("S-" + mode);
        PylonSession session = newSession("t");
        submit(sink, 1, submitParams(session.id, "busy"));
        // The delta shows that the agent is really at work before anything is queued or stopped.
        ASSERT_TRUE(sink->waitFor("message.delta"));
        submit(sink, 2, submitParams(session.id, "q1"));
        submit(sink, 3, submitParams(session.id, "q2"));
        submit(sink, 4, submitParams(session.id, "now", mode));
        EXPECT_EQ(sink->result(4)["status"], mode);
        const size_t expected = mode == "interrupt" ? 1 : 3; // the new turn, then the kept queue
        ASSERT_TRUE(sink->waitFor("turn.completed", expected)) << mode;
        // For "interrupt" this asks for 0 events and passes at once; for "steer" it asks for 2,
        // one each for q1 and q2.
        ASSERT_TRUE(sink->waitFor("prompt.dequeued", expected - 1)) << mode;
        // The interrupted busy turn says nothing more.
        EXPECT_EQ(sink->payloads("turn.completed").size(), expected) << mode;
        EXPECT_EQ(sink->payloads("turn.completed")[0]["final_text"],
                  mode == "interrupt" ? "re:now" : "re:[中途纠偏指令] 请立刻按以下调整继续处理：\nnow");
    }
}

TEST_F(ZervaRouterPrompt, PushRegistrationAnswers) {
    configStore->update([](ZervaConfig& c) { c.pairingToken = kToken; });
    struct Case {
        std::string body;
        int status;
        Json answer;
    };
    // Having no cloud login is not an error for the device: the registration is accepted with
    // status 200, and only cloud_synced tells the difference.
    const Json notSignedIn = {
        {"ok", true}, {"cloud_synced", false}, {"detail", "Zerva 尚未登录云账号，已暂存设备推送身份"}};
    // An empty platform and a string in place of a boolean are tolerated. A blank id, a key that
    // is not a string and a body that is not JSON all end in the same 400 answer.
    const std::vector<Case> cases = {
        {R"({"device_id":"D1","e2ee_pub_key":"K"})", 200, notSignedIn},
        {R"({"device_id":"D1","e2ee_pub_key":"K","platform":"","sandbox":"true"})", 200, notSignedIn},
        {R"({"device_id":"  ","e2ee_pub_key":"K"})",
         400,
         {{"error", {{"message", "缺少 device_id 或 e2ee_pub_key"}}}}},
        {R"({"device_id":"D1","e2ee_pub_key":7})",
         400,
         {{"error", {{"message", "缺少 device_id 或 e2ee_pub_key"}}}}},
        {"not json", 400, {{"error", {{"message", "缺少 device_id 或 e2ee_pub_key"}}}}},
    };
    for (const Case& c : cases) {
        int status = 0;
        Json body = bodyOf(router->handleHTTP(post("/api/push/register", c.body)), &status);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(body, c.answer) << c.body;
    }
    int status = 0;
    EXPECT_EQ(bodyOf(router->handleHTTP(post("/api/push/test", "")), &status),
              (Json{{"ok", false}, {"delivered", 0}, {"detail", "Zerva 尚未登录云账号"}}));
    EXPECT_EQ(status, 200);

    // Without a dispatcher the register route reports the failure in its body, while the test
    // route answers 503.
    router->setPushDispatcher(nullptr);
    EXPECT_EQ(bodyOf(router->handleHTTP(post("/api/push/register", cases[0].body))),
              (Json{{"ok", false}, {"cloud_synced", false}, {"detail", "推送分发器未初始化"}}));
    EXPECT_EQ(bodyOf(router->handleHTTP(post("/api/push/test", "")), &status),
              (Json{{"error", {{"message", "推送分发器未就绪"}}}}));
    EXPECT_EQ(status, 503);
    bodyOf(router->handleHTTP(post("/api/push/test", "", "GET")), &status);
    EXPECT_EQ(status, 404);
}

TEST_F(ZervaRouterPrompt, RemoteInterruptStopsOneOrAllTurnsAndServesTheQueue) {
    configStore->update([](ZervaConfig& c) {
        c.pairingToken = kToken;
        c.safetyPolicy.serializePerAccount = false; // both sessions' turns run at once
    });
    // Matches both "slow" prompts but not the queued one, which can therefore finish once it
    // starts.
    gated("slow");
    auto sink = connect("S1");
    PylonSession one = newSession("t1");
    PylonSession two = newSession("t2");
    submit(sink, 1, submitParams(one.id, "slow one"));
    submit(sink, 2, submitParams(one.id, "queued after one"));
    submit(sink, 3, submitParams(two.id, "slow two"));
    // One delta from each session, so both turns are running when the first is interrupted.
    ASSERT_TRUE(sink->waitFor("message.delta", 2));

    // The id is sent with spaces around it and comes back trimmed.
    Json answer =
        bodyOf(router->handleHTTP(post("/api/chat/interrupt", "{\"session_id\":\" " + one.id + " \"}")));
    EXPECT_EQ(answer, (Json{{"ok", true}, {"session_id", one.id}}));
    ASSERT_TRUE(sink->waitFor("turn.completed")); // the queued prompt of the stopped session runs
    EXPECT_EQ(sink->payloads("turn.completed")[0]["final_text"], "re:queued after one");
    EXPECT_TRUE(coordinator->isRunning(two.id));
    // The runner may still count the turn as running when its end reaches the sink. Without this
    // wait the next request could stop two turns, and the count of 1 below would fail.
    ASSERT_TRUE(waitUntil([&] { return !coordinator->isRunning(one.id); }));

    // A blank id means all sessions; only the second one still has a turn to stop.
    answer = bodyOf(router->handleHTTP(post("/api/chat/interrupt", R"({"session_id":"   "})")));
    EXPECT_EQ(answer, (Json{{"ok", true}, {"interrupted_count", 1}}));
    // Checked without waiting: the session must be free by the time the route answers, and so the
    // next prompt is accepted and not queued.
    EXPECT_FALSE(coordinator->isRunning(two.id));
    submit(sink, 4, submitParams(two.id, "fresh"));
    EXPECT_EQ(sink->result(4)["status"], "accepted");
    // An empty body also means all. The "fresh" turn may or may not have ended by now, so only the
    // presence of the count is checked, not its value.
    answer = bodyOf(router->handleHTTP(post("/api/chat/interrupt", "")));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_TRUE(answer.contains("interrupted_count"));
}

TEST_F(ZervaRouterPrompt, APromptWhileTheRunnerRunsTheSessionWaitsAndStartsWhenItIsIdle) {
    gated("desktop");
    PylonSession session = newSession("t");
    AgentProfile agent = configStore->current().agents.front();
    // Started on the coordinator directly, so the router has no turn of its own for this session
    // and must learn from the runner that it is busy.
    coordinator->runTurn(session, agent, "desktop turn", {}, SafetyPolicy{}, {}, [](const E&) {});
    // Waits until the agent has the prompt; submitting earlier could find the session idle and
    // start at once.
    ASSERT_TRUE(waitUntil([&] { return promptsRun().size() == 1; }));
    auto sink = connect("S1");
    submit(sink, 1, submitParams(session.id, "from phone"));
    EXPECT_EQ(sink->result(1)["status"], "queued");
    EXPECT_EQ(sink->result(1)["desktop_running"], false);
    gates.open("desktop");
    // No turn of ours ends here: the monitor starts the prompt once the runner is idle.
    ASSERT_TRUE(sink->waitFor("turn.completed"));
    EXPECT_EQ(sink->payloads("prompt.dequeued").size(), 1u);
    EXPECT_EQ(sink->payloads("turn.completed")[0]["final_text"], "re:from phone");
}
