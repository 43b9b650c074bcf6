/*
 * Pins how a command-line agent is started and how its output turns into events. The table tests
 * look at argument lists alone, from a template or from the built-in line of each agent kind. The
 * fixture then runs turns through a real coordinator with shell scripts as agents, so that
 * standard input, environment, exit codes and manifests take part. A profile's own template goes
 * before the manifest's, and the kind's built-in line serves when there is neither.
 */
#include "DriverTestSupport.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "core/adapters/GenericCLIDriver.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

// A flag is dropped only together with a bare model placeholder right after it, and only when the
// model names no real choice; "-m" before "{{cwd}}" stays, as does a "--model" at the end. The
// prompt itself contains "{{cwd}}", which must come out unchanged: text that was put in is not
// expanded again. An explicit model keeps its blanks here, unlike in the kind table below.
TEST(RenderCLIArgsTemplateTest, Table) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        V tmpl;
        std::string model;
        std::optional<std::string> sessionID;
        V args;
    } cases[] = {
        {"auto in any case, padded, drops the model pair",
         {"--model", "{{model}}", "-p", "{{prompt}}"},
         "  AuTo ",
         std::nullopt,
         {"-p", "P {{cwd}}"}},
        {"default and blank drop -m too",
         {"-m", "{{model}}", "{prompt}"},
         "Default",
         std::nullopt,
         {"P {{cwd}}"}},
        {"an explicit model stays as passed",
         {"--model", "{{model}}", "-p", "{{prompt}}"},
         " m1 ",
         std::nullopt,
         {"--model", " m1 ", "-p", "P {{cwd}}"}},
        {"a trailing flag and other pairs stay",
         {"-m", "{{cwd}}", "--model"},
         "",
         std::nullopt,
         {"-m", "/w", "--model"}},
        {"a missing session id leaves the prefix, empty elements stay",
         {"--resume={{session_id}}", "{{session_id}}", "x{{model}}y"},
         "",
         std::nullopt,
         {"--resume=", "", "xy"}},
        {"values are never scanned again",
         {"{{session_id}}:{{prompt}}"},
         "",
         std::string("{{model}}"),
         {"{{model}}:P {{cwd}}"}},
        {"empty template", {}, "m", std::nullopt, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(renderCLIArgsTemplate(c.tmpl, "P {{cwd}}", c.model, "/w", c.sessionID), c.args) << c.name;
}

// Each kind is asked twice, without and with an explicit model. Where both columns are equal, the
// kind gets no model flag at all, so the chosen model does not reach its command line.
TEST(GenericCLIDriverTest, KindTable) {
    using V = std::vector<std::string>;
    struct Case {
        AgentKind kind;
        V plain;     // model "default"
        V explicit_; // model "M"
    } cases[] = {
        // A prompt is never where an option could be: after "--", in an option's "=" form, or on
        // standard input (Gemini CLI and Qwen Code).
        {AgentKind::cursor,
         {"--print", "--output-format", "text", "--", "P"},
         {"--print", "--output-format", "text", "--model", "M", "--", "P"}},
        {AgentKind::geminiCLI, {"--prompt="}, {"--prompt=", "-m", "M"}},
        {AgentKind::aider,
         {"--message=P", "--yes-always", "--no-auto-commits"},
         {"--message=P", "--yes-always", "--no-auto-commits", "--model", "M"}},
        {AgentKind::goose, {"run", "--text=P"}, {"run", "--text=P"}},
        {AgentKind::copilotCLI, {"--prompt=P"}, {"--prompt=P", "--model", "M"}},
        {AgentKind::qwenCode, {"--prompt="}, {"--prompt=", "--model", "M"}},
        {AgentKind::kimiCLI, {"-p", "P"}, {"-p", "P", "--model", "M"}},
        {AgentKind::amp, {"--execute=P"}, {"--execute=P"}},
        {AgentKind::droid, {"exec", "--", "P"}, {"exec", "--model", "M", "--", "P"}},
        {AgentKind::openhands, {"--headless", "--task=P"}, {"--headless", "--task=P"}},
        {AgentKind::kiro, {"chat", "--no-interactive", "--", "P"}, {"chat", "--no-interactive", "--", "P"}},
        {AgentKind::windsurf, {"P"}, {"P"}},
        {AgentKind::zed, {"P"}, {"P"}},
        {AgentKind::cline, {"P"}, {"P"}},
        {AgentKind::hermes, {"P"}, {"P"}},
    };
    for (const auto& c : cases) {
        AgentProfile a("x", c.kind);
        a.defaultModel = "default";
        PylonSession s;
        EXPECT_EQ(GenericCLIDriver::arguments(a, s, "P", std::nullopt), c.plain) << rawValue(c.kind);
        // A blank session model falls back to the profile's default, and " M " is trimmed to "M"
        // before it is passed.
        s.model = "  ";
        a.defaultModel = " M ";
        EXPECT_EQ(GenericCLIDriver::arguments(a, s, "P", std::nullopt), c.explicit_) << rawValue(c.kind);
        // These two kinds have an empty "--prompt=" in their arguments; the prompt has to travel
        // on standard input or it would be lost.
        EXPECT_EQ(GenericCLIDriver::promptOnStdin(a, std::nullopt),
                  c.kind == AgentKind::geminiCLI || c.kind == AgentKind::qwenCode)
            << rawValue(c.kind);
    }
    AgentProfile cursor("c", AgentKind::cursor);
    EXPECT_EQ(GenericCLIDriver::candidates(cursor, std::nullopt),
              (std::vector<std::string>{"cursor-agent", "agent"}));
}

// Turns through the coordinator with small shell scripts standing in for the agents.
class GenericTurnTest : public ::testing::Test {
protected:
    // Returns a full path for binaryPath, so no search along PATH is needed. The execute bit
    // matters because the file is started directly and picks its shell through the first line.
    std::string script(const std::string& name, const std::string& body) {
        auto path = bin_.path() / name;
        testing::writeText(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    PylonSession session() {
        PylonSession s;
        s.id = "s1";
        s.cwd = work_.path().string();
        return s;
    }
    // Turns of one test share a session id and a coordinator. That works because the helper waits
    // for each turn to end, not just for its last event, before the next one starts.
    std::vector<E> run(const AgentProfile& agent, const std::string& prompt = "hello") {
        return testing::runTurn(*coordinator_, session(), agent, prompt);
    }

    // home_ has to stay above coordinator_, whose initializer reads its data root. Members are
    // destroyed in reverse order, so the coordinator goes before the folders its turns used.
    testing::TempHome home_;
    testing::TempDir work_, bin_;
    std::shared_ptr<AgentExecutionCoordinator> coordinator_ =
        AgentExecutionCoordinator::make({nullptr, nullptr, home_.dataRoot() / "manifests"});
};

// Each output line becomes one delta with its newline, even the line of two blanks, while the
// final text is trimmed and ends at "red". Colour codes are gone from both.
TEST_F(GenericTurnTest, StreamsLinesAndCompletesWithTheTrimmedText) {
    AgentProfile a("g", AgentKind::geminiCLI);
    a.mode = AgentAdapterMode::genericAgentCLI;
    // As the real program reads it: the prompt on standard input, to which "--prompt=" adds nothing.
    a.binaryPath =
        script("gemini", "echo \"$PWD\"\nfor x in \"$@\"; do echo \"[$x]\"; done\necho \"<$(cat)>\"\n"
                         "printf '\\033[31mred\\033[0m\\n'\necho '  '\n");
    std::string cwd = work_.path().string();
    // The prompt starts like an option and holds quotes and "$(id)", so any pass through a shell
    // or an argument parser would change it. The script's cat returns only at end of input, so the
    // driver must also close standard input or the turn would hang.
    auto events = run(a, "--settings={} it's \"$(id)\"");
    EXPECT_EQ(events,
              (std::vector<E>{E::textDelta(cwd + "\n"), E::textDelta("[--prompt=]\n"),
                              E::textDelta("<--settings={} it's \"$(id)\">\n"), E::textDelta("red\n"),
                              E::textDelta("  \n"),
                              E::completed(cwd + "\n[--prompt=]\n<--settings={} it's \"$(id)\">\nred")}));
}

// On a non-zero exit the trimmed error output is the message; when there is none, the display name
// and exit code take its place. Lines printed before the failure are still delivered. Exit 0
// without output is a success with empty text.
TEST_F(GenericTurnTest, FailureTexts) {
    AgentProfile a("g", AgentKind::aider);
    a.mode = AgentAdapterMode::genericAgentCLI;
    a.displayName = "Aider 助手";
    a.binaryPath = script("crash", "echo partial\necho '  boom  ' >&2\nexit 3\n");
    EXPECT_EQ(run(a), (std::vector<E>{E::textDelta("partial\n"), E::failed("boom")}));
    a.binaryPath = script("silent", "exit 4\n");
    EXPECT_EQ(run(a), std::vector<E>{E::failed("Aider 助手 退出码 4")});
    a.binaryPath = script("quiet", "exit 0\n");
    EXPECT_EQ(run(a), std::vector<E>{E::completed("")});

    // PATH belongs to the whole process, so it is put back right after the turn, before the check.
    // The empty binaryPath is what makes the driver search for the program.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", work_.path().c_str(), 1); // no aider anywhere
    a.binaryPath = "";
    auto events = run(a);
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(events,
              std::vector<E>{E::failed("未检测到 Aider 助手 CLI，请在 Zerva 中安装或配置可执行文件路径")});
}

// The cursor kind passes its prompt as an argument, so the size limit applies to it. The script
// leaves a file behind when it runs, which shows whether the agent was started.
TEST_F(GenericTurnTest, APromptTooLongForOneArgumentFailsClearlyBeforeTheAgentStarts) {
    AgentProfile a("g", AgentKind::cursor);
    a.mode = AgentAdapterMode::genericAgentCLI;
    const auto started = bin_.path() / "started";
    a.binaryPath = script("gemini", "touch '" + started.string() + "'\necho ran\n");
    // 300 * 1024 = 307,200 bytes; the failure message must contain that number.
    const std::string prompt(300 * 1024, 'p');
    auto events = run(a, prompt);
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = events[0].as<E::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message.rfind("提示词过长：", 0), 0u) << failed->message;
    EXPECT_NE(failed->message.find(std::to_string(prompt.size())), std::string::npos) << failed->message;
    // Has to be checked before the next run, which does start the script and creates the file.
    EXPECT_FALSE(std::filesystem::exists(started));
    // The largest prompt one argument holds still goes through.
    EXPECT_EQ(run(a, std::string(AgentProcess::kMaxArgumentBytes, 'p')).back(), E::completed("ran"));
    EXPECT_TRUE(std::filesystem::exists(started));
}

// The manifest is written after the fixture has made its coordinator, so the test also needs
// manifests to be read later than that.
TEST_F(GenericTurnTest, TemplateManifestAndEnvironment) {
    auto manifests = home_.dataRoot() / "manifests";
    std::filesystem::create_directories(manifests);
    std::string tool = script("tool", "echo \"$TOOL_MODE $*\"\n");
    testing::writeText(manifests / "tool.json",
                       R"({"id":"tool","name":"Tool","tagline":"","driver":"cli-stream",
        "binaries":["tool"],"versionArgs":[],"argsTemplate":["ask","{{prompt}}","--model","{{model}}"],
        "streamFormat":"text","defaultModels":[],"env":{"TOOL_MODE":"manifest"},"supportsWorkspaces":true,
        "source":"user"})");
    AgentProfile a("t", AgentKind::customAgent);
    a.mode = AgentAdapterMode::genericAgentCLI;
    a.manifestID = "tool";
    a.binaryPath = tool;
    // The template's "--model" pair is missing from the output because no explicit model is set.
    EXPECT_EQ(run(a).back(), E::completed("manifest ask hello"));

    // The profile's variable wins over the manifest's variable of the same name, and its template
    // replaces the manifest's entirely.
    a.customEnv = std::map<std::string, std::string>{{"TOOL_MODE", "custom"}};
    a.customArgsTemplate = std::vector<std::string>{"-q", "{{prompt}}", "--in={{cwd}}"};
    EXPECT_EQ(run(a).back(), E::completed("custom -q hello --in=" + work_.path().string()));

    a.manifestID = "missing"; // falls back to the kind table: the prompt alone
    // Without this reset the custom template would still apply and hide the fallback. The custom
    // environment stays, hence "custom" in the output.
    a.customArgsTemplate.reset();
    EXPECT_EQ(run(a).back(), E::completed("custom hello"));
}

} // namespace
} // namespace zerva
