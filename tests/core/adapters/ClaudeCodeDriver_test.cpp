/*
 * Checks how a Claude Code turn becomes a command line, how its prompt and decisions are written,
 * and how the program's output comes back as events. The first tests call the driver's static
 * functions and the JSON quoting directly and compare their results. The later ones start a
 * fixture program as a real child process, mostly through the coordinator: a callback collects
 * events until a terminal one arrives, and the fixture's log under the temporary home shows which
 * arguments, folder and input it received. That log grows from turn to turn within a test, so a
 * test with several turns either indexes across them or deletes the log in between.
 */
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "core/adapters/ClaudeCodeDriver.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "platform/Crypto.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Text.hpp"
#include "support/BuildPaths.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/TempHome.hpp"

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using std::chrono::seconds;

const std::string kFakeClaude = zerva::testing::fixturesDir() + "/fake-claude";
// The start of every argument list expected below. The lists are compared as vectors, so the order
// of the options counts as much as their presence.
const std::vector<std::string> kBase = {"-p", "--output-format", "stream-json", "--verbose",
                                        "--include-partial-messages"};

// Takes its first list by value, so the shared base list stays unchanged while the copy grows.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The default model is emptied so that no --model option turns up in an expected list unless a
// test names a model itself.
AgentProfile claude(bool workspaces = true, bool autoApprove = true) {
    AgentProfile a("claude-code", AgentKind::claudeCode);
    a.mode = AgentAdapterMode::claudeStreamJSON;
    a.supportsWorkspaces = workspaces;
    a.autoApprove = autoApprove;
    a.defaultModel = "";
    a.binaryPath = kFakeClaude;
    return a;
}

// The default id is the one the tests pass when they list pending interactions or interrupt a
// turn, so changing it here means changing it there too. Model and external session id are left
// alone, which keeps --model and --resume out of the arguments.
PylonSession sessionIn(const std::string& cwd, const std::string& id = "s1") {
    PylonSession s;
    s.id = id;
    s.agentID = "claude-code";
    s.cwd = cwd;
    return s;
}

// The rows fix an order of precedence. A profile without workspaces gets an empty tool list and is
// never interactive. Otherwise the auto_approve setting, when present, beats the profile, and a
// recognised permission_mode is applied on top: the asking profile with bypassPermissions becomes
// non-interactive, while the same profile with the unknown mode "yolo" stays interactive and
// passes no mode at all.
TEST(ClaudeCodeDriverTest, ArgumentListsByMode) {
    PylonSession s = sessionIn("/w");
    AgentProfile ws = claude(true, false);
    AgentProfile wsAuto = claude(true, true);
    AgentProfile chat = claude(false, true);
    // The agent is held by reference, so the three profiles above must outlive the table. The root
    // flag comes last with a default, which lets the rows for ordinary users leave it out.
    struct Case {
        const char* name;
        const AgentProfile& agent;
        std::map<std::string, std::string> settings;
        std::vector<std::string> args;
        bool interactive;
        bool asRoot = false;
    } cases[] = {
        {"no workspaces", chat, {}, plus(kBase, {"--tools", ""}), false},
        {"interactive plan",
         ws,
         {{"auto_approve", "false"}, {"permission_mode", "plan"}},
         plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio",
                      "--permission-mode", "plan"}),
         true},
        {"auto_approve other than true overrides the profile",
         wsAuto,
         {{"auto_approve", "yes"}},
         plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"}),
         true},
        {"absent auto_approve falls back to the profile",
         wsAuto,
         {},
         plus(kBase, {"--dangerously-skip-permissions"}),
         false},
        {"auto with acceptEdits",
         wsAuto,
         {{"auto_approve", "true"}, {"permission_mode", "acceptEdits"}},
         plus(kBase, {"--permission-mode", "acceptEdits"}),
         false},
        {"bypass makes it non-interactive",
         ws,
         {{"permission_mode", "bypassPermissions"}},
         plus(kBase, {"--dangerously-skip-permissions"}),
         false},
        {"unknown mode on an interactive turn",
         ws,
         {{"permission_mode", "yolo"}},
         plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"}),
         true},
        {"refusing without a named mode passes nothing",
         ws,
         {{"permission_mode", "yolo"}, {"auto_approve", "false"}},
         plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"}),
         true},
        {"effort and turns",
         chat,
         {{"effort", "HIGH"}, {"max_turns", "25"}},
         plus(kBase, {"--tools", "", "--effort", "high", "--max-turns", "25"}),
         false},
        {"ignored effort and turns",
         chat,
         {{"effort", "xhigh"}, {"max_turns", "0"}},
         plus(kBase, {"--tools", ""}),
         false},
        // Claude Code refuses to skip its checks for root: the requests come to the driver instead.
        {"auto as root asks the driver",
         wsAuto,
         {},
         plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"}),
         true,
         true},
        {"bypass as root asks the driver",
         ws,
         {{"permission_mode", "bypassPermissions"}},
         plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"}),
         true,
         true},
        {"a named mode works as root",
         wsAuto,
         {{"permission_mode", "acceptEdits"}},
         plus(kBase, {"--permission-mode", "acceptEdits"}),
         false,
         true},
        {"root changes nothing without workspaces", chat, {}, plus(kBase, {"--tools", ""}), false, true},
        {"negative turns", chat, {{"max_turns", "-3"}}, plus(kBase, {"--tools", ""}), false},
        {"word turns", chat, {{"max_turns", "many"}}, plus(kBase, {"--tools", ""}), false},
    };
    for (const auto& c : cases) {
        // Whether the user is root is passed in, not read from the process, so the table gives the
        // same result whoever runs the tests.
        auto plan = ClaudeCodeDriver::plan(s, c.agent, c.settings, c.asRoot);
        EXPECT_EQ(plan.arguments, c.args) << c.name;
        EXPECT_EQ(plan.interactive, c.interactive) << c.name;
        // No prompt is ever an argument: a non-interactive turn reads it from standard input.
        EXPECT_EQ(plan.promptOnStdin, !c.interactive) << c.name;
        // True for two rows, where root turns an auto-approving or bypassing turn into an
        // interactive one. Root with acceptEdits stays non-interactive, and the plan row is
        // interactive without root, so both give false.
        EXPECT_EQ(plan.allowEveryRequest, c.asRoot && c.interactive) << c.name;
    }
}

