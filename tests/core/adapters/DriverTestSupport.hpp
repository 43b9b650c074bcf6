#pragma once
// Helpers for the driver tests: turns run through a real coordinator (and so through real children),
// the JSON-line logs the fake agents write, and the loopback fixture servers.
#include "support/BuildPaths.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "platform/Process.hpp"
#include "support/SafetyPolicies.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace zerva::testing {

inline const std::string kFixtures = zerva::testing::fixturesDir();

// Runs one turn and collects its events until the terminal one (or 20 s pass, which fails the test).
inline std::vector<AgentTurnEvent>
runTurn(AgentExecutionCoordinator& coordinator, const PylonSession& session, const AgentProfile& agent,
        const std::string& prompt, std::function<void(const AgentTurnEvent&)> react = {},
        std::vector<PylonMessage> history = {}, std::map<std::string, std::string> options = {}) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<AgentTurnEvent> events;
    bool done = false;
    coordinator.runTurn(session, agent, prompt, std::move(history), unguardedPolicy(), std::move(options),
                        [&](const AgentTurnEvent& e) {
                            if (react) react(e);
                            std::lock_guard lock(m);
                            events.push_back(e);
                            done = done || e.isTerminal();
                            cv.notify_all();
                        });
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) << prompt;
    // Wait for the turn's own end too, so that nothing of it runs on after the test returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    lock.unlock();
    while (coordinator.isRunning(session.id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    lock.lock();
    return events;
}

// The JSON lines of a log file (none when it does not exist).
inline std::vector<Json> readJsonLines(const std::filesystem::path& path) {
    std::vector<Json> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) entries.push_back(Json::parse(line));
    return entries;
}

// The "argv" of every logged invocation, in order.
inline std::vector<std::vector<std::string>> loggedArgv(const std::filesystem::path& path) {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : readJsonLines(path))
        if (e.contains("argv")) out.push_back(e["argv"].get<std::vector<std::string>>());
    return out;
}

// One of the Python fixture servers, started on a free loopback port and stopped on destruction.
class FixtureServer {
public:
    FixtureServer(const std::string& script, const std::string& mode, std::filesystem::path log)
        : log_(std::move(log)) {
        ProcessSpec spec;
        spec.executable = "/usr/bin/python3";
        spec.arguments = {kFixtures + "/" + script, mode, log_.string()};
        spec.environment = {{"PATH", "/usr/bin:/bin"}};
        auto started = makePosixProcessLauncher()->spawn(spec);
        if (!started.ok()) throw std::runtime_error("cannot start " + script);
        process_ = started.value();
        reader_ = std::thread([this] {
            process_->wait(
                [this](const std::string& line) {
                    std::lock_guard lock(mutex_);
                    if (!port_) port_ = std::stoi(line);
                    cv_.notify_all();
                },
                {});
            std::lock_guard lock(mutex_);
            exited_ = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return port_ || exited_; });
        if (!port_) throw std::runtime_error(script + " did not report its port");
    }
    ~FixtureServer() {
        process_->terminateGracefully(std::chrono::milliseconds(0));
        reader_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(*port_); }
    std::vector<Json> requests() const { return readJsonLines(log_); }

private:
    std::filesystem::path log_;
    std::shared_ptr<Process> process_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<int> port_;
    bool exited_ = false;
};

} // namespace zerva::testing
