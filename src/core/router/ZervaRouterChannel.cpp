// The live channel: the socket registry and the JSON-RPC methods ("prompt.submit" lives in
// ZervaRouterPromptSubmit.cpp; "session.fork" answers through SessionForkRoutes).
// The router lock is held only to copy or change a table entry; stores, the coordinator, logs and sends
// all happen after it is released.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/PathInput.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/SessionForkRoutes.hpp"
#include "core/router/UnsavedChange.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/router/ZervaRouterSessionSupport.hpp"
#include "core/rpc/Framing.hpp"
#include "core/rpc/Message.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zerva {
namespace {

// Inside the range JSON-RPC 2.0 leaves to servers for their own errors (-32000 to -32099). Resume
// sends it for a refused or unknown id, and fork for every failure, so it does not tell the phone
// which of these happened.
constexpr int kSessionNotFound = -32004;
constexpr int kMethodNotFound = rpc::ErrorCode::methodNotFound;
constexpr int kInternalError = rpc::ErrorCode::internalError;
// 64 << 10 is 65536 bytes. The test against it is strict: a text of exactly 65536 bytes is still
// parsed at once, one of 65537 is left to the worker.
constexpr size_t kAtOnceTextBytes = size_t(64) << 10;

// Serves the log lines only: an empty request ID is logged as "default", while the JSON answers
// keep the empty string.
std::string nonEmptyOr(const std::string& text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

// The count comes from the caller, not from the session: create passes 0, and resume passes the
// size of the merged history, which can differ from what the session itself holds.
Json sessionObject(const PylonSession& session, size_t messageCount) {
    return {{"session_id", session.id},     {"stored_session_id", session.id}, {"cwd", session.cwd},
            {"title", session.title},       {"model", session.model},          {"provider", session.provider},
            {"message_count", messageCount}};
}

} // namespace

// The table keeps only a weak reference to the sink, so registering does not keep a closed
// connection alive. Everything after the table entry runs on the caller's own shared pointer.
void ZervaRouter::registerWebSocket(const std::shared_ptr<WebSocketClientSink>& sink,
                                    const std::optional<std::string>& agentID,
                                    const std::optional<std::string>& targetID) {
    if (!sink) return;
    // Admitted a moment ago, under the token of now.
    std::string token = configStore_->snapshot()->pairingToken;
    {
        std::lock_guard lock(mutex_);
        // Assignment replaces an entry already held under this connection ID, its session binding
        // included. A new socket starts with no bound session; create and resume bind one.
        sockets_[sink->connectionID()] = SocketState{sink, agentID, targetID, std::nullopt, std::move(token)};
    }
    {
        std::lock_guard lock(mutex_);
        startNativeQueueMonitorIfNeeded();
    }
    const AgentProfile agent = resolveEffectiveAgent(agentID, targetID);
    const std::string suffix = targetID && !targetID->empty() ? " -> " + *targetID : "";
    log(PylonLogEntry::Level::success, "WS", "手机实时通道已连接（Agent: " + agent.id + suffix + "）");
    sendSettingsSnapshot(*sink, agent);
    // Requests still waiting for this agent are sent again, to the new socket alone, so that a
    // phone that connects after they were raised can still answer them.
    for (const PendingInteractionSnapshot& pending :
         coordinator_->listPendingInteractions(std::nullopt, agent.id)) {
        // There are two event names only: whatever is not an approval goes out as a question.
        const bool approval = pending.kind == PendingInteractionSnapshot::Kind::approval;
        sendEvent(*sink, approval ? "approval.request" : "question.request", pending.jsonDict());
    }
}

size_t ZervaRouter::activeWebSocketCount() {
    std::lock_guard lock(mutex_);
    // Counts table entries, not live sinks: an entry whose sink has expired can still be counted
    // until it is erased.
    return sockets_.size();
}

void ZervaRouter::unregisterWebSocket(const std::string& connectionID) {
    bool noneLeft = false;
    {
        std::lock_guard lock(mutex_);
        sockets_.erase(connectionID);
        // Read under the same lock as the erase. If the last two sockets close together, the first
        // erase sees one left and the second sees none, so only the second stops the monitor.
        noneLeft = sockets_.empty();
    }
    if (noneLeft) stopNativeQueueMonitor();
}

namespace {

// These write sessions, read native histories, start or stop agent processes.
bool blocks(const Json& message) {
    // Keep this in step with the dispatch table in handleWebSocketMessage. A slow method left out
    // here would run on the thread that calls handleWebSocketTextAtOnce and hold it up.
    static constexpr std::array<std::string_view, 5> kSlow = {
        "prompt.submit", "session.create", "session.resume", "session.fork", "session.interrupt"};
    auto method = message.find("method");
    // A missing or non-string method counts as quick. The type test must also come before get_ref,
    // which throws on a value of another type.
    if (method == message.end() || !method->is_string()) return false;
    const std::string& name = method->get_ref<const std::string&>();
    return std::find(kSlow.begin(), kSlow.end(), name) != kSlow.end();
}

} // namespace

// Looks at the method only, not at the length. A quick method in a text above kAtOnceTextBytes
// gives true here, yet handleWebSocketTextAtOnce still hands it back.
bool ZervaRouter::messageAnswersAtOnce(const std::string& text) {
    std::optional<Json> message = loose::parse(text);
    return !message || !message->is_object() || !blocks(*message); // unreadable ones are dropped at once
}

// True means the text is dealt with, whether answered or dropped. False means nothing has been
// done yet, and the caller has to pass the same text on to handleWebSocketText or
// takeWebSocketText, or the message is lost.
bool ZervaRouter::handleWebSocketTextAtOnce(const std::string& text, const std::string& connectionID) {
    // A long one is mostly a prompt, which waits for the worker anyway: it is not parsed twice.
    if (text.size() > kAtOnceTextBytes) return false;
    std::optional<Json> message = rpc::decodeText(text);
    if (!message || !message->is_object()) return true;
    // Must be asked before the message is moved into the handler on the next step.
    if (blocks(*message)) return false;
    handleWebSocketMessage(std::move(*message), connectionID);
    return true;
}

// Makes no test for slow methods: whatever the text asks for runs on the calling thread, prompts
// and forks included.
void ZervaRouter::handleWebSocketText(const std::string& text, const std::string& connectionID) {
    std::optional<Json> message = rpc::decodeText(text);
    if (!message || !message->is_object()) return;
    handleWebSocketMessage(std::move(*message), connectionID);
}

// Same path as handleWebSocketText, but the text is given up to the decoder, so a caller that no
// longer needs it avoids holding on to a long prompt.
void ZervaRouter::takeWebSocketText(std::string text, const std::string& connectionID) {
    std::optional<Json> message = rpc::decodeTakenText(std::move(text));
    if (!message || !message->is_object()) return;
    handleWebSocketMessage(std::move(*message), connectionID);
}

void ZervaRouter::handleWebSocketMessage(Json message, const std::string& connectionID) {
    // Any id the phone sends (null included) is echoed; only a missing one makes a notification. The
    // params are taken out of the message: a prompt's text is its largest part.
    auto idIt = message.find("id");
    // Copied before classify takes the message, since the move leaves the iterator unusable.
    const std::optional<Json> sentID = idIt == message.end() ? std::nullopt : std::optional<Json>(*idIt);
    rpc::Message call = rpc::classify(std::move(message), rpc::IdRule::anyValue);
    // Responses and malformed calls end here without an answer, before the socket is even looked
    // up.
    if (call.kind != rpc::MessageKind::request && call.kind != rpc::MessageKind::notification) return;
    // Points into this frame. It holds until the handler returns, so work that answers later needs
    // its own copy of the id. With "id": null it points to a JSON null; with no id it is a null
    // pointer.
    const Json* id = sentID ? &*sentID : nullptr;
    // Missing or positional params, such as [1, 2], become an empty object, so the handlers can
    // look members up by key without testing the type first.
    if (!call.params.is_object()) call.params = Json::object();
    Json& params = call.params;

    std::optional<SocketState> state;
    std::shared_ptr<WebSocketClientSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sockets_.find(connectionID); it != sockets_.end()) {
            // The handler gets a copy of the entry. A binding changed by another call meanwhile is
            // not seen by this one, while the locked sink stays alive until the call ends.
            state = it->second;
            sink = it->second.sink.lock();
        }
    }
    if (!state || !sink) return;
    // Tested ahead of the method name, so it covers prompt.submit too, and an unknown method with
    // a refused member gets invalidParams, not "Method not found".
    if (auto field = PathInput::refusedMember(params)) {
        sendRPCError(*sink, id, rpc::ErrorCode::invalidParams, PathInput::refusalMessage(*field));
        return;
    }

    const std::string& method = call.method;
    // Kept out of the table because its handler takes no socket state and so does not have the
    // ChannelMethod signature.
    if (method == "prompt.submit") {
        handlePromptSubmit(sink, connectionID, id, params);
        return;
    }
    // Several names share a handler: two for approvals, three for questions. The size is written
    // out and must match the list: a larger number would leave entries with an empty name and a
    // null handler, which an empty method name would then match.
    static const std::array<std::pair<std::string_view, ChannelMethod>, 9> kMethods = {{
        {"session.create", &ZervaRouter::channelSessionCreate},
        {"session.resume", &ZervaRouter::channelSessionResume},
        {"session.fork", &ZervaRouter::channelSessionFork},
        {"approval.resolve", &ZervaRouter::channelApprovalResolve},
        {"approval.respond", &ZervaRouter::channelApprovalResolve},
        {"question.respond", &ZervaRouter::channelQuestionRespond},
        {"question.resolve", &ZervaRouter::channelQuestionRespond},
        {"option.select", &ZervaRouter::channelQuestionRespond},
        {"session.interrupt", &ZervaRouter::channelSessionInterrupt},
    }};
    auto entry =
        std::find_if(kMethods.begin(), kMethods.end(), [&](const auto& m) { return m.first == method; });
    if (entry == kMethods.end()) {
        sendRPCError(*sink, id, kMethodNotFound, "Method not found: " + method);
        return;
    }
    (this->*(entry->second))(sink, connectionID, *state, id, params);
}

