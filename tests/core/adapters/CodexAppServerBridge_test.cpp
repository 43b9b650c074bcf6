/*
 * Drives CodexAppServerBridge with the JSON lines an app-server would send and checks three
 * outputs: events given to the sink, frames written back, and cards registered with the
 * coordinator. Most tests use Harness, which puts an in-memory transport and a recording fake
 * around one bridge; its start() must pass the handshake before turn traffic is fed. Answers
 * travel the other way: a test calls a recorded callback and the bridge writes the reply to the
 * matching request. Two late tests use a scripted child process and the real
 * AgentExecutionCoordinator instead.
 */
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/CodexAppServerBridge.hpp"
#include "core/rpc/Framing.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "support/BuildPaths.hpp"
#include "support/TempHome.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using Bridge = CodexAppServerBridge;

// The coordinator's side: records registrations and lets the test answer them.
struct FakeInteractions : Bridge::Interactions {
    // One recorded registration. It is filled by position, so the seven strings must keep the
    // order used in registerPendingApproval; a swap would still compile.
    struct Approval {
        std::string id, sessionID, agentID, toolName, title, reason, summary;
        // Calling this plays the user's decision: approved or not, with an optional message that
        // can widen an approval to the session.
        ApprovalAnswer answer;
    };
    struct Question {
        std::string id, sessionID, agentID, title, question;
        std::vector<AgentPromptOption> options;
        bool allowMultiple, allowFreeText;
        // Takes the chosen options and an optional free text. For a request with several
        // questions, calling it can register the next one before it returns.
        QuestionAnswer answer;
    };
    // Guards the two lists. Only the scripted-child test answers from a second thread; the others
    // read the lists without it.
    std::mutex mutex;
    // What available() reports; false plays a coordinator that can no longer take cards.
    bool present = true;
    std::vector<Approval> approvals;
    std::vector<Question> questions;

    bool available() override { return present; }
    // Only records the card. Nothing is resolved until the test calls the stored answer, so a
    // request can be left open on purpose.
    void registerPendingApproval(const std::string& id, const std::string& sessionID,
                                 const std::string& agentID, const std::string& toolName,
                                 const std::string& title, const std::string& reason,
                                 const std::string& summary, ApprovalAnswer onResolve) override {
        std::lock_guard lock(mutex);
        approvals.push_back({id, sessionID, agentID, toolName, title, reason, summary, std::move(onResolve)});
    }
    void registerPendingQuestion(const std::string& id, const std::string& sessionID,
                                 const std::string& agentID, const std::string& title,
                                 const std::string& question, const std::vector<AgentPromptOption>& options,
                                 bool allowMultiple, bool allowFreeText, QuestionAnswer onResolve) override {
        std::lock_guard lock(mutex);
        questions.push_back({id, sessionID, agentID, title, question, options, allowMultiple, allowFreeText,
                             std::move(onResolve)});
    }
};

// The sink and the finish callback capture this, so a Harness has to stay where it was built: a
// copy or a move would leave the bridge writing to the old object.
struct Harness {
    std::shared_ptr<rpc::MemoryTransport> out = std::make_shared<rpc::MemoryTransport>();
    std::shared_ptr<FakeInteractions> fake = std::make_shared<FakeInteractions>();
    std::vector<E> events;
    // Counts the calls rather than setting a flag, so that a second end of the same turn would
    // show.
    int finished = 0;
    std::shared_ptr<Bridge> bridge;

    explicit Harness(std::optional<std::string> externalID = std::nullopt,
                     std::optional<std::string> cwd = "/w", std::optional<std::string> model = "gpt-5",
                     std::vector<std::string> images = {}, bool withCoordinator = true) {
        PylonSession session;
        session.id = "sess-local";
        session.externalSessionID = externalID;
        // The fake exists even when the bridge gets null in its place, so tests can reach h.fake
        // in both setups.
        bridge = Bridge::make(
            withCoordinator ? fake : nullptr, session, "codex", cwd, model, "do it", images,
            [this](const E& e) { events.push_back(e); }, out);
        bridge->setOnFinished([this] { ++finished; });
    }

    void feed(const std::string& line) { bridge->receiveLine(line); }
    // Returns the frames written since the last call, as take() empties the transport. An empty
    // result thus means that nothing was sent in between.
    std::vector<Json> written() {
        std::vector<Json> frames;
        for (const auto& f : out->take()) {
            // The first newline must be the last byte: one frame is one line, and a newline inside
            // it would split the message for the reader.
            EXPECT_EQ(f.find('\n'), f.size() - 1);
            frames.push_back(Json::parse(f));
        }
        return frames;
    }
    // Through the handshake to a running turn on thread "th-1".
    void start() {
        // The order is fixed: the reply to initialize makes the bridge ask for a thread, and the
        // reply with the thread id makes it start the turn. The turn request itself is left
        // unanswered, which does not hold up later notifications.
        feed(R"({"id":"pylon-initialize","result":{}})");
        feed(R"({"id":"pylon-thread","result":{"thread":{"id":"th-1"}}})");
        // Drops the handshake's frames, and the next line its session id event, so tests see only
        // what their own lines cause.
        written();
        events.clear();
    }
    // Hands over the events and leaves the list empty, so successive checks do not see the same
    // event twice.
    std::vector<E> take() { return std::exchange(events, {}); }
};

