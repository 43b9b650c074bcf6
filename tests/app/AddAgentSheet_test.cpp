// The add-agent sheet's presenter over the real view model (its own HOME): the templates' filter, icons
// and actions, the custom form's rules and what it hands over, and manifest import of good, bad and
// hostile texts.
#include "app/presenters/AddAgentSheetModel.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/SetupInstallers.hpp"
#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/TempHome.hpp"

#include <QSignalSpy>
#include <fstream>

namespace zerva::test {
namespace {

using Rules = AddAgentRules::CustomForm;
using M = AgentAdapterMode;

// Each test drives the presenter over the view model in t and checks up to three places: the
// presenter's own properties, the view model's config and selection, and the files below the data
// root. The spy on closeRequested counts how often an action asked for the sheet to close, and
// that count adds up over a whole test.
class AddAgentSheet : public ViewModelTest {
protected:
    AddAgentSheet() { sheet.setVm(t.vm.get()); }

    ZervaViewModel& vm() { return *t.vm; }
    // Builds a new ConfigStore for each call, so the answer does not come from the view model's
    // own config. The id must match exactly, and an unknown id gives nullopt.
    std::optional<AgentProfile> onDisk(const std::string& id) const {
        for (const AgentProfile& agent : ConfigStore().current().agents)
            if (agent.id == id) return agent;
        return std::nullopt;
    }
    std::filesystem::path manifests() const { return home.dataRoot() / "manifests"; }
    // directory_iterator throws on a missing path, so the existence check comes first and a
    // missing folder counts as 0. Entries of any kind directly in the folder count, so a leftover
    // that is not a manifest would fail the zero checks too.
    size_t manifestFiles() const {
        if (!std::filesystem::exists(manifests())) return 0;
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(manifests()),
                                                 std::filesystem::directory_iterator()));
    }
    // The ids keep the order of the rows, so comparing two of these lists checks the order as well
    // as the content.
    QStringList rowIDs() const {
        QStringList ids;
        for (const QVariant& row : sheet.templateRows()) ids << row.toMap().value("id").toString();
        return ids;
    }
    // A row hidden by the current filter gives an empty map, so clear the filter before looking a
    // row up.
    QVariantMap row(const QString& id) const {
        for (const QVariant& row : sheet.templateRows())
            if (row.toMap().value("id") == id) return row.toMap();
        return {};
    }

    // The order of these three members matters: the sheet is built after t and destroyed before
    // it, and the spy needs a sheet that is already constructed.
    TestViewModel t;
    AddAgentSheetModel sheet;
    QSignalSpy closed{&sheet, &AddAgentSheetModel::closeRequested};
};

TEST(AddAgentRules, IconKindsMatchWholeIdsIgnoringCase) {
    // "claude-code-x" and "my-codex" contain a known id but must give no kind, so a prefix or
    // substring match would fail here. Both "claude" and "claude-code" lead to claudeCode, in any
    // case of letters.
    const std::vector<std::pair<std::string, std::optional<AgentKind>>> cases{
        {"CLAUDE", AgentKind::claudeCode}, {"Claude-Code", AgentKind::claudeCode},
        {"gemini", AgentKind::geminiCLI},  {"kimi", AgentKind::kimiCLI},
        {"claude-code-x", std::nullopt},   {"my-codex", std::nullopt},
        {"zed-acp", std::nullopt},         {"", std::nullopt},
    };
    for (const auto& [id, kind] : cases) EXPECT_EQ(AddAgentRules::matchedKind(id), kind) << id;
}

