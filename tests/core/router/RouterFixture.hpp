#pragma once
// A router over stores in a temporary HOME, a movable clock, a log recorder and request builders.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "support/DeferredAnswer.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace zerva::testing {

struct Answer {
    int status = 0;
    std::string statusText;
    HTTPHeaderMap headers;
    Json body;
};

// A buffered answer, waited for when the route answers later.
inline Answer answerOf(HTTPResponseKind given) {
    const HTTPResponseKind response = settledAnswer(std::move(given));
    const auto* buffered = response.asBuffered();
    EXPECT_NE(buffered, nullptr);
    if (!buffered) return {};
    std::optional<Json> body = loose::parse(buffered->body);
    return {buffered->status, buffered->statusText, buffered->headers, body.value_or(Json())};
}

class RouterTest : public ::testing::Test {
protected:
    static constexpr const char* kToken = "PairTokenPairTokenPairToken1";

    RouterTest() {
        configStore = std::make_shared<ConfigStore>(home.dataRoot());
        configStore->update([](ZervaConfig& c) {
            c.pairingToken = kToken;
            c.allowLANNoAuth = false;
        });
        sessionStore = std::make_shared<SessionStore>(home.dataRoot());
        makeRouter(AgentExecutionCoordinator::make());
    }

    // The coordinator joins its turn threads when released; that must happen before `home` puts HOME back,
    // which a running turn may still read.
    ~RouterTest() override {
        coordinator->shutdown(); // a turn's driver may still hold the coordinator: join its threads here
        router.reset();
        coordinator.reset();
    }

    // A router over the fixture's stores and this coordinator, on the fixture's clock and log.
    void makeRouter(std::shared_ptr<AgentExecutionCoordinator> withCoordinator) {
        coordinator = std::move(withCoordinator);
        router = std::make_shared<ZervaRouter>(configStore, sessionStore, coordinator);
        router->setTimeSource([this] {
            std::lock_guard lock(clockMutex);
            return clock;
        });
        router->setOnLog([this](const PylonLogEntry& entry) {
            std::lock_guard lock(logMutex);
            logs.push_back(entry);
        });
    }

    void advance(std::chrono::seconds by) {
        std::lock_guard lock(clockMutex);
        clock += by;
    }

    void configure(const std::function<void(ZervaConfig&)>& change) { configStore->update(change); }

    // A request as the server builds it; the Host header names the loopback address unless given.
    static HTTPRequestData request(const std::string& method, const std::string& target,
                                   HTTPHeaderMap headers = {}, std::string body = "",
                                   std::optional<std::string> remoteHost = "127.0.0.1") {
        if (!headers.count("host") && !headers.count("Host")) headers["Host"] = "127.0.0.1:18787";
        return HTTPRequestData(method, target, headers, std::move(body), std::move(remoteHost));
    }
    static HTTPHeaderMap bearer(const std::string& token = kToken) {
        return {{"Authorization", "Bearer " + token}};
    }

    Answer send(const HTTPRequestData& r) { return answerOf(router->handleHTTP(r)); }

    std::vector<PylonLogEntry> logged() {
        std::lock_guard lock(logMutex);
        return logs;
    }
    void clearLogs() {
        std::lock_guard lock(logMutex);
        logs.clear();
    }

    TempHome home;
    std::shared_ptr<ConfigStore> configStore;
    std::shared_ptr<SessionStore> sessionStore;
    std::shared_ptr<AgentExecutionCoordinator> coordinator;
    std::shared_ptr<ZervaRouter> router;

    std::mutex clockMutex;
    Timestamp clock = Dates::fromUnixSeconds(1'750'000'000);
    std::mutex logMutex;
    std::vector<PylonLogEntry> logs;
};

} // namespace zerva::testing
