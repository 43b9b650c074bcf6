// The view model's safety-budget and workspace operations against the real configuration store on a
// temporary home: what is stored, what is logged, what is refused, and the permissions guide for a folder
// that cannot be listed (an injected probe, since tests may run as root, which reads every folder).
#include "app/presenters/OverviewSafetyModel.hpp"
#include "app/presenters/QuickAPIModel.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/storage/ConfigStore.hpp"

#include <fstream>
#include <sstream>

namespace zerva {
namespace {

using test::TestViewModel;
using SafetyAndWorkspaces = test::ViewModelTest;

// Binary mode gives the bytes as stored, so two readings can be compared exactly. A file that
// cannot be opened gives an empty string.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares the whole policy after each update, so a change to a field outside the budget form
// fails the test too.
TEST_F(SafetyAndWorkspaces, BudgetStoresWhatIsValidKeepsTheRestAndLogsTheStoredValues) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // Sets fields for which updateSafetyBudget has no argument, so that the comparisons below also
    // show they are kept.
    vm.updateSafetyPolicy([](SafetyPolicy& policy) {
        policy.minIntervalSeconds = 7.5;
        policy.maxTurnsPerMinute = 3;
        policy.sessionBudgetUSD = 4;
        policy.serializePerAccount = false;
    });
    // Starts from what the store really holds after the update above. The loop then changes just
    // the two budget fields in this copy.
    SafetyPolicy expected = vm.configStore()->current().safetyPolicy;
    struct Case {
        double budget;
        qint64 steps;
        double storedBudget;
        int64_t storedSteps;
        const char* log;
    };
    // Negative values are stored as 0. 2.345 is stored unrounded, and only the log text rounds it
    // to $2.35. An infinite budget becomes 0 while the step limit 8 from the same call is still
    // accepted.
    const Case cases[] = {
        {15, 50, 15.0, 50, "已更新护盾：日预算 $15.00 / 步数上限 50"},
        {-5, -1, 0, 0, "已更新护盾：日预算 $0.00 / 步数上限 0"},
        {2.345, 0, 2.345, 0, "已更新护盾：日预算 $2.35 / 步数上限 0"},
        {std::numeric_limits<double>::infinity(), 8, 0, 8, "已更新护盾：日预算 $0.00 / 步数上限 8"},
    };
    for (const Case& c : cases) {
        vm.updateSafetyBudget(c.budget, c.steps);
        expected.dailyBudgetUSD = c.storedBudget;
        expected.maxToolStepsPerTurn = c.storedSteps;
        // The store and the view model's own copy of the configuration are checked separately,
        // since the pages read the one and the file is written from the other.
        EXPECT_EQ(vm.configStore()->current().safetyPolicy, expected) << c.log;
        EXPECT_EQ(vm.config().safetyPolicy, expected) << c.log;
        EXPECT_EQ(vm.logs().front().message, c.log);
        EXPECT_EQ(vm.logs().front().source, "Budget");
        EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::info);
        EXPECT_EQ(vm.safetyStatuses().size(), vm.coordinator()->safetyGuard().snapshot().size());
    }
    // The stored file reads back what was logged.
    EXPECT_EQ(ConfigStore().current().safetyPolicy, expected);
}

TEST_F(SafetyAndWorkspaces, ThePagesChangeThePolicyByItsStoredKeys) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    OverviewSafetyModel card(&vm, [] { return qint64(0); });
    card.setGuardEnabled(false);
    EXPECT_FALSE(vm.configStore()->current().safetyPolicy.enabled) << "the safety card's switch";
    // A map changes just the keys it names: the switch turned off through the card must still be
    // off afterwards.
    vm.updateSafetyPolicy(QVariantMap{{"maxTurnsPerMinute", 4}, {"minIntervalSeconds", 1.5}});
    SafetyPolicy expected = vm.configStore()->current().safetyPolicy;
    EXPECT_EQ(expected.maxTurnsPerMinute, 4);
    EXPECT_EQ(expected.minIntervalSeconds, 1.5);
    EXPECT_FALSE(expected.enabled);
    // A key the policy does not have, or a value of the wrong type, changes nothing.
    vm.updateSafetyPolicy(QVariantMap{{"enabled", true}, {"noSuchKey", 1}});
    // Both maps pair a valid change, enabled back to true, with one bad entry. Since enabled stays
    // false, a map is applied as a whole or not at all.
    vm.updateSafetyPolicy(QVariantMap{{"enabled", true}, {"maxTurnsPerMinute", "many"}});
    EXPECT_EQ(vm.configStore()->current().safetyPolicy, expected);
}

TEST_F(SafetyAndWorkspaces, TheQuickAddCardReachesTheViewModel) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const size_t before = vm.config().agents.size();
    QuickAPIModel card(&vm);
    // The spaces around the key must not reach the stored profile, which is expected to hold
    // "sk-1".
    card.setApiKey(" sk-1 ");
    card.save();
    ASSERT_EQ(vm.configStore()->current().agents.size(), before + 1);
    const AgentProfile added = vm.configStore()->current().agents.back();
    EXPECT_EQ(added.kind, AgentKind::customAI);
    EXPECT_EQ(added.mode, AgentAdapterMode::openAICompatible);
    EXPECT_EQ(added.apiKey, "sk-1");
    EXPECT_TRUE(added.enabled);
}

