// The OpenAI-compatible endpoint through handleHTTP, with a scripted driver behind the coordinator.
#include "RouterFixture.hpp"
#include "core/router/OpenAIChunkFrame.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <condition_variable>
#include <filesystem>
#include <future>

using namespace zerva;
using namespace zerva::testing;

namespace {

using E = AgentTurnEvent;
using Script = std::function<void(AgentTurn&)>;

// The patterns passed in carry their own ^ and $, so a match covers the whole text.
bool fullMatch(const std::string& pattern, const std::string& text) {
    return Regex::compile(pattern)->matches(text);
}

// Blocks a driver until its run is interrupted (bounded); true when it was.
bool waitUntilInterrupted(ActiveRun& run) {
    // Nothing notifies this condition variable and the predicate stays false, so the wait ends
    // only on the stop request or after 20 seconds. It has to be condition_variable_any, the one
    // with a wait that takes a stop token.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    std::stop_token token = run.stopToken();
    cv.wait_for(lock, token, std::chrono::seconds(20), [] { return false; });
    // The wait's own result is the predicate's, false in both cases, so the run is asked instead.
    return run.interrupted();
}

// Reads an event stream to its end (bounded); `ended` is false when it did not end within 20 s.
struct StreamRead {
    std::vector<std::string> chunks;
    bool ended = false;
};
StreamRead readStream(SSEChunkStream& stream) {
    StreamRead read;
    for (;;) {
        // Shared with the callback: after a timeout this function returns while the stream may
        // still hold the callback, and a later chunk must not reach a destroyed promise.
        auto next = std::make_shared<std::promise<std::optional<std::string>>>();
        auto ready = next->get_future();
        stream.next([next](std::optional<std::string> chunk) { next->set_value(std::move(chunk)); });
        // Gives up with what was read so far; `ended` stays false, which the tests check first.
        if (ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return read;
        std::optional<std::string> chunk = ready.get();
        // An empty optional is the end of the stream, as distinct from an empty chunk.
        if (!chunk) {
            read.ended = true;
            return read;
        }
        read.chunks.push_back(std::move(*chunk));
    }
}

// The JSON object of a "data: {...}\n\n" record.
Json chunkJSON(const std::string& record) {
    EXPECT_TRUE(record.rfind("data: ", 0) == 0 && record.size() > 8 &&
                record.substr(record.size() - 2) == "\n\n")
        << record;
    // Cuts the 6 characters of "data: " and the 2 newlines: "data: {}\n\n" has 10 characters, so 2
    // are taken from position 6. Text that does not parse gives a null value, which then fails the
    // caller's comparison.
    return loose::parse(record.substr(6, record.size() - 8)).value_or(Json());
}

// A router over a real coordinator whose driver is played by the test. A test sets a script, sends
// a request, then looks at the answer and at the turns the driver recorded. Script and record are
// shared with the driver's thread and guarded by one mutex.
class OpenAIRoutes : public RouterTest {
protected:
    OpenAIRoutes() {
        AgentExecutionCoordinator::Dependencies deps;
        // Each driver made here points back to the fixture, so all of them use the same script and
        // the same record.
        deps.makeDriver = [this](AgentAdapterMode) { return std::make_unique<Driver>(this); };
        makeRouter(AgentExecutionCoordinator::make(deps));
        configure([](ZervaConfig& c) {
            c.safetyPolicy.enabled = false; // no pacing between the tests' turns
            // The first of these becomes the working folder of a turn, as the history test checks.
            c.workspaces = {"/srv/project", "/srv/other"};
            c.agents.clear();
            // The four profiles differ in what the routes must tell apart: alpha lists two models,
            // beta has only a default model and no workspaces, gamma has neither a list nor a
            // default, and off is not enabled.
            AgentProfile alpha("alpha", AgentKind::customAgent);
            alpha.displayName = "Alpha";
            alpha.enabled = true;
            alpha.defaultModel = "alpha-default";
            alpha.availableModels = {"a1", "a2"};
            AgentProfile beta("beta", AgentKind::customAI);
            beta.displayName = "Beta";
            beta.enabled = true;
            beta.defaultModel = "beta-default";
            beta.supportsWorkspaces = false;
            AgentProfile gamma("gamma", AgentKind::customAgent);
            gamma.displayName = "Gamma";
            gamma.enabled = true;
            AgentProfile off("off", AgentKind::customAgent);
            off.displayName = "Off";
            off.availableModels = {"x"};
            c.agents = {alpha, beta, gamma, off};
            c.defaultAgentID = "alpha";
        });
    }

    // Applies to turns that start afterwards. One already running keeps the copy it took.
    void script(Script s) {
        std::lock_guard lock(scriptMutex);
        script_ = std::move(s);
    }
    // The turns the driver has seen, copied as they started.
    std::vector<AgentTurn> turns() {
        // Returns a copy, so the caller may read it while another turn starts. References into the
        // result end with the statement, hence the tests copy the turn or the id they want.
        std::lock_guard lock(scriptMutex);
        return seen_;
    }

    // Hands back the raw response, since the tests need its kind: answerOf() turns it into an
    // answer, asDeferred() and asSSE() reach the reply or the stream themselves.
    HTTPResponseKind complete(const Json& body, HTTPHeaderMap headers = bearer()) {
        headers["Content-Type"] = "application/json";
        return router->handleHTTP(request("POST", "/v1/chat/completions", headers, body.dump()));
    }
    // An empty model leaves the key out of the body altogether. A test that wants an empty "model"
    // must set it itself.
    static Json userAsks(const std::string& text, const std::string& model = "") {
        Json body{{"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
        if (!model.empty()) body["model"] = model;
        return body;
    }

    std::mutex scriptMutex;
    // Without a script of its own, a test gets a turn that completes with "ok".
    Script script_ = [](AgentTurn& t) { t.onEvent(E::completed("ok")); };
    std::vector<AgentTurn> seen_;

private:
    class Driver : public AgentDriver {
    public:
        // A plain pointer without ownership: the fixture has to outlive each run that uses it.
        explicit Driver(OpenAIRoutes* test) : test_(test) {}
        void run(AgentTurn& turn) override {
            Script s;
            {
                std::lock_guard lock(test_->scriptMutex);
                AgentTurn copy = turn; // without what would keep the turn's callback alive
                copy.onEvent = nullptr;
                copy.coordinator = nullptr;
                copy.run = nullptr;
                // Recorded before the script runs, so once a script has signalled that it started,
                // turns() already holds its turn.
                test_->seen_.push_back(std::move(copy));
                s = test_->script_;
            }
            // Called after the lock is released. Scripts may block for up to 20 seconds, and a
            // test calling turns() or script() in that time would otherwise hang with them.
            s(turn);
        }

    private:
        OpenAIRoutes* test_;
    };
};

} // namespace

TEST(ExtractLastUserPrompt, WalksBackToTheLastUserMessageWithText) {
    struct Case {
        const char* name;
        Json messages;
        std::string expected;
    };
    // The walk goes backwards and skips a user message that yields no text. Parts need no "type",
    // only a "text", and are joined by newlines. One part that is not an object spoils its whole
    // message: ["y", {"text": "z"}] gives neither "y" nor "z", and the earlier "x" is found.
    const std::vector<Case> cases = {
        {"earlier text when the last is empty",
         Json::parse(R"([{"role":"user","content":"first"},{"role":"assistant","content":"a"},
                         {"role":"user","content":""}])"),
         "first"},
        {"parts joined, a part without text skipped",
         Json::parse(R"([{"role":"user","content":[{"type":"text","text":"one"},{"type":"image_url"},
                         {"text":"two"}]}])"),
         "one\ntwo"},
        {"capitalised roles", Json::parse(R"([{"role":"USER","content":"a"},{"role":"User","content":"b"}])"),
         "b"},
        {"no user message",
         Json::parse(R"([{"role":"system","content":"s"},{"role":"assistant","content":"a"}])"), ""},
        {"role not a string", Json::parse(R"([{"role":"user","content":"x"},{"role":1,"content":"y"}])"),
         "x"},
        {"content of another shape",
         Json::parse(R"([{"role":"user","content":"x"},{"role":"user","content":5}])"), "x"},
        {"parts that are not all objects",
         Json::parse(R"([{"role":"user","content":"x"},{"role":"user","content":["y",{"text":"z"}]}])"), "x"},
        {"not a list", Json::parse(R"({"role":"user","content":"x"})"), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZervaRouter::extractLastUserPrompt(c.messages), c.expected) << c.name;
}

