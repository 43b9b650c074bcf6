// Secrets typed into the agents page's cards go to config.json, readable by the user only, and nowhere
// else: not into the run log, not into the view's list texts.
#include "app/presenters/AgentBehaviourModel.hpp"
#include "app/presenters/AgentDriverModel.hpp"
#include "app/presenters/AgentsPagePresenter.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/storage/ConfigStore.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zerva {
namespace {

using AgentSecrets = test::ViewModelTest;

// Runs the page presenter on a real view model, since the fake backend writes neither a file nor a
// log.
TEST_F(AgentSecrets, KeysAndTokensStayInTheUsersConfigFile) {
    // The configuration is stored before the view model is created, so that it starts with this
    // agent.
    ConfigStore().update([](ZervaConfig& config) {
        AgentProfile agent("local-llm", AgentKind::customAI);
        agent.mode = AgentAdapterMode::openAICompatible;
        agent.detected = true;
        config.agents = {agent};
    });
    test::TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    AgentsPagePresenter page;
    page.setVm(&vm);
    // The cards edit the selected agent, so a wrong selection would make the later checks
    // meaningless.
    ASSERT_EQ(page.selectedID(), "local-llm");

    page.behaviour()->setApiKey("sk-live-4f9a2c");
    page.driver()->setNewEnvKey("SERVICE_TOKEN");
    page.driver()->setNewEnvVal("tok-77e1b0");
    page.driver()->addEnv();
    ASSERT_EQ(vm.config().agents.front().apiKey, "sk-live-4f9a2c");

    const std::filesystem::path file = home.dataRoot() / "config.json";
    std::stringstream stored;
    stored << std::ifstream(file).rdbuf();
    EXPECT_NE(stored.str().find("sk-live-4f9a2c"), std::string::npos);
    EXPECT_NE(stored.str().find("tok-77e1b0"), std::string::npos);
    // Masking with perms::all and comparing for equality rules out any group or other bit, as well
    // as the owner's execute bit.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Searches for the beginning of each secret, so an entry with a shortened form of it fails
    // too.
    for (const PylonLogEntry& entry : vm.logs()) {
        EXPECT_EQ(entry.message.find("sk-live"), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find("tok-77"), std::string::npos) << entry.message;
    }
    for (const QVariant& entry : page.listEntries())
        EXPECT_FALSE(entry.toMap()["subtitle"].toString().contains("sk-live"));
    EXPECT_TRUE(page.driver()->envRows().front().toMap()["secret"].toBool()) << "shown masked";
}

} // namespace
} // namespace zerva
