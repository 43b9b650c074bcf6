// Broadcasting over the socket registry.
#include "RouterFixture.hpp"
#include "core/mcp/ZervaMCPServer.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

class RecordingSink : public WebSocketClientSink {
public:
    explicit RecordingSink(std::string id) : id_(std::move(id)) {}
    const std::string& connectionID() const override { return id_; }
    void sendJSON(const Json& object) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(object);
    }
    std::vector<Json> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::string id_;
    std::mutex mutex_;
    std::vector<Json> sent_;
};

// Shared log of which sink received which event, in order.
class OrderSink : public RecordingSink {
public:
    OrderSink(std::string id, std::shared_ptr<std::vector<std::string>> order)
        : RecordingSink(id), order_(std::move(order)) {}
    void sendJSON(const Json& object) override {
        order_->push_back(connectionID());
        RecordingSink::sendJSON(object);
    }

private:
    std::shared_ptr<std::vector<std::string>> order_;
};

using ZervaRouterSockets = RouterTest;

} // namespace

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
        auto gone = std::make_shared<RecordingSink>("G");
        router->registerWebSocket(gone, std::nullopt, std::nullopt);
    }

    order->clear(); // registration sends each socket its settings first
    router->broadcastInteractionEvent("approval.request", "CODEX", {{"k", 1}}, primary);
    EXPECT_EQ(*order, (std::vector<std::string>{"P", "A", "B"}));
    const Json event = {{"jsonrpc", "2.0"},
                        {"method", "event"},
                        {"params", {{"type", "approval.request"}, {"payload", {{"k", 1}}}}}};
    EXPECT_EQ(codex->sent().back(), event);

    order->clear();
    router->broadcastInteractionEvent("agents.updated", std::nullopt, Json::object(), claude);
    EXPECT_EQ(*order,
              (std::vector<std::string>{"A", "B", "C"})); // a registered primary is neither moved nor doubled
}

TEST_F(ZervaRouterSockets, TheMCPServerDoesNotKeepTheRouterAlive) {
    auto server = router->mcpServer();
    ASSERT_NE(server, nullptr);
    std::weak_ptr<ZervaRouter> weak = router;
    router.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_NE(server->handleJSONRPC({{"id", 1}, {"method", "ping"}}), std::nullopt);
}
