#pragma once
// Runs one turn of a `codexExec` profile: the Codex program on this machine or through /usr/bin/ssh.
// A workspace profile whose setting "worktree" is "true" runs "codex exec --json" once per turn (prompt on
// standard input, events parsed by CodexStreamParser, no approvals). Every other turn runs "codex app-server"
// and hands its JSON-RPC conversation to an app-server session (CodexAppServerBridge); the driver starts
// the child, wires its input and output to that session and reports how the child ended.
// Thread rule: run() blocks the turn's thread.
#include "core/adapters/AgentDriver.hpp"
#include "core/adapters/CodexStreamParser.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

// The app-server conversation of one turn, as the driver sees it. It emits every turn event itself.
// receive() and isDone() synchronise themselves (the bridge's state lock).
class CodexAppServerSession {
public:
    struct Request {
        std::shared_ptr<AgentExecutionCoordinator> coordinator; // for pending approvals and questions
        PylonSession session;
        std::string agentID;
        std::optional<std::string> cwd;   // none: a remote turn without a resolvable folder
        std::optional<std::string> model; // none when empty or "default"
        std::string prompt;
        std::vector<std::string> images; // local turns only
        std::function<void(const AgentTurnEvent&)> onEvent;
    };
    virtual ~CodexAppServerSession() = default;
    // The child's standard input; the session writes its requests and replies to it, one line each.
    virtual std::shared_ptr<ProcessStdin> input() = 0;
    // The first bytes written to the child (the "initialize" request line with its line feed).
    virtual std::string initializeLine() const = 0;
    // One JSON object of the child's standard output.
    virtual void receive(const Json& message) = 0;
    // True once the session finished the turn (its final event emitted).
    virtual bool isDone() const = 0;
    // Called once, after the session finished the turn.
    virtual void setOnFinished(std::function<void()> onFinished) = 0;
};

using CodexAppServerFactory =
    std::function<std::unique_ptr<CodexAppServerSession>(CodexAppServerSession::Request)>;

class CodexExecDriver final : public AgentDriver {
public:
    // What one turn runs with, from the profile, the session and the settings.
    struct Options {
        bool execPath = false;
        bool remote = false;
        std::optional<std::string> cwd; // local: always set; remote: the resolved remote folder, if any
        std::optional<std::string> model;
        std::optional<std::string> effort;
        std::string sandbox; // lower-cased, may be empty
        bool autoApprove = false;
        std::optional<std::string> webSearch; // the setting as given, when present
    };
    static Options options(const PylonSession& session, const AgentProfile& agent,
                           const std::map<std::string, std::string>& settings);
    // The exec command line; the prompt goes to standard input ("-").
    static std::vector<std::string> execArguments(const PylonSession& session, const Options& options,
                                                  const std::vector<std::string>& uploadedImages);
    static std::vector<std::string> appServerArguments(const Options& options);
    // "export PATH=…; codex " and the quoted arguments.
    static std::string remoteCommand(const std::vector<std::string>& arguments);

    // The exec path's media collector: CodexWorkMedia over each completed item, without a working folder.
    static CodexStreamParser::MediaCollector workMediaCollector();

    // Without a factory the app-server path reports that the child ended before the turn did.
    explicit CodexExecDriver(CodexAppServerFactory appServer = {},
                             CodexStreamParser::MediaCollector collectMedia = {});
    void run(AgentTurn& turn) override;

private:
    void runExec(AgentTurn& turn, const Options& options, const std::string& executable);
    void runAppServer(AgentTurn& turn, const Options& options, const std::string& executable);

    CodexAppServerFactory appServer_;
    CodexStreamParser::MediaCollector collectMedia_;
};

std::unique_ptr<AgentDriver> makeCodexExecDriver();

} // namespace zerva
