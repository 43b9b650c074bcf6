// The desktop chat: turns run through the real coordinator with scripted agents, their events applied in
// order on the main thread, the queue, interrupts, failures, and approvals and questions answered on the
// desktop or on a phone (a sink on the real router).
#include "app/support/ChatTurnScripts.hpp"
#include "core/storage/SessionStore.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "server/LoopbackClient.hpp"
#include "support/TempHome.hpp"

#include <QSignalSpy>
#include <atomic>

namespace zerva::test {
namespace {

using E = AgentTurnEvent;

// Drives the desktop chat of the view model with scripted agents and checks three places: what the
// view model shows, what the session store holds and what a phone connection received. A script
// emits events from inside a turn, and they change the chat only once the main thread has applied
// them, so a test sets its script before sending and goes through waitFor before reading a turn's
// result. Values read right after send, an interrupt or a resolve call, with no wait between, pin
// what that call changes by itself. Scripts that need an answer share a DriverAnswers object with
// the test. The last two tests also start the real server and talk to it over loopback sockets.
class ViewModelChat : public ChatTest {};

// Hands the events over one by one and keeps duplicates, which approvalScript relies on to deliver
// one request twice.
void emitAll(AgentTurn& turn, const std::vector<AgentTurnEvent>& events) {
    for (const AgentTurnEvent& event : events)
        turn.onEvent(event);
}

TEST_F(ViewModelChat, DeltasToolCallsAndCompletionApplyInOrder) {
    // Longer than the 200 characters the stored tool message keeps, so the cut shows in the check
    // below.
    const std::string longOutput(300, 'x');
    scripts.set([&](AgentTurn& turn) {
        emitAll(turn, {E::reasoningDelta("think"), E::toolStart("t1", "Bash"),
                       E::toolComplete("t1", "Bash", longOutput)});
        // Numbered pieces ("0,1,2," up to "999,") make a lost, repeated or swapped delta change
        // the joined text.
        for (int i = 0; i < 1000; ++i)
            turn.onEvent(E::textDelta(std::to_string(i) + ","));
        // The final text differs from the streamed text on purpose; otherwise the test could not
        // tell which of the two was stored.
        emitAll(turn, {E::Usage{10, 20, std::nullopt, std::nullopt}, E::completed("a different final text")});
    });
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += std::to_string(i) + ",";
    // Records the text at each change signal. Nothing here counts one signal per delta, so deltas
    // may be joined into fewer updates.
    QStringList shown;
    QObject::connect(&vm(), &ZervaViewModel::playgroundStreamingTextChanged,
                     [&] { shown.append(vm().playgroundStreamingText()); });

    // The blanks around the prompt must be gone from both the stored message and the session
    // title.
    send("  hello  ");
    // Read before any waiting: sending marks the chat as running and empties the input by itself,
    // without an event from the agent.
    EXPECT_TRUE(vm().isPlaygroundRunning());
    EXPECT_EQ(vm().playgroundInput(), "");
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));

    // Every delta arrived in order: each shown text extends the one before.
    ASSERT_GE(shown.size(), 2);
    // The last change is the clearing when the turn ends, so the full text is the entry before it.
    EXPECT_EQ(shown[shown.size() - 2].toStdString(), expected);
    EXPECT_EQ(shown.back(), "");
    const std::vector<PylonMessage> messages = stored();
    // Three messages for the whole turn: the prompt, one tool message for start and completion
    // together, and the reply, which carries the reasoning instead of leaving it as a message of
    // its own.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].role, PylonMessage::Role::user);
    EXPECT_EQ(messages[0].content, "hello");
    EXPECT_EQ(messages[1].role, PylonMessage::Role::tool); // the start message was replaced
    // The tool's name, a line break, then the first 200 of the 300 characters.
    EXPECT_EQ(messages[1].content, "Bash\n" + std::string(200, 'x'));
    EXPECT_EQ(messages[1].toolStatus, "done");
    EXPECT_EQ(messages[2].role, PylonMessage::Role::assistant);
    EXPECT_EQ(messages[2].content, expected); // streamed text wins over the final text
    EXPECT_EQ(messages[2].reasoning, "think");
    // The list on screen and the stored session must not drift apart, so they are compared whole.
    EXPECT_EQ(vm().playgroundMessages(), messages);
    EXPECT_EQ(vm().sessionStore()->get(*vm().playgroundSessionID())->title, "hello");
}