TEST_F(AddAgentSheet, TheFilterTrimsIgnoresCaseAndFindsDrivers) {
    // A user manifest whose name, id and tagline say nothing of its protocol.
    std::filesystem::create_directories(manifests());
    // Copying a built-in manifest brings its other members along, so only the four that matter to
    // the filter are replaced.
    Json quiet = Json(AgentAdapterManifestRegistry::builtInManifests().front());
    quiet["id"] = "quiet";
    quiet["name"] = "Quiet";
    quiet["tagline"] = "nothing to see";
    quiet["driver"] = "acp-jsonrpc";
    std::ofstream(manifests() / "quiet.json") << quiet.dump();
    // The fixture called setVm before quiet.json existed. Calling it again after the file is
    // written lets the row list include it, which the count of built-ins plus one confirms.
    sheet.setVm(t.vm.get());
    const QStringList all = rowIDs();
    ASSERT_EQ(static_cast<size_t>(all.size()), AgentAdapterManifestRegistry::builtInManifests().size() + 1);
    // A filter of spaces trims to nothing and so hides nothing.
    sheet.setTemplateFilter("   ");
    EXPECT_EQ(rowIDs(), all);
    sheet.setTemplateFilter("  ACP ");
    // The expected ids are worked out from the manifests themselves, in their order, so the test
    // names no built-in and still holds when the built-in list changes.
    QStringList acp;
    for (const AgentAdapterManifest& m : sheet.manifests())
        if (m.driver == AgentDriverKind::acpJSONRPC || QString::fromStdString(m.name).toLower().contains("acp") ||
            QString::fromStdString(m.id).contains("acp") || QString::fromStdString(m.tagline).toLower().contains("acp"))
            acp << QString::fromStdString(m.id);
    EXPECT_EQ(rowIDs(), acp);
    EXPECT_TRUE(rowIDs().contains("quiet")); // found by its driver alone
    sheet.setTemplateFilter("no such template");
    EXPECT_TRUE(sheet.templateRows().isEmpty());
    sheet.setTemplateFilter("");
    EXPECT_EQ(row("claude-code").value("iconKind"), "claudeCode");
    // "zed-acp" matches no kind as a whole id, so its row carries an empty icon kind and not a
    // guess.
    EXPECT_EQ(row("zed-acp").value("iconKind"), "");
}

TEST_F(AddAgentSheet, EnablingATurnedOffTemplateEnablesItsAgentAndShowsTheAgentsTab) {
    // An agent that belongs to the Zed ACP manifest only through its manifest id, turned off.
    AgentProfile mine("my-zed", AgentKind::customAgent);
    // The upper case is deliberate: the row's id is "zed-acp", so the agent is found only if
    // manifest ids are compared without regard to case.
    mine.manifestID = "ZED-ACP";
    mine.enabled = false;
    vm().updateAgent(mine);
    // Counted after my-zed is stored, so any agent added by enabling the template would show as
    // one more.
    const size_t agents = vm().config().agents.size();
    EXPECT_EQ(row("zed-acp").value("enabled"), false);

    sheet.enableTemplate("zed-acp");
    EXPECT_TRUE(onDisk("my-zed")->enabled);
    EXPECT_EQ(vm().config().agents.size(), agents); // the same agent, not a second one
    EXPECT_EQ(vm().selectedAgentID(), "my-zed");
    EXPECT_EQ(vm().selectedTab(), "Agents");
    EXPECT_EQ(closed.count(), 1);

    // "已启用" selects the agent and closes, leaving the tab.
    vm().setSelectedTab("总览");
    // Tab and selection are moved away first. Otherwise the values left by enableTemplate would
    // satisfy the checks below even if openEnabledTemplate did nothing.
    vm().setSelectedAgentID("codex");
    EXPECT_EQ(row("zed-acp").value("enabled"), true);
    sheet.openEnabledTemplate("zed-acp");
    EXPECT_EQ(vm().selectedAgentID(), "my-zed");
    EXPECT_EQ(vm().selectedTab(), "总览");
    EXPECT_EQ(closed.count(), 2);
}

