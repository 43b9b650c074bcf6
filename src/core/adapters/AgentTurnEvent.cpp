/*
 * Turns events, prompt options and pending interactions into output: JSON objects for the options
 * and interactions, one line of text for events. PendingInteractionSnapshot::jsonDict builds on
 * rawValue for the kind and on AgentPromptOption::jsonDict for each choice, which describe uses
 * too when it prints a question. None of it changes the values it reads or keeps state.
 */
#include "core/adapters/AgentTurnEvent.hpp"

#include <ostream>

namespace zerva {

Json AgentPromptOption::jsonDict() const {
    Json d = Json::object();
    d["id"] = id;
    d["value"] = id;
    d["label"] = label;
    if (!description.empty()) d["description"] = description;
    return d;
}

namespace {

// Gathers the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the type of the alternative. An alternative added to the payload without a lambda in
// describe stops the build.
template <class... F> struct Overloaded : F... { using F::operator()...; };
// Lets the compiler deduce the lambda types, which have no names that could be written out.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// JSON escaping keeps the result on one line: a line break in the text becomes \n and inner quotes
// get a backslash.
std::string quoted(const std::string& text) {
    return dumpCompact(Json(text));
}

} // namespace

std::string describe(const AgentTurnEvent& event) {
    using E = AgentTurnEvent;
    // std::visit needs the same return type from every lambda, so each one must yield a
    // std::string.
    return std::visit(
        Overloaded{
            [](const E::ExternalSessionID& e) { return "externalSessionID(" + quoted(e.id) + ")"; },
            [](const E::ReasoningDelta& e) { return "reasoningDelta(" + quoted(e.text) + ")"; },
            [](const E::TextDelta& e) { return "textDelta(" + quoted(e.text) + ")"; },
            [](const E::ToolStart& e) { return "toolStart(" + quoted(e.id) + ", " + quoted(e.name) + ")"; },
            [](const E::ToolComplete& e) {
                return "toolComplete(" + quoted(e.id) + ", " + quoted(e.name) + ", " + quoted(e.output) + ")";
            },
            [](const E::ApprovalRequest& e) {
                return "approvalRequest(" + quoted(e.id) + ", " + quoted(e.toolName) + ", " +
                       quoted(e.title) + ", " + quoted(e.reason) + ", " + quoted(e.summary) + ", " +
                       quoted(e.rawInputJSON) + ")";
            },
            [](const E::ApprovalResolved& e) { return "approvalResolved(" + quoted(e.id) + ")"; },
            [](const E::QuestionPrompt& e) {
                Json options = Json::array();
                for (const auto& o : e.options)
                    options.push_back(o.jsonDict());
                return "questionPrompt(" + quoted(e.id) + ", " + quoted(e.title) + ", " + quoted(e.question) +
                       ", " + dumpCompact(options) + ", multiple=" + (e.allowMultiple ? "true" : "false") +
                       ", freeText=" + (e.allowFreeText ? "true" : "false") + ", " + quoted(e.rawInputJSON) +
                       ")";
            },
            [](const E::QuestionResolved& e) { return "questionResolved(" + quoted(e.id) + ")"; },
            [](const E::MediaGenerated& e) { return "mediaGenerated(" + quoted(e.path) + ")"; },
            [](const E::Usage& e) {
                // An absent value prints as a bare none, while a model really called none would
                // appear in quotes. Costs get six decimals: 10 and 5 tokens at 0.25 without a
                // model give usage(10, 5, 0.250000, none).
                return "usage(" + std::to_string(e.inputTokens) + ", " + std::to_string(e.outputTokens) +
                       ", " + (e.explicitCostUSD ? std::to_string(*e.explicitCostUSD) : "none") + ", " +
                       (e.model ? quoted(*e.model) : "none") + ")";
            },
            [](const E::Completed& e) {
                // Absent text gives completed(none), empty text gives completed("").
                return "completed(" + (e.finalText ? quoted(*e.finalText) : "none") + ")";
            },
            [](const E::Failed& e) { return "failed(" + quoted(e.message) + ")"; },
        },
        event.payload);
}

// GoogleTest finds this function by its name, its signature and the namespace of the event type,
// so all three have to stay as they are.
void PrintTo(const AgentTurnEvent& event, std::ostream* os) {
    *os << describe(event);
}

// These words must match the ones kindFrom accepts. A further kind would come out as "question"
// here until it gets its own case.
std::string_view PendingInteractionSnapshot::rawValue(Kind kind) {
    return kind == Kind::approval ? "approval" : "question";
}

// The match is exact, including case. Any other word gives no value, which leaves the decision to
// the caller.
std::optional<PendingInteractionSnapshot::Kind> PendingInteractionSnapshot::kindFrom(std::string_view raw) {
    if (raw == "approval") return Kind::approval;
    if (raw == "question") return Kind::question;
    return std::nullopt;
}

Json PendingInteractionSnapshot::jsonDict() const {
    Json d = Json::object();
    // The same id goes out as "id", as "request_id" and, further down, as "approval_id" or
    // "question_id", so a reader can use whichever key it knows.
    d["id"] = id;
    d["request_id"] = id;
    d["kind"] = std::string(rawValue(kind));
    d["session_id"] = sessionID;
    d["agent_id"] = agentID;
    d["tool_name"] = toolName;
    d["title"] = title;
    d["reason"] = reason;
    d["summary"] = summary;
    // The options and the two flags are written for questions only, so a reader of an approval
    // must not expect those keys.
    if (kind == Kind::approval) {
        d["approval_id"] = id;
    } else {
        d["question_id"] = id;
        d["question"] = reason;
        // A question without options still gets an empty array rather than a missing key.
        Json list = Json::array();
        for (const auto& o : options)
            list.push_back(o.jsonDict());
        d["options"] = std::move(list);
        d["allow_multiple"] = allowMultiple;
        d["allow_free_text"] = allowFreeText;
    }
    return d;
}

} // namespace zerva