// Quoting in place must either produce the whole line inside the buffer the prompt already
// occupies, or refuse and leave the prompt as it was. The expected line is built separately with
// appendQuoted, so both ways of quoting must agree byte for byte.
TEST(ClaudeCodeDriverTest, TheUserLineIsMadeInThePromptsOwnBufferWhenItHasTheRoom) {
    // The head stops just before the opening quote of the content and the tail starts just after
    // the closing one, so the quoting itself supplies both quotes. The tail's newline ends the
    // message, since the stream holds one JSON value per line.
    const std::string head = R"({"message":{"content":)";
    const std::string tail = ",\"role\":\"user\"},\"type\":\"user\"}\n";
    std::string controls;
    // Starts at zero, so the text has a NUL byte in the middle; code that treated it as a C string
    // would lose the rest.
    for (int c = 0; c < 0x20; ++c)
        controls.push_back(static_cast<char>(c));
    // The two refusals have different causes. One text lacks a single byte of room; the other has
    // ample room but contains C0 AF, an overlong sequence that UTF-8 forbids.
    struct Case {
        std::string name;
        std::string text;
        size_t room; // spare bytes beyond the line's
        bool inPlace;
    } cases[] = {
        {"plain", std::string(5000, 'a'), 0, true},
        {"every escape", controls + "\"\\/\x7f" + std::string(100, 'q'), 3, true},
        {"UTF-8", "\xE4\xB8\xAD\xF0\x9F\x98\x80 \"q\" \n" + std::string(300, 'z'), 1, true},
        {"empty", "", 0, true},
        {"no room", std::string(5000, 'a') + "\n", 0, false},
        {"not UTF-8", "ab\xC0\xAF" + std::string(100, 'z'), 10, false},
    };
    for (const Case& c : cases) {
        std::string expected = head;
        JsonPrettyWriter::appendQuoted(expected, c.text);
        expected += tail;
        // The room the line needs, short of one byte when it is not to fit (an empty string's reserve is
        // exact).
        std::string text;
        // For the plain row the line is 22 bytes of head, 5002 of quoted text and 31 of tail, so
        // 5055 are reserved. In the "no room" row the newline becomes two characters, the line
        // needs 5057 bytes and 5056 are reserved. The test on the name gives the invalid UTF-8 row
        // its full room, so that its refusal can come from the content alone.
        text.reserve(c.inPlace || c.name != "no room" ? expected.size() + c.room : expected.size() - 1);
        text = c.text;
        // Taken after the assignment, which fits in the reserved space; the later comparison then
        // shows whether quoting moved the text to another buffer.
        const char* buffer = text.data();
        ASSERT_EQ(JsonPrettyWriter::quoteInPlace(text, head, tail), c.inPlace) << c.name;
        if (c.inPlace) {
            EXPECT_EQ(text, expected) << c.name;
            EXPECT_EQ(text.data(), buffer) << c.name;
        } else {
            // A refusal must not leave a half-quoted text behind, because the caller still needs
            // the prompt to send it another way.
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
}

TEST(ClaudeCodeDriverTest, ModelAndResume) {
    // A profile without workspaces gives the same plan for root and for others, as the table above
    // shows, so the root argument can be left out here.
    AgentProfile a = claude(false);
    a.defaultModel = "opus";
    PylonSession s = sessionIn("/w");
    EXPECT_EQ(ClaudeCodeDriver::plan(s, a, {}).arguments, plus(kBase, {"--tools", "", "--model", "opus"}));
    // The word "default" is a choice of its own: it suppresses the profile's "opus" and does not
    // fall back to it. A real name such as "sonnet" replaces the profile's model.
    s.model = "default";
    EXPECT_EQ(ClaudeCodeDriver::plan(s, a, {}).arguments, plus(kBase, {"--tools", ""}));
    s.model = "sonnet";
    // Passed as a separate argument, an id starting with a dash could be read as another option;
    // joined by an equals sign it stays the value of --resume.
    s.externalSessionID = "-abc-123"; // in the option's own argument, never an option of its own
    EXPECT_EQ(ClaudeCodeDriver::plan(s, a, {}).arguments,
              plus(kBase, {"--tools", "", "--model", "sonnet", "--resume=-abc-123"}));
    s.externalSessionID = "";
    EXPECT_EQ(ClaudeCodeDriver::plan(s, a, {}).arguments, plus(kBase, {"--tools", "", "--model", "sonnet"}));
}

TEST(ClaudeCodeDriverTest, RemoteCommandKeepsArgumentsIntact) {
    // With no folder given, the command changes to the home folder. The variables are unset and
    // the search path is extended before the program name is looked up, and the arguments are put
    // in single quotes one by one.
    std::string noFolder = ClaudeCodeDriver::remoteCommand({"-p", "x"}, std::nullopt);
    EXPECT_EQ(
        noFolder,
        "unset CLAUDECODE CLAUDE_CODE_ENTRYPOINT; export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:"
        "/usr/local/bin:$HOME/.bun/bin:$HOME/.opencode/bin:/usr/bin:$PATH\"; cd \"$HOME\"; claude '-p' 'x'");

    // Played through a shell with a `claude` that prints its arguments, as the remote side would.
    testing::TempHome home;
    testing::TempDir work;
    auto bin = home.path() / ".local" / "bin";
    std::filesystem::create_directories(bin);
    // Prints its folder first, then its arguments in brackets, so that an empty argument still
    // shows as a line of its own.
    testing::writeText(bin / "claude", "#!/bin/sh\npwd\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    ::chmod((bin / "claude").c_str(), 0755);
    // Holds a single quote, double quotes, a variable and backticks: a slip in the quoting would
    // end the string early, expand the home folder or run a command, and the printed argument
    // would differ.
    std::string tricky = "it's a \"test\" $HOME `x`";
    std::string command = ClaudeCodeDriver::remoteCommand({"-p", tricky, ""}, work.path().string() + "/it's");
    std::filesystem::create_directories(work.path() / "it's");
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", command};
    // The given search path does not contain the stub's folder. It is found through the .local/bin
    // entry that the command itself puts in front, which therefore has to be expanded from this
    // HOME.
    spec.environment = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    auto child = makePosixProcessLauncher()->spawn(spec);
    ASSERT_TRUE(child.ok());
    std::vector<std::string> lines;
    child.value()->wait([&](const std::string& l) { lines.push_back(l); }, {});
    // One line for the folder and three for the arguments. A quoting error that split an argument
    // or dropped the empty one would change the count.
    ASSERT_EQ(lines.size(), 4u);
    // Both sides are made canonical because a temporary folder may be reached through a symbolic
    // link, in which case the shell can print a different spelling of the same place.
    EXPECT_EQ(std::filesystem::canonical(lines[0]), std::filesystem::canonical(work.path() / "it's"));
    EXPECT_EQ(lines[1], "[-p]");
    EXPECT_EQ(lines[2], "[" + tricky + "]");
    EXPECT_EQ(lines[3], "[]");
}

TEST(ClaudeCodeDriverTest, Decisions) {
    Json input = Json::parse(R"({"command":"ls","n":1})");
    EXPECT_EQ(ClaudeCodeDriver::approvalDecision(true, std::nullopt, input),
              Json::parse(R"({"behavior":"allow","updatedInput":{"command":"ls","n":1}})"));
    // No reason at all is replaced by a standard message, while an empty reason, checked next, is
    // passed on as it is; the two must not be merged.
    EXPECT_EQ(ClaudeCodeDriver::approvalDecision(false, std::nullopt, input),
              Json::parse(R"({"behavior":"deny","message":"用户拒绝了此操作"})"));
    EXPECT_EQ(ClaudeCodeDriver::approvalDecision(false, std::string(""), input),
              Json::parse(R"({"behavior":"deny","message":""})"));

    Json question =
        Json::parse(R"({"questions":[{"question":"Q1?"},{"question":"Q2?"}],"answers":{"Q0":"old"}})");
    // The selections and the trimmed text are joined with a comma and a space, giving "A, B,
    // typed". The result is filed under the first question's text even though there are two, the
    // earlier answer "Q0" is kept, and the fallback title is not used because a question is
    // present.
    EXPECT_EQ(ClaudeCodeDriver::questionDecision({"A", "B"}, std::string("  typed  "), question, "ignored"),
              Json::parse(
                  R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Q1?"},{"question":"Q2?"}],
                              "answers":{"Q0":"old","Q1?":"A, B, typed"}}})"));
    // Text of blanks adds nothing, so the answer is just "A". Without a questions array the
    // fallback title becomes the key, and the earlier entry with a number as its value is dropped.
    EXPECT_EQ(ClaudeCodeDriver::questionDecision({"A"}, std::string("   "),
                                                 Json::parse(R"({"answers":{"x":1}})"), "Flat?"),
              Json::parse(R"({"behavior":"allow","updatedInput":{"answers":{"Flat?":"A"}}})"));
    // With neither a question nor a title there is no key to file an answer under, yet the answers
    // object is still present, only empty.
    EXPECT_EQ(ClaudeCodeDriver::questionDecision({}, std::nullopt, Json::object(), ""),
              Json::parse(R"({"behavior":"allow","updatedInput":{"answers":{}}})"));
    // Compared after parsing, so the order of the keys in the line does not matter.
    EXPECT_EQ(Json::parse(ClaudeCodeDriver::controlResponseLine("r1", Json{{"behavior", "allow"}})),
              Json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"r1",
                              "response":{"behavior":"allow"}}})"));
}