// Compared as text and not as parsed JSON, so key order and the closing newline count too. The
// bridge does not send this line by itself; whoever starts the child writes it.
TEST(CodexAppServerBridge, InitializeLineIsFixed) {
    EXPECT_EQ(Bridge::initialize(),
              "{\"id\":\"pylon-initialize\",\"method\":\"initialize\",\"params\":{\"clientInfo\":"
              "{\"name\":\"zerva\",\"version\":\"1\"},\"capabilities\":{\"experimentalApi\":true}}}\n");
}

// An empty external id counts as none and opens a new thread. An absent cwd or model leaves its
// key out, whereas an empty cwd is sent as an empty string.
TEST(CodexAppServerBridge, OpensOrResumesTheThreadThenStartsTheTurn) {
    struct Case {
        std::optional<std::string> externalID, cwd, model;
        Json threadRequest;
    } cases[] = {
        {std::nullopt, "/w", "gpt-5",
         Json::parse(
             R"({"id":"pylon-thread","method":"thread/start","params":{"cwd":"/w","model":"gpt-5"}})")},
        {"", "", std::nullopt,
         Json::parse(R"({"id":"pylon-thread","method":"thread/start","params":{"cwd":""}})")},
        {"th-old", std::nullopt, std::nullopt,
         Json::parse(R"({"id":"pylon-thread","method":"thread/resume","params":{"threadId":"th-old"}})")},
    };
    for (const auto& c : cases) {
        // The images must follow the prompt as localImage inputs in the order given.
        Harness h(c.externalID, c.cwd, c.model, {"/tmp/a.png", "/tmp/b.jpg"});
        h.feed(R"({"id":"pylon-initialize","result":{"userAgent":"x"}})");
        EXPECT_EQ(h.written(),
                  (std::vector<Json>{Json::parse(R"({"method":"initialized"})"), c.threadRequest}));
        // The server answers with th-9 even where th-old was to be resumed, and the turn must use
        // the id from the answer.
        h.feed(R"({"id":"pylon-thread","result":{"thread":{"id":"th-9"}}})");
        EXPECT_EQ(h.take(), std::vector<E>{E::externalSessionID("th-9")});
        EXPECT_EQ(h.written(),
                  std::vector<Json>{Json::parse(R"({"id":"pylon-turn","method":"turn/start","params":{
            "threadId":"th-9","input":[{"type":"text","text":"do it","text_elements":[]},
            {"type":"localImage","path":"/tmp/a.png"},{"type":"localImage","path":"/tmp/b.jpg"}]}})")});
        // A good reply to the turn request only says that it was accepted. The end comes with
        // turn/completed, so the bridge is still not done.
        h.feed(R"({"id":"pylon-turn","result":{}})");
        EXPECT_TRUE(h.take().empty());
        EXPECT_FALSE(h.bridge->isDone());
    }
}

// Each step of the handshake can fail the turn. An error without a message gets a general text,
// and a thread reply without an id counts as a failure although it is not an error.
TEST(CodexAppServerBridge, HandshakeFailuresEndTheTurn) {
    const std::pair<std::vector<std::string>, E> cases[] = {
        {{R"({"id":"pylon-initialize","error":{"message":"not logged in"}})"}, E::failed("not logged in")},
        {{R"({"id":"pylon-initialize","result":{}})", R"({"id":"pylon-thread","error":{"code":1}})"},
         E::failed("Codex app-server 请求失败")},
        {{R"({"id":"pylon-initialize","result":{}})", R"({"id":"pylon-thread","result":{"thread":{}}})"},
         E::failed("Codex 没有返回会话 ID")},
        {{R"({"id":"pylon-initialize","result":{}})",
          R"({"id":"pylon-thread","result":{"thread":{"id":"t"}}})",
          R"({"id":"pylon-turn","error":{"message":"bad model"}})"},
         E::failed("bad model")},
    };
    for (const auto& [lines, terminal] : cases) {
        Harness h;
        for (const auto& l : lines)
            h.feed(l);
        ASSERT_FALSE(h.events.empty());
        // Only the last event is compared, because the failing turn request comes after a session
        // id event.
        EXPECT_EQ(h.events.back(), terminal);
        EXPECT_TRUE(h.bridge->isDone());
        EXPECT_TRUE(h.out->closed());
        EXPECT_EQ(h.finished, 1);
        // The end is final: a late delta gives no event, and a late completion neither reports
        // again nor calls the finish callback a second time.
        h.events.clear();
        h.feed(R"({"method":"item/agentMessage/delta","params":{"itemId":"m","delta":"late"}})");
        h.feed(R"({"method":"turn/completed","params":{}})");
        EXPECT_TRUE(h.events.empty()); // nothing after the end
        EXPECT_EQ(h.finished, 1);
    }
    // Replies are matched by the bridge's own string ids. A numeric or foreign id is ignored even
    // when it carries an error, and so are lines without a usable message.
    Harness noise;
    noise.feed(R"({"id":5,"error":{"message":"numeric id"}})");
    noise.feed(R"({"id":"other","error":{"message":"not ours"}})");
    noise.feed("not json");
    noise.feed("{}");
    EXPECT_TRUE(noise.events.empty());
    EXPECT_FALSE(noise.bridge->isDone());
}