TEST(SSEChunk, OneRecordWithTheChunkObject) {
    auto record = ZervaRouter::sseChunk("chatcmpl-1", 42, "m/x", {{"content", "hi"}}, std::nullopt);
    ASSERT_TRUE(record);
    Json object = chunkJSON(*record);
    // The whole object is compared, so "finish_reason" must be present as null while the answer
    // goes on, not left out.
    EXPECT_EQ(object, Json::parse(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":42,
        "model":"m/x","choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})"));
    // The closing record has an empty delta object, not a missing one, next to its finish reason.
    auto last = ZervaRouter::sseChunk("chatcmpl-1", 42, "m", Json::object(), std::string("stop"));
    ASSERT_TRUE(last);
    EXPECT_EQ(chunkJSON(*last)["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(chunkJSON(*last)["choices"][0]["delta"], Json::object());
}

TEST(SSEChunk, NextAllJoinsWhatIsQueuedAndOtherwiseWaitsForTheNextChunk) {
    auto [stream, producer] = SSEChunkStream::make();
    std::vector<std::optional<std::string>> got;
    auto collect = [&got](std::optional<std::string> chunk) { got.push_back(std::move(chunk)); };
    // All three are queued before anything is read, so the first two reads are answered at once.
    for (const char* chunk : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"})
        ASSERT_TRUE(producer.send(chunk));
    stream->next(collect); // one chunk at a time still
    stream->nextAll(collect);
    stream->nextAll(collect); // nothing queued: waits for the producer
    // Two results for three reads: the third is still waiting, and the chunk sent next goes to it.
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(producer.send("data: 4\n\n"));
    producer.finish();
    stream->nextAll(collect);
    // Joining only puts the records end to end, so each keeps its blank line and the client sees
    // the same bytes. The final empty optional comes from finish().
    const std::vector<std::optional<std::string>> expected = {"data: 1\n\n", "data: 2\n\ndata: 3\n\n",
                                                              "data: 4\n\n", std::nullopt};
    EXPECT_EQ(got, expected);
}

TEST(SSEChunk, TheFrameWritesTheSameBytesAsTheTree) {
    const std::string invalid = std::string("cut \xE4\xBD") + " end"; // a character's first two bytes
    // Texts that a hand-written JSON encoder can get wrong: nothing at all, quotes and
    // backslashes, control characters, characters of several bytes, a character cut off in the
    // middle, and a long run.
    const std::vector<std::string> texts = {"",          "hi",    "引号 \"q\" and \\ slash", "line\nbreak\t\x01",
                                            "emoji 👩‍💻", invalid, std::string(70000, 'x')};
    // The id and the model hold quotes and non-ASCII characters because the frame must escape
    // these parts as the tree does, not just the text.
    const OpenAIChunkFrame frame("chatcmpl-\"1\"", 1700000000, "agent/模型");
    for (const std::string& text : texts)
        for (const char* key : {"content", "reasoning_content"})
            EXPECT_EQ(frame.textChunk(key, text),
                      ZervaRouter::sseChunk("chatcmpl-\"1\"", 1700000000, "agent/模型", {{key, text}},
                                            std::nullopt))
                << key << ": " << text.substr(0, 40);
}

TEST_F(OpenAIRoutes, ModelsListEnabledAgentsInOrder) {
    Answer answer = send(request("GET", "/v1/models", bearer()));
    ASSERT_EQ(answer.status, 200);
    // Each id is the agent's id, a slash and the model. An agent without a list offers its default
    // model, one without either offers "default", and the agent "off" does not appear.
    EXPECT_EQ(answer.body, Json::parse(R"({"object":"list","data":[
        {"id":"alpha/a1","object":"model","owned_by":"Alpha"},
        {"id":"alpha/a2","object":"model","owned_by":"Alpha"},
        {"id":"beta/beta-default","object":"model","owned_by":"Beta"},
        {"id":"gamma/default","object":"model","owned_by":"Gamma"}]})"));
}

TEST_F(OpenAIRoutes, RoutesNeedAuthAndTheirOwnMethod) {
    EXPECT_EQ(send(request("GET", "/v1/models")).status, 401);
    EXPECT_EQ(send(request("POST", "/v1/chat/completions", {}, userAsks("hi").dump())).status, 401);
    // Authorised, so the 404 is about the method alone.
    EXPECT_EQ(send(request("POST", "/v1/models", bearer())).status, 404);
    Answer wrongMethod = send(request("GET", "/v1/chat/completions", bearer()));
    EXPECT_EQ(wrongMethod.status, 404);
    EXPECT_EQ(wrongMethod.body["error"]["message"], "Not found: /v1/chat/completions");
    // None of the refused requests may have reached the driver.
    EXPECT_TRUE(turns().empty());
}

TEST_F(OpenAIRoutes, ModelTextChoosesAgentAndModel) {
    struct Case {
        std::optional<std::string> model; // none: no "model" key
        std::optional<std::string> routeAgent;
        std::string agent;
        std::string sessionModel;
    };
    // Spaces around the text and slashes before it are dropped, then the first slash divides agent
    // from model: "beta/m-1/x" is beta with "m-1/x". If the part before it is no enabled agent,
    // the whole text is the model and the route's agent, or else the default, takes the turn. An
    // empty model, as in "beta/", means the agent's default model.
    const std::vector<Case> cases = {
        {"beta/m-1/x", std::nullopt, "beta", "m-1/x"},
        {"  gamma/g  ", "beta", "gamma", "g"},
        {"off/x", "beta", "beta", "off/x"},          // a disabled agent's id is no agent choice
        {"Beta/m", std::nullopt, "alpha", "Beta/m"}, // ids match exactly
        {"plain", "gamma", "gamma", "plain"},
        {"beta/", "gamma", "beta", "beta-default"},
        {"//beta/b", std::nullopt, "beta", "b"},
        {"///", "beta", "beta", "///"},
        {"", "beta", "beta", "beta-default"},
        {std::nullopt, std::nullopt, "alpha", "alpha-default"},
        {"nobody/m", "nobody", "alpha", "nobody/m"}, // an unknown route agent falls back to the default
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        HTTPHeaderMap headers = bearer();
        if (c.routeAgent) headers["x-zerva-agent"] = *c.routeAgent;
        Json body = userAsks("hello");
        // An absent key and an empty text are separate cases, so the key is set only when the case
        // has one.
        if (c.model) body["model"] = *c.model;
        Answer answer = answerOf(complete(body, headers));
        ASSERT_EQ(answer.status, 200) << i << " " << answer.body.dump();
        // Exactly one new turn for each request; this also makes sure that the turn read next is
        // this case's own.
        ASSERT_EQ(turns().size(), i + 1);
        const AgentTurn turn = turns().back();
        EXPECT_EQ(turn.agent.id, c.agent) << i;
        EXPECT_EQ(turn.session.model, c.sessionModel) << i;
        // The answer names the model that was used, without the agent before it: "beta/b" is
        // reported as "b".
        EXPECT_EQ(answer.body["model"], c.sessionModel) << i;
    }
}

TEST_F(OpenAIRoutes, BufferedAnswerIsOneCompletionObject) {
    // The two text deltas make up "Hello". Reasoning and tool events leave no trace in the
    // buffered answer, the text of the completed event is not added to what was streamed, and a
    // failure after completion changes nothing.
    script([](AgentTurn& t) {
        t.onEvent(E::reasoningDelta("hmm"));
        t.onEvent(E::textDelta("Hel"));
        t.onEvent(E::toolStart("t1", "Bash"));
        t.onEvent(E::textDelta("lo"));
        t.onEvent(E::completed("final ignored when text streamed"));
        t.onEvent(E::failed("late"));
    });
    Answer answer = answerOf(complete(userAsks("hi", "alpha/a2")));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_TRUE(fullMatch("^chatcmpl-[0-9A-F]{8}-[0-9A-F]{3}$", answer.body["id"].get<std::string>()))
        << answer.body["id"];
    EXPECT_EQ(answer.body["object"], "chat.completion");
    EXPECT_EQ(answer.body["created"], 1'750'000'000);
    EXPECT_EQ(answer.body["model"], "a2");
    EXPECT_FALSE(answer.body.contains("usage"));
    EXPECT_EQ(answer.body["choices"], Json::parse(R"([{"index":0,"finish_reason":"stop",
        "message":{"role":"assistant","content":"Hello"}}])"));

    // With no text deltas the text of the completed event is the answer. If that is missing too,
    // as in the next script, the content is an empty string and not null.
    script([](AgentTurn& t) { t.onEvent(E::completed("only final")); });
    EXPECT_EQ(answerOf(complete(userAsks("hi"))).body["choices"][0]["message"]["content"], "only final");
    script([](AgentTurn& t) { t.onEvent(E::completed(std::nullopt)); });
    EXPECT_EQ(answerOf(complete(userAsks("hi"))).body["choices"][0]["message"]["content"], "");
}

TEST_F(OpenAIRoutes, RequestsWithoutAUserMessageAnswer400) {
    // All of these end in the same 400, whatever is wrong: no user role, an empty text, messages
    // that are not a list, a list with one entry that is not an object, a body that is not an
    // object, and one that is not JSON.
    const std::vector<std::string> bodies = {
        R"({"messages":[{"role":"system","content":"be brief"},{"role":"assistant","content":"ok"}]})",
        R"({"messages":[{"role":"user","content":""}]})",
        R"({"messages":{"role":"user","content":"hi"}})",
        R"({"messages":[{"role":"user","content":"hi"}, 3]})",
        R"([{"role":"user","content":"hi"}])",
        "not json",
    };
    for (const std::string& body : bodies) {
        Answer answer = send(request("POST", "/v1/chat/completions", bearer(), body));
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.body, Json::parse(R"({"error":{"message":"Missing user message"}})")) << body;
    }
    // The check comes before the agent is started, so no turn was spent on these.
    EXPECT_TRUE(turns().empty());
}

TEST_F(OpenAIRoutes, FailedTurnAnswers502) {
    // The first end event decides. The partial text is thrown away with the failure, and the
    // completion after it does not rescue the answer.
    script([](AgentTurn& t) {
        t.onEvent(E::textDelta("partial"));
        t.onEvent(E::failed("额度已用完"));
        t.onEvent(E::completed("late"));
    });
    Json body = userAsks("hi");
    body["stream"] = "true"; // text, not a boolean: no stream
    Answer answer = answerOf(complete(body));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, Json::parse(R"({"error":{"message":"额度已用完","type":"server_error"}})"));
    EXPECT_EQ(answer.headers["x-should-retry"], "false"); // a retry would run the agent again
}