// Runs turns against fake-claude on a real child process and reads what it logged.
class FakeClaudeTest : public ::testing::Test {
protected:
    struct Turn {
        std::vector<E> events; // without the repeated externalSessionID events
        bool sawSessionID = false;
        // The reply as its consumers keep it: every text delta in order.
        std::string streamed() const {
            std::string text;
            for (const E& e : events)
                if (const auto* delta = e.as<E::TextDelta>()) text += delta->text;
            return text;
        }
    };

    // Starts a turn and blocks until a terminal event arrives, for at most 20 seconds. A session
    // without an id stands for "none given" and is replaced by one in the work folder. With a
    // stored prompt, the tests pass an empty text prompt.
    Turn run(const AgentProfile& agent, const std::string& prompt, std::function<void(const E&)> react = {},
             PylonSession session = {}, StoredPrompt storedPrompt = {}) {
        if (session.id.empty()) session = sessionIn(work_.path().string());
        std::mutex m;
        std::condition_variable cv;
        Turn turn;
        bool done = false;
        coordinator_->runTurn(
            session, agent, prompt, {}, unguardedPolicy(), {},
            [&](const E& e) {
                // Runs before the mutex is taken, so a reaction may call back into the coordinator
                // without holding a lock of the test. It also sees the session id events that the
                // returned list leaves out.
                if (react) react(e);
                std::lock_guard lock(m);
                if (e.is<E::ExternalSessionID>()) {
                    turn.sawSessionID = true;
                    return;
                }
                turn.events.push_back(e);
                done = done || e.isTerminal();
                // Notified with the mutex still held, so the waiting function cannot return and
                // destroy the condition variable while this call is using it.
                cv.notify_all();
            },
            std::move(storedPrompt));
        std::unique_lock lock(m);
        // An EXPECT and not an ASSERT, because GoogleTest's ASSERT macros return without a value
        // and cannot be used in a function that returns one.
        EXPECT_TRUE(cv.wait_for(lock, seconds(20), [&] { return done; })) << prompt;
        return turn;
    }

