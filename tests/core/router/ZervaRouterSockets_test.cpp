// The socket registry, the channel's answer to unknown methods, and broadcasting.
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

TEST_F(ZervaRouterSockets, EveryMethodIsUnknownForNow) {
    auto sink = std::make_shared<RecordingSink>("S1");
    router->registerWebSocket(sink, std::nullopt, std::nullopt);
    router->handleWebSocketText(R"({"jsonrpc":"2.0","id":7,"method":"session.create","params":{}})", "S1");
    router->handleWebSocketText(R"({"id":null,"method":"x"})", "S1");
    router->handleWebSocketText(R"({"method":"session.create"})", "S1"); // no id: no answer
    router->handleWebSocketText(R"({"id":1,"method":5})", "S1");
    router->handleWebSocketText("[1,2]", "S1");
    router->handleWebSocketText("{broken", "S1");
    router->handleWebSocketText(R"({"id":2,"method":"session.create"})", "unknown");
    EXPECT_EQ(sink->sent(),
              (std::vector<Json>{
                  {{"jsonrpc", "2.0"},
                   {"id", 7},
                   {"error", {{"code", -32601}, {"message", "Method not found: session.create"}}}},
                  {{"jsonrpc", "2.0"},
                   {"id", nullptr},
                   {"error", {{"code", -32601}, {"message", "Method not found: x"}}}},
              }));
    router->unregisterWebSocket("S1");
    router->handleWebSocketText(R"({"id":3,"method":"x"})", "S1");
    EXPECT_EQ(sink->sent().size(), 2u);
}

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

    router->broadcastInteractionEvent("approval.request", "CODEX", {{"k", 1}}, primary);
    EXPECT_EQ(*order, (std::vector<std::string>{"P", "A", "B"}));
    const Json event = {{"jsonrpc", "2.0"},
                        {"method", "event"},
                        {"params", {{"type", "approval.request"}, {"payload", {{"k", 1}}}}}};
    EXPECT_EQ(codex->sent(), std::vector<Json>{event});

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
