// Session routes: the dictionaries, the merge of stored and native histories, and the routes under
// "/api/sessions/<id>" (rename, delete, messages, queue, mutation snapshot). The list, search and creation
// routes are in ZervaRouterSessionList.cpp.
#include "core/router/RequestBody.hpp"
#include "core/router/UnsavedChange.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/router/ZervaRouterSessionSupport.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {
namespace {

using namespace session_routes;

// The trailing slash matters: "/api/sessions" alone does not match and is handled by the exact
// comparison in handleSessionRoutes.
constexpr std::string_view kSessionsPrefix = "/api/sessions/";

// The body carries the revision and generation from the store's error, so the client learns both
// counters without asking for a snapshot.
HTTPResponseKind conflictResponse(const SessionStore::StoreError& error) {
    return ZervaRouter::jsonResponse(409, {{"error", {{"message", "Revision conflict"}}},
                                           {"runtime_revision", error.revision},
                                           {"runtime_generation", error.generation}});
}

HTTPResponseKind notFoundResponse() {
    return ZervaRouter::errorResponse(404, "Session not found");
}

// Lists the agent's native sessions without a folder filter and scans them one by one, so callers
// turn to it only after the store had no answer. The match is moved out of the temporary list,
// which ends with this call.
std::optional<PylonSession> nativeSessionWithID(const AgentProfile& agent, const std::string& id) {
    for (PylonSession& session : NativeSessionReader::listSessions(agent.kind, agent.id, std::nullopt))
        if (session.id == id) return std::move(session);
    return std::nullopt;
}

// Nothing for an id the reader must not see, and an empty list counts as nothing.
std::optional<std::vector<PylonMessage>> loadNativeMessages(const std::string& id, AgentKind kind) {
    if (!NativeSessionReader::isSafeSessionID(id)) return std::nullopt;
    auto messages = NativeSessionReader::loadMessages(id, kind);
    if (messages && messages->empty()) return std::nullopt;
    return messages;
}

// Accepts null for "not stored", and treats an external id that is set but empty like none. A true
// result therefore also proves that both the session and its external id can be dereferenced.
bool hasExternalID(const PylonSession* stored) {
    return stored && stored->externalSessionID && !stored->externalSessionID->empty();
}

} // namespace

// A session linked to an external one may hold no messages of its own, so its revision stands in
// for the count: 0 messages, an external id and revision 12 give a message_count of 12. The
// session list writes the same object by hand in appendSessionJSON, so a field changed here must
// change there too.
Json ZervaRouter::sessionJSON(const PylonSession& session) {
    int64_t count = session.messageCount();
    if (count == 0 && session.externalSessionID) count = session.revision;
    return {{"stored_session_id", session.id},
            {"id", session.id},
            {"title", session.title},
            {"cwd", session.cwd},
            {"updated_at", Dates::toIso8601(session.updatedAt)},
            {"message_count", count},
            {"provider", session.provider},
            {"model", session.model}};
}

// The text goes out under both "content" and "text". The optional fields are left out rather than
// sent as null; an empty reasoning is dropped too, while an empty tool name or status is still
// sent.
Json ZervaRouter::messageJSON(const PylonMessage& message) {
    Json json = {{"id", message.id},
                 {"role", std::string(PylonMessage::roleText(message.role))},
                 {"content", message.content},
                 {"text", message.content},
                 {"timestamp", Dates::toIso8601(message.createdAt)}};
    if (message.reasoning && !message.reasoning->empty()) json["reasoning"] = *message.reasoning;
    if (message.toolName) json["tool_name"] = *message.toolName;
    if (message.toolStatus) json["tool_status"] = *message.toolStatus;
    return json;
}

std::optional<std::vector<PylonMessage>>
ZervaRouter::resolveMergedMessages(const std::string& sessionID, const std::optional<PylonSession>& stored,
                                   const AgentProfile& agent) {
    const PylonSession* session = stored ? &*stored : nullptr;
    auto native = nativeHistory(sessionID, session, agent);
    // True when the native transcript lives under another id than the one asked for. The two
    // histories may then each hold messages the other lacks, and the merge must not simply pick
    // one. Dereferencing `stored` is fine here because hasExternalID is false for null.
    const bool diverged = hasExternalID(session) && *stored->externalSessionID != sessionID;
    // A session found only natively is merged with an empty list, which returns the native
    // messages unchanged. nullopt is left for the case where neither side knows the session.
    if (native)
        return mergeStoredAndNativeMessages(stored ? stored->messages : std::vector<PylonMessage>(), *native,
                                            diverged);
    if (stored) return stored->messages;
    return std::nullopt;
}

