#pragma once
// Speaks the Codex app-server protocol for one prompt turn: line-delimited JSON-RPC without a "jsonrpc"
// member over the standard input and output of a Codex child started with "app-server --listen stdio://".
// It opens or resumes a thread, starts one turn with the prompt and images, turns the server's
// notifications into AgentTurnEvents, and carries the server's approval and question requests to the user
// through the coordinator's pending interactions, writing the answers back.
//
// The Codex driver owns the child: it passes input() as the child's standard input with initialize() as
// the first bytes, hands every line of the child's output to receive(), stops the child after onFinished,
// and reports its own failure only when isDone() is still false after the child ended.
//
// Thread rule: receive() is called by one reader at a time; answers arrive on whatever thread resolves a
// pending interaction. State changes are serialised under one lock; events, writes and registrations are
// carried out afterwards, in the order they were decided, with no lock held. receive() returns only after
// everything it decided has been carried out. Never throws.
#include "core/adapters/ActiveRun.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/models/PylonSession.hpp"
#include "core/rpc/Connection.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zerva {

class AgentExecutionCoordinator;

class CodexAppServerBridge : public std::enable_shared_from_this<CodexAppServerBridge> {
public:
    using EventSink = std::function<void(const AgentTurnEvent& event)>;

    // What the bridge needs of the agent coordinator: its table of pending approvals and questions. The
    // coordinator calls an answer back on the answering thread, after releasing its own lock.
    class Interactions {
    public:
        using ApprovalAnswer = std::function<void(bool approved, std::optional<std::string> message)>;
        using QuestionAnswer =
            std::function<void(std::vector<std::string> selectedValues, std::optional<std::string> freeText)>;
        virtual ~Interactions() = default;
        // False once the coordinator is gone. Asked with the bridge's lock held: must not call back.
        virtual bool available() = 0;
        virtual void registerPendingApproval(const std::string& id, const std::string& sessionID,
                                             const std::string& agentID, const std::string& toolName,
                                             const std::string& title, const std::string& reason,
                                             const std::string& summary, ApprovalAnswer onResolve) = 0;
        virtual void registerPendingQuestion(const std::string& id, const std::string& sessionID,
                                             const std::string& agentID, const std::string& title,
                                             const std::string& question,
                                             const std::vector<AgentPromptOption>& options,
                                             bool allowMultiple, bool allowFreeText,
                                             QuestionAnswer onResolve) = 0;
    };

    // The coordinator's pending table, holding the coordinator weakly (available() turns false once it is
    // gone).
    static std::shared_ptr<Interactions> interactionsOf(std::weak_ptr<AgentExecutionCoordinator> coordinator);

    // `interactions` may be null (no coordinator). `cwd` and `model` are sent with the thread request when
    // present. `output` replaces the child's standard input as the place writes go (tests); by default the
    // bridge writes to input().
    static std::shared_ptr<CodexAppServerBridge>
    make(std::shared_ptr<Interactions> interactions, PylonSession session, std::string agentID,
         std::optional<std::string> cwd, std::optional<std::string> model, const std::string& prompt,
         const std::vector<std::string>& images, EventSink onEvent,
         std::shared_ptr<rpc::Transport> output = nullptr);

    ~CodexAppServerBridge();

    // The fixed first bytes for the child: one "initialize" request line with the id "pylon-initialize".
    static const std::string& initialize();

    // The child's standard input (null when an `output` transport was given).
    std::shared_ptr<ProcessStdin> input() const { return input_; }
    // Called once, after the turn has ended (terminal event delivered, input closed). Set it before the
    // first receive().
    void setOnFinished(std::function<void()> onFinished) { onFinished_ = std::move(onFinished); }

    // One message of the child's output; anything that is not a JSON object is ignored.
    void receive(const Json& message);
    void receiveLine(std::string_view line);

    // True once the bridge has ended the turn.
    bool isDone() const;

    // The input items of "turn/start": the prompt as a text item, then one local image item per path.
    const Json& turnInput() const { return turnInput_; }

private:
    struct Question {
        std::string id, title, text;
        std::vector<AgentPromptOption> options;
        bool allowFreeText = true;
    };
    struct OpenRequest {
        std::string key; // of the server's request id
        rpc::Reply reply;
        std::vector<std::string> cards;
    };
    class Outbox;

    CodexAppServerBridge(std::shared_ptr<Interactions> interactions, PylonSession session,
                         std::string agentID, std::optional<std::string> cwd,
                         std::optional<std::string> model, Json turnInput, EventSink onEvent,
                         std::shared_ptr<rpc::Transport> output);

    // All of these run with stateMutex_ held.
    void emit(AgentTurnEvent event);
    void acceptResponse(const std::string& id, const rpc::CallOutcome& outcome);
    void acceptNotification(const std::string& method, const Json& params);
    void acceptRequest(const rpc::Message& request, rpc::Reply reply);
    void acceptApproval(const std::string& method, const Json& params, rpc::Reply reply);
    void acceptQuestionRequest(const Json& params, rpc::Reply reply);
    void ask(std::vector<Question> questions, const std::string& key, Json answers);
    void answerApproval(const std::string& key, const std::string& card, bool approved,
                        const std::optional<std::string>& message);
    void answerQuestion(const std::string& key, const std::string& card, std::vector<Question> questions,
                        Json answers, const std::vector<std::string>& selected,
                        const std::optional<std::string>& freeText);
    void resolveCard(const std::string& card);
    void reportMedia(const std::vector<std::string>& paths);
    void finish(AgentTurnEvent event);
    OpenRequest* findRequest(const std::string& key);
    void removeRequest(const std::string& key);

    static std::optional<std::string> toolName(const std::string& type, const Json& item);

    const std::shared_ptr<Interactions> interactions_;
    const PylonSession session_;
    const std::string agentID_;
    const std::optional<std::string> cwd_;
    const std::optional<std::string> model_;
    const Json turnInput_;
    const EventSink onEvent_;
    std::shared_ptr<ProcessStdin> input_;
    std::unique_ptr<Outbox> outbox_;
    std::unique_ptr<rpc::Connection> connection_;
    std::function<void()> onFinished_;

    mutable std::recursive_mutex stateMutex_; // guards everything below; never held while calling out
    std::set<std::string> didWriteText_, didWriteReasoning_, media_;
    std::vector<OpenRequest> requests_; // open server requests, in arrival order
    std::set<std::string> approvalCards_;
    bool isDone_ = false;
};

} // namespace zerva
