#pragma once
// Runs one turn of an `openCodeServer` profile. When the profile names an executable file, `opencode run`
// streams its output as the answer; otherwise the OpenCode server (by default on 127.0.0.1:4096) is
// probed, an OpenCode session opened or continued, and the prompt posted as one message whose reply parts
// are the answer.
// Thread rule: run() blocks the turn's thread. An interrupt cancels the HTTP calls through the run's stop
// token.
#include "core/adapters/AgentDriver.hpp"
#include "platform/HttpClient.hpp"

#include <memory>
#include <string>
#include <vector>

namespace zerva {

class OpenCodeDriver final : public AgentDriver {
public:
    static std::vector<std::string> cliArguments(const PylonSession& session, const AgentProfile& agent,
                                                 const std::map<std::string, std::string>& settings,
                                                 const std::string& prompt);
    // The profile's endpoint, else "http://127.0.0.1:4096", without leading and trailing "/".
    static std::string serverBase(const AgentProfile& agent);

    // Without a client a libcurl one is made.
    explicit OpenCodeDriver(std::shared_ptr<HttpClient> http = nullptr);
    void run(AgentTurn& turn) override;

private:
    void runCommandLine(AgentTurn& turn);
    void runServer(AgentTurn& turn);

    std::shared_ptr<HttpClient> http_;
};

std::unique_ptr<AgentDriver> makeOpenCodeDriver();

} // namespace zerva
