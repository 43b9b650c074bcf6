// "开发者选项": the adapter mode, executable, templates and environment as the card stores them, and a shell
// template typed in the card run through the engine's runner with a hostile prompt.
// clang-format off
// First: its helpers are named like a Qt keyword macro.
#include "core/adapters/CustomCommandDriver.hpp"
// clang-format on

#include "app/AgentFakeBackend.hpp"
#include "app/presenters/AgentDriverModel.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace zerva {
namespace {

using test::agentOf;

// Fixture for the driver card. The inherited show() makes one profile both the fake backend's
// whole configuration and the card's agent, so a test can act on the card and read back what was
// stored.
class AgentDriverModelTest : public test::AgentCardTest<AgentDriverModel> {
protected:
    // Keeps the order in which the card lists its rows and does no sorting, so comparing the
    // result checks the display order as well as the set of keys.
    QStringList envKeys() const {
        QStringList keys;
        for (const QVariant& row : card.envRows())
            keys << row.toMap()["key"].toString();
        return keys;
    }
};

TEST_F(AgentDriverModelTest, ModesDecideTheSections) {
    AgentProfile agent = agentOf("x", AgentKind::customAgent);
    agent.mode = AgentAdapterMode::openAICompatible;
    show(agent);
    EXPECT_FALSE(card.expanded());
    EXPECT_EQ(card.modeLabel(), "OpenAI 兼容 API (/v1)");
    EXPECT_FALSE(card.showExecutable()) << "configured in the model card instead";
    // Adapter modes are compared by count with the full list, so a mode missing from the chooser
    // shows up here.
    EXPECT_EQ(card.modes().size(), static_cast<qsizetype>(kAllAgentAdapterModes.size()));
    card.setMode("customCommand");
    EXPECT_EQ(backend.agent("x").mode, AgentAdapterMode::customCommand);
    EXPECT_TRUE(card.showExecutable());
    EXPECT_TRUE(card.isShellTemplate());
    card.setMode("acpJSONRPC");
    EXPECT_FALSE(card.isShellTemplate());
    // A string that names no mode must not reach the backend. The two recorded updates belong to
    // customCommand and acpJSONRPC.
    card.setMode("nonsense");
    EXPECT_EQ(backend.updates.size(), 2u);
    card.toggleExpanded();
    EXPECT_TRUE(card.expanded());
}

TEST_F(AgentDriverModelTest, ArgumentWordsAndTheirRemoval) {
    show(agentOf("x", AgentKind::customAgent));
    // Runs of spaces, tabs and newlines all separate words. Reading the text back joins the words
    // with single spaces, so the typed spacing is not kept.
    card.setArgsText(" -p  {{prompt}}\t--model\n");
    EXPECT_EQ(backend.agent("x").customArgsTemplate,
              (std::vector<std::string>{"-p", "{{prompt}}", "--model"}));
    EXPECT_EQ(card.argsText(), "-p {{prompt}} --model");
    // Text with no words resets the optional instead of storing an empty vector, so a cleared
    // field and one that was not filled in look the same in the configuration.
    card.setArgsText(" \n");
    EXPECT_FALSE(backend.agent("x").customArgsTemplate.has_value()) << "cleared means absent";
}

TEST_F(AgentDriverModelTest, EnvironmentRules) {
    show(agentOf("x", AgentKind::customAgent));
    EXPECT_FALSE(card.canAddEnv());
    // Whitespace around the key is trimmed: " K \n" is stored as "K". An empty value is allowed,
    // so a key alone is enough to add a row.
    card.setNewEnvKey(" K \n");
    EXPECT_TRUE(card.canAddEnv());
    card.addEnv();
    EXPECT_EQ(backend.agent("x").customEnv, (std::map<std::string, std::string>{{"K", ""}}));
    EXPECT_TRUE(card.newEnvKey().isEmpty() && card.newEnvVal().isEmpty());

    card.setNewEnvKey("a");
    // Unlike the key, the value keeps its surrounding spaces, because they may be part of what the
    // program expects.
    card.setNewEnvVal(" v ");
    card.addEnv();
    card.setNewEnvKey("B");
    card.setNewEnvVal("1");
    card.addEnv();
    // Comparison is by character code, so capitals come first: B (66), K (75), a (97). A
    // case-insensitive sort would give a, B, K.
    EXPECT_EQ(envKeys(), (QStringList{"B", "K", "a"})) << "plain text order";
    EXPECT_EQ(backend.agent("x").customEnv->at("a"), " v ") << "values as typed";
    // Adding a key that already exists replaces its value; there is no second row and no refusal.
    card.setNewEnvKey("B");
    card.setNewEnvVal("2");
    card.addEnv();
    EXPECT_EQ(backend.agent("x").customEnv->at("B"), "2");
    card.setEnvValue("K", "typed");
    EXPECT_EQ(backend.agent("x").customEnv->at("K"), "typed");

    // After the third removal the map would be empty, and it is then dropped as a whole, as with
    // the cleared argument words.
    for (const char* key : {"B", "K", "a"})
        card.removeEnv(key);
    EXPECT_FALSE(backend.agent("x").customEnv.has_value()) << "the last removal makes it absent";

    // A key of blanks trims to nothing. Adding it must not bring back an empty map either, which
    // is why absence is checked and not size.
    card.setNewEnvKey("   ");
    card.addEnv();
    EXPECT_FALSE(backend.agent("x").customEnv.has_value());
}

TEST_F(AgentDriverModelTest, SecretLookingValuesAreMasked) {
    AgentProfile agent = agentOf("x", AgentKind::customAgent);
    // One key for each kind of name that is masked, with a lower-case one to show that letter case
    // does not matter, and LOG_LEVEL as the row that must stay readable.
    agent.customEnv = std::map<std::string, std::string>{{"GITHUB_TOKEN", "t"},
                                                         {"openai_api_key", "k"},
                                                         {"DB_PASSWORD", "p"},
                                                         {"MY_SECRET", "s"},
                                                         {"LOG_LEVEL", "i"}};
    show(agent);
    QStringList masked;
    for (const QVariant& row : card.envRows())
        if (row.toMap()["secret"].toBool()) masked << row.toMap()["key"].toString();
    EXPECT_EQ(masked, (QStringList{"DB_PASSWORD", "GITHUB_TOKEN", "MY_SECRET", "openai_api_key"}));
    // Masking follows the key while it is still being typed, so the value field is already hidden
    // before addEnv() is called.
    card.setNewEnvKey("NPM_TOKEN");
    EXPECT_TRUE(card.newEnvSecret());
}

TEST_F(AgentDriverModelTest, OnlyTheChooserMarksTheAgentDetected) {
    // The agent starts undetected; otherwise neither half of the test could tell who set the flag.
    AgentProfile agent = agentOf("x", AgentKind::customAgent, false, false);
    show(agent);
    card.setBinaryPath("/usr/bin/true");
    EXPECT_FALSE(backend.agent("x").detected);
    EXPECT_EQ(backend.agent("x").binaryPath, "/usr/bin/true");

    // pickedExecutable is still empty, which the fake returns as a cancelled chooser. The single
    // update counted here comes from setBinaryPath() above.
    card.pickBinary();
    EXPECT_EQ(backend.updates.size(), 1u) << "a cancelled chooser changes nothing";
    backend.pickedExecutable = "/opt/agent/bin/run";
    card.pickBinary();
    EXPECT_TRUE(backend.agent("x").detected);
    EXPECT_EQ(backend.agent("x").binaryPath, "/opt/agent/bin/run");
}

// The template is stored exactly as typed; the runner quotes the prompt wherever it stands, so quotes,
// $() and ; in it reach the program as one argument and run nothing.
TEST_F(AgentDriverModelTest, ShellTemplateRunsAHostilePromptAsOneArgument) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString printer = dir.filePath("printargs");
    {
        // The inner scope flushes and closes the script before the shell starts it; a file still
        // open for writing may be incomplete or refused for execution.
        QFile script(printer);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Prints every argument in brackets on its own line, so a prompt split into several
        // arguments would show up as extra lines.
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    }
    QFile::setPermissions(printer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString marker = dir.filePath("ran");
    // Mixes both quote characters, $(), a semicolon and backticks, each command trying to create
    // the marker file. The trailing {{cwd}} checks that placeholders inside a substituted value
    // are not expanded in turn: the expected argument still contains it literally.
    const std::string prompt = "it's \"q\" $(touch " + marker.toStdString() + "); touch " +
                               marker.toStdString() + " ; `touch " + marker.toStdString() + "` {{cwd}}";

    AgentProfile agent = agentOf("x", AgentKind::customAgent);
    agent.mode = AgentAdapterMode::customCommand;
    show(agent);
    // The second template already has quotes around its placeholders. The runner has to cope with
    // both forms, since the stored text is not normalised.
    for (const QString& typed :
         {printer + " --cwd {{cwd}} -p {{prompt}}", printer + " -p \"{{prompt}}\" --cwd '{{cwd}}'"}) {
        card.setCommandTemplate(typed);
        const std::string stored = backend.agent("x").customCommandTemplate;
        ASSERT_EQ(stored, typed.toStdString()) << "stored as typed";

        const DriverSupport::Placeholders values{prompt, "m", dir.path().toStdString(), ""};
        QProcess shell;
        shell.start(QString::fromStdString(CustomCommandDriver::loginShell()),
                    {"-lc", QString::fromStdString(CustomCommandDriver::shellCommand(stored, values))});
        // The login shell reads the test program's own home (support/ProgramHome.hpp), never the user's.
        ASSERT_TRUE(shell.waitForFinished(120000));
        // Splitting at newlines is enough because the prompt contains none; the empty part after
        // the last newline is skipped.
        const QStringList lines =
            QString::fromUtf8(shell.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        const QString arg = "[" + QString::fromStdString(prompt) + "]";
        const QString cwd = "[" + dir.path() + "]";
        // The two templates pass their options in opposite order, so the expected list is chosen
        // by the quoted placeholder that occurs in the second one alone.
        const QStringList expected = typed.contains("\"{{prompt}}\"")
                                         ? QStringList{"[-p]", arg, "[--cwd]", cwd}
                                         : QStringList{"[--cwd]", cwd, "[-p]", arg};
        EXPECT_EQ(lines, expected) << typed.toStdString();
        EXPECT_FALSE(QFile::exists(marker)) << "nothing in the prompt ran";
    }
}

} // namespace
} // namespace zerva