TEST_F(ViewModelChat, TheReplyStoredIsTheStreamedTextElseTheFinalTextElseOnlyReasoning) {
    // One way a turn can end. An empty content differs from none: with only reasoning, a reply
    // with empty text is still stored, while a turn that produced nothing leaves the prompt alone.
    struct Case {
        std::vector<AgentTurnEvent> events;
        std::optional<std::string> content; // none: no assistant message
        std::optional<std::string> reasoning;
    };
    const Case cases[] = {
        {{E::textDelta("streamed"), E::completed("final")}, "streamed", std::nullopt},
        {{E::completed("final")}, "final", std::nullopt},
        {{E::reasoningDelta("only thought"), E::completed()}, "", "only thought"},
        {{E::completed()}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The script refers to c, so each round has to see its turn end before the loop moves on
        // to the next case.
        scripts.set([&](AgentTurn& turn) { emitAll(turn, c.events); });
        // A new session per case keeps the message counts below independent of the earlier cases.
        vm().startNewPlaygroundSession();
        send("q");
        ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
        const std::vector<PylonMessage> messages = stored();
        if (!c.content) {
            EXPECT_EQ(messages.size(), 1u);
            continue;
        }
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1].content, *c.content);
        EXPECT_EQ(messages[1].reasoning, c.reasoning);
    }
}

TEST_F(ViewModelChat, AFailedTurnShowsItsTextAndDropsTheStreamedText) {
    // The delta before the failure proves that text already streamed is dropped, neither left on
    // screen nor stored as a reply.
    scripts.set([](AgentTurn& turn) { emitAll(turn, {E::textDelta("partial"), E::failed("Codex 未登录")}); });
    send("q");
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_EQ(vm().playgroundError(), "Codex 未登录");
    EXPECT_EQ(vm().playgroundStreamingText(), "");
    EXPECT_EQ(stored().size(), 1u); // the prompt only
    // The form QML reads must carry the same text as the optional above.
    EXPECT_EQ(vm().playgroundErrorForQml().toString(), "Codex 未登录");

    // The next prompt clears the error.
    scripts.set([](AgentTurn& turn) { turn.onEvent(E::completed("ok")); });
    send("again");
    // Checked before the new turn is waited for, so it is the sending that clears the error and
    // not the successful end.
    EXPECT_FALSE(vm().playgroundError());
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
}

TEST_F(ViewModelChat, PromptsQueueWhileRunningAndAnInterruptKeepsTheQueueUntilTheNextPrompt) {
    send("first"); // no script: works until interrupted
    // The view model counts as running as soon as a prompt is sent; this waits for the coordinator
    // too, so the interrupt meets a turn that is really under way.
    ASSERT_TRUE(waitFor([&] { return vm().coordinator()->isRunning(*vm().playgroundSessionID()); }));
    send("queued one");
    send("queued two");
    // The prompt being worked on is not part of the queue; only those sent after it are, in
    // sending order.
    EXPECT_EQ(vm().currentPlaygroundQueue(), (QStringList{"queued one", "queued two"}));

    vm().interruptPlayground();
    // No wait in between: when the interrupt returns, both the view model and the coordinator have
    // let go of the turn.
    EXPECT_FALSE(vm().isPlaygroundRunning());
    EXPECT_FALSE(vm().coordinator()->isRunning(*vm().playgroundSessionID()));
    EXPECT_EQ(vm().currentPlaygroundQueue().size(), 2);

    // The next prompt runs first, then the queue drains, one turn at a time.
    scripts.set([](AgentTurn& turn) { turn.onEvent(E::completed("done: " + turn.prompt)); });
    send("next");
    // Both halves are needed, because the last prompt may have left the queue while its turn is
    // still running.
    ASSERT_TRUE(
        waitFor([&] { return !vm().isPlaygroundRunning() && vm().currentPlaygroundQueue().isEmpty(); }));
    std::vector<std::string> contents;
    for (const PylonMessage& message : stored())
        contents.push_back(message.content);
    // "first" has no reply because it was interrupted, and "next" comes before the two prompts
    // that were already waiting.
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "next", "done: next", "queued one",
                                                  "done: queued one", "queued two", "done: queued two"}));
}

