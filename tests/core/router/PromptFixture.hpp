#pragma once
// A router whose agent turns run a scripted driver chosen by the prompt's first word, recording sinks that
// a test waits on with deadlines, and gates a scripted turn can wait at until the test opens them.
#include "ChannelSink.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/safety/UsageCostTracker.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "support/TempHome.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <vector>

namespace zerva::testing {

using namespace std::chrono_literals;
using E = AgentTurnEvent;

// Named gates; a scripted turn waits at one until it is opened or its run is interrupted.
class Gates {
public:
    void open(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            open_[name] = true;
        }
        changed_.notify_all();
    }
    // False when interrupted or not opened within 20 s.
    bool wait(const std::string& name, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, stop, 20s, [&] { return open_[name]; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, bool> open_;
};

class PromptRouterTest : public ::testing::Test {
protected:
    using Script = std::function<void(AgentTurn&)>;

    // What the scripts and the callbacks share with the test. Turn threads may outlive the test body,
    // so they hold this, never the fixture.
    struct Shared {
        Gates gates;
        std::mutex promptsMutex;
        std::map<std::string, Script> scripts;                    // guarded by promptsMutex
        std::vector<std::string> prompts;                         // guarded by promptsMutex
        std::vector<std::map<std::string, std::string>> settings; // guarded by promptsMutex
        std::mutex logMutex;
        std::vector<PylonLogEntry> logs;            // guarded by logMutex
        std::vector<ZeroKnowledgePushAlert> alerts; // guarded by logMutex

        // The script whose key begins the prompt; by default the reply "re:<prompt>".
        Script scriptFor(const std::string& prompt) {
            std::lock_guard lock(promptsMutex);
            for (const auto& [key, script] : scripts)
                if (prompt.rfind(key, 0) == 0) return script;
            return [](AgentTurn& turn) {
                turn.onEvent(E::textDelta("re:" + turn.prompt));
                turn.onEvent(E::completed());
            };
        }
    };

    class ScriptedDriver : public AgentDriver {
    public:
        explicit ScriptedDriver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        void run(AgentTurn& turn) override {
            Script script = shared_->scriptFor(turn.prompt);
            {
                std::lock_guard lock(shared_->promptsMutex);
                shared_->prompts.push_back(turn.prompt);
                shared_->settings.push_back(turn.settings);
            }
            script(turn);
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    PromptRouterTest() {
        configStore = std::make_shared<ConfigStore>(home.dataRoot());
        configStore->update([](ZervaConfig& c) {
            AgentProfile agent("fake", AgentKind::customAgent);
            agent.displayName = "Fake";
            agent.enabled = true;
            agent.defaultModel = "m1";
            c.agents = {agent};
            c.defaultAgentID = "fake";
        });
        sessionStore = std::make_shared<SessionStore>(home.dataRoot());
        AgentExecutionCoordinator::Dependencies deps;
        deps.makeDriver = [shared = shared](AgentAdapterMode) {
            return std::make_unique<ScriptedDriver>(shared);
        };
        deps.manifestsDirectory = home.path() / "manifests";
        coordinator = AgentExecutionCoordinator::make(std::move(deps));
        router = std::make_shared<ZervaRouter>(configStore, sessionStore, coordinator);
        router->setOnLog([shared = shared](const PylonLogEntry& entry) {
            std::lock_guard lock(shared->logMutex);
            shared->logs.push_back(entry);
        });
        push = std::make_shared<ZeroKnowledgePushDispatcher>(configStore);
        push->setDispatchObserverForTesting([shared = shared](const ZeroKnowledgePushAlert& alert) {
            std::lock_guard lock(shared->logMutex);
            shared->alerts.push_back(alert);
        });
        router->setPushDispatcher(push);
    }
    ~PromptRouterTest() override {
        coordinator->shutdown(); // a turn's driver may still hold the coordinator: join its threads here
        // Scripts may hold `shared` (gated() does): drop them, or the map would keep its own owner alive.
        {
            std::lock_guard lock(promptsMutex);
            scripts.clear();
        }
        // Release the router and the coordinator here: the coordinator joins the turn threads it runs, and
        // that must happen before `home` puts HOME back, which a running turn may still read.
        router.reset();
        coordinator.reset();
    }
    void script(const std::string& key, Script s) {
        std::lock_guard lock(promptsMutex);
        scripts[key] = std::move(s);
    }
    // A turn that says "<key> working", waits at gate `key`, then completes (nothing when interrupted).
    void gated(const std::string& key) {
        script(key, [shared = shared, key](AgentTurn& turn) {
            turn.onEvent(E::textDelta(key + " working"));
            if (shared->gates.wait(key, turn.run->stopToken())) turn.onEvent(E::completed());
        });
    }

    std::shared_ptr<ChannelSink> connect(const std::string& id) {
        auto sink = std::make_shared<ChannelSink>(id);
        router->registerWebSocket(sink, std::nullopt, std::nullopt);
        sink->clear(); // the settings snapshot every new socket gets is not part of a turn
        return sink;
    }
    PylonSession newSession(const std::string& title = "") {
        return sessionStore->create("fake", home.path().string(), "", "", title, false);
    }
    void submit(const std::shared_ptr<ChannelSink>& sink, int id, const Json& params) {
        router->handleWebSocketText(
            Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "prompt.submit"}, {"params", params}}.dump(),
            sink->connectionID());
    }
    std::vector<std::string> promptsRun() {
        std::lock_guard lock(promptsMutex);
        return prompts;
    }
    std::vector<PylonLogEntry> logged() {
        std::lock_guard lock(logMutex);
        return logs;
    }
    std::vector<ZeroKnowledgePushAlert> pushed() {
        std::lock_guard lock(logMutex);
        return alerts;
    }
    // What the ledger holds for the session (none: no turn of it was recorded).
    std::optional<UsageCostTracker::SessionUsage> usageOf(const std::string& sessionID) {
        return router->usageTracker()->sessionUsage(sessionID);
    }
    void setPolicy(const std::function<void(SafetyPolicy&)>& change) {
        configStore->update([&](ZervaConfig& c) { change(c.safetyPolicy); });
    }

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    Gates& gates = shared->gates;
    std::mutex& promptsMutex = shared->promptsMutex;
    std::map<std::string, Script>& scripts = shared->scripts;
    std::vector<std::string>& prompts = shared->prompts;
    std::vector<std::map<std::string, std::string>>& settings = shared->settings;
    std::mutex& logMutex = shared->logMutex;
    std::vector<PylonLogEntry>& logs = shared->logs;
    std::vector<ZeroKnowledgePushAlert>& alerts = shared->alerts;
    TempHome home;
    std::shared_ptr<ConfigStore> configStore;
    std::shared_ptr<SessionStore> sessionStore;
    std::shared_ptr<AgentExecutionCoordinator> coordinator;
    std::shared_ptr<ZervaRouter> router;
    std::shared_ptr<ZeroKnowledgePushDispatcher> push;
};

} // namespace zerva::testing
