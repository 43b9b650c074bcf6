#pragma once
// Runs one turn of a `claudeStreamJSON` profile: Claude Code in its streaming JSON mode, on this machine or
// through /usr/bin/ssh, its output turned into events by ClaudeStreamParser. An interactive turn (a
// workspace profile that does not auto-approve) sends the prompt and the user's answers to tool-permission
// and question requests over the program's standard input; other turns write the prompt to it and close
// it, so no prompt is ever an argument (one starting with "-" would be an option, and every local user can
// read arguments). Claude Code refuses to skip its permission checks for root: there an auto-approving
// turn is an interactive one whose permission requests the driver allows itself.
// Thread rule: run() blocks the turn's thread; answers are written from the thread that resolves them.
#include "core/adapters/AgentDriver.hpp"

#include <optional>
#include <span>

namespace zerva {

class ClaudeCodeDriver final : public AgentDriver {
public:
    struct Plan {
        std::vector<std::string> arguments; // without the program name
        bool interactive = false;
        // "-p" without a prompt argument: the program reads the prompt from standard input to its end.
        bool promptOnStdin = false;
        // Interactive only because the program runs as root: every permission request is allowed here.
        bool allowEveryRequest = false;
    };
    // The argument list for this turn's profile and settings; `asRoot` tells that the program runs as the
    // superuser (locally, or as root over SSH).
    static Plan plan(const PylonSession& session, const AgentProfile& agent,
                     const std::map<std::string, std::string>& settings, bool asRoot = false);
    // The one shell line run on the remote host.
    static std::string remoteCommand(const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& remoteCwd);
    // Decisions sent back for a permission request and for a question.
    static Json approvalDecision(bool approved, const std::optional<std::string>& message, const Json& input);
    static Json questionDecision(const std::vector<std::string>& selectedValues,
                                 const std::optional<std::string>& freeText, Json input,
                                 const std::string& questionText);
    // One control_response line (without its line feed).
    static std::string controlResponseLine(const std::string& requestID, const Json& decision);

    void run(AgentTurn& turn) override;
    bool readsStoredPrompt() const override { return true; }
};

std::unique_ptr<AgentDriver> makeClaudeCodeDriver();

} // namespace zerva