TEST_F(ViewModelChat, TheEmergencyStopAndQuittingStopTheChatsTurnsThroughTheChatsOwnStop) {
    // Quitting has to come last: the loop ends after it, since no further prompt is sent to a view
    // model that has shut down.
    for (const bool quit : {false, true}) {
        // Clears any script set earlier, so that "first" cannot complete before the stop reaches
        // it.
        scripts.set({}); // works until interrupted
        vm().startNewPlaygroundSession();
        const std::string session = *vm().playgroundSessionID();
        send("first");
        ASSERT_TRUE(waitFor([&] { return vm().coordinator()->isRunning(session); }));
        send("queued");
        if (quit)
            vm().shutdown();
        else
            vm().emergencyStopAll();
        // As with an interrupt, the state is read without waiting, so both ways of stopping must
        // be finished when the call returns.
        EXPECT_FALSE(vm().isPlaygroundRunning()) << quit;
        EXPECT_FALSE(vm().coordinator()->isRunning(session)) << quit;
        EXPECT_EQ(vm().currentPlaygroundQueue(), QStringList{"queued"}) << quit; // held, as the stop holds it
        if (quit) break;
        // The one task counted is the turn of "first"; the prompt still in the queue is not
        // counted as a stopped task.
        EXPECT_EQ(vm().logs().front().message, "紧急停止完成：终止 1 个 Agent 任务、0 个协作空间");

        // The next prompt runs at once instead of waiting behind the stopped turn, then the queue drains.
        scripts.set([](AgentTurn& turn) { turn.onEvent(E::completed("done: " + turn.prompt)); });
        send("next");
        EXPECT_TRUE(vm().isPlaygroundRunning());
        ASSERT_TRUE(
            waitFor([&] { return !vm().isPlaygroundRunning() && vm().currentPlaygroundQueue().isEmpty(); }));
        // "queued" ran after "next", so its reply is the last message once the queue is empty.
        EXPECT_EQ(stored().back().content, "done: queued");
    }
}

TEST_F(ViewModelChat, EventsOfAReplacedTurnDoNotEndTheNewOne) {
    // This turn ends by itself at once, leaving a delta and a completion that the main thread has
    // yet to apply.
    scripts.set([](AgentTurn& turn) { emitAll(turn, {E::textDelta("stale"), E::completed()}); });
    send("old");
    // The loop below sleeps instead of using waitFor, because running the main thread's events
    // would apply the old turn's events too early. It gives up after 2000 sleeps of 5 ms, about
    // ten seconds.
    const std::string session = *vm().playgroundSessionID();
    // The old turn has ended; its events wait in the main thread's queue.
    for (int i = 0; i < 2000 && vm().coordinator()->isRunning(session); ++i)
        QThread::msleep(5);
    ASSERT_FALSE(vm().coordinator()->isRunning(session));
    // For the view model the old turn is still open at this point, although the coordinator is
    // done with it. Interrupting makes the waiting events belong to a turn that no longer counts.
    vm().interruptPlayground();
    scripts.set({}); // works until interrupted
    send("fresh");
    ASSERT_TRUE(waitFor([&] { return vm().coordinator()->isRunning(session); }));
    // Delivers whatever is still waiting, so that the checks below come after the old events had
    // their chance to do harm.
    QCoreApplication::processEvents();
    // Each check catches one stale event: an old completion would end the new turn or store a
    // reply after "fresh", and the old delta would show up as "stale".
    EXPECT_TRUE(vm().isPlaygroundRunning());
    EXPECT_EQ(vm().playgroundStreamingText(), "");
    EXPECT_EQ(stored().back().content, "fresh");
    vm().interruptPlayground();
}

