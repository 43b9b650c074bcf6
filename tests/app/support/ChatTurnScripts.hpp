#pragma once
// Desktop chat tests: a view model whose every agent turn is played by a script the test sets (on the real
// coordinator and router), one enabled agent, no safety pacing, and a phone sink registered on the router.
#include "app/support/ViewModelFixture.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"

#include <condition_variable>
#include <mutex>

namespace zerva::test {

// The script the next turns run; replaceable while turns run.
class TurnScripts {
public:
    void set(ScriptedDriver::Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    ScriptedDriver::Script get() const {
        std::lock_guard lock(mutex_);
        return script_;
    }
    ZervaViewModel::Options options() const {
        ZervaViewModel::Options options;
        options.makeDriver = [this](AgentAdapterMode) { return std::make_unique<ScriptedDriver>(get()); };
        return options;
    }

private:
    mutable std::mutex mutex_;
    ScriptedDriver::Script script_;
};

// What a driver was answered with, and a wait for the answer that ends with the turn's interrupt.
struct DriverAnswers {
    std::mutex mutex;
    std::condition_variable_any changed;
    int count = 0;
    bool approved = false;
    std::optional<std::string> message;
    std::vector<std::string> selected;
    std::optional<std::string> freeText;

    void approval(bool yes, const std::optional<std::string>& text) {
        std::lock_guard lock(mutex);
        ++count;
        approved = yes;
        message = text;
        changed.notify_all();
    }
    void question(const std::vector<std::string>& values, const std::optional<std::string>& text) {
        std::lock_guard lock(mutex);
        ++count;
        selected = values;
        freeText = text;
        changed.notify_all();
    }
    // False when the turn was interrupted first.
    bool waitForAnswer(AgentTurn& turn) {
        std::unique_lock lock(mutex);
        return changed.wait(lock, turn.run->stopToken(), [&] { return count > 0; });
    }
    int answers() {
        std::lock_guard lock(mutex);
        return count;
    }
};

class ChatTest : public ViewModelTest {
protected:
    static constexpr const char* kAgent = "codex";

    ChatTest() {
        ConfigStore().update([](ZervaConfig& config) {
            config.safetyPolicy.enabled = false;
            for (AgentProfile& agent : config.agents)
                agent.enabled = agent.id == kAgent;
            config.defaultAgentID = kAgent;
        });
        t = std::make_unique<TestViewModel>(scripts.options());
        t->vm->setPlaygroundAgentID(kAgent);
        t->vm->router()->registerWebSocket(phone, std::nullopt, std::nullopt);
    }
    ~ChatTest() override { t.reset(); }

    ZervaViewModel& vm() { return *t->vm; }
    // Sends `text` from the composer.
    void send(const std::string& text) {
        vm().setPlaygroundInput(QString::fromStdString(text));
        vm().sendPlaygroundPrompt();
    }
    // The events the phone received, as {"type", "payload"} pairs of one type.
    std::vector<Json> phoneEvents(const std::string& type) const {
        std::vector<Json> out;
        for (const Json& message : phone->sent())
            if (message.value("method", "") == "event" && message["params"]["type"] == type)
                out.push_back(message["params"]["payload"]);
        return out;
    }
    std::vector<PylonMessage> stored() const {
        return t->vm->sessionStore()->get(*t->vm->playgroundSessionID())->messages;
    }

    TurnScripts scripts;
    std::unique_ptr<TestViewModel> t;
    std::shared_ptr<RecordingSink> phone = std::make_shared<RecordingSink>();
};

} // namespace zerva::test
