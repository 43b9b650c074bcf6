// Pending approvals and questions over HTTP, and the answer reading and resolving that the live channel
// shares. No input error is refused: a bad body counts as empty, an unknown id answers "matched" false.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

// A list of strings only; a list holding anything else counts as missing.
std::optional<std::vector<std::string>> stringListMember(const Json& object, const char* key) {
    // Looking up a key is only meaningful on an object, so any other JSON value counts as having
    // no list.
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    // An empty array passes this test and yields an empty list, which callers can tell from a
    // missing one.
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const Json& value : *it) {
        if (!value.is_string()) return std::nullopt;
        values.push_back(value.get<std::string>());
    }
    return values;
}

} // namespace

// Reads several spellings of the same answer into one form. An empty body gives an empty id, not
// approved and no message.
ZervaRouter::ApprovalAnswer ZervaRouter::ApprovalAnswer::read(const Json& body) {
    ApprovalAnswer answer;
    answer.requestID = loose::firstString(body, {"approval_id", "request_id"}).value_or("");
    // Lowercased once, so the words it is compared with must be written in lower case:
    // "acceptForSession" matches "acceptforsession".
    const std::string decision = Text::lowercase(loose::string(body, "decision").value_or(""));
    // A false "allow_for_session" does not stop the session-wide decision words.
    answer.allowForSession = bodyBoolean(body, "allow_for_session").value_or(false) ||
                             decision == "acceptforsession" || decision == "approve_session" ||
                             decision == "allow_session";
    // An explicit "approved" outranks the decision word: {"approved":false,"decision":"approve"}
    // is a refusal. Without it, a session-wide permission or the word "approve" or "accept"
    // approves, and any other word refuses.
    answer.approved = bodyBoolean(body, "approved")
                          .value_or(answer.allowForSession || decision == "approve" || decision == "accept");
    answer.message = loose::string(body, "message");
    // Fills in a message only when the client sent none, so the client's own text is passed on to
    // the coordinator unchanged.
    if (!answer.message && answer.allowForSession) answer.message = "acceptForSession";
    return answer;
}

// Tests approved first, so a refusal reads as one even when allowForSession is set.
std::string ZervaRouter::ApprovalAnswer::verdictText() const {
    if (!approved) return "拒绝";
    return allowForSession ? "本次会话允许" : "同意";
}

ZervaRouter::QuestionAnswer ZervaRouter::QuestionAnswer::read(const Json& body) {
    QuestionAnswer answer;
    answer.requestID = loose::firstString(body, {"question_id", "request_id"}).value_or("");
    // The first usable member wins. An empty "selected" list is usable and ends the search, while
    // ["a", 1] counts as missing and lets "selected_values" or the single "value" be read.
    if (auto selected = stringListMember(body, "selected"))
        answer.selected = std::move(*selected);
    else if (auto values = stringListMember(body, "selected_values"))
        answer.selected = std::move(*values);
    else if (auto value = loose::string(body, "value"))
        answer.selected = {std::move(*value)};
    // Read independently of the selection, so an answer can carry both choices and text, or
    // neither.
    answer.freeText = loose::firstString(body, {"free_text", "text"});
    return answer;
}

ZervaRouter::ResolvedInteraction
ZervaRouter::resolveApprovalAnswer(const ApprovalAnswer& answer, const std::string& fallbackSessionID,
                                   const std::optional<std::string>& fallbackAgentID) {
    // The coordinator returns a snapshot only if it found the request; that result alone decides
    // matched.
    auto snapshot = coordinator_->resolveApproval(answer.requestID, answer.approved, answer.message);
    // Nothing was found, so the id as sent and the caller's fallbacks are returned, which still
    // lets the caller log and broadcast.
    if (!snapshot) return {answer.requestID, fallbackSessionID, fallbackAgentID, false};
    // On a match the snapshot's own session and agent replace the fallbacks, so a wrong
    // "session_id" in the body does not misdirect the event.
    return {snapshot->id, snapshot->sessionID, snapshot->agentID, true};
}

ZervaRouter::ResolvedInteraction
ZervaRouter::resolveQuestionAnswer(const QuestionAnswer& answer, const std::string& fallbackSessionID,
                                   const std::optional<std::string>& fallbackAgentID) {
    // Follows the same rule as resolveApprovalAnswer: the snapshot's ids on a match, the caller's
    // fallbacks otherwise.
    auto snapshot = coordinator_->resolveQuestion(answer.requestID, answer.selected, answer.freeText);
    if (!snapshot) return {answer.requestID, fallbackSessionID, fallbackAgentID, false};
    return {snapshot->id, snapshot->sessionID, snapshot->agentID, true};
}