// Text is tracked by item id. "lo" continues item a and is passed on as it is, while the first
// text of item b gets a blank line in front. A completed item whose deltas were seen is dropped;
// item c had none, so its whole text is reported. Deltas that are empty or lack an item id give
// nothing.
TEST(CodexAppServerBridge, TextAndReasoningWithParagraphBreaksAndNoRepeats) {
    Harness h;
    h.start();
    for (
        const char* line : {
            R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"Hel"}})",
            R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"lo"}})",
            R"({"method":"item/agentMessage/delta","params":{"itemId":"b","delta":"World"}})",
            R"({"method":"item/agentMessage/delta","params":{"itemId":"b","delta":""}})",
            R"({"method":"item/agentMessage/delta","params":{"delta":"no item"}})",
            R"({"method":"item/completed","params":{"item":{"id":"a","type":"agentMessage","text":"Hello"}}})",
            R"({"method":"item/completed","params":{"item":{"id":"b","type":"agentMessage","text":"World"}}})",
            R"({"method":"item/completed","params":{"item":{"id":"c","type":"agentMessage","text":"Whole"}}})",
            R"({"method":"item/completed","params":{"item":{"id":"d","type":"agentMessage","text":""}}})",
            R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1","delta":"think"}})",
            R"({"method":"item/completed","params":{"item":{"id":"r1","type":"reasoning","summary":["x"]}}})",
            R"({"method":"item/completed","params":{"item":{"id":"r2","type":"reasoning","summary":["one","two"]}}})",
            R"({"method":"item/completed","params":{"item":{"id":"r3","type":"reasoning","summary":[{"text":"p"},{},{"text":"q"}]}}})",
            R"({"method":"item/completed","params":{"item":{"id":"r4","type":"reasoning","text":"plain"}}})",
            R"({"method":"item/completed","params":{"item":{"id":"r5","type":"reasoning"}}})",
        })
        h.feed(line);
    // Reasoning keeps its own breaks: "think" has none although text went before it. The parts of
    // a summary are joined by a blank line, given as strings or as objects with text, and a part
    // without text is skipped.
    EXPECT_EQ(h.take(), (std::vector<E>{E::textDelta("Hel"), E::textDelta("lo"), E::textDelta("\n\nWorld"),
                                        E::textDelta("\n\nWhole"), E::reasoningDelta("think"),
                                        E::reasoningDelta("\n\none\n\ntwo"), E::reasoningDelta("\n\np\n\nq"),
                                        E::reasoningDelta("\n\nplain")}));
}