// The external id is tried first, since that is where a linked session's transcript is kept. If it
// is unsafe, not found or empty, the session's own id gets a second try, unless both ids are the
// same.
std::optional<std::vector<PylonMessage>> ZervaRouter::nativeHistory(const std::string& sessionID,
                                                                    const PylonSession* stored,
                                                                    const AgentProfile& agent) {
    const std::string nativeID = hasExternalID(stored) ? *stored->externalSessionID : sessionID;
    auto native = loadNativeMessages(nativeID, agent.kind);
    if (!native && nativeID != sessionID) native = loadNativeMessages(sessionID, agent.kind);
    return native;
}

std::vector<PylonMessage> ZervaRouter::mergeStoredAndNativeMessages(const std::vector<PylonMessage>& stored,
                                                                    const std::vector<PylonMessage>& native,
                                                                    bool diverged) {
    if (stored.empty()) return native;
    if (native.empty()) return stored;
    // Under one shared id the two lists count as copies of the same conversation, so the longer
    // one wins whole and nothing is interleaved. With equal lengths, such as 5 and 5, the native
    // list is taken.
    if (!diverged) return stored.size() > native.size() ? stored : native;

    size_t k = 0;
    const size_t shorter = std::min(stored.size(), native.size());
    // Finds the common beginning by role and content alone. Ids and timestamps are not compared,
    // so the same message recorded on both sides with different ones still matches.
    while (k < shorter && stored[k].role == native[k].role && stored[k].content == native[k].content)
        ++k;
    // If one list is just the beginning of the other, the longer one already holds everything.
    // Identical lists return the stored one. After these two checks, both sides have at least one
    // message left at k.
    if (k == native.size()) return stored;
    if (k == stored.size()) return native;

    // The shared beginning is copied once, from the native side, and only the tails are merged.
    // Stored A, B, C (10:02) and native A, B, D (10:01) give k = 2 and the result A, B, D, C.
    std::vector<PylonMessage> merged(native.begin(), native.begin() + static_cast<std::ptrdiff_t>(k));
    merged.reserve(k + (stored.size() - k) + (native.size() - k));
    size_t s = k, n = k;
    // Picks the earlier of the two front messages each time. Neither tail is sorted, so each keeps
    // its own internal order even where its timestamps run backwards.
    while (s < stored.size() && n < native.size()) {
        // Ties go to the stored message.
        if (native[n].createdAt < stored[s].createdAt)
            merged.push_back(native[n++]);
        else
            merged.push_back(stored[s++]);
    }
    // The loop stops as soon as one tail is used up, so at most one of these two inserts adds
    // anything.
    merged.insert(merged.end(), stored.begin() + static_cast<std::ptrdiff_t>(s), stored.end());
    merged.insert(merged.end(), native.begin() + static_cast<std::ptrdiff_t>(n), native.end());
    return merged;
}

void ZervaRouter::notifySessionsChanged() {
    // The callback is held in a local variable, so the one tested is the one called. Without a
    // hook this does nothing.
    if (Callback callback = hooks().onSessionsChanged) callback();
}

