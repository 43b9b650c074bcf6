#pragma once
// A started server on a free loopback port with a TestRouter behind it, and the status reports it gave.
#include "server/HTTPWebSocketServer.hpp"
#include "server/LoopbackClient.hpp"
#include "server/TestRouter.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace zerva::testing {

class ServerFixture : public ::testing::Test {
protected:
    using Status = std::pair<bool, std::optional<std::string>>;

    void SetUp() override { startServer({}); }
    void TearDown() override { server.reset(); }

    void startServer(HTTPWebSocketServer::Options options) {
        server.reset();
        options.workerThreads = std::min<size_t>(options.workerThreads, 4);
        server = makeHTTPWebSocketServer(router, options);
        server->setOnStatusChange([this](bool running, const std::optional<std::string>& error) {
            std::lock_guard lock(statusMutex);
            statuses.emplace_back(running, error);
        });
        server->start(0);
        ASSERT_TRUE(server->isRunning());
        port = server->boundPort();
        ASSERT_NE(port, 0);
    }

    std::vector<Status> statusesSoFar() {
        std::lock_guard lock(statusMutex);
        return statuses;
    }

    // One request on a fresh connection; everything the server sent until it closed.
    std::string exchange(std::string_view request) {
        LoopbackClient client(port);
        client.send(request);
        return client.readUntilClosed();
    }

    std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
    std::unique_ptr<HTTPWebSocketServer> server;
    uint16_t port = 0;
    std::mutex statusMutex;
    std::vector<Status> statuses;
};

} // namespace zerva::testing