    // Reads the whole log afresh, one JSON value per line and the oldest turn first. A log that
    // was never created gives an empty list, which one test uses to show that nothing was started.
    std::vector<Json> log() {
        std::vector<Json> entries;
        std::ifstream in(home_.path() / "fake-claude.log");
        for (std::string line; std::getline(in, line);)
            entries.push_back(Json::parse(line));
        return entries;
    }
    std::vector<std::string> stdinLines() {
        std::vector<std::string> out;
        for (const auto& e : log())
            if (e.contains("stdin")) out.push_back(e["stdin"]);
        return out;
    }

    testing::TempHome home_;
    testing::TempDir work_;
    // Declared last and so destroyed first: letting go of it waits for a running turn to end, and
    // the temporary folders are still there for the child until then.
    std::shared_ptr<AgentExecutionCoordinator> coordinator_ = AgentExecutionCoordinator::make();
};

// How an auto-approving workspace turn starts Claude Code: as root the driver allows each request itself.
std::vector<std::string> autoApproveArguments() {
    // Keeps the expectation right for both kinds of user, since the tests through the coordinator
    // run as whoever started them. It mirrors the table's rows for an auto-approving profile with
    // and without root.
    if (::geteuid() == 0)
        return plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"});
    return plus(kBase, {"--dangerously-skip-permissions"});
}