TEST_F(ViewModelChat, QueueEditsIgnoreIndicesOutOfRange) {
    // With no script this turn stays open, so "a" and "b" land in the queue at indices 0 and 1.
    send("first");
    send("a");
    send("b");
    // The nearest wrong index on either side: one below the first, and 2, one past the last of two
    // entries.
    for (int index : {-1, 2})
        vm().removeQueuedPlaygroundPrompt(index);
    EXPECT_EQ(vm().currentPlaygroundQueue(), (QStringList{"a", "b"}));
    // The rest moves up, so "b" is now at index 0.
    vm().removeQueuedPlaygroundPrompt(0);
    EXPECT_EQ(vm().currentPlaygroundQueue(), (QStringList{"b"}));
    vm().clearQueuedPlaygroundPrompts();
    EXPECT_TRUE(vm().playgroundQueuedPrompts().empty());
    vm().interruptPlayground();
}

TEST_F(ViewModelChat, MediaIsStoredAndBroadcast) {
    // No text is streamed or given at the end, so the stored message can only come from the media
    // event.
    scripts.set([](AgentTurn& turn) { emitAll(turn, {E::mediaGenerated("/tmp/p.png"), E::completed()}); });
    send("draw");
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    // The path is kept inside the message text in the @image form, so it stays with the session.
    EXPECT_EQ(stored().back().content, "@image:</tmp/p.png>");
    EXPECT_EQ(phoneEvents("media.generated"),
              (std::vector<Json>{{{"session_id", *vm().playgroundSessionID()}, {"path", "/tmp/p.png"}}}));
}

// An agent that asks for approval twice under one id, then reports the answer's outcome as its reply.
ScriptedDriver::Script approvalScript(const std::shared_ptr<DriverAnswers>& answers) {
    // The script and the handler each hold the shared answers, so the object lives as long as
    // either can still be called. Registering comes before the event: an answer can arrive as soon
    // as the request is seen, and it must find a handler.
    return [answers](AgentTurn& turn) {
        turn.coordinator->registerPendingApproval(
            "req-1", turn.session.id, turn.agent.id, "Bash", "运行命令", "会删除文件", "rm -rf build",
            [answers](bool approved, const std::optional<std::string>& message) {
                answers->approval(approved, message);
            },
            turn.run);
        const E::ApprovalRequest request{"req-1", "Bash", "运行命令", "会删除文件", "rm -rf build", "{}"};
        // Sent twice under one id to show that the phones get both deliveries while the desktop
        // lists a single entry.
        emitAll(turn, {request, request});
        // A turn that stops without an answer reports neither a resolution nor a reply.
        if (!answers->waitForAnswer(turn)) return;
        // The reply's text carries the decision, "ran" or "skipped", so a test can read from the
        // stored messages what reached the agent.
        emitAll(turn, {E::approvalResolved("req-1"), E::completed(answers->approved ? "ran" : "skipped")});
    };
}

TEST_F(ViewModelChat, AnApprovalAnsweredOnTheDesktopReachesTheAgentAndThePhones) {
    auto answers = std::make_shared<DriverAnswers>();
    scripts.set(approvalScript(answers));
    send("clean");
    const std::string session = *vm().playgroundSessionID();
    // Waits for both deliveries; after only the first, a single listed entry would prove nothing
    // about duplicates.
    ASSERT_TRUE(waitFor([&] { return phoneEvents("approval.request").size() == 2; }));
    ASSERT_EQ(vm().playgroundPendingApprovals().size(), 1u); // delivered twice, listed once
    EXPECT_EQ(vm().playgroundPendingApprovals()[0],
              (ZervaViewModel::PlaygroundPendingApproval{"req-1", session, kAgent, "Bash", "运行命令",
                                                         "会删除文件", "rm -rf build"}));
    // The same id goes out under two keys, approval_id and request_id, and a phone may answer with
    // either one.
    EXPECT_EQ(phoneEvents("approval.request")[0], (Json{{"approval_id", "req-1"},
                                                        {"request_id", "req-1"},
                                                        {"session_id", session},
                                                        {"agent_id", kAgent},
                                                        {"tool_name", "Bash"},
                                                        {"title", "运行命令"},
                                                        {"reason", "会删除文件"},
                                                        {"summary", "rm -rf build"}}));

    vm().resolvePlaygroundApproval("req-1", false, "用户拒绝执行此高风险操作");
    // The entry goes as soon as the desktop answers, without waiting for the agent to confirm.
    EXPECT_TRUE(vm().playgroundPendingApprovals().empty());
    const Json resolved{{"approval_id", "req-1"}, {"request_id", "req-1"}, {"session_id", session}};
    // Read before the main thread runs again, so this one broadcast is the desktop's own.
    EXPECT_EQ(phoneEvents("approval.resolved"), std::vector<Json>{resolved});
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    // The handler ran once, with the refusal and its message passed through unchanged.
    EXPECT_EQ(answers->answers(), 1);
    EXPECT_FALSE(answers->approved);
    EXPECT_EQ(answers->message, "用户拒绝执行此高风险操作");
    EXPECT_EQ(stored().back().content, "skipped");
}