TEST(AddAgentRules, TheCustomFormIsSubmittableExactlyWithANameAndTheProtocolsField) {
    struct Case {
        M mode;
        QString name, binary, command, endpoint;
        bool ok;
    };
    // Each protocol looks at its own field. ACP with only the endpoint "x" fails, while " goose "
    // as its binary passes; a generic CLI is not helped by a command template. A custom command
    // accepts either a template or a binary. Fields of blanks count as empty, so the names " " and
    // "\n" fail even with a good second field.
    const std::vector<Case> cases{
        {M::acpJSONRPC, "A", "", "", "x", false},          {M::acpJSONRPC, "A", " goose ", "", "", true},
        {M::genericAgentCLI, "A", "", "tpl", "", false},   {M::genericAgentCLI, " ", "goose", "", "", false},
        {M::customCommand, "A", "", "my-cli {{prompt}}", "", true}, {M::customCommand, "A", "goose", "", "", true},
        {M::customCommand, "A", " ", " ", "", false},      {M::openAICompatible, "A", "", "", "http://x/v1", true},
        {M::openAICompatible, "A", "goose", "", "  ", false}, {M::openAICompatible, "\n", "", "", "http://x", false},
    };
    for (const Case& c : cases) {
        Rules form;
        form.mode = c.mode;
        form.name = c.name;
        form.binaryPath = c.binary;
        form.commandTemplate = c.command;
        // Assigned even when empty, because a new form already holds a loopback endpoint that
        // would let the OpenAI row without one pass.
        form.endpointURL = c.endpoint;
        EXPECT_EQ(AddAgentRules::canSubmit(form), c.ok) << rawValue(c.mode) << " " << c.name.toStdString();
    }
    Rules fresh; // the loopback endpoint counts in OpenAI mode
    fresh.name = "A";
    fresh.mode = M::openAICompatible;
    EXPECT_TRUE(AddAgentRules::canSubmit(fresh));
}

TEST(AddAgentRules, ProtocolChangesAdjustTheArgumentsAndWorkspaces) {
    Rules form;
    EXPECT_EQ(form.argsTemplateText, "acp");
    // The untouched ACP default "acp" gives way to the CLI arguments on this change.
    AddAgentRules::changeMode(form, M::genericAgentCLI);
    EXPECT_EQ(form.argsTemplateText, "-p {{prompt}} --model {{model}}");
    // Going back does not restore "acp": the text is no longer empty, so it is kept as if the user
    // had typed it.
    AddAgentRules::changeMode(form, M::acpJSONRPC);
    EXPECT_EQ(form.argsTemplateText, "-p {{prompt}} --model {{model}}");
    // Only an empty text is filled with "acp" when ACP is chosen.
    form.argsTemplateText.clear();
    AddAgentRules::changeMode(form, M::acpJSONRPC);
    EXPECT_EQ(form.argsTemplateText, "acp");
    form.argsTemplateText = " acp";
    AddAgentRules::changeMode(form, M::genericAgentCLI);
    EXPECT_EQ(form.argsTemplateText, " acp"); // compared as typed
    AddAgentRules::changeMode(form, M::openAICompatible);
    EXPECT_FALSE(form.supportsWorkspaces);
    // Leaving OpenAI mode does not turn workspaces on again, so the switch stays off until
    // something else sets it.
    AddAgentRules::changeMode(form, M::customCommand);
    EXPECT_FALSE(form.supportsWorkspaces);
}