TEST_F(OpenAIRoutes, BufferedRequestInterruptedElsewhereStillAnswers) {
    std::promise<void> started;
    script([&](AgentTurn& t) {
        started.set_value();
        waitUntilInterrupted(*t.run);
    });
    // answerOf() waits for the reply, so it needs a thread of its own while this one interrupts.
    // With launch::async it starts at once; a deferred launch would not begin before get().
    auto answer = std::async(std::launch::async, [&] { return answerOf(complete(userAsks("hi"))); });
    // Only after this signal is there a run to interrupt; earlier, interruptAll() could find none
    // and return 0.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(coordinator->interruptAll(), 1);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Answer a = answer.get();
    // An interrupted turn must still answer the waiting client, and it does so as a failure.
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body["error"]["message"], "已中断");
    EXPECT_EQ(a.headers["x-should-retry"], "false");
}

TEST_F(OpenAIRoutes, BufferedAnswerComesLaterAndAClientLeavingInterruptsTheTurn) {
    std::promise<void> started;
    std::promise<bool> stopped;
    script([&](AgentTurn& t) {
        t.onEvent(E::textDelta("first"));
        started.set_value();
        stopped.set_value(waitUntilInterrupted(*t.run));
    });
    // The route returns while the agent still works: no thread of the caller waits for it.
    HTTPResponseKind response = complete(userAsks("hi"));
    const auto* deferred = response.asDeferred();
    ASSERT_NE(deferred, nullptr);
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The caller does not learn the session's id from the response, so it is taken from the turn
    // the driver recorded before the signal.
    const std::string sessionID = turns().front().session.id;
    EXPECT_TRUE(coordinator->isRunning(sessionID));
    // Stands for the client closing its connection before the answer is there.
    deferred->reply->cancel();
    auto interrupted = stopped.get_future();
    ASSERT_EQ(interrupted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // True means that the stop request reached the driver; false would mean it sat out the full 20
    // seconds.
    EXPECT_TRUE(interrupted.get());
    EXPECT_FALSE(coordinator->isRunning(sessionID));
}

TEST_F(OpenAIRoutes, TurnIsTransientAndCarriesTheConvertedHistory) {
    Json body = Json::parse(R"({"model":"alpha/a1","temperature":0.2,"tools":[],"messages":[
        {"role":"system","content":"Be brief."},
        {"role":"Developer","content":[{"text":"line1"},{"type":"image"},{"text":"line2"}]},
        {"role":"assistant","content":"   "},
        {"role":"tool","content":"  tool output  "},
        {"content":"no role"},
        {"role":"user"},
        {"role":"ASSISTANT","content":"earlier answer"},
        {"role":"user","content":"这是一个相当长的问题，它的标题只取前六十个字符，剩下的部分不会出现在标题里面。我们再多写一些字，让它超过六十个字符的长度。"}]})");
    // Sent as a buffered request, and the answer is awaited so that the turn and its log line
    // exist before they are checked.
    ASSERT_EQ(answerOf(complete(body)).status, 200);
    ASSERT_EQ(turns().size(), 1u);
    const AgentTurn turn = turns().front();
    const std::string prompt = body["messages"].back()["content"];
    EXPECT_EQ(turn.prompt, prompt);
    EXPECT_TRUE(
        fullMatch("^openai-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", turn.session.id))
        << turn.session.id;
    EXPECT_EQ(turn.session.agentID, "alpha");
    EXPECT_EQ(turn.session.provider, "alpha");
    // Cut by graphemes, not bytes, so a Chinese character is not split; the prompt is longer than
    // 60 to make the cut show.
    EXPECT_EQ(turn.session.title, Text::graphemePrefix(prompt, 60));
    EXPECT_EQ(turn.session.cwd, "/srv/project");
    EXPECT_FALSE(turn.session.externalSessionID);
    EXPECT_EQ(turn.session.createdAt, clock);
    EXPECT_EQ(turn.session.revision, 1);
    EXPECT_EQ(turn.settings, turn.agent.effectiveSettings()); // "temperature" and the like change nothing

    using R = PylonMessage::Role;
    // Eight messages become five. "Developer" counts as system and "tool" as user, roles match in
    // any letter case, and parts are joined by a newline. The blank answer, the message without a
    // role and the one without content are dropped. Text that is kept is not trimmed, as the tool
    // output shows.
    const std::vector<std::pair<R, std::string>> expected = {{R::system, "Be brief."},
                                                             {R::system, "line1\nline2"},
                                                             {R::user, "  tool output  "},
                                                             {R::assistant, "earlier answer"},
                                                             {R::user, prompt}};
    ASSERT_EQ(turn.history.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(turn.history[i].role, expected[i].first) << i;
        EXPECT_EQ(turn.history[i].content, expected[i].second) << i;
        EXPECT_TRUE(fullMatch("^[0-9a-f-]{36}$", turn.history[i].id));
    }
    // The session handed to the driver holds the same list, down to the ids, so the two cannot
    // disagree.
    EXPECT_EQ(turn.session.messages, turn.history);

    // Nothing stored or listed; one log line.
    EXPECT_FALSE(sessionStore->get(turn.session.id));
    // Looks at the disk as well as the store, since a file there would outlast the request.
    EXPECT_FALSE(std::filesystem::exists(home.dataRoot() / "sessions" / (turn.session.id + ".json")));
    int lines = 0;
    // Other sources may log too; only the lines of this route are counted. The prompt is cut to 40
    // graphemes here, shorter than the title.
    for (const PylonLogEntry& e : logged())
        if (e.source == "OpenAI SSE") {
            ++lines;
            EXPECT_EQ(e.level, PylonLogEntry::Level::info);
            EXPECT_EQ(e.message, "Alpha <- " + Text::graphemePrefix(prompt, 40));
        }
    EXPECT_EQ(lines, 1);

    // An agent without workspaces runs without a folder.
    ASSERT_EQ(answerOf(complete(userAsks("hi", "beta/x"))).status, 200);
    EXPECT_EQ(turns().back().session.cwd, "");
}