TEST_F(ViewModelChat, AnApprovalAnsweredOnThePhoneFirstIsNeverAnsweredTwice) {
    auto answers = std::make_shared<DriverAnswers>();
    scripts.set(approvalScript(answers));
    send("clean");
    const std::string session = *vm().playgroundSessionID();
    ASSERT_TRUE(waitFor([&] { return vm().playgroundPendingApprovals().size() == 1; }));

    const Json answer{{"jsonrpc", "2.0"},
                      {"id", 7},
                      {"method", "approval.resolve"},
                      {"params", {{"approval_id", "req-1"}, {"approved", true}}}};
    // Feeds the phone's text straight into the router under its connection id, so no socket is
    // involved here.
    vm().router()->handleWebSocketText(answer.dump(), phone->connectionID());
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_TRUE(vm().playgroundPendingApprovals().empty()); // the agent's resolved event removed it
    EXPECT_EQ(stored().back().content, "ran");

    // The desktop's late answer finds nothing to answer and names the current chat in its broadcast.
    vm().startNewPlaygroundSession();
    vm().resolvePlaygroundApproval("req-1", false);
    // The count stays at one and the phone's approval stands, although the desktop has just said
    // no.
    EXPECT_EQ(answers->answers(), 1);
    EXPECT_TRUE(answers->approved);
    EXPECT_EQ(phoneEvents("approval.resolved").back(), (Json{{"approval_id", "req-1"},
                                                             {"request_id", "req-1"},
                                                             {"session_id", *vm().playgroundSessionID()}}));
    // Without two different ids, the broadcast check above could not tell the current chat from
    // the one that asked.
    EXPECT_NE(*vm().playgroundSessionID(), session);
}

