/*
 * Copies a stored session, whole or up to a chosen message, into a new session that may belong to
 * another agent. The source is read and never written; the fork gets its own id and is put into
 * the store in one call. The order after that matters: listeners are told, then the write is
 * checked, and only a saved fork is logged and answered with success.
 */
#include "core/router/SessionForkRoutes.hpp"

#include "core/router/RequestBody.hpp"
#include "core/router/UnsavedChange.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/router/ZervaRouterSessionSupport.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Dates.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <utility>

namespace zerva {
namespace {

// The folder of a new session as session.create stores it: none for an agent without workspaces, "~"
// expanded for a local agent, an SSH target's folder kept as written.
std::string forkFolder(const AgentProfile& agent, const std::string& folder) {
    if (!agent.supportsWorkspaces || folder.empty()) return {};
    return session_routes::isRemoteAgent(agent) ? folder : SessionStore::expandTilde(folder);
}

} // namespace

SessionForkRoutes::SessionForkRoutes(std::shared_ptr<SessionStore> sessions, AgentResolver resolveAgent,
                                     std::function<void()> onSessionsChanged, LogCallback onLog)
    : sessions_(std::move(sessions)), resolveAgent_(std::move(resolveAgent)),
      onSessionsChanged_(std::move(onSessionsChanged)), onLog_(std::move(onLog)) {}

std::optional<HTTPResponseKind>
SessionForkRoutes::handle(const std::string& path, const HTTPRequestData& request,
                          const std::optional<std::string>& routeAgentID) const {
    if (request.method != "POST" || path != "/api/sessions/fork") return std::nullopt;
    // Only too deep a nesting fails here; an empty body goes on and ends as an unknown session,
    // having no "session_id".
    const Result<Json> body = requestBodyObject(request);
    if (!body) return badRequestBody(body.status());
    return fork(*body, routeAgentID);
}

HTTPResponseKind SessionForkRoutes::fork(const Json& body,
                                         const std::optional<std::string>& defaultAgentID) const {
    // Missing and blank fields both become an empty string, which the code below treats as not
    // given.
    auto field = [&](const char* key) { return Text::trim(loose::string(body, key).value_or("")); };
    const std::string sourceID = field("session_id");
    const std::string upToMessageID = field("up_to_message_id");
    const std::string targetAgentID = field("target_agent_id");
    const std::string cwd = field("cwd");

    // An id that could name a path outside the store is answered like an unknown one.
    std::optional<PylonSession> source;
    if (NativeSessionReader::isSafeSessionID(sourceID)) source = sessions_->get(sourceID);
    if (!source)
        return ZervaRouter::jsonResponse(
            404, {{"ok", false}, {"error", {{"message", "未找到原会话：" + sourceID}}}});

    // The agent named in the body wins, then the one the route supplies, then the source session's
    // own. With neither of the first two, the fork stays with its agent.
    const std::string chosenID =
        !targetAgentID.empty() ? targetAgentID : defaultAgentID.value_or(source->agentID);
    const AgentProfile agent = resolveAgent_(chosenID);

    // A copy, so cutting it leaves the source's history whole.
    std::vector<PylonMessage> messages = source->messages;
    if (!upToMessageID.empty()) {
        auto last = std::find_if(messages.begin(), messages.end(),
                                 [&](const PylonMessage& m) { return m.id == upToMessageID; });
        // The chosen message itself is kept: with messages a, b, c, d and "b" given, a and b
        // remain. An id that matches nothing cuts nothing, so the whole history is forked.
        if (last != messages.end()) messages.erase(std::next(last), messages.end());
    }

    PylonSession fork;
    // A fresh id makes the upsert below add a session instead of replacing the source.
    fork.id = Uuid::makeLower();
    fork.agentID = agent.id;
    fork.title = (source->title.empty() ? std::string("会话") : source->title) + " · 分叉";
    // A folder in the request wins over the source's; either one is then adapted to the chosen
    // agent, not to the source's.
    fork.cwd = forkFolder(agent, cwd.empty() ? source->cwd : cwd);
    // The source's model is carried over only within the same agent, since another agent may not
    // know it; that one starts with its own default.
    fork.model = agent.id == source->agentID ? source->model : agent.defaultModel;
    fork.provider = agent.id;
    // One reading of the clock serves both fields, so a new fork has equal creation and update
    // times.
    fork.createdAt = fork.updatedAt = Dates::now();
    fork.revision = fork.generation = 1;
    // The messages are moved out of the local list here; the counts below must therefore be read
    // from the fork.
    fork.messages = std::move(messages);
    sessions_->upsert(fork);

    if (onSessionsChanged_) onSessionsChanged_();
    // Comes after the notification, so listeners also hear of a fork whose write failed, while the
    // caller gets the failure and no success is logged.
    if (auto unsaved = unsavedSessionAnswer(*sessions_, fork.id)) return std::move(*unsaved);
    if (onLog_)
        onLog_(PylonLogEntry::make(PylonLogEntry::Level::success, "Fork",
                                   "已分叉会话至 " + agent.displayName + "（保留 " +
                                       std::to_string(fork.messages.size()) + " 条上下文）"));
    // Both id keys carry the fork's id. The folder, model and count are those stored, which may
    // differ from what was asked for.
    return ZervaRouter::jsonResponse(200, {{"ok", true},
                                           {"session_id", fork.id},
                                           {"stored_session_id", fork.id},
                                           {"agent_id", fork.agentID},
                                           {"title", fork.title},
                                           {"cwd", fork.cwd},
                                           {"model", fork.model},
                                           {"message_count", fork.messages.size()}});
}

} // namespace zerva
