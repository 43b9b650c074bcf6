// Broadcasting over the socket registry.
#include "ChannelSink.hpp"
#include "RouterFixture.hpp"
#include "core/mcp/ZervaMCPServer.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

// Shared log of which sink received which event, in order.
class OrderSink : public ChannelSink {
public:
    OrderSink(std::string id, std::shared_ptr<std::vector<std::string>> order)
        : ChannelSink(id), order_(std::move(order)) {}
    void sendJSON(const Json& object) override {
        // Logs the id before handing the event to the base class, which keeps it for sent().
        order_->push_back(connectionID());
        ChannelSink::sendJSON(object);
    }

private:
    // Shared by the sinks of one test, so the log shows the order across sockets.
    std::shared_ptr<std::vector<std::string>> order_;
};

using ZervaRouterSockets = RouterTest;

} // namespace

// An unfiltered socket receives events for any agent, and CODEX matches the codex filter despite
// its case. The primary P is not registered, yet it is served first.
TEST_F(ZervaRouterSockets, BroadcastFiltersByAgentAndPutsThePrimaryFirst) {
    auto order = std::make_shared<std::vector<std::string>>();
    auto any = std::make_shared<OrderSink>("A", order);
    auto codex = std::make_shared<OrderSink>("B", order);
    auto claude = std::make_shared<OrderSink>("C", order);
    auto primary = std::make_shared<OrderSink>("P", order);
    router->registerWebSocket(any, std::nullopt, std::nullopt);
    router->registerWebSocket(codex, "codex", std::nullopt);
    router->registerWebSocket(claude, "claude", std::nullopt);
    {
        // The local owner ends with this block, before any broadcast.
        auto gone = std::make_shared<ChannelSink>("G");
        router->registerWebSocket(gone, std::nullopt, std::nullopt);
    }

    order->clear(); // registration sends each socket its settings first
    router->broadcastInteractionEvent("approval.request", "CODEX", {{"k", 1}}, primary);
    EXPECT_EQ(*order, (std::vector<std::string>{"P", "A", "B"}));
    const Json event = {{"jsonrpc", "2.0"},
                        {"method", "event"},
                        {"params", {{"type", "approval.request"}, {"payload", {{"k", 1}}}}}};
    // Settings arrived earlier, so the event is the last entry.
    EXPECT_EQ(codex->sent().back(), event);

    order->clear();
    // Without an agent, the event reaches the claude socket too.
    router->broadcastInteractionEvent("agents.updated", std::nullopt, Json::object(), claude);
    EXPECT_EQ(*order,
              (std::vector<std::string>{"A", "B", "C"})); // a registered primary is neither moved nor doubled
}

TEST_F(ZervaRouterSockets, TheMCPServerDoesNotKeepTheRouterAlive) {
    auto server = router->mcpServer();
    ASSERT_NE(server, nullptr);
    std::weak_ptr<ZervaRouter> weak = router;
    // Drops the fixture's own reference; if the server held a strong one, the weak pointer would
    // not expire.
    router.reset();
    EXPECT_TRUE(weak.expired());
    // The server must still answer a ping once its router is gone.
    EXPECT_NE(server->handleJSONRPC({{"id", 1}, {"method", "ping"}}), std::nullopt);
}