// Starts need a type the bridge shows, so webSearch, an item without a type and a dynamic tool
// call without a tool name give none. Media is reported ahead of the tool's completion and once
// per path: the turn's closing item repeats /out/gen.png to no effect. The user's own upload is
// not taken for generated media.
TEST(CodexAppServerBridge, ToolsAndMediaAreReportedOnce) {
    testing::TempHome home;
    std::string shot = (home.path() / "shot.png").string();
    // The path found in command output belongs to a file that exists; the paths in the structured
    // fields are not created by the test.
    testing::writeText(shot, "x");
    Harness h;
    h.start();
    // The output is cut to its last 8192 characters; the image named in what is left is reported.
    std::string output = std::string(100, 'a') + std::string(8192, 'b') + " see " + shot;
    // The path stands at the very end, so the cut removes the leading a's and as many b's as " see
    // " and the path are long, and the path survives whole.
    std::string cut = output.substr(output.size() - 8192);
    Json completedCommand = {
        {"method", "item/completed"},
        {"params", {{"item", {{"id", "c1"}, {"type", "commandExecution"}, {"aggregatedOutput", output}}}}}};
    for (
        const std::string& line : {
            std::string(
                R"({"method":"item/started","params":{"item":{"id":"c1","type":"commandExecution"}}})"),
            std::string(R"({"method":"item/started","params":{"item":{"id":"f1","type":"fileChange"}}})"),
            std::string(
                R"({"method":"item/started","params":{"item":{"id":"t1","type":"mcpToolCall","tool":"search"}}})"),
            std::string(
                R"({"method":"item/started","params":{"item":{"id":"t2","type":"dynamicToolCall"}}})"),
            std::string(R"({"method":"item/started","params":{"item":{"id":"x1","type":"webSearch"}}})"),
            std::string(R"({"method":"item/started","params":{"item":{"id":"x2"}}})"),
            rpc::encodeLine(completedCommand),
            std::string(
                R"({"method":"item/completed","params":{"item":{"id":"i1","type":"imageGeneration","savedPath":"/out/gen.png"}}})"),
            std::string(
                R"({"method":"item/updated","params":{"item":{"id":"u1","type":"userMessage","content":[{"type":"localImage","path":"/in/upload.png"}]}}})"),
            std::string(R"({"method":"codex/event/image_ready","params":{"url":"/out/other.gif"}})"),
            std::string(
                R"({"method":"turn/completed","params":{"turn":{"status":"completed","items":[{"type":"image","path":"/out/gen.png"}]}}})"),
        })
        h.feed(line);
    EXPECT_EQ(h.take(), (std::vector<E>{
                            E::toolStart("c1", "执行命令"),
                            E::toolStart("f1", "更新文件"),
                            E::toolStart("t1", "search"),
                            E::mediaGenerated(shot),
                            E::toolComplete("c1", "执行命令", cut),
                            E::mediaGenerated("/out/gen.png"),
                            E::toolComplete("i1", "生成图片", ""),
                            E::mediaGenerated("/out/other.gif"),
                            E::completed(),
                        }));
    // The bridge's limit counts characters and substr counts bytes. This confirms that the two
    // agree for the text used here, so the expected cut is the right one.
    EXPECT_EQ(Text::graphemeCount(cut), 8192u);
}

// Follows one approval from request to reply, then the mapping of decisions. The card has an id of
// its own, and the reply goes out under the request's id 7.
TEST(CodexAppServerBridge, ApprovalsCarryTheirCardAndDecision) {
    Harness h;
    h.start();
    h.feed(
        R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"command":["ls","-la"],"reason":"check"}})");
    ASSERT_EQ(h.fake->approvals.size(), 1u);
    // A copy, so the callback stays usable when later registrations make the vector grow.
    const auto approval = h.fake->approvals[0];
    EXPECT_EQ(approval.sessionID, "sess-local");
    EXPECT_EQ(approval.agentID, "codex");
    EXPECT_EQ(approval.toolName, "执行命令");
    // The command's parts are joined by spaces for the summary, while the raw parameters are kept
    // as JSON beside it.
    EXPECT_EQ(h.take(),
              (std::vector<E>{E::ApprovalRequest{approval.id, "执行命令", "执行命令", "check", "ls -la",
                                                 R"({"command":["ls","-la"],"reason":"check"})"}}));
    h.feed(R"({"id":7,"method":"item/commandExecution/requestApproval","params":{}})"); // repeated: ignored
    EXPECT_TRUE(h.written().empty());
    EXPECT_EQ(h.fake->approvals.size(), 1u);

    // The app's wording "approve_session" becomes the protocol's "acceptForSession"; the table
    // below shows that the protocol's own word is accepted as well.
    approval.answer(true, std::string("approve_session"));
    EXPECT_EQ(h.written(),
              std::vector<Json>{Json::parse(R"({"id":7,"result":{"decision":"acceptForSession"}})")});
    // Whoever answered announced it resolved: the bridge says it no second time.
    EXPECT_TRUE(h.take().empty());
    approval.answer(true, std::nullopt); // a second answer writes nothing
    EXPECT_TRUE(h.written().empty());
    EXPECT_TRUE(h.take().empty());

    // The message counts only together with an approval: refusing with "approve_session" is still
    // a plain decline.
    const std::tuple<bool, std::optional<std::string>, const char*> decisions[] = {
        {true, std::nullopt, "accept"},
        {true, "acceptForSession", "acceptForSession"},
        {false, "approve_session", "decline"}};
    int n = 0;
    for (const auto& [approved, message, decision] : decisions) {
        // A new id per round, since a request whose id was seen before is ignored. These are
        // strings, and the reply must return them as strings.
        std::string id = "a" + std::to_string(n++);
        h.feed(R"({"id":")" + id + R"(","method":"applyPatchApproval","params":{}})");
        h.fake->approvals.back().answer(approved, message);
        Json expected = {{"id", id}, {"result", {{"decision", decision}}}};
        EXPECT_EQ(h.written(), std::vector<Json>{expected});
    }
}