std::optional<HTTPResponseKind> ZervaRouter::handleSessionRoutes(const RouteTarget& route,
                                                                 const HTTPRequestData& request) {
    const std::string& path = route.path;
    const std::string& method = request.method;
    if (path == "/api/sessions" || path == "/api/chat/sessions") {
        if (method == "GET") return handleSessionList(request, route);
        if (method == "POST" && path == "/api/chat/sessions") return handleCreateChatSession(request, route);
        return std::nullopt;
    }
    // Must come before the prefix check below, which would otherwise read "search" as a session
    // id.
    if (method == "GET" && path == "/api/sessions/search") return handleSessionSearch(request, route);
    if (!Text::startsWith(path, kSessionsPrefix)) return std::nullopt;

    // Split the rest at its first "/" into at most two parts, empty parts dropped.
    std::string_view rest = std::string_view(path).substr(kSessionsPrefix.size());
    // find_first_not_of gives npos when nothing but slashes is left, and removing more than the
    // view holds is undefined, hence the min. "/api/sessions//abc/messages" gives the id "abc" and
    // the sub-path "messages".
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    if (rest.empty()) return std::nullopt;
    const size_t slash = rest.find('/');
    const std::string id(rest.substr(0, slash));
    // Later slashes stay in the sub-path: "abc/" counts as the session itself, while
    // "abc/messages/" gives "messages/", which matches no route below.
    const std::string sub =
        slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));

    // The single check of the id for the handlers below, several of which pass it to the native
    // reader. It comes before the method is looked at, so a bad id gets 400 even with a method no
    // route accepts.
    if (!NativeSessionReader::isSafeSessionID(id)) return errorResponse(400, "Invalid session_id");
    if (sub.empty()) {
        if (method == "PATCH") return handleRenameSession(id, request, route);
        if (method == "DELETE") return handleDeleteSession(id, request, route);
        return std::nullopt;
    }
    if (method != "GET") return std::nullopt;
    if (sub == "messages") return handleSessionMessages(id, request, route);
    if (sub == "queue") return handleSessionQueue(id, route);
    if (sub == "mutation-snapshot") return handleMutationSnapshot(id, route);
    return std::nullopt;
}

// Tries the store first. A session that exists only natively is adopted instead: its listed entry
// gets the new title and is written to the store, and the native history itself is not touched.
HTTPResponseKind ZervaRouter::handleRenameSession(const std::string& id, const HTTPRequestData& request,
                                                  const RouteTarget& route) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    const std::string title = loose::string(body, "title").value_or("");
    // Kept as optionals so that the store can tell a counter that was not sent from one sent as 0.
    const std::optional<int64_t> expectedRevision = loose::integer(body, "expected_revision");
    const std::optional<int64_t> expectedGeneration = loose::integer(body, "expected_generation");

    // nullopt means neither renamed nor in conflict, which sends the caller on to the native
    // sessions. Capturing by reference is fine because both calls happen before this method
    // returns.
    auto renameStored = [&]() -> std::optional<HTTPResponseKind> {
        auto renamed = sessionStore_->rename(id, title, expectedRevision, expectedGeneration);
        if (renamed) {
            // Announced before the check for an unsaved change, so listeners are told of the new
            // title even when the client gets the unsaved answer instead of the 200.
            notifySessionsChanged();
            if (auto unsaved = unsavedSessionAnswer(*sessionStore_, id)) return unsaved;
            return jsonResponse(200, sessionJSON(*renamed));
        }
        if (renamed.error().kind == SessionStore::StoreError::Kind::conflict)
            return conflictResponse(renamed.error());
        return std::nullopt;
    };
    if (auto answer = renameStored()) return std::move(*answer);

    const AgentProfile agent = resolveAgent(route.agentID);
    std::optional<PylonSession> native = nativeSessionWithID(agent, id);
    if (!native) return notFoundResponse();
    // Another request may have stored the session while the histories were read; its counters decide.
    if (sessionStore_->get(id)) {
        // If this second try gives no answer either, because the session was removed again in
        // between, the adoption below goes ahead.
        if (auto answer = renameStored()) return std::move(*answer);
    }
    std::string trimmed = Text::trim(title);
    // A blank title leaves the native one as it is, and the session is still stored.
    if (!trimmed.empty()) native->title = std::move(trimmed);
    // Ties the stored entry to its native transcript, so nativeHistory keeps finding it. As the
    // external id equals the session id here, resolveMergedMessages does not treat the two as
    // diverged.
    if (!native->externalSessionID) native->externalSessionID = id;
    native->revision += 1;
    sessionStore_->upsert(*native);
    notifySessionsChanged();
    if (auto unsaved = unsavedSessionAnswer(*sessionStore_, native->id)) return std::move(*unsaved);
    return jsonResponse(200, sessionJSON(*native));
}