TEST(AddAgentRules, TheAddActionHandsOverTrimmedNamesSplitArgumentsAndOneValuePerKey) {
    Rules form;
    form.name = "  My Agent \n";
    form.binaryPath = " /opt/x ";
    form.argsTemplateText = " \t ";
    // Each entry is a row id, a key and a value. Rows 1 and 2 both trim to the key "A", and the
    // later one wins with its value untrimmed, "2 ". Rows 3 and 4 have blank keys and are dropped,
    // which leaves a single entry.
    form.envPairs = {{"1", " A ", "1"}, {"2", "A", "2 "}, {"3", "", "3"}, {"4", "  ", "4"}};
    AddAgentRules::CustomAgentCall call = AddAgentRules::customCall(form);
    EXPECT_EQ(call.name, "My Agent");
    EXPECT_EQ(call.kind, AgentKind::customAgent);
    EXPECT_EQ(call.binaryPath, " /opt/x ");
    EXPECT_EQ(call.argsTemplate, std::vector<std::string>{}); // an empty list, not none
    EXPECT_EQ(call.env, (std::map<std::string, std::string>{{"A", "2 "}}));
    EXPECT_EQ(call.endpoint, "http://127.0.0.1:1234/v1"); // hidden fields go along

    // The text is split at whitespace only, including the ideographic space U+3000, and quotes do
    // not group: "a b" in quotes becomes two arguments, each keeping one quote mark. The double
    // space yields no empty argument.
    form.argsTemplateText = "\"a b\"  -p\u3000{{prompt}}";
    EXPECT_EQ(AddAgentRules::customCall(form).argsTemplate,
              (std::vector<std::string>{"\"a", "b\"", "-p", "{{prompt}}"}));
    form.mode = M::customCommand;
    form.envPairs.clear();
    call = AddAgentRules::customCall(form);
    // In command mode the arguments are left out altogether, although the form still holds their
    // text. With no environment rows the map is absent, not empty.
    EXPECT_FALSE(call.argsTemplate);
    EXPECT_FALSE(call.env);
    AddAgentRules::changeMode(form, M::openAICompatible);
    EXPECT_EQ(AddAgentRules::customCall(form).kind, AgentKind::customAI);
}

