/*
 * Plain builders that copy a prompt's fields and the caller's ids into a new JSON object; they
 * keep no state and send nothing. A request and its later resolution carry the same id under the
 * same two keys, so a receiver can pair them, while the resolved payloads leave out the agent id.
 */
#include "core/router/InteractionEvents.hpp"

namespace zerva::InteractionEvents {

Json approvalRequest(const AgentTurnEvent::ApprovalRequest& request, const std::string& sessionID,
                     const std::string& agentID) {
    return {{"approval_id", request.id}, {"request_id", request.id},      {"session_id", sessionID},
            {"agent_id", agentID},       {"tool_name", request.toolName}, {"title", request.title},
            {"reason", request.reason},  {"summary", request.summary}};
}

Json questionRequest(const AgentTurnEvent::QuestionPrompt& prompt, const std::string& sessionID,
                     const std::string& agentID) {
    // Starts as an explicit array, so a prompt without options yields [] and not null.
    Json options = Json::array();
    for (const AgentPromptOption& option : prompt.options)
        options.push_back(option.jsonDict());
    return {{"question_id", prompt.id},
            {"request_id", prompt.id},
            {"session_id", sessionID},
            {"agent_id", agentID},
            {"title", prompt.title},
            {"question", prompt.question},
            {"options", std::move(options)},
            {"allow_multiple", prompt.allowMultiple},
            {"allow_free_text", prompt.allowFreeText}};
}

Json approvalResolved(const std::string& id, const std::string& sessionID) {
    return {{"approval_id", id}, {"request_id", id}, {"session_id", sessionID}};
}

Json questionResolved(const std::string& id, const std::string& sessionID) {
    return {{"question_id", id}, {"request_id", id}, {"session_id", sessionID}};
}

} // namespace zerva::InteractionEvents