TEST_F(SafetyAndWorkspaces, AFolderIsAddedOnceAtTheFrontInItsNormalForm) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // Every folder counts as listable here, so the permissions guide has no reason to open and the
    // test is about the list alone.
    vm.setWorkspaceListableProbe([](const std::string&) { return true; });
    for (const char* name : {"first", "p"})
        std::filesystem::create_directories(home.path() / "code" / name);
    const std::string first = (home.path() / "code" / "first").string();
    const std::string p = (home.path() / "code" / "p").string();

    // "first" goes in before "p", and each new folder is put at the front, which gives {p, first}.
    // "~/code/p/" is stored with the home folder written out and without its last slash.
    vm.addWorkspace(QString::fromStdString(first));
    vm.addWorkspace("~/code/p/");
    EXPECT_EQ(vm.configStore()->current().workspaces, (std::vector<std::string>{p, first}));
    // The same folders written otherwise: one entry each, the order unchanged.
    vm.addWorkspace(QString::fromStdString(p + "/"));
    // "first" is already listed in second place. Adding it again must neither duplicate it nor
    // move it to the front, and a blank name is ignored.
    vm.addWorkspace("~/code/first");
    vm.addWorkspace("  ");
    EXPECT_EQ(vm.configStore()->current().workspaces, (std::vector<std::string>{p, first}));
    EXPECT_EQ(vm.config().workspaces, vm.configStore()->current().workspaces);
    EXPECT_FALSE(vm.showPermissionsGuide());

    // Removal compares normal forms too; a folder not listed leaves the list as it is.
    vm.removeWorkspace("~/code/p/");
    vm.removeWorkspace("~/code/elsewhere");
    EXPECT_EQ(vm.configStore()->current().workspaces, (std::vector<std::string>{first}));
}

// Each refused path must leave a warning in the log and the configuration file byte for byte as it
// was.
TEST_F(SafetyAndWorkspaces, TheHomeFolderAndAgentFoldersAreIgnoredAndNothingIsSaved) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // These folders really exist, so they are refused for what they are and not for being absent.
    // The path ending in "missing" covers the absent case.
    std::filesystem::create_directories(home.path() / ".codex" / "sessions");
    std::filesystem::create_directories(home.path() / "code" / "node_modules");
    const std::filesystem::path configFile = home.dataRoot() / "config.json";
    const std::string before = fileText(configFile);
    const std::string homePath = home.path().string();
    for (const std::string& path : {homePath, homePath + "/.codex/sessions", homePath + "/code/node_modules",
                                    std::string("/usr/lib"), homePath + "/missing"}) {
        // The added slash shows that the message names the normal form: "/usr/lib/" is logged as
        // "/usr/lib".
        vm.addWorkspace(QString::fromStdString(path) + "/");
        EXPECT_EQ(vm.logs().front().message, "已忽略无效或 Agent 临时目录：" + path);
        EXPECT_EQ(vm.logs().front().source, "Workspace");
        EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::warning);
    }
    EXPECT_EQ(fileText(configFile), before);
    EXPECT_TRUE(vm.config().workspaces.empty());
}

// A folder that cannot be listed is still stored, since permission may be granted later. The view
// model explains the problem and opens the guide instead of refusing the folder.
TEST_F(SafetyAndWorkspaces, AFolderThatCannotBeListedIsKeptAndOpensThePermissionsGuide) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const std::filesystem::path folder = home.path() / "Protected" / "notes";
    std::filesystem::create_directories(folder);
    // Records the argument of every probe, which shows both how often the check ran and which form
    // of the path it was given.
    std::vector<std::string> probed;
    vm.setWorkspaceListableProbe([&](const std::string& path) {
        probed.push_back(path);
        return false;
    });
    const size_t logsBefore = vm.logs().size();

    vm.addWorkspace("~/Protected/notes/");
    // The probe ran exactly once, on the full path without "~" or the last slash, the same string
    // that is stored.
    EXPECT_EQ(probed, std::vector<std::string>{folder.string()});
    EXPECT_EQ(vm.configStore()->current().workspaces, std::vector<std::string>{folder.string()});
    EXPECT_EQ(vm.permissionPromptReason().toStdString(),
              "无法读取工作区目录「" + folder.string() + "」，请授予文件夹或完全磁盘访问权限。");
    EXPECT_TRUE(vm.showPermissionsGuide());
    EXPECT_FALSE(vm.permissionManager().items().empty()) << "the permission rows were refreshed";
    EXPECT_EQ(vm.logs().size(), logsBefore) << "no success line";

    // Added again (already listed): the check runs again.
    vm.setShowPermissionsGuide(false);
    // The folder is already in the list, so its size stays 1, yet the probe count goes to 2 and
    // the closed guide opens again.
    vm.addWorkspace(QString::fromStdString(folder.string()));
    EXPECT_EQ(probed.size(), 2u);
    EXPECT_TRUE(vm.showPermissionsGuide());
    EXPECT_EQ(vm.configStore()->current().workspaces.size(), 1u);
}

// Uses the real file system, unlike the tests with an injected probe. An absent path and a regular
// file must both give false. A folder without read permission is not tried here, because root
// could read it.
TEST_F(SafetyAndWorkspaces, TheFileSystemProbeListsReadableFoldersOnly) {
    const std::filesystem::path folder = home.path() / "plain";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(ZervaViewModel::canListFolder(folder.string()));
    EXPECT_FALSE(ZervaViewModel::canListFolder((home.path() / "absent").string()));
    std::ofstream(home.path() / "file.txt") << "x";
    EXPECT_FALSE(ZervaViewModel::canListFolder((home.path() / "file.txt").string()));
}

} // namespace
} // namespace zerva