void ZervaRouter::bindSession(const std::string& connectionID, const std::string& sessionID) {
    std::lock_guard lock(mutex_);
    // Looked up with find, not operator[]: the socket may have closed while its handler ran, and a
    // late binding must not bring the entry back.
    if (auto it = sockets_.find(connectionID); it != sockets_.end()) it->second.boundSessionID = sessionID;
}

void ZervaRouter::channelSessionCreate(const std::shared_ptr<WebSocketClientSink>& sink,
                                       const std::string& connectionID, const SocketState& state,
                                       const Json* id, const Json& params) {
    std::optional<std::string> agentID = loose::string(params, "agent_id");
    std::optional<std::string> targetID = loose::string(params, "target_id");
    // Agent and target fall back separately. A call with "agent_id" but no "target_id" gets the
    // named agent with the connection's own target. An empty string counts as given and does not
    // fall back.
    const AgentProfile agent = resolveEffectiveAgent(agentID ? agentID : state.defaultAgentID,
                                                     targetID ? targetID : state.defaultTargetID);
    const RemoteTargetProfile target = agent.activeRemoteTarget();
    // A Hermes gateway runs its turns over HTTP; only SSH targets keep folders on another machine.
    const bool remote = target.transport == RemoteTargetProfile::TransportKind::ssh;

    // Stays empty for an agent without workspaces, whatever "cwd" the phone sent.
    std::string folder;
    const bool workspace = agent.supportsWorkspaces;
    if (workspace) {
        folder = Text::trim(loose::string(params, "cwd").value_or(""));
        if (folder.empty()) {
            std::optional<std::string> fallback;
            if (remote) {
                fallback = target.defaultCwd;
            } else {
                const ZervaConfig config = configStore_->current();
                // The first configured workspace wins. A blank "cwd" with workspaces /a and /b
                // gives /a; with none configured it gives "~".
                if (!config.workspaces.empty()) fallback = config.workspaces.front();
            }
            folder = fallback.value_or("~");
        }
    }

    // Tested before create, so a refused folder leaves no session behind. The same !remote flag
    // goes to both calls, as a folder on an SSH target cannot be checked on this machine.
    if (std::optional<std::string> unusable = SessionStore::unusableFolder(folder, !remote)) {
        sendRPCError(*sink, id, rpc::ErrorCode::invalidParams, *unusable);
        return;
    }
    const PylonSession session =
        sessionStore_->create(agent.id, folder, agent.defaultModel, agent.id, "", !remote);
    bindSession(connectionID, session.id);
    // The session is already created and bound here; if it could not be saved, the phone gets the
    // error in place of a session object. The log line and the change callback follow in both
    // cases.
    if (std::optional<std::string> unsaved = unsavedSessionMessage(*sessionStore_, session.id))
        sendRPCError(*sink, id, kInternalError, *unsaved);
    else
        sendRPCResult(*sink, id, sessionObject(session, 0));
    log(PylonLogEntry::Level::info, agent.displayName,
        std::string("新建") + (workspace ? "工作区" : "纯对话") + "会话 " +
            Text::graphemePrefix(session.id, 8) + "…");
    if (Callback changed = hooks().onSessionsChanged) changed();
}

