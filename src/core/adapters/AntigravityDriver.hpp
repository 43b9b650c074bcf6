#pragma once
// Runs one turn of an `agyStreamJSON` profile: the Antigravity command-line agent `agy` in its stream-json
// mode, on this machine or through /usr/bin/ssh. Its lines become events through AgyStreamParser; its
// approval requests and questions become pending interactions of the coordinator, answered as JSON lines
// on its standard input (only when approvals are not automatic). When a resumed conversation no longer
// exists, the turn runs once more without resuming, with the session's recent history folded into the
// prompt.
// Thread rule: run() blocks the turn's thread; answers are written from the thread that resolves them.
#include "core/adapters/AgentDriver.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zerva {

class AntigravityDriver final : public AgentDriver {
public:
    // The argument list of one attempt (without the program name).
    static std::vector<std::string> arguments(const PylonSession& session, const AgentProfile& agent,
                                              const std::map<std::string, std::string>& settings,
                                              bool autoApprove, const std::optional<std::string>& resumeID,
                                              const std::string& prompt);
    // "export PATH=…; ", the change of folder, then "agy " and the quoted arguments.
    static std::string remoteCommand(const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& remoteCwd);
    // The prompt of the fresh attempt: up to 12 recent messages (6000 characters) before the prompt.
    static std::string buildAgyContinuationPrompt(const std::string& prompt,
                                                  const std::vector<PylonMessage>& history);
    // Whether a text reports that the resumed conversation is missing.
    static bool isAgyTrajectoryNotFoundError(const std::string& text);
    // The answer lines written to the agent (without their line feed).
    static std::string approvalAnswerLine(const std::string& requestID, bool approved,
                                          const std::optional<std::string>& choice);
    static std::string questionAnswerLine(const std::string& requestID,
                                          const std::vector<std::string>& selected,
                                          const std::optional<std::string>& freeText);

    void run(AgentTurn& turn) override;

private:
    // Runs the agent once; true when the caller should start a fresh attempt.
    bool invokeOnce(AgentTurn& turn, bool autoApprove, const std::optional<std::string>& resumeID,
                    const std::string& prompt, bool allowTrajectoryFallback);
};

std::unique_ptr<AgentDriver> makeAntigravityDriver();

} // namespace zerva