// Compares the resolved path exactly, with two spellings for each route, and returns nullopt for
// anything else so that dispatch can try the next family.
std::optional<HTTPResponseKind> ZervaRouter::handleInteractionRoutes(const RouteTarget& route,
                                                                     const HTTPRequestData& request) {
    const std::string& path = route.path;
    if (request.method == "GET" && (path == "/api/approvals/pending" || path == "/api/interactions/pending"))
        return handlePendingInteractions(route, request);
    if (request.method == "POST" && (path == "/api/approvals/resolve" || path == "/api/approval/resolve"))
        return handleApprovalResolveRoute(route, request);
    if (request.method == "POST" && (path == "/api/questions/respond" || path == "/api/question/respond"))
        return handleQuestionRespondRoute(route, request);
    return std::nullopt;
}

HTTPResponseKind ZervaRouter::handlePendingInteractions(const RouteTarget& route,
                                                        const HTTPRequestData& request) {
    const std::optional<std::string> sessionID = request.query("session_id");
    const AgentProfile agent = resolveEffectiveAgent(route.agentID, route.targetID);
    // Filters only when the route names an agent, and then by the id of the resolved profile.
    // Without one, items of all agents are listed, although "agent_id" in the answer still names
    // the resolved agent.
    const std::optional<std::string> agentFilter =
        route.agentID ? std::optional<std::string>(agent.id) : std::nullopt;
    auto list = coordinator_->listPendingInteractions(sessionID, agentFilter);
    // A phone that does not know which session holds the pending items still sees the agent's.
    if (list.empty() && sessionID && !sessionID->empty())
        list = coordinator_->listPendingInteractions(std::nullopt, agentFilter);

    // One approval and two questions give lists of 1, 2 and 3 items: each item appears in its own
    // list and again in "pending".
    Json approvals = Json::array(), questions = Json::array(), pending = Json::array();
    for (const PendingInteractionSnapshot& snapshot : list) {
        Json dict = snapshot.jsonDict();
        (snapshot.kind == PendingInteractionSnapshot::Kind::approval ? approvals : questions).push_back(dict);
        // Moved only here, after the copy above; the other way round the first list would receive
        // an emptied value.
        pending.push_back(std::move(dict));
    }
    return jsonResponse(200, {{"ok", true},
                              {"agent_id", agent.id},
                              {"approvals", std::move(approvals)},
                              {"questions", std::move(questions)},
                              {"pending", std::move(pending)}});
}

HTTPResponseKind ZervaRouter::handleApprovalResolveRoute(const RouteTarget& route,
                                                         const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    // A body that cannot be read is answered before anything is resolved, logged or broadcast.
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    const ApprovalAnswer answer = ApprovalAnswer::read(body);
    // The body's "session_id" and the route's agent are fallbacks only, used when no pending
    // approval matches.
    const ResolvedInteraction resolved =
        resolveApprovalAnswer(answer, loose::string(body, "session_id").value_or(""), route.agentID);
    // An empty id is logged as "default"; the event and the answer below keep it empty.
    log(PylonLogEntry::Level::info, "Approval",
        "收到审批结果（" + (resolved.requestID.empty() ? std::string("default") : resolved.requestID) +
            "）：" + answer.verdictText());
    // Sent whether or not an approval matched; without a match it carries the id as sent and the
    // fallback session and agent.
    broadcastInteractionEvent("approval.resolved", resolved.agentID,
                              {{"approval_id", resolved.requestID},
                               {"request_id", resolved.requestID},
                               {"session_id", resolved.sessionID},
                               {"approved", answer.approved}});
    // "ok" says only that the request was handled. A client has to look at "matched" to learn
    // whether a pending approval was resolved.
    return jsonResponse(200, {{"ok", true},
                              {"approval_id", resolved.requestID},
                              {"approved", answer.approved},
                              {"matched", resolved.matched}});
}

HTTPResponseKind ZervaRouter::handleQuestionRespondRoute(const RouteTarget& route,
                                                         const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    const QuestionAnswer answer = QuestionAnswer::read(body);
    // Resolved before logging and broadcasting, because both use the id that comes back.
    const ResolvedInteraction resolved =
        resolveQuestionAnswer(answer, loose::string(body, "session_id").value_or(""), route.agentID);
    // The free text is the user's own words and stays out of the log.
    log(PylonLogEntry::Level::info, "Question",
        "收到选项回复（" + (resolved.requestID.empty() ? std::string("default") : resolved.requestID) +
            "）：" + Text::join(answer.selected, ", "));
    // Carries ids only, neither the selection nor the free text, and goes out even when nothing
    // matched.
    broadcastInteractionEvent("question.resolved", resolved.agentID,
                              {{"question_id", resolved.requestID},
                               {"request_id", resolved.requestID},
                               {"session_id", resolved.sessionID}});
    // As with approvals, an unknown id still gets status 200, with "matched" false.
    return jsonResponse(200,
                        {{"ok", true}, {"question_id", resolved.requestID}, {"matched", resolved.matched}});
}

} // namespace zerva