TEST_F(ViewModelChat, AQuestionAnsweredWithTypedTextSendsNoSelection) {
    auto answers = std::make_shared<DriverAnswers>();
    const std::vector<AgentPromptOption> options{{"a", "方案 A", "快"}, {"b", "方案 B", ""}};
    scripts.set([&, answers](AgentTurn& turn) {
        // The two flags are allow_multiple (false) and allow_free_text (true), as the broadcast
        // below names them. The handler takes the selection and the typed text separately.
        turn.coordinator->registerPendingQuestion(
            "q-1", turn.session.id, turn.agent.id, "选择", "用哪个方案？", options, false, true,
            [answers](const std::vector<std::string>& selected, const std::optional<std::string>& text) {
                answers->question(selected, text);
            },
            turn.run);
        turn.onEvent(E::QuestionPrompt{"q-1", "选择", "用哪个方案？", options, false, true, "{}"});
        if (!answers->waitForAnswer(turn)) return;
        emitAll(turn, {E::questionResolved("q-1"), E::completed("ok")});
    });
    send("plan");
    const std::string session = *vm().playgroundSessionID();
    ASSERT_TRUE(waitFor([&] { return vm().playgroundPendingQuestions().size() == 1; }));
    EXPECT_EQ(vm().playgroundPendingQuestions()[0].options, options);
    // Built with the options' own jsonDict, so the check covers that they are passed on whole and
    // in order, not how a single option is written.
    Json optionList = Json::array();
    for (const AgentPromptOption& option : options)
        optionList.push_back(option.jsonDict());
    EXPECT_EQ(phoneEvents("question.request"), (std::vector<Json>{{{"question_id", "q-1"},
                                                                   {"request_id", "q-1"},
                                                                   {"session_id", session},
                                                                   {"agent_id", kAgent},
                                                                   {"title", "选择"},
                                                                   {"question", "用哪个方案？"},
                                                                   {"options", optionList},
                                                                   {"allow_multiple", false},
                                                                   {"allow_free_text", true}}}));

    // An empty selection together with text: the agent must get exactly that, with no option
    // filled in for it.
    vm().resolvePlaygroundQuestion("q-1", {}, "都不要");
    EXPECT_TRUE(vm().playgroundPendingQuestions().empty());
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_TRUE(answers->selected.empty());
    EXPECT_EQ(answers->freeText, "都不要");
    const Json resolved{{"question_id", "q-1"}, {"request_id", "q-1"}, {"session_id", session}};
    // The turn has ended, so the agent's confirmation is in as well and repeats the desktop's
    // broadcast with the same content.
    EXPECT_EQ(phoneEvents("question.resolved"),
              (std::vector<Json>{resolved, resolved})); // desktop, then agent
}

TEST_F(ViewModelChat, AnEndingTurnDropsOnlyItsOwnSessionsRequests) {
    auto first = std::make_shared<DriverAnswers>();
    auto second = std::make_shared<DriverAnswers>();
    // The session is started explicitly because the script needs its id before the first prompt is
    // sent.
    vm().startNewPlaygroundSession();
    const std::string a = *vm().playgroundSessionID();
    // One script serves both sessions and picks its release object by session id. It copies what
    // it uses, so it does not depend on the test's local variables.
    scripts.set([=](AgentTurn& turn) {
        DriverAnswers& release = turn.session.id == a ? *first : *second;
        // The request is only announced and not registered with the coordinator, so what happens
        // to it here is the view model's doing. The session id in its name keeps the two requests
        // apart.
        turn.onEvent(E::ApprovalRequest{"req-" + turn.session.id, "Bash", "t", "r", "s", "{}"});
        if (release.waitForAnswer(turn)) turn.onEvent(E::completed("done"));
    });
    send("a");
    vm().startNewPlaygroundSession();
    const std::string b = *vm().playgroundSessionID();
    // The second prompt starts at once although the first session is still working; a running turn
    // holds back only its own session's prompts.
    send("b");
    ASSERT_TRUE(waitFor([&] { return vm().playgroundPendingApprovals().size() == 2; }));

    first->approval(true, std::nullopt); // the first session's turn ends without an answer to its request
    ASSERT_TRUE(waitFor([&] { return vm().playgroundPendingApprovals().size() == 1; }));
    EXPECT_EQ(vm().playgroundPendingApprovals()[0].sessionID, b);
    // The request went because its turn ended, not because someone answered, so no phone is told
    // that it was resolved.
    EXPECT_TRUE(phoneEvents("approval.resolved").empty());
    EXPECT_TRUE(vm().isPlaygroundRunning()); // the current session still runs
    // The reply reached the first session although another one is on screen.
    EXPECT_EQ(vm().sessionStore()->get(a)->messages.back().content, "done");
    vm().interruptPlayground();
}

TEST_F(ViewModelChat, AnInterruptDropsTheSessionsOpenRequestsSilently) {
    auto answers = std::make_shared<DriverAnswers>();
    scripts.set(approvalScript(answers));
    send("clean");
    ASSERT_TRUE(waitFor([&] { return vm().playgroundPendingApprovals().size() == 1; }));
    vm().interruptPlayground();
    EXPECT_TRUE(vm().playgroundPendingApprovals().empty());
    // The coordinator must forget the request too, or a later answer could still reach the handler
    // of a stopped turn.
    EXPECT_TRUE(vm().coordinator()->listPendingInteractions().empty());
    EXPECT_TRUE(phoneEvents("approval.resolved").empty());
    // An interrupt is not a refusal: the handler is not called at all.
    EXPECT_EQ(answers->answers(), 0);
}

