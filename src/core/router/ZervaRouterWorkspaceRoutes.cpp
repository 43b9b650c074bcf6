// The workspace matrix, the project list of one agent and the room routes with their event stream.
#include "core/discovery/SSHWorkspaceProbe.hpp"
#include "core/discovery/WorkspaceFilter.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <unordered_map>

namespace zerva {
namespace {

constexpr std::string_view kSpacesPath = "/api/zerva/spaces";
// Differs from kSpacesPath by the final slash alone. The list path is compared exactly, so
// "/api/zerva/spaces/" counts as a room path with an empty room ID and is not claimed.
constexpr std::string_view kRoomPrefix = "/api/zerva/spaces/";

// An array of strings; any other value (or an array holding a non-string) counts as absent.
std::optional<std::vector<std::string>> stringArray(const Json& body, std::string_view key) {
    const Json* value = loose::array(body, key);
    if (!value) return std::nullopt;
    std::vector<std::string> items;
    for (const Json& item : *value) {
        if (!item.is_string()) return std::nullopt;
        items.push_back(item.get<std::string>());
    }
    // An empty array comes back as a present, empty list, unlike a missing key. PATCH hands this
    // difference on to updateRoom.
    return items;
}

// The room engine's refusal or failure, as the router's error object with the engine's status.
HTTPResponseKind roomFailure(const RoomError& error) {
    return ZervaRouter::errorResponse(error.status, error.description);
}

Json agentSummaryJSON(const WorkspaceAgentSummary& summary) {
    return {
        {"agent_id", summary.agentID},
        {"kind", rawValue(summary.kind)},
        {"display_name", summary.displayName},
        {"default_model", summary.defaultModel},
        {"available_models", summary.availableModels},
        {"session_count", summary.sessionCount},
        {"has_native_sessions", summary.hasNativeSessions},
    };
}

// One project as the client sees it. The slug is simply the name again, so it is no more unique
// than the name is; primary_path is what tells two projects with equal names apart. The shared
// count is the length of the agents list, while the detected count is taken from the entry.
Json workspaceMatrixJSON(const WorkspaceMatrixEntry& entry) {
    Json agents = Json::array();
    for (const WorkspaceAgentSummary& summary : entry.agents)
        agents.push_back(agentSummaryJSON(summary));
    return {
        {"name", entry.name},
        {"slug", entry.name},
        {"primary_path", entry.path},
        {"total_sessions", entry.totalSessions},
        {"detected_agent_count", entry.detectedAgentCount},
        {"shared_agent_count", entry.agents.size()},
        {"agents", std::move(agents)},
    };
}

// Gives a remote folder the same fields as workspaceMatrixJSON plus remote_host, so a client can
// read both lists alike. The name is the last path part: "/srv/app" gives "app" and "~" stays "~".
// "/srv/app/" has nothing after its last slash and falls back to the whole path.
Json sshWorkspaceJSON(const std::string& path, const RemoteTargetProfile& target, const AgentProfile& agent) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = path;
    // The session count and the native-session flag are left at their defaults, because nothing
    // here has looked at sessions on the remote machine.
    WorkspaceAgentSummary summary;
    summary.agentID = agent.id;
    summary.kind = agent.kind;
    summary.displayName = agent.displayName;
    summary.defaultModel = agent.defaultModel;
    summary.availableModels = agent.availableModels;
    return {
        {"name", name},
        {"slug", name},
        {"primary_path", path},
        {"total_sessions", 0},
        {"detected_agent_count", 1},
        {"shared_agent_count", 1},
        {"remote_host", target.label},
        {"agents", Json::array({agentSummaryJSON(summary)})},
    };
}

// Returns a pointer into `entry`, valid only while that entry exists and its agents list is
// unchanged. Null means that the agent has no summary in this project.
const WorkspaceAgentSummary* summaryFor(const WorkspaceMatrixEntry& entry, const std::string& agentID) {
    for (const WorkspaceAgentSummary& summary : entry.agents)
        if (summary.agentID == agentID) return &summary;
    return nullptr;
}

// An event stream must not be cached, and its body comes from `stream` over time, so no length is
// given.
HTTPResponseKind streamResponse(std::shared_ptr<SSEChunkStream> stream) {
    return HTTPResponseKind::sse(200,
                                 {{"Content-Type", "text/event-stream; charset=utf-8"},
                                  {"Cache-Control", "no-cache"},
                                  {"Connection", "keep-alive"}},
                                 std::move(stream));
}

} // namespace