void ZervaRouter::channelSessionResume(const std::shared_ptr<WebSocketClientSink>& sink,
                                       const std::string& connectionID, const SocketState& state,
                                       const Json* id, const Json& params) {
    const std::string sessionID = loose::string(params, "session_id").value_or("");
    const bool omitMessages = bodyBoolean(params, "omit_messages").value_or(false);
    // An id that could name a path outside the stores is never looked up: it is simply not found.
    if (!NativeSessionReader::isSafeSessionID(sessionID)) {
        sendRPCError(*sink, id, kSessionNotFound, "找不到会话 " + sessionID);
        return;
    }
    // Only the connection's defaults choose the agent here; unlike create, agent or target members
    // in the params are not read.
    const AgentProfile agent = resolveEffectiveAgent(state.defaultAgentID, state.defaultTargetID);

    const std::optional<PylonSession> stored = sessionStore_->get(sessionID);
    std::vector<PylonMessage> messages = stored ? stored->messages : std::vector<PylonMessage>{};
    std::optional<PylonSession> session = stored;
    // The router's own store comes first and the agent's native history second. A session found
    // only there starts with no messages and depends on the merge below to fill them.
    if (!session) session = NativeSessionReader::findSession(sessionID, agent.kind, agent.id);
    if (!session) {
        sendRPCError(*sink, id, kSessionNotFound, "找不到会话 " + sessionID);
        return;
    }
    // When there is no merged history, the stored messages read above stay in use.
    if (auto merged = resolveMergedMessages(session->id, sessionStore_->get(session->id), agent))
        messages = std::move(*merged);

    // Bound only once the session is found, so a failed resume leaves the socket on its earlier
    // session.
    bindSession(connectionID, session->id);
    // Counted after the merge and before omit_messages is looked at, so a phone that skips the
    // bodies still learns how many there are.
    Json result = sessionObject(*session, messages.size());
    result["queued_prompts"] = queuedPromptsJSON(session->id, session->externalSessionID, agent);
    result["desktop_running"] = NativeSessionReader::isDesktopSessionActivelyRunning(
        session->externalSessionID.value_or(session->id), agent.kind);
    if (!omitMessages) {
        Json list = Json::array();
        for (const PylonMessage& message : messages)
            list.push_back(messageJSON(message));
        result["messages"] = std::move(list);
    }
    sendRPCResult(*sink, id, result);
}

