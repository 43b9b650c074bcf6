// Building the view model: the engine over an empty data root, the session files it cannot read, the agent
// it selects, and hops that come after it is gone.
#include "app/services/AppearanceStore.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "server/HTTPWebSocketServer.hpp"

#include <QSettings>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using ViewModelConstruction = test::ViewModelTest;

TEST_F(ViewModelConstruction, InAnEmptyDataRootWritesTheConfigurationAndStartsNothing) {
    ASSERT_FALSE(std::filesystem::exists(home.dataRoot() / "config.json"));
    // The real network side: construction must not listen, publish or probe anything.
    auto power = std::make_shared<test::RecordingPowerBackend>();
    ZervaViewModel::Options options;
    options.powerBackend = power;
    ZervaViewModel vm(std::move(options));

    EXPECT_TRUE(std::filesystem::exists(home.dataRoot() / "config.json"));
    EXPECT_EQ(vm.configStore()->baseDirectory(), home.dataRoot());
    EXPECT_FALSE(vm.server().isRunning());
    EXPECT_EQ(vm.server().boundPort(), 0);
    EXPECT_FALSE(vm.isServerRunning());
    EXPECT_FALSE(vm.isBonjourPublished());
    EXPECT_FALSE(vm.didBootstrap());
    EXPECT_TRUE(power->names.empty());
    // The rooms are listed before construction returns, the default room among them.
    ASSERT_FALSE(vm.spaceRooms().empty());
    EXPECT_EQ(vm.selectedSpaceID().toStdString(), vm.spaceRooms().front().id);
    EXPECT_EQ(vm.config(), vm.configStore()->current());
    EXPECT_TRUE(std::holds_alternative<NATTraversalStatus::Idle>(vm.natStatus().state));
    EXPECT_EQ(vm.natStatus().localPort, 18787);
    EXPECT_GT(vm.natStatus().updatedAt, Timestamp{}) << "stamped with the construction time";
}

TEST_F(ViewModelConstruction, LogsEachSessionFileItCannotReadOnceAsAStorageWarning) {
    const std::filesystem::path sessions = home.dataRoot() / "sessions";
    std::filesystem::create_directories(sessions);
    for (const auto& [name, text] :
         {std::pair{"broken.json", "{\"id\": \"broken\", "}, std::pair{"list.json", "[]"}})
        std::ofstream(sessions / name, std::ios::binary) << text;
    TestViewModel t;
    auto storageLines = [&] {
        std::vector<std::string> lines;
        for (const PylonLogEntry& entry : t.vm->logs())
            if (entry.source == "Storage" && entry.level == PylonLogEntry::Level::warning)
                lines.push_back(entry.message);
        return lines;
    };
    ASSERT_TRUE(waitFor([&] { return storageLines().size() >= 2; })) << storageLines().size();
    // Whatever hops were still queued have come in by the time a list is answered and the loop has run.
    EXPECT_TRUE(t.vm->sessionStore()->list(std::nullopt, std::nullopt, 10, 0).items.empty());
    QCoreApplication::processEvents();
    std::vector<std::string> lines = storageLines();
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("broken.json 无法读取"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("list.json 无法读取"), std::string::npos) << lines[1];
}

TEST_F(ViewModelConstruction, LogsASaveTheDiskRefusesAsAStorageError) {
    TestViewModel t;
    ASSERT_TRUE(waitFor([&] { return t.vm->sessionStore()->loaded(); }));
    auto errorLines = [&] {
        std::vector<std::string> lines;
        for (const PylonLogEntry& entry : t.vm->logs())
            if (entry.source == "Storage" && entry.level == PylonLogEntry::Level::error) lines.push_back(entry.message);
        return lines;
    };
    // A directory where each store writes its file: the rename over it fails, even for root.
    const std::filesystem::path sessions = home.dataRoot() / "sessions";
    std::filesystem::create_directories(sessions / "refused.json");
    std::filesystem::remove(home.dataRoot() / "config.json");
    std::filesystem::create_directory(home.dataRoot() / "config.json");
    ASSERT_TRUE(errorLines().empty());

    PylonSession session;
    session.id = "refused";
    session.agentID = "codex";
    session.title = "refused";
    session.createdAt = session.updatedAt = Dates::wholeSeconds(Dates::now());
    t.vm->sessionStore()->upsert(session);
    ASSERT_TRUE(waitFor([&] { return errorLines().size() >= 1; }));
    t.vm->configStore()->update([](ZervaConfig& config) { config.port = 18790; });
    ASSERT_TRUE(waitFor([&] { return errorLines().size() >= 2; })) << errorLines().size();
    for (const std::string& line : errorLines())
        EXPECT_EQ(line.rfind("写入失败：", 0), 0u) << line;
}

TEST_F(ViewModelConstruction, SelectsTheFirstEnabledVisibleAgent) {
    auto agent = [](const std::string& id, AgentKind kind, bool enabled) {
        AgentProfile profile(id, kind);
        profile.enabled = enabled;
        return profile;
    };
    struct Case {
        const char* name;
        std::vector<AgentProfile> agents;
        const char* selected;
    };
    // (The store completes every list with the built-in profiles, so a configuration is never without
    // agents.)
    const Case cases[] = {
        {"none enabled",
         {agent("a1", AgentKind::codex, false), agent("a2", AgentKind::claudeCode, false)},
         "a1"},
        {"one enabled",
         {agent("a1", AgentKind::codex, false), agent("a2", AgentKind::claudeCode, true)},
         "a2"},
        {"only the hidden built-in enabled",
         {agent("pylon", AgentKind::pylonNative, true), agent("a2", AgentKind::claudeCode, false)},
         "a2"},
    };
    for (const Case& c : cases) {
        {
            ConfigStore store;
            store.update([&](ZervaConfig& config) {
                config.agents = c.agents;
                config.enableBuiltInAgentAndChatUI = false;
                config.defaultAgentID = "whatever";
            });
        }
        TestViewModel t;
        EXPECT_EQ(t.vm->selectedAgentID().toStdString(), c.selected) << c.name;
        EXPECT_EQ(t.vm->playgroundAgentID(), "whatever") << c.name;
    }
}

TEST_F(ViewModelConstruction, ReadsTheSkippedLoginFlagFromTheAppSettings) {
    EXPECT_FALSE(TestViewModel().vm->hasSkippedAccountLogin());
    {
        QSettings settings(appSettingsFile(), QSettings::IniFormat);
        settings.setValue("zerva.accountSync.skippedLogin", true);
        settings.sync();
        ASSERT_TRUE(std::filesystem::path(settings.fileName().toStdString())
                        .string()
                        .rfind(home.path().string(), 0) == 0)
            << settings.fileName().toStdString();
    }
    EXPECT_TRUE(TestViewModel().vm->hasSkippedAccountLogin());
}

TEST_F(ViewModelConstruction, HopsAfterTheViewModelIsGoneAreDropped) {
    auto t = std::make_unique<TestViewModel>();
    std::shared_ptr<ZervaRouter> router = t->vm->router(); // outlives the view model
    // Posted while the view model lives, delivered after it is gone.
    std::thread([&] { router->log(PylonLogEntry::Level::info, "Test", "before"); }).join();
    t.reset();
    QCoreApplication::processEvents();
    // The engine still calls back; nothing reaches the destroyed view model.
    std::thread([&] {
        router->log(PylonLogEntry::Level::info, "Test", "after");
        router->emitLog(PylonLogEntry::make(PylonLogEntry::Level::info, "Test", "after"));
    }).join();
    QCoreApplication::processEvents();
    SUCCEED();
}

} // namespace
} // namespace zerva