// The matrix and the project list answer GET only. Room paths are passed on with any method, and
// handleSpacesRoutes decides which it accepts; nullopt leaves the request unclaimed.
std::optional<HTTPResponseKind> ZervaRouter::handleWorkspaceRoutes(const RouteTarget& route,
                                                                   const HTTPRequestData& request) {
    const std::string& path = route.path;
    if (request.method == "GET" && path == "/api/zerva/workspaces/matrix") {
        Json entries = Json::array();
        for (const WorkspaceMatrixEntry& entry :
             WorkspaceFilter::buildWorkspaceMatrix(configStore_->current(), *sessionStore_))
            entries.push_back(workspaceMatrixJSON(entry));
        return jsonResponse(200, {{"workspaces", std::move(entries)}});
    }
    if (request.method == "GET" && path == "/api/chat/workspaces") return handleChatWorkspaces(route);
    if (path == kSpacesPath || Text::startsWith(path, kRoomPrefix)) return handleSpacesRoutes(path, request);
    return std::nullopt;
}

// Answers in one of three ways: empty lists for an agent without workspaces, a deferred SSH probe
// for a remote target, or the local matrix narrowed and sorted for this agent. interaction_mode
// tells the client which kind of agent it has.
HTTPResponseKind ZervaRouter::handleChatWorkspaces(const RouteTarget& route) {
    const ZervaConfig config = configStore_->current();
    const AgentProfile agent = resolveEffectiveAgent(route.agentID, route.targetID);
    if (!agent.supportsWorkspaces) {
        return jsonResponse(200, {{"projects", Json::array()},
                                  {"repos", Json::array()},
                                  {"home", ""},
                                  {"default_cwd", ""},
                                  {"supports_workspaces", false},
                                  {"interaction_mode", "chat"}});
    }

    const RemoteTargetProfile target = agent.activeRemoteTarget();
    // This check must come before the local matrix below, which describes folders on this machine
    // and says nothing about the remote one.
    if (target.transport == RemoteTargetProfile::TransportKind::ssh) {
        // The probe runs ssh for up to 4.5 s: off the router's pool, answered when it is done.
        return blockingWork_->run([target, agent, cache = sshWorkspaceCache_](std::stop_token stop) {
            // The job works on its own copies of target and agent plus the captured cache, so it
            // does not need `this`. The stop token lets the probe end early.
            const std::vector<std::string> paths =
                SSHWorkspaceProbe::probeSSHWorkspaces(target, *cache, stop);
            Json projects = Json::array();
            for (const std::string& folder : paths)
                projects.push_back(sshWorkspaceJSON(folder, target, agent));
            // The first probed folder wins, then the target's configured folder, then "~". An
            // empty probe result therefore still gives the client a folder to start in.
            std::string defaultCwd = !paths.empty() ? paths.front() : target.defaultCwd.value_or("~");
            return jsonResponse(200, {{"projects", std::move(projects)},
                                      {"repos", Json::array()},
                                      {"home", ""},
                                      {"default_cwd", defaultCwd},
                                      {"supports_workspaces", true},
                                      {"interaction_mode", "workspace"},
                                      {"remote_target", target.jsonDict()}});
        });
    }

    const std::vector<WorkspaceMatrixEntry> matrix =
        WorkspaceFilter::buildWorkspaceMatrix(config, *sessionStore_);
    // The folders found in the agent kind's own session history, after the user-workspace filter.
    // Their order matters: it becomes the first sort key below.
    const std::vector<std::string> native =
        WorkspaceFilter::filterUserWorkspaces(NativeSessionReader::discoveredWorkspaces(agent.kind));
    // Maps each path to its position in `native`. emplace keeps the first entry for a repeated
    // path, so {A, B, A} gives A rank 0 and B rank 1.
    std::unordered_map<std::string, size_t> rank;
    for (size_t i = 0; i < native.size(); ++i)
        rank.emplace(native[i], i);

    std::vector<WorkspaceMatrixEntry> kept;
    for (const WorkspaceMatrixEntry& entry : matrix) {
        const WorkspaceAgentSummary* mine = summaryFor(entry, agent.id);
        // A project stays if its path is in the native list, compared as an exact string, or if
        // this agent has sessions there. `mine` may be null, so it is tested before use.
        if (rank.count(entry.path) || (mine && (mine->sessionCount > 0 || mine->hasNativeSessions)))
            kept.push_back(entry);
    }
    // An agent with no history anywhere would otherwise get an empty list; it is offered the whole
    // matrix instead.
    if (kept.empty()) kept = matrix;

    // Unlisted projects get native.size(), one more than the highest real rank, so they sort
    // behind every listed one.
    auto rankOf = [&](const WorkspaceMatrixEntry& entry) {
        auto it = rank.find(entry.path);
        return it == rank.end() ? native.size() : it->second;
    };
    auto countOf = [&](const WorkspaceMatrixEntry& entry) {
        const WorkspaceAgentSummary* mine = summaryFor(entry, agent.id);
        return mine ? mine->sessionCount : 0;
    };
    // Sorts by native rank, then this agent's sessions, then total sessions, then name without
    // case. With native {/x, /y}, /x with 0 sessions still precedes /y with 9, and an unlisted /z
    // with 20 gets rank 2 and comes last. Each key decides only when it differs, which keeps the
    // ordering consistent as std::sort functions require. Full ties keep their matrix order.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const WorkspaceMatrixEntry& a, const WorkspaceMatrixEntry& b) {
                         if (!native.empty() && rankOf(a) != rankOf(b)) return rankOf(a) < rankOf(b);
                         if (countOf(a) != countOf(b)) return countOf(a) > countOf(b);
                         if (a.totalSessions != b.totalSessions) return a.totalSessions > b.totalSessions;
                         return Text::caseFold(a.name) < Text::caseFold(b.name);
                     });

    Json projects = Json::array();
    for (const WorkspaceMatrixEntry& entry : kept)
        projects.push_back(workspaceMatrixJSON(entry));
    // The default folder is the first project after sorting, so changing the sort order also
    // changes where a new chat starts. It is empty only when the matrix itself is empty.
    return jsonResponse(200, {{"projects", std::move(projects)},
                              {"repos", Json::array()},
                              {"home", ""},
                              {"default_cwd", kept.empty() ? std::string() : kept.front().path},
                              {"supports_workspaces", true},
                              {"interaction_mode", "workspace"},
                              {"agent_id", agent.id}});
}