// The title comes from the kind of request, or from the name or tool given for MCP and tool
// permissions. The reason falls back to the message and then to a fixed sentence, and the summary
// uses whatever the request names: a command, patch, file list or URL.
TEST(CodexAppServerBridge, ApprovalTitlesAndSummaries) {
    // Longer than the 500 characters a summary may hold. The row with a null summary expects the
    // first 500 of these 600.
    std::string patch(600, 'p');
    const std::tuple<const char*, Json, const char*, const char*, const char*> cases[] = {
        {"execCommandApproval", {{"command", "make"}}, "执行命令", "请求你确认此操作。", "make"},
        {"item/fileChange/requestApproval",
         {{"patch", patch}, {"message", "edit"}},
         "修改文件",
         "edit",
         nullptr},
        {"applyPatchApproval", {{"files", {"a", "b"}}}, "修改文件", "请求你确认此操作。", "a, b"},
        {"mcpServer/approval", {{"name", "fetch"}, {"cwd", ""}}, "fetch", "请求你确认此操作。", ""},
        {"mcpServer/approval", Json::object(), "调用 MCP 工具", "请求你确认此操作。", ""},
        {"tool/permission",
         {{"tool", "browser"}, {"url", "https://x"}},
         "browser",
         "请求你确认此操作。",
         "https://x"},
        {"other/permission", Json::object(), "执行操作", "请求你确认此操作。", ""},
    };
    for (const auto& [method, params, title, reason, summary] : cases) {
        // A new bridge per row, because each request uses id 1 and a repeated id would be ignored.
        Harness h;
        h.start();
        h.feed(rpc::encodeLine({{"id", 1}, {"method", method}, {"params", params}}));
        ASSERT_EQ(h.events.size(), 1u) << method;
        auto request = h.events[0].as<E::ApprovalRequest>();
        // as<> gives null for another kind of event, so this has to stop the test before the
        // fields are read.
        ASSERT_NE(request, nullptr) << method;
        EXPECT_EQ(request->title, title) << method;
        EXPECT_EQ(request->reason, reason) << method;
        EXPECT_EQ(request->summary, summary ? std::string(summary) : patch.substr(0, 500)) << method;
    }
}

// One request can hold several questions. They are shown one at a time, the reply waits for the
// last answer, and it goes out once for the whole request.
TEST(CodexAppServerBridge, QuestionsAreAskedOneAfterAnotherAndAnsweredOnce) {
    Harness h;
    h.start();
    // Of the four entries two are asked. The secret one and the one without text or options are
    // passed over and do not appear in the reply.
    h.feed(R"({"id":"q1","method":"item/tool/requestUserInput","params":{"questions":[
        {"id":"color","header":"Color","question":"Which color?","options":[{"label":"Red","value":"red"},{"label":"Blue","value":"blue"}],"isOther":false},
        {"id":"pw","question":"Password?","isSecret":true},
        {"header":" Name ","options":["Ada","Bob"],"isOther":true},
        {"header":"Nothing to ask"}]}})");
    ASSERT_EQ(h.fake->questions.size(), 1u);
    // Copied before answering: the answer registers the next question, which can move the vector's
    // elements while the callback is still running.
    auto first = h.fake->questions[0];
    EXPECT_EQ(first.title, "Color");
    EXPECT_FALSE(first.allowFreeText);
    EXPECT_FALSE(first.allowMultiple);
    EXPECT_EQ(h.take(), (std::vector<E>{E::QuestionPrompt{first.id, "Color", "Which color?", first.options,
                                                          false, false, "{}"}}));
    // " Blue " is trimmed and matched to the label, which gives the value blue. "red" falls away
    // because one choice is allowed, and the text because this question takes none.
    first.answer({" Blue ", "red"},
                 std::string("ignored: no free text")); // a label maps to its id; one choice
    // The second question is still open, so nothing may be sent yet.
    EXPECT_TRUE(h.written().empty());
    ASSERT_EQ(h.fake->questions.size(), 2u);
    auto second = h.fake->questions[1];
    EXPECT_EQ(second.title, "Name");
    EXPECT_EQ(second.question, "Name"); // no text: the heading asks
    EXPECT_TRUE(second.allowFreeText);
    EXPECT_EQ(second.options.size(), 2u);
    EXPECT_EQ(h.take(), (std::vector<E>{E::QuestionPrompt{second.id, "Name", "Name", second.options, false,
                                                          true, "{}"}}));
    // Answering the first card again while the second is open must not be taken as the second
    // one's answer.
    first.answer({"red"}, std::nullopt); // the card is gone
    // An option that matches nothing is dropped, and the free text is trimmed to "Ada".
    second.answer({"nothing matches"}, std::string(" Ada "));
    // The question without an id is keyed by its place in the request. Name is the third entry,
    // counting the secret one that was skipped, so its key is q-2 and not q-1.
    EXPECT_EQ(
        h.written(),
        std::vector<Json>{Json::parse(
            R"({"id":"q1","result":{"answers":{"color":{"answers":["blue"]},"q-2":{"answers":["Ada"]}}}})")});
    EXPECT_TRUE(h.take().empty());

    // the flat form, and requests with nothing to ask
    h.feed(
        R"({"id":2,"method":"elicitation/create","params":{"id":"","message":"Proceed?","choices":["yes","no"]}})");
    ASSERT_EQ(h.fake->questions.size(), 3u);
    EXPECT_EQ(h.fake->questions[2].title, "询问");
    // A choice and a free text can be given together; the text is added after the choice. The id
    // in the request is an empty string and is kept as the key.
    h.fake->questions[2].answer({"yes"}, std::string("extra"));
    EXPECT_EQ(h.written(), std::vector<Json>{Json::parse(
                               R"({"id":2,"result":{"answers":{"":{"answers":["yes","extra"]}}}})")});
    // With nothing left to ask, the reply goes out at once with no answers, so the server is not
    // left waiting for a card that was never shown.
    h.feed(R"({"id":3,"method":"askUser","params":{"questions":[{"isSecret":true,"question":"x"}]}})");
    h.feed(R"({"id":4,"method":"askUser","params":{"title":"only a title"}})");
    EXPECT_EQ(h.written(), (std::vector<Json>{Json::parse(R"({"id":3,"result":{"answers":{}}})"),
                                              Json::parse(R"({"id":4,"result":{"answers":{}}})")}));
}

