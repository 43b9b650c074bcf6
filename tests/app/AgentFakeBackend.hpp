#pragma once
// The agents page's view-model interface as plain state for the page's tests: a configuration, the
// selection and the flow set by the test, every operation recorded in order, and connectivity tests that
// wait until the test answers them.
#include "app/presenters/AgentsPageBackend.hpp"
#include "app/support/AppTest.hpp"

#include <QStringList>
#include <functional>
#include <vector>

namespace zerva::test {

class AgentFakeBackend : public AgentsPageBackend {
public:
    ZervaConfig state;
    QString selected;
    bool scanning = false;
    std::optional<std::string> flowAgent;
    bool flowIdle = true;
    QString chatAgent;
    std::optional<std::string> pickedExecutable;
    QStringList calls;
    std::vector<AgentProfile> updates;
    std::vector<std::pair<AgentProfile, std::function<void(bool, const QString&)>>> pendingTests;

    // Republishes after the test changed the state.
    void publish() { emit changed(); }
    void setAgents(std::vector<AgentProfile> agents) {
        state.agents = std::move(agents);
        publish();
    }
    AgentProfile agent(const std::string& id) const {
        for (const AgentProfile& a : state.agents)
            if (a.id == id) return a;
        return {};
    }
    // Answers the oldest running connectivity test.
    void answerTest(bool ok, const QString& message) {
        auto test = std::move(pendingTests.front());
        pendingTests.erase(pendingTests.begin());
        test.second(ok, message);
    }

    const ZervaConfig& config() const override { return state; }
    QString selectedAgentID() const override { return selected; }
    void setSelectedAgentID(const QString& id) override {
        calls << "select " + id;
        selected = id;
        publish();
    }
    bool isScanning() const override { return scanning; }
    void rescanLocalAgents(bool force) override { calls << QStringLiteral("rescan %1").arg(force); }
    void showAddAgentSheet() override { calls << "showAddAgent"; }
    void showMCPManagerSheet() override { calls << "showMCP"; }
    void setAgentEnabled(const std::string& id, bool enabled) override {
        calls << QStringLiteral("enable %1 %2").arg(QString::fromStdString(id)).arg(enabled);
    }
    void updateAgent(const AgentProfile& profile) override {
        calls << "update " + QString::fromStdString(profile.id);
        updates.push_back(profile);
        for (AgentProfile& a : state.agents)
            if (a.id == profile.id) a = profile;
        publish();
    }
    void deleteCustomAgent(const std::string& id) override {
        calls << "delete " + QString::fromStdString(id);
    }
    std::optional<std::string> activeFlowAgentID() const override { return flowAgent; }
    bool serviceFlowIdle() const override { return flowIdle; }
    void testAgentConnectivity(const AgentProfile& agent,
                               std::function<void(bool, const QString&)> done) override {
        calls << "test " + QString::fromStdString(agent.id);
        pendingTests.emplace_back(agent, std::move(done));
    }
    QString playgroundAgentID() const override { return chatAgent; }
    void setPlaygroundAgentID(const QString& id) override {
        calls << "chatAgent " + id;
        chatAgent = id;
    }
    void startNewPlaygroundSession() override { calls << "newChat"; }
    void showDirectChat() override { calls << "showDirectChat"; }
    std::optional<std::string> pickExecutable() override {
        calls << "pick";
        return pickedExecutable;
    }
};

// A profile of `kind` with the given id, switched on or off and found here or not.
inline AgentProfile agentOf(const std::string& id, AgentKind kind, bool enabled = false,
                            bool detected = true) {
    AgentProfile agent(id, kind);
    agent.enabled = enabled;
    agent.detected = detected;
    return agent;
}

// A card presenter over the fake, showing one agent at a time.
template <typename Card> class AgentCardTest : public AppTest {
protected:
    // Makes `agent` the whole configuration and the card's agent.
    void show(const AgentProfile& agent) {
        backend.setAgents({agent});
        card.setBackend(&backend);
        card.setAgent(agent);
    }
    AgentFakeBackend backend;
    Card card;
};

} // namespace zerva::test