// The desktop and a phone on one in-process gateway over loopback: the phone sees the desktop turn's
// approval, answers it, and then reads the same stored turn the desktop shows.
TEST_F(ViewModelChat, TheDesktopAndAPhoneOnTheSameGatewaySeeTheSameTurn) {
    using zerva::testing::clientFrame;
    using zerva::testing::LoopbackClient;
    auto answers = std::make_shared<DriverAnswers>();
    scripts.set(approvalScript(answers));
    // Port 0 lets the system pick a free port; the real number is read back from the server.
    vm().server().start(0);
    const uint16_t port = vm().server().boundPort();
    ASSERT_NE(port, 0);
    const std::string bearer = "Authorization: Bearer " + vm().config().pairingToken + "\r\n";

    LoopbackClient socket(port);
    socket.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                bearer + "\r\n");
    const std::optional<std::string> head = socket.readUntil("\r\n\r\n");
    // rfind with position 0 looks only at the start, so this is a prefix test for the 101 status
    // that accepts the upgrade.
    ASSERT_TRUE(head && head->rfind("HTTP/1.1 101", 0) == 0) << head.value_or("<none>");
    // Two connections: the fixture's phone and this socket. Sending earlier could broadcast the
    // request before the socket is counted.
    ASSERT_TRUE(waitFor([&] { return vm().router()->activeWebSocketCount() == 2; }));
    // Reads on until an event of the wanted type comes and drops the frames it passes, so events
    // must be asked for in the order they arrive. Null means that no further frame came, with up
    // to 20 seconds given to each read.
    auto eventOf = [&](const std::string& type) -> Json {
        while (auto frame = socket.readFrame(std::chrono::seconds(20))) {
            Json message = Json::parse(frame->payload);
            if (message.value("method", "") == "event" && message["params"]["type"] == type)
                return message["params"]["payload"];
        }
        return nullptr;
    };

    send("clean");
    const std::string session = *vm().playgroundSessionID();
    ASSERT_TRUE(waitFor([&] { return vm().playgroundPendingApprovals().size() == 1; }));
    const Json request = eventOf("approval.request");
    EXPECT_EQ(request["request_id"], "req-1");
    EXPECT_EQ(request["session_id"], session);
    // Answers with request_id, while the router test above uses approval_id.
    const Json answer{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "approval.resolve"},
                      {"params", {{"request_id", "req-1"}, {"approved", true}}}};
    socket.send(clientFrame(1, answer.dump()));
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_TRUE(vm().playgroundPendingApprovals().empty());
    // The phone gave the answer itself and still gets the resolved event.
    EXPECT_EQ(eventOf("approval.resolved")["request_id"], "req-1");
    EXPECT_EQ(answers->answers(), 1);

    // A second connection, since the first now speaks WebSocket. Connection: close makes the end
    // of the stream the end of the response.
    LoopbackClient fetch(port);
    fetch.send("GET /api/sessions/" + session +
               "/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + bearer + "\r\n");
    const std::string response = fetch.readUntilClosed(std::chrono::seconds(20));
    const size_t body = response.find("\r\n\r\n");
    // Must come before the body is cut out: npos + 4 wraps round to 3, and the parser would be
    // given most of the header.
    ASSERT_NE(body, std::string::npos) << response;
    ASSERT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    std::vector<std::string> phoneSees, desktopShows;
    const Json page = Json::parse(response.substr(body + 4));
    for (const Json& message : page["messages"])
        phoneSees.push_back(message["content"].get<std::string>());
    for (const PylonMessage& message : vm().playgroundMessages())
        desktopShows.push_back(message.content);
    // Compares texts and their order only, which is enough to show that both sides read the same
    // turn.
    EXPECT_EQ(phoneSees, desktopShows);
    EXPECT_EQ(desktopShows, (std::vector<std::string>{"clean", "ran"}));
    vm().server().stop();
}

