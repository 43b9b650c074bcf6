#pragma once
// The vocabulary in which an agent turn speaks to the rest of the gateway (AgentTurnEvent), the choices of
// an agent's question (AgentPromptOption), and the records the runner shows of pending approvals and
// questions (PendingInteractionSnapshot) and of running turns (ActiveRunSnapshot).
// Plain values with equality; copy freely between threads.
#include "core/models/AgentKind.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerva {

struct AgentPromptOption {
    std::string id; // the value sent back when chosen
    std::string label;
    std::string description; // empty when there is none

    // {"id", "value" (both the id), "label", and "description" only when not empty}.
    Json jsonDict() const;
    bool operator==(const AgentPromptOption&) const = default;
};

// One event of a turn. A turn that was not interrupted ends with exactly one `Completed` or `Failed`.
struct AgentTurnEvent {
    struct ExternalSessionID {
        std::string id; // the agent program's own conversation id, to resume it later
        bool operator==(const ExternalSessionID&) const = default;
    };
    struct ReasoningDelta {
        std::string text;
        bool operator==(const ReasoningDelta&) const = default;
    };
    struct TextDelta {
        std::string text;
        bool operator==(const TextDelta&) const = default;
    };
    struct ToolStart {
        std::string id, name;
        bool operator==(const ToolStart&) const = default;
    };
    struct ToolComplete {
        std::string id, name, output;
        bool operator==(const ToolComplete&) const = default;
    };
    struct ApprovalRequest {
        std::string id; // the answer must come back under this request id
        std::string toolName, title, reason, summary;
        std::string rawInputJSON; // the tool input as JSON text
        bool operator==(const ApprovalRequest&) const = default;
    };
    struct ApprovalResolved {
        std::string id;
        bool operator==(const ApprovalResolved&) const = default;
    };
    struct QuestionPrompt {
        std::string id, title, question;
        std::vector<AgentPromptOption> options;
        bool allowMultiple = false;
        bool allowFreeText = false;
        std::string rawInputJSON;
        bool operator==(const QuestionPrompt&) const = default;
    };
    struct QuestionResolved {
        std::string id;
        bool operator==(const QuestionResolved&) const = default;
    };
    struct MediaGenerated {
        std::string path; // an image file on this machine
        bool operator==(const MediaGenerated&) const = default;
    };
    struct Usage {
        int64_t inputTokens = 0;
        int64_t outputTokens = 0;
        std::optional<double> explicitCostUSD; // absent and 0 differ
        std::optional<std::string> model;
        bool operator==(const Usage&) const = default;
    };
    struct Completed {
        std::optional<std::string> finalText; // absent and empty differ
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };

    // Alternatives in the declaration order of the cases (the index is the case tag).
    using Payload = std::variant<ExternalSessionID, ReasoningDelta, TextDelta, ToolStart, ToolComplete,
                                 ApprovalRequest, ApprovalResolved, QuestionPrompt, QuestionResolved,
                                 MediaGenerated, Usage, Completed, Failed>;
    Payload payload;

    AgentTurnEvent(Payload p) : payload(std::move(p)) {}
    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Payload, T>>>
    AgentTurnEvent(T p) : payload(std::move(p)) {}

    template <typename T> bool is() const { return std::holds_alternative<T>(payload); }
    template <typename T> const T* as() const { return std::get_if<T>(&payload); }
    bool isTerminal() const { return is<Completed>() || is<Failed>(); }

    static AgentTurnEvent externalSessionID(std::string id) { return ExternalSessionID{std::move(id)}; }
    static AgentTurnEvent reasoningDelta(std::string text) { return ReasoningDelta{std::move(text)}; }
    static AgentTurnEvent textDelta(std::string text) { return TextDelta{std::move(text)}; }
    static AgentTurnEvent toolStart(std::string id, std::string name) {
        return ToolStart{std::move(id), std::move(name)};
    }
    static AgentTurnEvent toolComplete(std::string id, std::string name, std::string output) {
        return ToolComplete{std::move(id), std::move(name), std::move(output)};
    }
    static AgentTurnEvent approvalResolved(std::string id) { return ApprovalResolved{std::move(id)}; }
    static AgentTurnEvent questionResolved(std::string id) { return QuestionResolved{std::move(id)}; }
    static AgentTurnEvent mediaGenerated(std::string path) { return MediaGenerated{std::move(path)}; }
    static AgentTurnEvent completed(std::optional<std::string> finalText = std::nullopt) {
        return Completed{std::move(finalText)};
    }
    static AgentTurnEvent failed(std::string message) { return Failed{std::move(message)}; }

    bool operator==(const AgentTurnEvent&) const = default;
};

// A readable one-line form for logs and test failures.
std::string describe(const AgentTurnEvent& event);
void PrintTo(const AgentTurnEvent& event, std::ostream* os);

// One approval or question waiting for a human answer, as clients list and replay it.
struct PendingInteractionSnapshot {
    enum class Kind { approval, question };

    std::string id;
    Kind kind = Kind::approval;
    std::string sessionID;
    std::string agentID;
    std::string toolName; // "AskUserQuestion" for questions
    std::string title;
    std::string reason;  // for questions: the question text
    std::string summary; // for questions: empty
    std::vector<AgentPromptOption> options;
    bool allowMultiple = false;
    bool allowFreeText = false;

    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFrom(std::string_view raw);

    Json jsonDict() const;
    bool operator==(const PendingInteractionSnapshot&) const = default;
};

// One running turn, as the desktop and the power guard see it. Its identity is the session id.
struct ActiveRunSnapshot {
    std::string sessionID;
    std::string agentID;
    std::string agentName;
    AgentKind agentKind = AgentKind::customAgent;
    std::string cwd; // as stored in the session, not expanded
    std::string promptPreview;
    Timestamp startedAt;

    const std::string& id() const { return sessionID; }
    bool operator==(const ActiveRunSnapshot&) const = default;
};

} // namespace zerva