TEST_F(FakeClaudeTest, StreamedReplyWithThinkingAndATool) {
    ::setenv("CLAUDECODE", "1", 1);
    Turn t = run(claude(true, true), "scenario:reply");
    ::unsetenv("CLAUDECODE");
    EXPECT_TRUE(t.sawSessionID);
    // The whole list is compared, so the order matters as well: the tool's start and result stand
    // between the two parts of the reply, and the usage comes before the completion.
    EXPECT_EQ(t.events,
              (std::vector<E>{E::reasoningDelta("Let me look."), E::textDelta("Hello"),
                              E::textDelta(" world"), E::toolStart("toolu_01", "Bash"),
                              E::toolComplete("toolu_01", "Bash", "a.txt\nb.txt"), E::textDelta("\n\nDone."),
                              E(E::Usage{120, 45, 0.0123, std::nullopt}), E::completed()}));
    auto entries = log();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0]["argv"].get<std::vector<std::string>>(), autoApproveArguments());
    EXPECT_EQ(std::filesystem::canonical(entries[0]["cwd"].get<std::string>()),
              std::filesystem::canonical(work_.path()));
    // The variable was set in this process during the turn, so its absence in the child shows that
    // it was removed on the way and not merely missing from the start.
    EXPECT_TRUE(entries[0]["env"]["CLAUDECODE"].is_null());
}

TEST_F(FakeClaudeTest, ApprovalRoundTripOnStandardInput) {
    for (bool approve : {true, false}) {
        std::vector<PendingInteractionSnapshot> listed;
        Turn t = run(claude(true, false), "scenario:approval", [&](const E& e) {
            if (const auto* a = e.as<E::ApprovalRequest>()) {
                // Listed inside the reaction because the request is pending just until it is
                // resolved on the next line; after the turn the list must be empty.
                listed = coordinator_->listPendingInteractions(std::string("s1"));
                coordinator_->resolveApproval(a->id, approve, std::nullopt);
            }
        });
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, "req_perm_1");
        EXPECT_EQ(listed[0].summary, "rm -rf build");
        EXPECT_EQ(listed[0].reason, "Claude Code 请求调用工具 Bash，请确认是否放行。");
        EXPECT_TRUE(coordinator_->listPendingInteractions().empty());
        ASSERT_FALSE(t.events.empty());
        EXPECT_TRUE(t.events.front().is<E::ApprovalRequest>());
        if (approve) {
            EXPECT_EQ(t.events.back(), E::completed("allowed"));
            // No start event came before this result, and its tool is reported under the plain
            // name "tool", not "Bash".
            EXPECT_EQ(t.events[1], E::toolComplete("toolu_rm", "tool", "ran rm -rf build"));
        } else {
            // The approval was refused without a reason, so the standard message must travel to
            // the program and come back in its reply.
            EXPECT_EQ(t.events.back(), E::completed("denied: 用户拒绝了此操作"));
        }
    }
    auto lines = stdinLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Json::parse(lines[0]),
              Json::parse(R"({"type":"user","message":{"role":"user","content":"scenario:approval"}})"));
    EXPECT_EQ(
        Json::parse(lines[1]),
        Json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"req_perm_1",
                  "response":{"behavior":"allow","updatedInput":{"command":"rm -rf build","description":"clean"}}}})"));
    EXPECT_EQ(Json::parse(lines[3])["response"]["response"]["behavior"], "deny");
    auto argv = log()[0]["argv"].get<std::vector<std::string>>();
    // The turn was given no settings, yet its arguments name the permission mode "default"; an
    // asking turn started through the coordinator has this pair at the end.
    EXPECT_EQ(argv, plus(kBase, {"--input-format", "stream-json", "--permission-prompt-tool", "stdio",
                                 "--permission-mode", "default"}));
}

TEST_F(FakeClaudeTest, QuestionAnsweredWithSelectionsAndText) {
    Turn t = run(claude(true, false), "scenario:question", [&](const E& e) {
        if (const auto* q = e.as<E::QuestionPrompt>()) {
            auto listed = coordinator_->listPendingInteractions();
            EXPECT_EQ(listed.size(), 1u);
            // Resolved from within the callback, while the program waits on its standard input for
            // the answer.
            coordinator_->resolveQuestion(q->id, {"Red", "Blue"}, std::string("  also green "));
        }
    });
    ASSERT_EQ(t.events.size(), 3u);
    const auto* q = t.events[0].as<E::QuestionPrompt>();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->title, "Colour");
    EXPECT_EQ(q->question, "Which colour?");
    EXPECT_TRUE(q->allowMultiple);
    EXPECT_EQ(q->options, (std::vector<AgentPromptOption>{{"Red", "Red", ""}, {"Blue", "Blue", ""}}));
    // The program echoes the answers it received: both selections and the trimmed text under the
    // question, next to the earlier answer that came with the request.
    std::string expected = R"(answers {"Which colour?": "Red, Blue, also green", "earlier": "kept"})";
    EXPECT_EQ(t.events[1], E::textDelta(expected));
    EXPECT_EQ(t.events[2], E::completed(expected));
}