// The expected counters come from the query string here, not from a body as in a rename. Only
// sessions in the store can be removed.
HTTPResponseKind ZervaRouter::handleDeleteSession(const std::string& id, const HTTPRequestData& request,
                                                  const RouteTarget& route) {
    auto removed = sessionStore_->remove(id, optionalQueryInteger(request, "expected_revision"),
                                         optionalQueryInteger(request, "expected_generation"));
    if (removed) {
        notifySessionsChanged();
        if (auto unsaved = unsavedSessionAnswer(*sessionStore_, id)) return std::move(*unsaved);
        return jsonResponse(200, {{"ok", true}});
    }
    if (removed.error().kind == SessionStore::StoreError::Kind::conflict)
        return conflictResponse(removed.error());
    // Reached when the store had nothing to remove. The native listing only decides between 403
    // and 404; no native history is changed.
    if (nativeSessionWithID(resolveAgent(route.agentID), id))
        return errorResponse(403, "原生历史会话由本地客户端管理，暂不支持在手机端直接删除");
    return notFoundResponse();
}

HTTPResponseKind ZervaRouter::handleSessionMessages(const std::string& id, const HTTPRequestData& request,
                                                    const RouteTarget& route) {
    const int64_t limit = queryInteger(request, "limit", 100);
    const int64_t offset = queryInteger(request, "offset", 0);
    const std::string order = request.query("order").value_or("oldest");

    const AgentProfile agent = resolveAgent(route.agentID);
    const std::optional<PylonSession> stored = sessionStore_->get(id);
    std::optional<SessionStore::MessagePage> nativePage;
    // An agent's own session is paged in its store, so a page of a large transcript reads only its lines.
    if (!stored) nativePage = NativeSessionReader::loadMessagePage(id, agent.kind, limit, offset, order);
    // Taken for stored sessions, and for others when the native reader returned no page. Here the
    // full history is built first and then cut to the page, so the cost grows with the whole
    // conversation.
    if (!nativePage) {
        auto messages = resolveMergedMessages(id, stored, agent);
        if (!messages) return notFoundResponse();
        nativePage = SessionStore::paginateMessages(*messages, limit, offset, order);
    }
    // Set on both paths by now: either the reader gave a page or the fallback assigned one.
    const SessionStore::MessagePage& page = *nativePage;
    Json rows = Json::array();
    for (const PylonMessage& message : page.rows)
        rows.push_back(messageJSON(message));
    // Reports the order that the page applied rather than the text requested, so a client can see
    // how its rows are really sorted.
    return jsonResponse(200, {{"messages", std::move(rows)},
                              {"pagination", {{"order", page.appliedOrder}, {"total", page.total}}}});
}

// Never answers 404: an id the store does not know is treated as a native one and looked up under
// its own name.
HTTPResponseKind ZervaRouter::handleSessionQueue(const std::string& id, const RouteTarget& route) {
    const AgentProfile agent = resolveAgent(route.agentID);
    const std::optional<PylonSession> stored = sessionStore_->get(id);
    const std::optional<std::string> externalID = stored ? stored->externalSessionID : std::nullopt;
    Json queued = queuedPromptsJSON(id, externalID, agent);
    const std::string desktopID = externalID.value_or(id);
    // The external id comes from the stored session and not from the path, so the check in
    // handleSessionRoutes has not covered it. An unsafe one is reported as not running.
    const bool running = NativeSessionReader::isSafeSessionID(desktopID) &&
                         NativeSessionReader::isDesktopSessionActivelyRunning(desktopID, agent.kind);
    return jsonResponse(
        200, {{"session_id", id}, {"queued_prompts", std::move(queued)}, {"desktop_running", running}});
}

HTTPResponseKind ZervaRouter::handleMutationSnapshot(const std::string& id, const RouteTarget& route) {
    if (auto versions = sessionStore_->snapshot(id))
        return jsonResponse(
            200, {{"runtime_revision", versions->revision}, {"runtime_generation", versions->generation}});
    // A native session has no counters in the store, so it is given 1 and 1 as its starting pair.
    if (nativeSessionWithID(resolveAgent(route.agentID), id))
        return jsonResponse(200, {{"runtime_revision", 1}, {"runtime_generation", 1}});
    return notFoundResponse();
}

} // namespace zerva