// One truth for settings: a phone's change through the gateway reaches the desktop at once, a desktop edit
// of another field writes only that field, the next desktop turn runs with the phone's value, and a change
// another process writes into config.json arrives through the folder's watch.
TEST_F(ViewModelChat, APhonesSettingReachesTheDesktopAndSurvivesAnUnrelatedDesktopEdit) {
    using zerva::testing::LoopbackClient;
    // Returns a copy, or a default profile when the agent is not in the list, so a lost agent
    // fails the checks on its values.
    auto agentIn = [](const ZervaConfig& config) {
        for (const AgentProfile& agent : config.agents)
            if (agent.id == kAgent) return agent;
        return AgentProfile();
    };
    // The starting value has to be true; otherwise the false found later would not prove that the
    // phone's change arrived.
    ASSERT_TRUE(agentIn(vm().config()).autoApprove);
    // The agents page edits the profile it shows, while a phone's change is on its way to the view model.
    AgentProfile shown = agentIn(vm().config());
    vm().server().start(0);
    const uint16_t port = vm().server().boundPort();
    ASSERT_NE(port, 0);
    // Opens a new connection for each request and returns the raw response, status line included.
    // Content-Length is the body's size in bytes.
    const auto post = [&](const std::string& path, const Json& json) {
        const std::string body = json.dump();
        LoopbackClient phoneClient(port);
        phoneClient.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Authorization: Bearer " + vm().config().pairingToken +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
        return phoneClient.readUntilClosed(std::chrono::seconds(20));
    };
    // The phone sends the word "false" as a string; the file must hold a real boolean, as checked
    // below.
    const std::string response =
        post("/api/agent/settings", Json{{"agent_id", kAgent}, {"settings", {{"auto_approve", "false"}}}});
    ASSERT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    shown.displayName = "Renamed here"; // an unrelated field, edited on the copy from before the phone's change
    // The copy still says autoApprove is true. Writing the whole profile back would undo the
    // phone's change, so only the field that was edited may be written.
    vm().updateAgent(shown);
    // Reads the file itself, because the view model's copy could be right while the disk is not.
    const Json onDisk = Json::parse(zerva::testing::readText(vm().configStore()->configURL()));
    Json stored;
    for (const Json& agent : onDisk["agents"])
        if (agent["id"] == kAgent) stored = agent;
    EXPECT_EQ(stored["displayName"], "Renamed here");
    EXPECT_EQ(stored["autoApprove"], false);
    EXPECT_FALSE(agentIn(vm().config()).autoApprove);
    EXPECT_EQ(agentIn(vm().config()).displayName, "Renamed here");

    // Starts at -1 so that a script that did not run differs from one that saw false. It is atomic
    // because the turn may run on another thread.
    std::atomic<int> autoApprove{-1};
    scripts.set([&](AgentTurn& turn) {
        autoApprove = turn.agent.autoApprove ? 1 : 0;
        turn.onEvent(E::completed("ok"));
    });
    send("q");
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    // 0 is the phone's value; 1 would mean that the turn started from an outdated profile.
    EXPECT_EQ(autoApprove, 0);

    // Another route: the view model hears it without any desktop action.
    ASSERT_EQ(post("/api/model/set", Json{{"provider", kAgent}, {"model", "gpt-phone"}}).rfind("HTTP/1.1 200", 0), 0u);
    // Needs waiting, because no desktop call reads the configuration again in between.
    EXPECT_TRUE(waitFor([&] { return agentIn(vm().config()).defaultModel == "gpt-phone"; }));
    vm().server().stop();

    // Another process writes the file.
    ConfigStore().update([](ZervaConfig& config) {
        // A separate store stands in for the other process; it shares nothing but the file with
        // the view model's store.
        for (AgentProfile& agent : config.agents)
            if (agent.id == kAgent) agent.displayName = "Renamed elsewhere";
    });
    // The server is already stopped, so the new name cannot have come through the gateway.
    EXPECT_TRUE(waitFor([&] { return agentIn(vm().config()).displayName == "Renamed elsewhere"; }));
}

} // namespace
} // namespace zerva::test