// Reuses the HTTP fork and passes its JSON body on as the result. The socket is not bound to the
// fork: later calls without a session_id still mean the earlier session.
void ZervaRouter::channelSessionFork(const std::shared_ptr<WebSocketClientSink>& sink, const std::string&,
                                     const SocketState& state, const Json* id, const Json& params) {
    const HTTPResponseKind answer = forkRoutes().fork(params, state.defaultAgentID);
    const auto* buffered = answer.asBuffered();
    // A streamed or file answer, a status other than 200 and an unreadable body all end as no
    // body, and so as the one error below.
    std::optional<Json> body =
        buffered && buffered->status == 200 ? loose::parse(buffered->body) : std::nullopt;
    if (!body || !body->is_object()) {
        // The route's own error text stays on the HTTP side.
        sendRPCError(*sink, id, kSessionNotFound, "分叉会话失败");
        return;
    }
    sendRPCResult(*sink, id, *body);
}

void ZervaRouter::channelApprovalResolve(const std::shared_ptr<WebSocketClientSink>& sink, const std::string&,
                                         const SocketState& state, const Json* id, const Json& params) {
    const ApprovalAnswer answer = ApprovalAnswer::read(params);
    // The session named in the call wins, then the one bound to this socket, then an empty string.
    const std::string fallbackSession =
        loose::string(params, "session_id").value_or(state.boundSessionID.value_or(""));
    const ResolvedInteraction resolved = resolveApprovalAnswer(answer, fallbackSession, state.defaultAgentID);
    log(PylonLogEntry::Level::info, "Approval",
        "WS 审批响应（" + nonEmptyOr(resolved.requestID, "default") + "）：" + answer.verdictText());
    // "ok" says that the answer was received, not that it hit a waiting request; that is what
    // "matched" tells.
    sendRPCResult(*sink, id,
                  {{"ok", true},
                   {"approval_id", resolved.requestID},
                   {"approved", answer.approved},
                   {"matched", resolved.matched}});
    // Sent whether or not a request matched, after the caller has its own result. The ID goes out
    // under two names with the same value.
    broadcastInteractionEvent("approval.resolved", resolved.agentID,
                              {{"approval_id", resolved.requestID},
                               {"request_id", resolved.requestID},
                               {"session_id", resolved.sessionID},
                               {"approved", answer.approved}});
}