TEST_F(AddAgentSheet, AddingACustomAgentStoresSelectsItAndShowsTheAgentsTab) {
    sheet.setTab(AddAgentSheetModel::kCustomTab);
    sheet.setName(" Runner ");
    // A name alone does not make the form submittable in the mode the sheet starts with.
    EXPECT_FALSE(sheet.canSubmitCustom());
    sheet.chooseMode("customCommand");
    sheet.setCommandTemplate("my-cli -p {{prompt}}");
    sheet.addEnvRow();
    // The setters address a row by its id and not by its position, so the id is read back from the
    // row just added.
    const QString row = sheet.envRows().front().toMap().value("id").toString();
    sheet.setEnvKey(row, " TOKEN_DIR ");
    sheet.setEnvValue(row, "/tmp/x");
    // Tabs keep what was typed.
    sheet.setTab(AddAgentSheetModel::kTemplatesTab);
    sheet.setTab(AddAgentSheetModel::kCustomTab);
    ASSERT_TRUE(sheet.canSubmitCustom());
    sheet.addCustom();
    // addCustom is not asked for the new id here; it is taken from the selection. The lookup
    // therefore also proves that the selected agent is the stored one.
    const std::optional<AgentProfile> added = onDisk(vm().selectedAgentID().toStdString());
    ASSERT_TRUE(added);
    EXPECT_EQ(added->displayName, "Runner");
    EXPECT_EQ(added->mode, M::customCommand);
    EXPECT_EQ(added->customCommandTemplate, "my-cli -p {{prompt}}");
    EXPECT_EQ(added->customEnv, (std::map<std::string, std::string>{{"TOKEN_DIR", "/tmp/x"}}));
    EXPECT_TRUE(added->enabled);
    EXPECT_EQ(vm().selectedTab(), "Agents");
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(AddAgentSheet, TheSampleManifestImportsAsItStands) {
    const QString sample = AddAgentRules::sampleManifest();
    // The editor starts out with the sample, so importing without an edit is a valid first step.
    EXPECT_EQ(sheet.jsonInput(), sample);
    // The hostile cases further down cut and replace parts of this text. If its id, name or
    // opening brace changes, their replacements may no longer match, and the sample would be
    // imported unharmed.
    EXPECT_TRUE(sample.startsWith("{\n  \"id\": \"custom-acp-agent\",\n  \"name\": \"My Local ACP Agent\",\n"));
    EXPECT_TRUE(sample.contains("  \"argsTemplate\": [\"-p\", \"{{prompt}}\", \"--model\", \"{{model}}\"],\n"));
    EXPECT_TRUE(sample.endsWith("\n}"));
    sheet.setTab(AddAgentSheetModel::kImportTab);
    sheet.importManifest();
    EXPECT_EQ(sheet.importError(), "");
    const std::filesystem::path file = manifests() / "custom-acp-agent.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(AgentAdapterManifestRegistry::manifest("custom-acp-agent", manifests())->source, "imported");
    EXPECT_EQ(vm().selectedAgentID(), "custom-acp-agent");
    EXPECT_TRUE(onDisk("custom-acp-agent")->enabled);
    EXPECT_EQ(vm().selectedTab(), "Agents");
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(AddAgentSheet, AManifestsVersionCommandWaitsForTheConfirmationOfExactlyTheCommandShown) {
    const std::filesystem::path marker = home.path() / "version ran";
    // The script appends, so a second run would leave a second line and the marker shows how often
    // it ran. The single quotes are needed because the marker's path contains a space.
    const std::string script = "echo ran >> '" + marker.string() + "'";
    Json manifest = Json::parse(AddAgentRules::sampleManifest().toStdString());
    // The first program does not exist, so the command has to be built from the second, and with
    // the full path that findExecutable gives for it.
    manifest["binaries"] = {"no-such-agent-program", "sh"};
    manifest["versionArgs"] = {"-c", script};
    const QString text = QString::fromStdString(manifest.dump(2));
    const std::optional<std::string> sh = LocalAgentEnvironment::findExecutable("sh");
    ASSERT_TRUE(sh);
    const size_t agents = vm().config().agents.size();
    sheet.setTab(AddAgentSheetModel::kImportTab);
    sheet.setJsonInput(text);

    // Asked, dismissed, asked again and then edited: nothing written, nothing ran.
    sheet.importManifest();
    EXPECT_EQ(sheet.pendingImportCommand(), SetupInstallers::shownCommand(*sh, {"-c", script}));
    EXPECT_TRUE(sheet.pendingImportCommand().startsWith(QString::fromStdString(*sh) + " -c "));
    sheet.dismissImport();
    EXPECT_EQ(sheet.pendingImportCommand(), "");
    // After the dismissal nothing is pending, so this confirmation must have no effect.
    sheet.confirmImport();
    sheet.importManifest();
    // A trailing newline leaves the manifest's meaning unchanged, yet it still withdraws the
    // question: a confirmation holds only for the text it was asked about.
    sheet.setJsonInput(text + "\n");
    EXPECT_EQ(sheet.pendingImportCommand(), "");
    sheet.confirmImport();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(manifestFiles(), 0u);
    EXPECT_EQ(vm().config().agents.size(), agents);
    EXPECT_EQ(closed.count(), 0);

    // Confirmed: the command ran once and the manifest is in.
    sheet.importManifest();
    sheet.confirmImport();
    EXPECT_EQ(testing::readText(marker), "ran\n");
    EXPECT_TRUE(std::filesystem::exists(manifests() / "custom-acp-agent.json"));
    EXPECT_TRUE(onDisk("custom-acp-agent")->enabled);
    EXPECT_EQ(closed.count(), 1);

    // A manifest whose program is not installed runs nothing and imports at once.
    manifest["id"] = "absent";
    manifest["binaries"] = {"no-such-agent-program"};
    sheet.setJsonInput(QString::fromStdString(manifest.dump()));
    sheet.importManifest();
    EXPECT_EQ(sheet.pendingImportCommand(), "");
    EXPECT_TRUE(std::filesystem::exists(manifests() / "absent.json"));
    EXPECT_EQ(testing::readText(marker), "ran\n");
}

TEST_F(AddAgentSheet, BadAndHostileManifestsEachGetAClearErrorAndChangeNothing) {
    const std::string sample = AddAgentRules::sampleManifest().toStdString();
    // Puts a member right after the opening brace. substr(1) drops the sample's own brace, since a
    // new one is written in front.
    auto withMember = [&](const std::string& member) {
        return QString::fromStdString("{\n" + member + "," + sample.substr(1));
    };
    std::string deep = std::string(300, '[') + std::string(300, ']');
    // The padding alone reaches the limit, so the whole text is over it while still being
    // well-formed JSON; only its size can be the reason for the refusal.
    const QString huge = withMember("\"padding\": \"" + std::string(AddAgentRules::kMaxManifestBytes, 'x') + "\"");
    struct Case {
        const char* what;
        QString text;
        QString error; // empty: any decoder message
    };
    // The 300 nested arrays exceed the 256 levels allowed. The raw control byte stands between
    // members, whereas the escaped one is plain text in the editor and becomes a control character
    // only once the JSON string is decoded, so both forms need a case.
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"not json", "{ id: x", ""},
        {"missing keys", "{\"id\": \"x\", \"name\": \"X\"}", ""},
        {"blank name", QString::fromStdString(sample).replace("My Local ACP Agent", "   "),
         "Manifest 缺少有效的 id 或 name"},
        {"huge", huge, "清单超过 1 MiB，无法导入"},
        {"deep", QString::fromStdString(deep), "清单嵌套超过 256 层，无法导入"},
        {"path id", QString::fromStdString(sample).replace("custom-acp-agent", "../x"),
         "清单的 id 不能是路径（不能含 / 或 \\，也不能只由点组成）"},
        {"dots id", QString::fromStdString(sample).replace("custom-acp-agent", ".."),
         "清单的 id 不能是路径（不能含 / 或 \\，也不能只由点组成）"},
        {"raw control byte", QString::fromStdString(sample).replace("\"driver\"", "\x01\"driver\""),
         "清单含有控制字符，无法导入"},
        {"escaped control", QString::fromStdString(sample).replace("My Local", "My\\u001b[31m Local"),
         "清单含有控制字符，无法导入"},
    };
    const size_t agents = vm().config().agents.size();
    for (const Case& c : cases) {
        sheet.setJsonInput(c.text);
        sheet.importManifest();
        EXPECT_FALSE(sheet.importError().isEmpty()) << c.what;
        if (!c.error.isEmpty()) {
            EXPECT_EQ(sheet.importError(), c.error) << c.what;
        }
        // A refused text stays in the editor, so the user can correct it.
        EXPECT_EQ(sheet.jsonInput(), c.text) << c.what;
        EXPECT_EQ(manifestFiles(), 0u) << c.what;
        EXPECT_EQ(vm().config().agents.size(), agents) << c.what;
    }
    EXPECT_EQ(closed.count(), 0);
    // Joined to the manifests folder, the id "../x" would land one level up, in the data root,
    // where manifestFiles() does not count.
    EXPECT_FALSE(std::filesystem::exists(home.dataRoot() / "x.json"));

    // A readable file replaces the text and clears the error; a file that is no UTF-8 changes nothing.
    const std::filesystem::path good = home.path() / "good.json", binary = home.path() / "bad.json";
    std::ofstream(good) << sample;
    // The byte 0xFF never occurs in valid UTF-8, so the content cannot be decoded.
    std::ofstream(binary) << "\xff\xfe\x00{";
    // The bad file goes first so that an error is standing when the good one loads and has to
    // clear it.
    EXPECT_FALSE(sheet.loadManifestFile(QString::fromStdString(binary.string())));
    EXPECT_FALSE(sheet.importError().isEmpty());
    EXPECT_TRUE(sheet.loadManifestFile(QString::fromStdString(good.string())));
    EXPECT_EQ(sheet.jsonInput().toStdString(), sample);
    EXPECT_TRUE(sheet.importError().isEmpty());
    // A file over the limit is refused with the reason, and the editor keeps its text.
    const std::filesystem::path large = home.path() / "large.json";
    // One byte over the limit, to pin the boundary. The good text loaded before must survive.
    std::ofstream(large) << std::string(AddAgentRules::kMaxManifestBytes + 1, ' ');
    EXPECT_FALSE(sheet.loadManifestFile(QString::fromStdString(large.string())));
    EXPECT_EQ(sheet.importError(), "清单超过 1 MiB，无法导入");
    EXPECT_EQ(sheet.jsonInput().toStdString(), sample);
}

} // namespace
} // namespace zerva::test