// With nobody to ask, requests still need a reply or the turn would wait for it. An approval is
// declined and a question gets no answers, both without an event.
TEST(CodexAppServerBridge, WithoutACoordinatorNothingIsShown) {
    Harness h(std::nullopt, "/w", "m", {}, /*withCoordinator=*/false);
    h.start();
    h.feed(R"({"id":1,"method":"execCommandApproval","params":{"command":"rm"}})");
    h.feed(R"({"id":2,"method":"requestUserInput","params":{"question":"Sure?"}})");
    h.fake->present = false;
    EXPECT_EQ(h.written(), (std::vector<Json>{Json::parse(R"({"id":1,"result":{"decision":"decline"}})"),
                                              Json::parse(R"({"id":2,"result":{"answers":{}}})")}));
    EXPECT_TRUE(h.take().empty());
}

// Leaves three requests open and closes them in different ways: one is resolved by the server, the
// other two by the end of the turn.
TEST(CodexAppServerBridge, ServerResolutionsUnknownRequestsAndTheEndOfTheTurn) {
    Harness h;
    h.start();
    h.feed(R"({"id":1,"method":"execCommandApproval","params":{"command":"a"}})");
    h.feed(R"({"id":2,"method":"execCommandApproval","params":{"command":"b"}})");
    h.feed(R"({"id":3,"method":"requestUserInput","params":{"question":"c?"}})");
    // A request the bridge does not know is refused with -32601, the JSON-RPC code for an unknown
    // method, instead of being left without a reply.
    h.feed(R"({"id":9,"method":"account/refreshToken","params":{}})");
    h.feed(
        R"({"id":1.5,"method":"odd/notification","params":{}})"); // not an id of the protocol: a notification
    EXPECT_EQ(h.written(),
              std::vector<Json>{Json::parse(
                  R"({"id":9,"error":{"code":-32601,"message":"Zerva does not handle this request"}})")});
    ASSERT_EQ(h.fake->approvals.size(), 2u);
    ASSERT_EQ(h.fake->questions.size(), 1u);
    // The cards' own ids, needed because the resolved events name the card and not the request.
    std::string a1 = h.fake->approvals[0].id, a2 = h.fake->approvals[1].id, q = h.fake->questions[0].id;
    h.take();

    // The server names its request id 1, and the bridge has to translate that to the card's id.
    h.feed(R"({"method":"serverRequest/resolved","params":{"requestId":1}})");
    EXPECT_EQ(h.take(), std::vector<E>{E::approvalResolved(a1)});
    h.fake->approvals[0].answer(true, std::nullopt); // settled by the server already
    EXPECT_TRUE(h.written().empty());

    h.feed(
        R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"usage limit"}}}})");
    // The open cards are closed before the terminal event, so no card outlives its turn on the
    // screen.
    EXPECT_EQ(h.take(),
              (std::vector<E>{E::approvalResolved(a2), E::questionResolved(q), E::failed("usage limit")}));
    EXPECT_TRUE(h.written().empty()); // open requests get no reply
    EXPECT_TRUE(h.out->closed());
    // The answer comes after the end. It must be ignored, as its request has been dropped.
    h.fake->approvals[1].answer(true, std::nullopt);
    EXPECT_TRUE(h.take().empty());

    // A failed turn without an error message gets the general text.
    Harness plain;
    plain.start();
    plain.feed(R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})");
    EXPECT_EQ(plain.take(), std::vector<E>{E::failed("Codex 回合失败")});
}

