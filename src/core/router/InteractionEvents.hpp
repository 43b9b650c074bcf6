#pragma once
// The payloads of the live channel's interaction events, for every place that announces an agent's
// approval request or question and their end (phone turns in the router, desktop turns in the app).
#include "core/adapters/AgentTurnEvent.hpp"
#include "platform/Json.hpp"

#include <string>

namespace zerva::InteractionEvents {

// "approval.request": the request id under both "approval_id" and "request_id".
Json approvalRequest(const AgentTurnEvent::ApprovalRequest& request, const std::string& sessionID,
                     const std::string& agentID);
// "question.request": the request id under both "question_id" and "request_id", options as jsonDict.
Json questionRequest(const AgentTurnEvent::QuestionPrompt& prompt, const std::string& sessionID,
                     const std::string& agentID);
// "approval.resolved" and "question.resolved": the id under its own key and "request_id".
Json approvalResolved(const std::string& id, const std::string& sessionID);
Json questionResolved(const std::string& id, const std::string& sessionID);

} // namespace zerva::InteractionEvents
