// Everything the router says on a socket: results, errors, events, the settings snapshot, and the two
// broadcasts. Sinks are collected under the lock and sent to after it is released.
#include "core/models/AgentCapabilityCatalog.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/rpc/Message.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

// Joins the fixed head, the payload and the tail into one JSON text. The tail starts with a comma
// inside the object that the head opened, so writePayload must append exactly one complete JSON
// value; appending nothing would break the JSON. expectedSize is only a reservation hint: too
// small a value costs a reallocation, not correctness.
std::string ZervaRouter::eventText(std::string_view type,
                                   const std::function<void(std::string&)>& writePayload,
                                   size_t expectedSize) {
    // Reserved but not written here: it is spare capacity behind the text, there as long as the
    // payload fits the expected size.
    constexpr size_t kFrameHeaderBytes = 14;
    std::string text;
    text.reserve(expectedSize + type.size() + 96 + kFrameHeaderBytes);
    text += kEventHead;
    writePayload(text);
    appendEventTail(text, type);
    return text;
}

// Adds the type after the payload, then closes two objects, the inner one and the message around
// it. The type goes through appendQuoted, so quotes in it are escaped. Any change to the number of
// braces here has to match kEventHead.
void ZervaRouter::appendEventTail(std::string& out, std::string_view type) {
    out += R"(,"type":)";
    JsonPrettyWriter::appendQuoted(out, type);
    out += "}}";
}

void ZervaRouter::sendEvent(WebSocketClientSink& sink, const std::string& type, const Json& payload) {
    // Written straight from the payload (a whole reply at a turn's end), not copied into a notification.
    sink.sendText(eventText(type, [&](std::string& out) { appendCompact(out, payload); }));
}

// A request without an id is a notification in JSON-RPC and must not be answered, so a null id
// sends nothing.
void ZervaRouter::sendRPCResult(WebSocketClientSink& sink, const Json* id, const Json& result) {
    if (!id) return;
    sink.sendJSON(rpc::makeResult(*id, result));
}

void ZervaRouter::sendRPCError(WebSocketClientSink& sink, const Json* id, int code,
                               const std::string& message) {
    // The same rule holds for errors: a failing notification stays silent towards the client.
    if (!id) return;
    sink.sendJSON(rpc::makeError(*id, code, message));
}

void ZervaRouter::broadcastInteractionEvent(const std::string& type,
                                            const std::optional<std::string>& agentID, const Json& payload,
                                            const std::shared_ptr<WebSocketClientSink>& primarySink) {
    std::vector<std::shared_ptr<WebSocketClientSink>> recipients;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, state] : sockets_) {
            // A socket is skipped only when the event and the socket both name an agent and the
            // names differ, ignoring case. An event without an agent reaches every live socket,
            // and a socket without a default agent gets the events of all agents.
            if (agentID && !agentID->empty() && state.defaultAgentID && !state.defaultAgentID->empty() &&
                !Text::equalsIgnoringCase(*agentID, *state.defaultAgentID))
                continue;
            // The socket table holds weak references, so a closed connection simply drops out. The
            // strong reference taken here keeps the sink alive for the sends after the lock is
            // released.
            if (auto sink = state.sink.lock()) recipients.push_back(std::move(sink));
        }
    }
    // The primary sink gets the event even if the agent filter passed over it or it is not in the
    // table. The comparison by connection ID prevents a second copy; when it has to be added, it
    // goes first.
    if (primarySink) {
        bool present = std::any_of(recipients.begin(), recipients.end(), [&](const auto& sink) {
            return sink->connectionID() == primarySink->connectionID();
        });
        if (!present) recipients.insert(recipients.begin(), primarySink);
    }
    for (const auto& sink : recipients)
        sendEvent(*sink, type, payload);
}

Json ZervaRouter::settingsSnapshotJSON(const AgentProfile& profile) {
    // Every socket of the agent gets this, so it never carries a key or a saved token.
    const AgentProfile agent = clientViewOf(profile);
    // From here on, values must be read from `agent`, the client view, and not from `profile`,
    // which may still hold what that view leaves out.
    Json capabilities = Json::array();
    for (const AgentCapability& capability : agent.capabilities())
        capabilities.push_back(capability.jsonDict());
    Json schema = Json::array();
    for (const AgentSettingSpec& spec : agent.settingsSchema())
        schema.push_back(spec.jsonDict());
    Json targets = Json::array();
    for (const RemoteTargetProfile& target : agent.resolvedRemoteTargets())
        targets.push_back(target.jsonDict());
    return {{"agent_id", agent.id},
            {"default_model", agent.defaultModel},
            {"auto_approve", agent.autoApprove},
            {"capabilities", std::move(capabilities)},
            {"settings_schema", std::move(schema)},
            {"runtime_settings", agent.effectiveSettings()},
            {"remote_targets", std::move(targets)},
            {"active_remote_target_id", agent.activeRemoteTarget().id}};
}

void ZervaRouter::sendSettingsSnapshot(WebSocketClientSink& sink, const AgentProfile& agent) {
    sendEvent(sink, "settings.changed", settingsSnapshotJSON(agent));
}

void ZervaRouter::broadcastSettingsChanged(const AgentProfile& agent) {
    std::vector<std::shared_ptr<WebSocketClientSink>> recipients;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, state] : sockets_) {
            // Sockets bound to another agent are skipped; those with no default agent, or an empty
            // one, are included. Unlike in broadcastInteractionEvent, the agent's ID is not tested
            // for being empty, since a settings change always concerns one agent.
            if (state.defaultAgentID && !state.defaultAgentID->empty() &&
                !Text::equalsIgnoringCase(*state.defaultAgentID, agent.id))
                continue;
            if (auto sink = state.sink.lock()) recipients.push_back(std::move(sink));
        }
    }
    // Building snapshots and sending happen outside the lock, so a slow client does not hold up
    // other users of the socket table.
    for (const auto& sink : recipients)
        sendSettingsSnapshot(*sink, agent);
}

} // namespace zerva