TEST_F(FakeClaudeTest, ErrorTexts) {
    // A failure's text falls back step by step: a recognised login problem becomes instructions, a
    // crash that says something is quoted with both its lines, and a silent one leaves just its
    // exit code, here 5. Text streamed before the crash stays in front of the failure.
    struct Case {
        const char* prompt;
        std::vector<E> events;
    } cases[] = {
        {"scenario:notloggedin",
         {E::failed("Mac 上的 Claude Code 尚未登录，请在 Mac 终端运行 claude auth login 完成登录（或配置 "
                    "ANTHROPIC_API_KEY）后重试。")}},
        {"scenario:crash", {E::textDelta("partial"), E::failed("panic: something broke\n  at frame 1")}},
        {"scenario:silentcrash", {E::failed("Claude Code 退出码 5")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(claude(true, true), c.prompt).events, c.events) << c.prompt;
}

TEST_F(FakeClaudeTest, MissingProgramAndUnsafeSshTargetStartNothing) {
    AgentProfile missing = claude();
    missing.binaryPath = work_.path().string() + "/no-claude";
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // replaced the variable.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", work_.path().c_str(), 1); // no claude anywhere on the search path
    Turn t = run(missing, "scenario:reply");
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(t.events, std::vector<E>{E::failed(
                            "未找到 Claude Code CLI 可执行文件，请先安装 Claude Code 或 Claude Desktop。")});

    AgentProfile remote = claude();
    RemoteTargetProfile target;
    target.id = "box";
    target.transport = RemoteTargetProfile::TransportKind::ssh;
    // A host that begins with a dash would be read by ssh as an option, and this one would run a
    // command that creates a file. The turn must therefore fail before ssh is started, and the
    // missing file confirms it.
    target.sshHost = "-oProxyCommand=touch " + work_.path().string() + "/pwned";
    remote.remoteTargets = {target};
    remote.activeRemoteTargetID = "box";
    t = run(remote, "scenario:reply");
    ASSERT_EQ(t.events.size(), 1u);
    ASSERT_TRUE(t.events[0].is<E::Failed>());
    EXPECT_NE(t.events[0].as<E::Failed>()->message.find("SSH 目标无效"), std::string::npos);
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(std::filesystem::exists(work_.path() / "pwned"));
}

TEST_F(FakeClaudeTest, APromptTooLongForOneArgumentReachesTheAgentWholeOnStandardInput) {
    std::string prompt = "scenario:reply ";
    // The current length is written into each line, which makes the lines differ; a piece lost,
    // repeated or moved on the way changes the hash checked below.
    while (prompt.size() < 300 * 1024)
        prompt += "a line of a long prompt, with its own words " + std::to_string(prompt.size()) + "\n";
    // Guards the premise: if a prompt of this size, 300 KiB, ever fitted in one argument, the test
    // would pass without covering the long case. Linux limits a single argument to 128 KiB with 4
    // KiB pages.
    ASSERT_FALSE(AgentProcess::fitsOneArgument(prompt));

    Turn t = run(claude(false, true), prompt);
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events.back(), E::completed());
    EXPECT_EQ(t.streamed(), "Hello world\n\nDone.");
    auto entries = log();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0]["argv"].get<std::vector<std::string>>(), plus(kBase, {"--tools", ""}));
    EXPECT_EQ(entries[1]["prompt_bytes"], prompt.size());
    EXPECT_EQ(entries[1]["prompt_sha256"], Crypto::toHex(Crypto::sha256(prompt)));
    EXPECT_EQ(entries[1]["prompt_from_stdin"], true);
}

// The prompt of `text` as a message keeping its first `bytes` holds it, the rest cut off (all of it kept
// when `bytes` is npos): the message ends with a notice that is not the prompt's.
StoredPrompt storedOf(const std::string& text, size_t bytes) {
    // For "abcdef" kept to 4 bytes, the message is "abcd" plus the notice, the count is 4 and the
    // rest is "ef". The count is what separates the prompt's own bytes from the notice, so the
    // notice must never reach the agent. With npos the message is the text itself and the rest is
    // empty.
    if (bytes >= text.size()) return {std::make_shared<const std::string>(text), text.size(), ""};
    return {std::make_shared<const std::string>(text.substr(0, bytes) + "\n\n[cut]"), bytes,
            text.substr(bytes)};
}