TEST_F(OpenAIRoutes, StreamCarriesDeltasThenStopAndDone) {
    // Tool and media events produce no record of their own. The completed text "Hello" is not sent
    // again after its two deltas, and what follows the end event is dropped.
    script([](AgentTurn& t) {
        t.onEvent(E::reasoningDelta("think"));
        t.onEvent(E::textDelta("Hel"));
        t.onEvent(E::toolStart("t1", "Bash"));
        t.onEvent(E::mediaGenerated("/tmp/none.png"));
        t.onEvent(E::textDelta("lo"));
        t.onEvent(E::completed("Hello"));
        t.onEvent(E::failed("after the end"));
        t.onEvent(E::textDelta("after the end"));
    });
    Json body = userAsks("hi", "gamma/g1");
    body["stream"] = true;
    HTTPResponseKind response = complete(body);
    const auto* sse = response.asSSE();
    ASSERT_NE(sse, nullptr);
    EXPECT_EQ(sse->status, 200);
    // What the token let through is for no other origin to read: no open CORS.
    EXPECT_EQ(sse->headers, (HTTPHeaderMap{{"Content-Type", "text/event-stream; charset=utf-8"},
                                           {"Cache-Control", "no-cache"},
                                           {"Connection", "keep-alive"}}));
    StreamRead read = readStream(*sse->stream);
    ASSERT_TRUE(read.ended);
    // The role, the reasoning, two pieces of text, the finish and the end mark make six. Stops
    // here on another count, because the loop below indexes the chunks.
    ASSERT_EQ(read.chunks.size(), 6u);
    EXPECT_EQ(read.chunks.back(), "data: [DONE]\n\n");
    // Pairs of delta and finish reason. Only the last record before the end mark has a reason; the
    // others must say null.
    const std::vector<std::pair<Json, Json>> expected = {
        {{{"role", "assistant"}, {"content", ""}}, nullptr}, // the role comes first
        {{{"reasoning_content", "think"}}, nullptr},
        {{{"content", "Hel"}}, nullptr},
        {{{"content", "lo"}}, nullptr},
        {Json::object(), "stop"},
    };
    std::string id;
    for (size_t i = 0; i < expected.size(); ++i) {
        Json chunk = chunkJSON(read.chunks[i]);
        // The first record sets the id, and the rest must repeat it, since it marks them as parts
        // of one completion.
        if (i == 0) id = chunk["id"];
        EXPECT_EQ(chunk["id"], id);
        EXPECT_TRUE(fullMatch("^chatcmpl-[0-9A-F]{8}-[0-9A-F]{3}$", id));
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        EXPECT_EQ(chunk["created"], 1'750'000'000);
        EXPECT_EQ(chunk["model"], "g1");
        EXPECT_EQ(chunk["choices"][0]["delta"], expected[i].first) << i;
        EXPECT_EQ(chunk["choices"][0]["finish_reason"], expected[i].second) << i;
    }
}

TEST_F(OpenAIRoutes, StreamedFailureIsReportedInsideTheStream) {
    script([](AgentTurn& t) {
        t.onEvent(E::textDelta("a"));
        t.onEvent(E::failed("模型超时"));
        t.onEvent(E::completed("late"));
    });
    Json body = userAsks("hi");
    body["stream"] = true;
    HTTPResponseKind response = complete(body);
    ASSERT_NE(response.asSSE(), nullptr);
    // The status of a stream is fixed before the agent has said anything, so a failure cannot
    // change it to 502 as in the buffered case.
    EXPECT_EQ(response.asSSE()->status, 200);
    StreamRead read = readStream(*response.asSSE()->stream);
    ASSERT_TRUE(read.ended);
    // The role, the text "a", the error and the end mark: the late completion adds no record.
    ASSERT_EQ(read.chunks.size(), 4u);
    EXPECT_EQ(chunkJSON(read.chunks[0])["choices"][0]["delta"]["role"], "assistant");
    EXPECT_EQ(chunkJSON(read.chunks[1])["choices"][0]["delta"], Json({{"content", "a"}}));
    // An error event, never a finish that would make the failure look like an answer.
    EXPECT_EQ(chunkJSON(read.chunks[2]),
              Json::parse(R"({"error":{"message":"模型超时","type":"server_error"}})"));
    EXPECT_EQ(read.chunks[3], "data: [DONE]\n\n");
    // Stops before the third record, which is the error and has no "choices" to look into.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(chunkJSON(read.chunks[i])["choices"][0]["finish_reason"].is_null()) << i;
}

TEST_F(OpenAIRoutes, StreamStoppedElsewhereEndsWithAFinishAndDone) {
    std::promise<void> started;
    script([&](AgentTurn& t) {
        t.onEvent(E::textDelta("so far"));
        started.set_value();
        waitUntilInterrupted(*t.run);
    });
    Json body = userAsks("hi");
    body["stream"] = true;
    HTTPResponseKind response = complete(body);
    ASSERT_NE(response.asSSE(), nullptr);
    // The text delta is sent before the signal, so it is certain to be in the stream when the
    // interruption comes.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(coordinator->interruptAll(), 1);
    // The stream is first read now; the records made before and during the interruption have
    // waited in it.
    StreamRead read = readStream(*response.asSSE()->stream);
    ASSERT_TRUE(read.ended);
    ASSERT_EQ(read.chunks.size(), 4u);
    EXPECT_EQ(chunkJSON(read.chunks[1])["choices"][0]["delta"], Json({{"content", "so far"}}));
    // Unlike the buffered request, which answers 502, a stream that is stopped closes with an
    // ordinary "stop", so the client keeps the text it has.
    Json finish = chunkJSON(read.chunks[2])["choices"][0];
    EXPECT_EQ(finish["delta"], Json::object());
    EXPECT_EQ(finish["finish_reason"], "stop");
    EXPECT_EQ(read.chunks[3], "data: [DONE]\n\n");
}

TEST_F(OpenAIRoutes, ClientLeavingTheStreamInterruptsTheTurn) {
    std::promise<void> started;
    std::promise<bool> stopped;
    script([&](AgentTurn& t) {
        t.onEvent(E::textDelta("first"));
        started.set_value();
        stopped.set_value(waitUntilInterrupted(*t.run));
    });
    Json body = userAsks("hi");
    body["stream"] = true;
    HTTPResponseKind response = complete(body);
    ASSERT_NE(response.asSSE(), nullptr);
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::string sessionID = turns().front().session.id;
    EXPECT_TRUE(coordinator->isRunning(sessionID));
    // Cancelling the reader is what a closed connection amounts to here; nothing else in this test
    // interrupts the run.
    response.asSSE()->stream->cancel();
    auto interrupted = stopped.get_future();
    ASSERT_EQ(interrupted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(interrupted.get());
    // The coordinator must count the session as free once the interruption has reached the driver.
    EXPECT_FALSE(coordinator->isRunning(sessionID));
}

TEST_F(OpenAIRoutes, FinishedStreamEndsTheTurnItself) {
    std::promise<bool> stopped;
    // The test itself interrupts nothing: the completed event alone must lead to the stop that
    // this script waits for.
    script([&](AgentTurn& t) {
        t.onEvent(E::completed("done"));
        // A driver still busy after its end event (a child that has not exited yet) is stopped.
        stopped.set_value(waitUntilInterrupted(*t.run));
    });
    Json body = userAsks("hi");
    body["stream"] = true;
    HTTPResponseKind response = complete(body);
    ASSERT_NE(response.asSSE(), nullptr);
    auto interrupted = stopped.get_future();
    ASSERT_EQ(interrupted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(interrupted.get());
    // Read only after the turn was stopped, which shows that ending the run does not lose the
    // records still queued.
    StreamRead read = readStream(*response.asSSE()->stream);
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.chunks.size(), 3u);
}
