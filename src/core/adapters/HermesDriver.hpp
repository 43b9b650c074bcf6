#pragma once
// Runs one turn of a `hermesCLI` or `hermesProxy` profile; the active target decides the path.
// Command line (local or through /usr/bin/ssh): `hermes chat -q <prompt> --oneshot`, its whole output
// cleaned by HermesTextCleaner after it exits and reported as one piece, with the Hermes session id.
// HTTP gateway: the conversation posted to the gateway's OpenAI-compatible chat endpoint with streaming on,
// its server-sent chunks turned into reasoning and text deltas as they arrive.
// Thread rule: run() blocks the turn's thread and emits every event from it. An interrupt cancels the
// HTTP call through the run's stop token.
#include "core/adapters/AgentDriver.hpp"
#include "platform/HttpClient.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

// A token saved by the Hermes app for a gateway connection, and how it is sent ("bearer" or "session_token").
struct HermesSavedCredential {
    std::string token;
    std::string headerMode;
};
// Keyed by "hermes:" + connection id and by the connection's lower-cased address; read for a home folder.
using HermesCredentialLoader =
    std::function<std::map<std::string, HermesSavedCredential>(const std::filesystem::path& homeDirectory)>;

class HermesDriver final : public AgentDriver {
public:
    // The command-line arguments; `folder` is the working folder passed with "--in".
    static std::vector<std::string> cliArguments(const PylonSession& session, const AgentProfile& agent,
                                                 const std::map<std::string, std::string>& settings,
                                                 const std::vector<std::string>& uploadedImages,
                                                 const std::string& prompt, const std::string& folder,
                                                 bool remote);
    // The chat request body: the kept history (user, assistant, system; trimmed, non-empty) with the prompt
    // as the final user message.
    static Json requestBody(const std::string& model, const std::vector<PylonMessage>& history,
                            const std::string& prompt);
    // The endpoint without a final "/v1", followed by "/v1/chat/completions".
    static std::string chatURL(const std::string& endpoint);

    // Without a loader no saved credentials are known; without a client a libcurl one is made.
    explicit HermesDriver(std::shared_ptr<HttpClient> http = nullptr,
                          HermesCredentialLoader loadCredentials = {});
    void run(AgentTurn& turn) override;

    void forwardHermesHTTP(AgentTurn& turn, const std::string& endpoint,
                           const std::optional<std::string>& token, const std::string& headerMode,
                           const std::string& model);

private:
    void runCommandLine(AgentTurn& turn, const RemoteTargetProfile& target);
    void runGateway(AgentTurn& turn, const RemoteTargetProfile& target);

    std::shared_ptr<HttpClient> http_;
    HermesCredentialLoader loadCredentials_;
};

std::unique_ptr<AgentDriver> makeHermesDriver();

} // namespace zerva