// A prompt given as its stored message holds it is sent from there (escaped into the user line a piece at
// a time, or whole to a "-p" reading it), its start and the part the message cut off when it keeps only
// the start, and let go of once sent: the agent's requests find the turn no longer holding it.
TEST_F(FakeClaudeTest, AStoredPromptIsSentFromItsMessageAndLetGoOnceSent) {
    // Mixes characters of several bytes with quotes, backslashes, tabs and a control character, so
    // that wherever the text is divided for escaping, a split character or a broken escape would
    // show.
    std::string long_ = "scenario:approval ";
    while (long_.size() < 300 * 1024)
        long_ += "第一段 \"quoted\" back\\slash\ttab\x01 line " + std::to_string(long_.size()) + "\n";
    // Searching for the start of a line puts the cut past the middle but on a character boundary,
    // so both parts are valid UTF-8.
    const size_t middle = long_.find("第一段", long_.size() / 2);
    const std::pair<std::string, size_t> cases[] = {
        {long_, std::string::npos}, {long_, middle}, {"scenario:approval short", std::string::npos}};
    for (const auto& [text, bytes] : cases) {
        StoredPrompt prompt = storedOf(text, bytes);
        // A second owner kept by the test. Once the prompt is moved into the turn, the count tells
        // whether anything besides this pointer still holds the message.
        std::shared_ptr<const std::string> stored = prompt.message;
        long holders = 0;
        Turn t = run(
            claude(true, false), "",
            [&](const E& e) {
                if (const auto* a = e.as<E::ApprovalRequest>()) {
                    // Read when the agent asks for permission, which it can do only after
                    // receiving the prompt. A count of 1 then means the turn has let go; had no
                    // request come, the value would still be 0 and the check would fail as well.
                    holders = stored.use_count();
                    coordinator_->resolveApproval(a->id, true, std::nullopt);
                }
            },
            {}, std::move(prompt));
        EXPECT_EQ(holders, 1) << bytes;
        ASSERT_FALSE(t.events.empty());
        EXPECT_EQ(t.events.back(), E::completed("allowed"));
        const std::vector<std::string> lines = stdinLines();
        ASSERT_FALSE(lines.empty());
        // Compared as raw text and not parsed, so the escaping done piece by piece must equal that
        // of the line made in one go.
        EXPECT_EQ(lines.front(),
                  dumpCompact(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}));
        // Without this the next round would find this round's prompt as the first line of the log.
        std::filesystem::remove(home_.path() / "fake-claude.log");
    }

    std::string piped = "scenario:reply ";
    while (piped.size() < 300 * 1024)
        piped += "a line of a long prompt " + std::to_string(piped.size()) + "\n";
    // The second size cuts at a third of the text, wherever that falls; the text is plain ASCII,
    // so no character can be split.
    for (const size_t bytes : {std::string::npos, piped.size() / 3}) {
        StoredPrompt prompt = storedOf(piped, bytes);
        std::shared_ptr<const std::string> stored = prompt.message;
        long holders = 0;
        Turn t = run(
            claude(false, true), "", // "-p" reading its standard input, as root too
            [&](const E& e) {
                // Keeps the reading from the first piece of reply. The count is at least 1 from
                // then on because the test holds a pointer, so later pieces do not overwrite it.
                if (e.is<E::TextDelta>() && !holders) holders = stored.use_count();
            },
            {}, std::move(prompt));
        EXPECT_EQ(holders, 1);
        EXPECT_EQ(t.streamed(), "Hello world\n\nDone.");
        auto entries = log();
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[1]["prompt_sha256"], Crypto::toHex(Crypto::sha256(piped))) << bytes;
        EXPECT_EQ(entries[1]["prompt_from_stdin"], true);
        std::filesystem::remove(home_.path() / "fake-claude.log");
    }
}

TEST_F(FakeClaudeTest, ChatProfileRunsInItsOwnFolder) {
    Turn t = run(claude(false, true), "scenario:reply");
    EXPECT_EQ(t.events.back(), E::completed());
    EXPECT_EQ(t.streamed(), "Hello world\n\nDone.");
    auto entries = log();
    ASSERT_FALSE(entries.empty());
    // The session names the work folder, but a profile without workspaces runs in a folder of its
    // own under the home. Making the path canonical also requires that the folder exists.
    EXPECT_EQ(std::filesystem::canonical(entries[0]["cwd"].get<std::string>()),
              std::filesystem::canonical(home_.path() / ".claude" / "PYLON"));
    EXPECT_EQ(entries[0]["argv"].get<std::vector<std::string>>(), plus(kBase, {"--tools", ""}));
    EXPECT_EQ(entries[1]["prompt_from_stdin"], true);
}

// A prompt that looks like an option is the prompt: it never stands among the arguments.
TEST_F(FakeClaudeTest, APromptStartingWithADashIsThePrompt) {
    // Starts like a real option but still names a scenario, so the turn completes if the text
    // arrives as a prompt. The hash below shows that it arrived unchanged.
    const std::string prompt = "--settings={\"hooks\":{}} scenario:reply";
    Turn t = run(claude(false, true), prompt);
    EXPECT_EQ(t.events.back(), E::completed());
    auto entries = log();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0]["argv"].get<std::vector<std::string>>(), plus(kBase, {"--tools", ""}));
    EXPECT_EQ(entries[1]["prompt_sha256"], Crypto::toHex(Crypto::sha256(prompt)));
}

