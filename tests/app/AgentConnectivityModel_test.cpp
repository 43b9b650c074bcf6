// "测试连接": the card's states while tests run and after they answer, and the way to the chat.
#include "app/AgentFakeBackend.hpp"
#include "app/presenters/AgentConnectivityModel.hpp"
#include "app/support/AppTest.hpp"

namespace zerva {
namespace {

using test::agentOf;

// The fake backend holds each started test until answerTest is called, so a test can look at the
// card in between. state() folds title, button and result into one string, so each check covers
// all three together.
class AgentConnectivityModelTest : public test::AppTest {
protected:
    // The agents go into the backend before the card is given one, because the card's agent is
    // read back from there.
    void SetUp() override {
        AppTest::SetUp();
        backend.setAgents({agentOf("a", AgentKind::codex, true), agentOf("b", AgentKind::aider)});
        card.setBackend(&backend);
        card.setAgent(backend.agent("a"));
    }
    // title | disabled | result ("" none, "ok:…" or "bad:…")
    std::string state() const {
        std::string result =
            !card.hasResult() ? "" : (card.resultOK() ? "ok:" : "bad:") + card.resultText().toStdString();
        return card.testTitle().toStdString() + "|" + (card.testDisabled() ? "disabled" : "enabled") + "|" +
               result;
    }
    test::AgentFakeBackend backend;
    AgentConnectivityModel card;
};

TEST_F(AgentConnectivityModelTest, StatesWhileTestingAndAfter) {
    EXPECT_EQ(state(), "测试连通|enabled|");
    card.runTest();
    EXPECT_EQ(state(), "测试中…|disabled|");
    card.runTest();
    EXPECT_EQ(backend.pendingTests.size(), 1u) << "one test at a time";

    // The running test belongs to "a", but it blocks the button for "b" too, while the title
    // follows the agent shown.
    card.setAgent(backend.agent("b"));
    EXPECT_EQ(state(), "测试连通|disabled|") << "another agent waits, under its own title";
    card.setAgent(backend.agent("a"));
    backend.answerTest(true, "连通正常：已连通");
    EXPECT_EQ(state(), "测试连通|enabled|ok:连通正常：已连通");

    card.runTest();
    EXPECT_EQ(state(), "测试中…|disabled|ok:连通正常：已连通") << "the last result stays while testing";
    backend.answerTest(false, "为避免触发上游风控，请等待 29 秒后再测试，或直接在调试台正常对话。");
    EXPECT_EQ(state(),
              "测试连通|enabled|bad:为避免触发上游风控，请等待 29 秒后再测试，或直接在调试台正常对话。");

    card.setAgent(backend.agent("b"));
    EXPECT_EQ(state(), "测试连通|enabled|");
    card.setAgent(backend.agent("a"));
    // "b" showed no result of its own just before, and the failure of "a" is still there on
    // return.
    EXPECT_FALSE(card.resultOK()) << "results are kept per agent";
}

TEST_F(AgentConnectivityModelTest, ChatButtonAndAction) {
    EXPECT_FALSE(card.showChatButton());
    // Set without handing the agent over again, so the button follows the backend's state
    // directly.
    backend.state.enableBuiltInAgentAndChatUI = true;
    EXPECT_TRUE(card.showChatButton());

    backend.chatAgent = "a";
    card.openChat();
    EXPECT_EQ(backend.calls, QStringList{"showDirectChat"}) << "the current chat stays";
    backend.calls.clear();
    card.setAgent(backend.agent("b"));
    card.openChat();
    // For an agent not yet in the chat the order counts: it is chosen first, then the new chat is
    // started, and only then is the chat shown.
    EXPECT_EQ(backend.calls, (QStringList{"chatAgent b", "newChat", "showDirectChat"}));
}

} // namespace
} // namespace zerva