TEST(CodexAppServerBridge, AnAnswerGivenInsideTheEventSinkIsCarriedOut) {
    auto out = std::make_shared<rpc::MemoryTransport>();
    auto fake = std::make_shared<FakeInteractions>();
    std::vector<E> events;
    PylonSession session;
    session.id = "s";
    std::shared_ptr<Bridge> bridge = Bridge::make(
        fake, session, "codex", std::nullopt, std::nullopt, "p", {},
        [&](const E& e) {
            events.push_back(e);
            // Works only because the card is registered before its event is sent: back() is then
            // the card of this event. The answer also re-enters the bridge from its own callback,
            // so the bridge must not hold a plain mutex while it calls the sink.
            if (e.is<E::ApprovalRequest>()) fake->approvals.back().answer(true, std::nullopt); // auto-approve
        },
        out);
    bridge->receiveLine(R"({"id":"pylon-initialize","result":{}})");
    bridge->receiveLine(R"({"id":"pylon-thread","result":{"thread":{"id":"t"}}})");
    bridge->receiveLine(R"({"id":4,"method":"execCommandApproval","params":{"command":"ls"}})");
    // The session id and the card. The answer adds no resolved event, since the one who answers
    // announces that.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].is<E::ApprovalRequest>());
    EXPECT_EQ(Json::parse(out->frames().back()), Json::parse(R"({"id":4,"result":{"decision":"accept"}})"));
}

// The full path with a real process: lines come from the child's output, and replies go to its
// stdin and are checked in the log it keeps.
TEST(CodexAppServerBridge, RunsATurnAgainstAScriptedChild) {
    testing::TempHome home;
    // The fake server writes its arguments and the lines it receives here; the test reads it back
    // once the child has ended.
    std::filesystem::path log = home.path() / "codex.jsonl";
    auto fake = std::make_shared<FakeInteractions>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<E> events;
    PylonSession session;
    session.id = "s1";
    // No transport is passed here, so the bridge writes through its input(), which is attached to
    // the child further down.
    auto bridge =
        Bridge::make(fake, session, "codex", home.path().string(), std::nullopt, "list", {}, [&](const E& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            changed.notify_all();
        });
    ProcessSpec spec;
    spec.executable = zerva::testing::fixturesDir() + "/fake-codex-app-server";
    spec.arguments = {"app-server", "--listen", "stdio://"};
    spec.environment = {{"FAKE_CODEX_LOG", log.string()}, {"PATH", "/usr/bin:/bin"}};
    // The bridge talks to the child over stdin, so without the pipe there would be nothing to
    // attach.
    spec.pipeStdin = true;
    auto child = makePosixProcessLauncher()->spawn(spec);
    ASSERT_TRUE(child.ok()) << child.status().description();
    // Attached before the first write, and the finish callback is set before the child gets its
    // first line, so an early end cannot be missed.
    bridge->input()->attach(child.value());
    bridge->setOnFinished(
        [process = child.value()] { process->terminateGracefully(std::chrono::seconds(2)); });
    ASSERT_TRUE(bridge->input()->write(Bridge::initialize()));

    // The phone answers from its own thread once both cards are up.
    std::thread phone([&] {
        std::unique_lock lock(mutex);
        // Shorter than the 30 seconds given to the child. If a card never comes, the thread goes
        // on, the checks for empty lists skip the answers, and the join below still returns.
        changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::count_if(events.begin(), events.end(), [](const E& e) {
                       return e.is<E::ApprovalRequest>() || e.is<E::QuestionPrompt>();
                   }) == 2;
        });
        // Released before answering, because an answer can lead to events, and the sink takes this
        // same mutex.
        lock.unlock();
        // Held across both answers, which is fine for a single question. A second one would be
        // registered from inside the answer and would block on this mutex.
        std::lock_guard registrations(fake->mutex);
        if (!fake->approvals.empty()) fake->approvals[0].answer(true, std::nullopt);
        if (!fake->questions.empty()) fake->questions[0].answer({"Red"}, std::nullopt);
    });
    // Blocks until the child ends and passes its output lines to the bridge meanwhile, so the
    // phone has to run on a thread of its own.
    ProcessExit exit = child.value()->wait([&](const std::string& line) { bridge->receiveLine(line); },
                                           ProcessWaitOptions{std::chrono::seconds(30)});
    // Joined before the first ASSERT that follows: returning early with a joinable std::thread
    // would end the program.
    phone.join();
    EXPECT_TRUE(bridge->isDone());
    EXPECT_FALSE(exit.timedOut);

    std::vector<E> got;
    {
        std::lock_guard lock(mutex);
        got = events;
    }
    // The cards were resolved by whoever answered them, not by the bridge.
    ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], E::externalSessionID("th-new"));
    EXPECT_EQ(got[1], E::textDelta("Hello"));
    EXPECT_EQ(got[2], E::toolStart("c1", "执行命令"));
    EXPECT_TRUE(got[3].is<E::ApprovalRequest>());
    EXPECT_TRUE(got[4].is<E::QuestionPrompt>());
    EXPECT_EQ(got[5], E::toolComplete("c1", "执行命令", "a.txt\n"));
    EXPECT_EQ(got[6], E::textDelta("\n\nDone"));
    EXPECT_EQ(got[7], E::completed());

    // The log has seven entries: the arguments, then initialize, initialized, the thread request,
    // the turn request and the two answers.
    std::vector<Json> lines;
    for (const auto& l : Text::split(testing::readText(log), '\n'))
        if (!l.empty()) lines.push_back(Json::parse(l));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0]["argv"], Json::parse(R"(["app-server","--listen","stdio://"])"));
    // Compared as text, newline included, so the line must reach the child unchanged.
    EXPECT_EQ(lines[1]["line"], Bridge::initialize());
    EXPECT_EQ(Json::parse(lines[2]["line"].get<std::string>()), Json::parse(R"({"method":"initialized"})"));
    EXPECT_EQ(Json::parse(lines[3]["line"].get<std::string>()),
              (Json{{"id", "pylon-thread"},
                    {"method", "thread/start"},
                    {"params", {{"cwd", home.path().string()}}}}));
    EXPECT_EQ(Json::parse(lines[4]["line"].get<std::string>())["method"], "turn/start");
    // A set, so the check does not depend on which answer arrived first.
    std::set<Json> answers = {Json::parse(lines[5]["line"].get<std::string>()),
                              Json::parse(lines[6]["line"].get<std::string>())};
    // Id 0 must count as a real id and not as a missing one. The label "Red" was answered and its
    // value "red" is sent.
    EXPECT_EQ(answers, (std::set<Json>{
                           Json::parse(R"({"id":0,"result":{"decision":"accept"}})"),
                           Json::parse(R"({"id":"q","result":{"answers":{"color":{"answers":["red"]}}}})")}));
}