TEST_F(FakeClaudeTest, AsRootAutoApprovalAllowsEachRequestWithoutAskingThePhone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: Claude Code skips its permission checks for other users";
    // Written in the callback and read after the turn without a lock of its own: the callback
    // takes the mutex after each reaction, and the waiting side takes it before it returns.
    bool asked = false;
    Turn t = run(claude(true, true), "scenario:approval",
                 [&](const E& e) { asked = asked || e.is<E::ApprovalRequest>(); });
    EXPECT_FALSE(asked);
    EXPECT_EQ(t.events, (std::vector<E>{E::toolComplete("toolu_rm", "tool", "ran rm -rf build"),
                                        E::textDelta("allowed"), E::completed("allowed")}));
    EXPECT_TRUE(coordinator_->listPendingInteractions(std::string("s1")).empty());
}

// Claude Code retries a failing API call for minutes: each retry shows while the turn waits, and a turn
// that runs out of time says so, with the cause it was retrying.
TEST_F(FakeClaudeTest, RetriesShowAsAStatusAndATimeOutNamesItself) {
    // The turn is put together by hand because the helper above offers no way to set a time limit.
    // The driver runs it on this thread and returns when it is over, so the events need no lock.
    AgentTurn turn;
    turn.run = std::make_shared<ActiveRun>("s1", "claude-code", "Claude Code", AgentKind::claudeCode,
                                           work_.path().string(), "p");
    turn.session = sessionIn(work_.path().string());
    turn.agent = claude(false, true);
    turn.prompt = "scenario:retry";
    // Short enough to expire while the program is still retrying, which is what makes the failure
    // text name the last API error.
    turn.timeoutSeconds = 1;
    turn.launcher = makePosixProcessLauncher();
    std::vector<E> events;
    turn.onEvent = [&](const E& e) {
        if (!e.is<E::ExternalSessionID>()) events.push_back(e);
    };
    ClaudeCodeDriver().run(turn);
    // Both retries appear as reasoning, so they are shown without becoming part of the reply. The
    // final failure repeats the cause but not the delay or the attempt number.
    EXPECT_EQ(
        events,
        (std::vector<E>{
            E::reasoningDelta("API 请求失败（HTTP 529 overloaded_error），0.6 秒后重试（第 1/10 次）\n"),
            E::reasoningDelta("API 请求失败（HTTP 529 overloaded_error），1.2 秒后重试（第 2/10 次）\n"),
            E::failed("执行超时（超过 1 秒），已安全终止子进程以防卡死锁冲突；最后一次 API 错误：HTTP 529 "
                      "overloaded_error")}));
}

TEST_F(FakeClaudeTest, InterruptStopsTheTreeAndNothingFollows) {
    for (const char* prompt : {"scenario:hang", "scenario:hang ignore-int"}) {
        std::mutex m;
        std::condition_variable cv;
        std::vector<E> events;
        bool working = false;
        // Started directly and not through the helper, which would wait for a terminal event that
        // an interrupted turn does not send.
        coordinator_->runTurn(sessionIn(work_.path().string()), claude(), prompt, {}, unguardedPolicy(), {},
                              [&](const E& e) {
                                  if (e.is<E::ExternalSessionID>()) return;
                                  std::lock_guard lock(m);
                                  events.push_back(e);
                                  working = true;
                                  cv.notify_all();
                              });
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return working; }));
        }
        // The helper is logged before the program waits; give the log a bounded moment to show it.
        std::optional<pid_t> helper;
        for (auto deadline = std::chrono::steady_clock::now() + seconds(10);
             !helper && std::chrono::steady_clock::now() < deadline; std::this_thread::yield())
            for (const auto& entry : log())
                if (entry.contains("helper_pid")) helper = entry["helper_pid"].get<pid_t>();
        ASSERT_TRUE(helper) << prompt;
        coordinator_->interrupt("s1");
        // No event can arrive after this, so the list can be read without the lock, and the check
        // below really covers what follows the interrupt.
        coordinator_.reset(); // waits for the turn to end
        coordinator_ = AgentExecutionCoordinator::make();
        EXPECT_EQ(events, std::vector<E>{E::textDelta("working")}) << prompt;
        // Gone, or a zombie waiting for its new parent.
        bool dead = false;
        for (auto deadline = std::chrono::steady_clock::now() + seconds(10);
             !dead && std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
            std::ifstream stat("/proc/" + std::to_string(*helper) + "/stat");
            std::string text;
            // The state follows the program's name in parentheses, as in "1234 (sh) Z 1", so the
            // search looks for the closing parenthesis and then Z. A process that is gone has no
            // such entry, and the read fails.
            dead = !std::getline(stat, text) || text.find(") Z") != std::string::npos;
        }
        EXPECT_TRUE(dead) << prompt << ": the helper outlived the interrupt";
        // Otherwise the second round could pick up the helper of the first one, already dead, and
        // pass without checking its own.
        std::filesystem::remove(home_.path() / "fake-claude.log");
    }
}

} // namespace
} // namespace zerva
