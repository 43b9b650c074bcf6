/*
 * Checks how a user's own command is built and run as a turn. A template goes through the shell
 * with each value quoted, while a binary without a template is started directly with separate
 * arguments. Real scripts in temporary folders print what they receive, and their output, exit
 * code and error text come back as turn events. The last test interrupts a running command and
 * expects silence afterwards.
 */
#include "DriverTestSupport.hpp"
#include "core/adapters/CustomCommandDriver.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/TempHome.hpp"
#include "support/TurnEventRecorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

// The order is prompt, model, working directory and session id. The apostrophe forces escaping,
// and the empty session id must still yield an argument, ''.
const DriverSupport::Placeholders kValues{"it's", "m", "/w", ""};

// Each value is wrapped in single quotes, and an apostrophe becomes '\''. Inside quotes of the
// template those are closed first and reopened after, so "{{prompt}}" turns into ""'it'\''s'"". An
// escaped quote opens nothing, and $( ) starts its own quoting. A template without a prompt
// placeholder gets the prompt added at the end.
TEST(CustomCommandDriverTest, ShellCommandTable) {
    struct Case {
        const char* tmpl;
        const char* command;
    } cases[] = {
        {"run {{prompt}} --model {{model}} -C {{cwd}} -s {{session_id}}",
         R"(run 'it'\''s' --model 'm' -C '/w' -s '')"},
        {"run {prompt}", R"(run 'it'\''s')"},
        {"run --in {{cwd}}", R"(run --in '/w' 'it'\''s')"},
        {R"x(echo "{{prompt}}" '{{model}}')x", R"x(echo ""'it'\''s'"" '''m''')x"},
        {R"x(echo "$(printf %s '{{prompt}}')")x", R"x(echo "$(printf %s '''it'\''s''')")x"},
        {R"x(echo \"{{model}}\")x", R"x(echo \"'m'\" 'it'\''s')x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CustomCommandDriver::shellCommand(c.tmpl, kValues), c.command) << c.tmpl;
}

class CustomTurnTest : public ::testing::Test {
protected:
    // Writes an executable script, so a test can use its path in a template or as the binary.
    std::string script(const std::string& name, const std::string& body) {
        auto path = bin_.path() / name;
        testing::writeText(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // Starts with binary, template and model blank, so a test sets just what it is about.
    AgentProfile custom() {
        AgentProfile a("mine", AgentKind::customAgent);
        a.mode = AgentAdapterMode::customCommand;
        a.displayName = "我的 Agent";
        a.binaryPath = "";
        a.customCommandTemplate = "";
        a.defaultModel = "";
        return a;
    }
    // The external id is what fills {{session_id}}; the session's own id "s1" is not used for it.
    std::vector<E> run(const AgentProfile& agent, const std::string& prompt,
                       std::optional<std::string> external = {}) {
        PylonSession s;
        s.id = "s1";
        s.cwd = work_.path().string();
        s.externalSessionID = external;
        return testing::runTurn(*coordinator_, s, agent, prompt);
    }

    testing::TempHome home_;
    testing::TempDir work_, bin_;
    std::shared_ptr<AgentExecutionCoordinator> coordinator_ =
        AgentExecutionCoordinator::make({nullptr, nullptr, home_.dataRoot() / "manifests"});
};

// Every value reaches the program byte for byte, whatever quoting the template puts around it.
TEST_F(CustomTurnTest, ShellModePassesValuesUntouched) {
    std::string printer = script("printargs", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    // Mixes shell syntax with placeholder text. None of it may be expanded by the shell or
    // replaced in a second pass.
    std::string prompt = "it's \"quoted\" $(id) `id` {{cwd}} {{model}} \\ $HOME";
    AgentProfile a = custom();
    // If the model were inserted first and the result scanned again, this placeholder would pull
    // in the prompt.
    a.defaultModel = "o'k {{prompt}}";
    std::string cwd = work_.path().string();
    struct Case {
        std::string tmpl;
        std::vector<std::string> args;
    } cases[] = {
        {printer + " {{prompt}} {{model}} {{cwd}} {{session_id}}", {prompt, "o'k {{prompt}}", cwd, "ext'1"}},
        {printer + " \"{{prompt}}\" 'm={{model}}'", {prompt, "m=o'k {{prompt}}"}},
        {printer + " \"$(printf %s \"{{prompt}}\")\"", {prompt}},
        {printer + " --model {{model}}", {"--model", "o'k {{prompt}}", prompt}},
    };
    for (const auto& c : cases) {
        a.customCommandTemplate = "  " + c.tmpl + "\n";
        auto events = run(a, prompt, "ext'1");
        std::string expected;
        for (const auto& arg : c.args)
            expected += "[" + arg + "]\n";
        ASSERT_FALSE(events.empty());
        // The completed text lacks the last line break of the output, so one character is cut from
        // the expected text.
        EXPECT_EQ(events.back(), E::completed(expected.substr(0, expected.size() - 1))) << c.tmpl;
    }
}

TEST_F(CustomTurnTest, DirectModeAndFailures) {
    AgentProfile a = custom();
    EXPECT_EQ(run(a, "p"), std::vector<E>{E::failed("自定义 Agent 尚未配置执行命令模板")});

    auto bin = home_.path() / "bin";
    std::filesystem::create_directories(bin);
    testing::writeText(bin / "direct", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
    ::chmod((bin / "direct").c_str(), 0755);
    // The spaces are trimmed and "~" becomes the temporary home before the program is started.
    a.binaryPath = "  ~/bin/direct ";
    // No shell is involved, so quotes, spaces and $(id) arrive as one unchanged argument.
    EXPECT_EQ(run(a, "a 'b' $(id)").back(), E::completed("<a 'b' $(id)>"));
    // The profile has no model, so "--model" is dropped together with its empty value. Leaving the
    // flag would make it take the next argument as the model.
    a.customArgsTemplate =
        std::vector<std::string>{"--model", "{{model}}", "--sid={{session_id}}", "{{prompt}}"};
    EXPECT_EQ(run(a, "p", "e1").back(), E::completed("<--sid=e1>\n<p>"));

    a.binaryPath = script("silent", "exit 5\n");
    EXPECT_EQ(run(a, "p"), std::vector<E>{E::failed("我的 Agent 退出码 5")});
    // The template wins over the binary still set above. The ":" command does nothing but use the
    // prompt, which would otherwise be added after "exit 6".
    a.customCommandTemplate = ": {{prompt}}; exit 6";
    EXPECT_EQ(run(a, "p"), std::vector<E>{E::failed("自定义命令退出码 6")});
    a.customCommandTemplate = ": {{prompt}}; echo out; echo ' err ' >&2; exit 2";
    // Standard output streams as text even when the command fails, and the trimmed error output
    // replaces the exit code message.
    EXPECT_EQ(run(a, "p"), (std::vector<E>{E::textDelta("out\n"), E::failed("err")}));
}

TEST_F(CustomTurnTest, EnvironmentFromProfileOrManifest) {
    auto manifests = home_.dataRoot() / "manifests";
    std::filesystem::create_directories(manifests);
    // The coordinator was made before this file is written, so the manifest has to be read later
    // than that.
    testing::writeText(manifests / "tool.json",
                       R"({"id":"tool","name":"Tool","tagline":"","driver":"pty-generic",
        "binaries":[],"versionArgs":[],"argsTemplate":[],"streamFormat":"text","defaultModels":[],
        "env":{"WHO":"manifest"},"supportsWorkspaces":true,"source":"user"})");
    AgentProfile a = custom();
    a.manifestID = "tool";
    a.customCommandTemplate = "echo \"$WHO\" {{prompt}}";
    EXPECT_EQ(run(a, "x").back(), E::completed("manifest x"));
    // Both sources now set WHO, and the profile's value takes precedence.
    a.customEnv = std::map<std::string, std::string>{{"WHO", "profile"}};
    EXPECT_EQ(run(a, "x").back(), E::completed("profile x"));
}

} // namespace
} // namespace zerva

namespace zerva {
namespace {

TEST(CustomCommandInterruptTest, NothingFollowsAnInterrupt) {
    testing::TempHome home;
    auto coordinator = AgentExecutionCoordinator::make();
    AgentProfile a("mine", AgentKind::customAgent);
    a.mode = AgentAdapterMode::customCommand;
    // The "#" hides the prompt from the shell while still using its placeholder; without one the
    // prompt would be added to the sleep arguments.
    a.customCommandTemplate = "echo working; sleep 60 # {{prompt}}";
    PylonSession s;
    s.id = "s1";
    testing::TurnEventRecorder events;
    coordinator->runTurn(s, a, "p", {}, unguardedPolicy(), {}, std::ref(events));
    // Waits for the first output, so the interrupt hits a command that is already running.
    ASSERT_TRUE(events.waitFor([](const auto& all) { return !all.empty(); }));
    auto started = std::chrono::steady_clock::now();
    coordinator->interrupt("s1");
    coordinator.reset(); // waits for the turn's thread
    // Far below the 60 seconds of the sleep, so the command must have been stopped rather than
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The list ends with the text: neither a completion nor a failure may follow.
    EXPECT_EQ(events.all(), std::vector<AgentTurnEvent>{AgentTurnEvent::textDelta("working\n")});
}

} // namespace
} // namespace zerva