// The same exchange with the real coordinator: cards must show up in its pending list, and
// resolving them there must reach the bridge.
TEST(CodexAppServerBridge, CardsGoThroughTheCoordinatorsPendingTable) {
    auto coordinator = AgentExecutionCoordinator::make();
    auto out = std::make_shared<rpc::MemoryTransport>();
    std::vector<E> events;
    PylonSession session;
    session.id = "s-codex";
    auto bridge = Bridge::make(
        Bridge::interactionsOf(coordinator), session, "codex", std::nullopt, std::nullopt, "p", {},
        [&](const E& e) { events.push_back(e); }, out);
    bridge->receiveLine(R"({"id":"pylon-initialize","result":{}})");
    bridge->receiveLine(R"({"id":"pylon-thread","result":{"thread":{"id":"t"}}})");
    bridge->receiveLine(R"({"id":1,"method":"execCommandApproval","params":{"command":"ls"}})");
    bridge->receiveLine(R"({"id":2,"method":"requestUserInput","params":{"question":"Name?"}})");
    // The agent was registered as "codex", so the lookup has to ignore case.
    auto pending = coordinator->listPendingInteractions("s-codex", "CODEX");
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].kind, PendingInteractionSnapshot::Kind::approval);
    EXPECT_EQ(pending[0].summary, "ls");
    // A question has no separate field in the snapshot; its text is carried as the reason.
    EXPECT_EQ(pending[1].reason, "Name?");
    // Drops the handshake's frames, so the next take() holds just the two replies.
    out->take();

    ASSERT_TRUE(coordinator->resolveApproval(pending[0].id, false, std::nullopt));
    // No option is chosen and the text alone answers. The flat request has no id, so the reply
    // uses q-0, the place of its single question.
    ASSERT_TRUE(coordinator->resolveQuestion(pending[1].id, {}, std::string("Ada")));
    std::vector<Json> written;
    for (const auto& f : out->take())
        written.push_back(Json::parse(f));
    EXPECT_EQ(written, (std::vector<Json>{
                           Json::parse(R"({"id":1,"result":{"decision":"decline"}})"),
                           Json::parse(R"({"id":2,"result":{"answers":{"q-0":{"answers":["Ada"]}}}})")}));

    coordinator.reset(); // gone: approvals are declined without a card
    events.clear();
    bridge->receiveLine(R"({"id":3,"method":"execCommandApproval","params":{"command":"rm"}})");
    // at() throws if nothing was written, so a missing reply fails the test clearly.
    EXPECT_EQ(Json::parse(out->take().at(0)), Json::parse(R"({"id":3,"result":{"decision":"decline"}})"));
    EXPECT_TRUE(events.empty());
}

} // namespace
} // namespace zerva