void ZervaRouter::channelQuestionRespond(const std::shared_ptr<WebSocketClientSink>& sink, const std::string&,
                                         const SocketState& state, const Json* id, const Json& params) {
    const QuestionAnswer answer = QuestionAnswer::read(params);
    const std::string fallbackSession =
        loose::string(params, "session_id").value_or(state.boundSessionID.value_or(""));
    const ResolvedInteraction resolved = resolveQuestionAnswer(answer, fallbackSession, state.defaultAgentID);
    log(PylonLogEntry::Level::info, "Question",
        "WS 选项回复（" + nonEmptyOr(resolved.requestID, "default") + "）：" +
            Text::join(answer.selected, ", "));
    sendRPCResult(*sink, id,
                  {{"ok", true}, {"question_id", resolved.requestID}, {"matched", resolved.matched}});
    // Carries which question was settled, not the options that were picked.
    broadcastInteractionEvent("question.resolved", resolved.agentID,
                              {{"question_id", resolved.requestID},
                               {"request_id", resolved.requestID},
                               {"session_id", resolved.sessionID}});
}

void ZervaRouter::channelSessionInterrupt(const std::shared_ptr<WebSocketClientSink>& sink,
                                          const std::string&, const SocketState& state, const Json* id,
                                          const Json& params) {
    const std::string sessionID =
        loose::string(params, "session_id").value_or(state.boundSessionID.value_or(""));
    if (!sessionID.empty()) {
        {
            // One lock covers both changes, and they come before the interrupt, so that the turn
            // ending because of it finds no queued prompt to start next.
            std::lock_guard lock(mutex_);
            queuedPromptsBySession_.erase(sessionID);
            activeWSSessions_.erase(sessionID);
        }
        coordinator_->interrupt(sessionID);
        const AgentProfile agent = resolveEffectiveAgent(state.defaultAgentID, state.defaultTargetID);
        broadcastQueueSnapshot(sessionID, agent, sink);
        log(PylonLogEntry::Level::warning, "WS", "已中断会话 " + Text::graphemePrefix(sessionID, 8) + "…");
    }
    // Also reached with no session named or bound: nothing is interrupted then, but the phone
    // still gets "ok" and a turn.stopped event with an empty session_id.
    sendRPCResult(*sink, id, {{"ok", true}});
    sendEvent(*sink, "turn.stopped", {{"session_id", sessionID}});
}

} // namespace zerva