// Translates room requests into calls on the room engine. Bodies are read first, and an unreadable
// one is refused before the engine is called. A refusal by the engine becomes an error response
// with the engine's status, and an unknown method or sub-route returns nullopt.
std::optional<HTTPResponseKind> ZervaRouter::handleSpacesRoutes(const std::string& path,
                                                                const HTTPRequestData& request) {
    SpaceOrchestrator& rooms = *spaceOrchestrator_;
    const std::string& method = request.method;

    if (path == kSpacesPath) {
        if (method == "GET") {
            // roomListText already returns serialized JSON, so it goes out as text and is not
            // parsed and written again.
            return jsonTextResponse(200, SpaceOrchestrator::roomListText(rooms.listRoomSummaries(),
                                                                         configStore_->current().agents));
        }
        if (method == "POST") {
            const Result<Json> read = requestBodyObject(request);
            if (!read) return badRequestBody(read.status());
            const Json& body = *read;
            // Missing or wrongly typed fields become defaults here: the default name, an empty
            // folder, no members, handoff allowed and 12 automatic hops. Whether the result is
            // acceptable is left to the engine.
            RoomOutcome<SpaceRoom> room =
                rooms.createRoom(loose::string(body, "name").value_or(SpaceOrchestrator::kDefaultRoomName),
                                 loose::string(body, "cwd").value_or(""),
                                 stringArray(body, "member_agent_ids").value_or(std::vector<std::string>()),
                                 bodyBoolean(body, "allow_agent_handoff").value_or(true),
                                 loose::integer(body, "max_auto_hops").value_or(12));
            if (!room) return roomFailure(room.error());
            // The room was only just created, so it is described with no live agents and as not
            // running, without asking the engine.
            return jsonResponse(
                200, SpaceOrchestrator::roomDetailJSON(*room, {}, false, configStore_->current().agents));
        }
        return std::nullopt;
    }

    // The rest after the prefix, in at most two parts without empty ones; further segments stay in the
    // second part, so they match no sub-route.
    std::string_view rest = std::string_view(path).substr(kRoomPrefix.size());
    // Extra slashes before the ID are skipped: "//r1/stop" gives the room "r1" and the word
    // "stop". If only slashes remain, no room is named and the request is not claimed.
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const size_t slash = rest.find('/');
    const std::string roomID(rest.substr(0, slash));
    // "r1" and "r1/" both give an empty word and mean the room itself. "r1/stop/now" gives
    // "stop/now", which equals none of the words below and ends in nullopt.
    const std::string word =
        slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    if (word.empty()) {
        if (method == "GET") {
            RoomOutcome<SpaceRoom> room = rooms.getRoom(roomID);
            // The failure must be handled before *room is read below; live agents and the running
            // flag are then asked for separately, as they are not taken from the room value.
            if (!room) return roomFailure(room.error());
            return jsonResponse(200, SpaceOrchestrator::roomDetailJSON(*room, rooms.liveAgents(roomID),
                                                                       rooms.isRoomRunning(roomID),
                                                                       configStore_->current().agents));
        }
        if (method == "PATCH") {
            const Result<Json> read = requestBodyObject(request);
            if (!read) return badRequestBody(read.status());
            const Json& body = *read;
            // Unlike in creation, absent fields are passed on as empty optionals and not replaced
            // by defaults. Filling in defaults here would overwrite settings that the client did
            // not mention, such as resetting the hop limit to 12.
            RoomOutcome<SpaceRoom> room = rooms.updateRoom(
                roomID, loose::string(body, "name"), loose::string(body, "cwd"),
                stringArray(body, "member_agent_ids"), bodyBoolean(body, "allow_agent_handoff"),
                loose::integer(body, "max_auto_hops"));
            if (!room) return roomFailure(room.error());
            return jsonResponse(200, SpaceOrchestrator::roomDetailJSON(*room, rooms.liveAgents(roomID),
                                                                       rooms.isRoomRunning(roomID),
                                                                       configStore_->current().agents));
        }
        if (method == "DELETE") {
            if (auto deleted = rooms.deleteRoom(roomID); !deleted) return roomFailure(deleted.error());
            return jsonResponse(200, {{"ok", true}});
        }
        return std::nullopt;
    }

    if (method == "POST" && word == "messages") {
        const Result<Json> read = requestBodyObject(request);
        if (!read) return badRequestBody(read.status());
        const Json& body = *read;
        // A missing text is passed as "" and missing targets as an empty list, and the engine
        // decides what to do with them. The answer reports the targets the engine returned, not
        // those in the request, so the client learns who was really addressed.
        auto posted =
            rooms.postUserMessage(roomID, loose::string(body, "text").value_or(""),
                                  stringArray(body, "target_agent_ids").value_or(std::vector<std::string>()));
        if (!posted) return roomFailure(posted.error());
        return jsonResponse(200, {{"ok", true},
                                  {"message", SpaceOrchestrator::messageJSON(posted->message)},
                                  {"targets", posted->targetAgentIDs}});
    }
    if (method == "POST" && word == "stop") {
        if (auto stopped = rooms.stopRoom(roomID, true); !stopped) return roomFailure(stopped.error());
        return jsonResponse(200, {{"ok", true}});
    }
    if (method == "POST" && word == "clear") {
        RoomOutcome<SpaceRoom> room = rooms.clearRoom(roomID);
        if (!room) return roomFailure(room.error());
        // As after creation, the cleared room is reported with no live agents and as not running,
        // without a further query.
        return jsonResponse(
            200, SpaceOrchestrator::roomDetailJSON(*room, {}, false, configStore_->current().agents));
    }
    if (method == "GET" && word == "stream") {
        // The room is looked up before subscribing, so an unknown ID still gets a normal error
        // response. Once the event stream is returned, its status is already fixed at 200.
        if (auto room = rooms.getRoom(roomID); !room) return roomFailure(room.error());
        return streamResponse(rooms.subscribe(roomID));
    }
    return std::nullopt;
}

} // namespace zerva
