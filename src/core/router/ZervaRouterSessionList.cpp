// The session list (stored and native sessions folded into one), the search and the creation route.
#include "core/router/RequestBody.hpp"
#include "core/router/UnsavedChange.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/router/ZervaRouterSessionSupport.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

namespace zerva {
namespace {

using namespace session_routes;

// The store's first 500 matching sessions take part in a listing.
constexpr int64_t kStoredListingCap = 500;

bool isSubstantive(const PylonSession& session) {
    return session.messageCount() > 0 || session.externalSessionID || session.revision > 1;
}

// The folded listing without copies: `kept` points into the lists folded or into `changed` (the stored
// sessions a native one updated), so it lives no longer than they do.
struct FoldedListing {
    std::deque<PylonSession> changed;
    std::vector<const PylonSession*> kept;
};

// Fills `folded.kept` from `entries`: rooms left out, newest first, and the empty sessions left out too
// when any other remains.
void keepVisible(FoldedListing& folded, const std::vector<const PylonSession*>& entries) {
    std::vector<const PylonSession*>& order = folded.kept;
    order.reserve(entries.size());
    bool anySubstantive = false;
    const SpaceOrchestrator::HiddenSessionTest hidden;
    for (const PylonSession* session : entries) {
        if (hidden(*session)) continue;
        order.push_back(session);
        anySubstantive = anySubstantive || isSubstantive(*session);
    }
    auto newer = [](const PylonSession* a, const PylonSession* b) { return a->updatedAt > b->updatedAt; };
    // The store's pages come newest first already, and a stable sort of a sorted list changes nothing.
    if (!std::is_sorted(order.begin(), order.end(), newer))
        std::stable_sort(order.begin(), order.end(), newer);
    if (anySubstantive)
        std::erase_if(order, [](const PylonSession* session) { return !isSubstantive(*session); });
}

// `storedUnique`: no two stored sessions share an id (the store's own page), so without native sessions
// there is nothing to fold.
FoldedListing foldListing(const std::vector<const PylonSession*>& stored,
                          const std::vector<PylonSession>& native, bool storedUnique = false) {
    // Listings fold hundreds of sessions to show a page of them: the sessions are pointed at, and copied
    // only when a native session changes its partner.
    FoldedListing folded;
    if (storedUnique && native.empty()) {
        keepVisible(folded, stored);
        return folded;
    }
    std::vector<const PylonSession*> entries;
    std::vector<PylonSession*> copies;                            // per entry: its copy in `changed`
    std::unordered_map<std::string_view, size_t> index;           // key -> position in entries
    std::unordered_map<std::string_view, std::string_view> alias; // external id -> stored id
    entries.reserve(stored.size() + native.size());
    index.reserve(stored.size() + native.size());
    for (const PylonSession* session : stored) {
        auto [it, added] = index.try_emplace(session->id, entries.size());
        if (added)
            entries.push_back(session);
        else
            entries[it->second] = session;
        if (session->externalSessionID && !session->externalSessionID->empty())
            alias[*session->externalSessionID] = session->id;
    }
    copies.assign(entries.size(), nullptr);
    for (const PylonSession& n : native) {
        auto partner = index.find(n.id);
        if (partner == index.end()) {
            if (auto a = alias.find(n.id); a != alias.end()) partner = index.find(a->second);
        }
        if (partner == index.end()) {
            index.emplace(n.id, entries.size());
            entries.push_back(&n);
            copies.push_back(nullptr);
            continue;
        }
        const size_t at = partner->second;
        if (!copies[at]) entries[at] = copies[at] = &folded.changed.emplace_back(*entries[at]);
        PylonSession& p = *copies[at];
        if (n.updatedAt > p.updatedAt) {
            p.updatedAt = n.updatedAt;
            if (!n.title.empty()) p.title = n.title;
        } else if (p.title.empty() && !n.title.empty()) {
            p.title = n.title;
        }
        p.revision = std::max(p.revision, n.revision);
    }

    keepVisible(folded, entries);
    return folded;
}

// A JSON string as dumpCompact writes it: valid UTF-8 without characters to escape is copied as it is;
// anything else takes the general writer, which escapes and replaces invalid bytes.
void appendJSONString(std::string& out, std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == '"' || b == '\\') {
            out += dumpCompact(Json(std::string(text)));
            return;
        }
        ascii = ascii && b < 0x80;
    }
    if (!ascii && !Text::isValidUtf8(text)) {
        out += dumpCompact(Json(std::string(text)));
        return;
    }
    out += '"';
    out.append(text);
    out += '"';
}

// dumpCompact(sessionJSON(session)), written in place: the keys in the order the general writer sorts them.
void appendSessionJSON(std::string& out, const PylonSession& session) {
    int64_t count = session.messageCount();
    if (count == 0 && session.externalSessionID) count = session.revision;
    out += "{\"cwd\":";
    appendJSONString(out, session.cwd);
    out += ",\"id\":";
    appendJSONString(out, session.id);
    out += ",\"message_count\":";
    out += std::to_string(count);
    out += ",\"model\":";
    appendJSONString(out, session.model);
    out += ",\"provider\":";
    appendJSONString(out, session.provider);
    out += ",\"stored_session_id\":";
    appendJSONString(out, session.id);
    out += ",\"title\":";
    appendJSONString(out, session.title);
    out += ",\"updated_at\":";
    appendJSONString(out, Dates::toIso8601(session.updatedAt));
    out += '}';
}

} // namespace

std::vector<PylonSession> ZervaRouter::foldSessionListing(const std::vector<PylonSession>& stored,
                                                          const std::vector<PylonSession>& native) {
    std::vector<const PylonSession*> pointers;
    pointers.reserve(stored.size());
    for (const PylonSession& session : stored)
        pointers.push_back(&session);
    const FoldedListing folded = foldListing(pointers, native);
    std::vector<PylonSession> visible;
    visible.reserve(folded.kept.size());
    for (const PylonSession* session : folded.kept)
        visible.push_back(*session);
    return visible;
}

std::string ZervaRouter::sessionPageJSON(const std::vector<const PylonSession*>& sessions, int64_t total,
                                         bool hasMore) {
    // One string reserved for the page: a list is asked for often, and many small allocations per request
    // are what the allocator keeps handing back and taking again.
    std::string body;
    body.reserve(64 + sessions.size() * 320);
    body += "{\"has_more\":";
    body += hasMore ? "true" : "false";
    body += ",\"sessions\":[";
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (i > 0) body += ',';
        appendSessionJSON(body, *sessions[i]);
    }
    body += "],\"total\":";
    body += std::to_string(total);
    body += '}';
    return body;
}

HTTPResponseKind ZervaRouter::handleSessionList(const HTTPRequestData& request, const RouteTarget& route) {
    const AgentProfile agent = resolveEffectiveAgent(route.agentID, route.targetID);
    const int64_t limit = queryInteger(request, "limit", 100);
    const int64_t offset = queryInteger(request, "offset", 0);

    std::optional<std::string> cwdPrefix;
    bool includeNative = false;
    if (agent.supportsWorkspaces) {
        cwdPrefix = request.query("cwd_prefix");
        includeNative = !isRemoteAgent(agent);
    }
    // The store's summaries are shared, not copied: taking them under its lock costs a pointer each.
    const SessionStore::SummaryPage stored =
        sessionStore_->summaries(agent.id, cwdPrefix, kStoredListingCap, 0);
    std::vector<const PylonSession*> storedSessions;
    storedSessions.reserve(stored.items.size());
    for (const auto& summary : stored.items)
        storedSessions.push_back(summary.get());
    std::vector<PylonSession> native;
    // The large transcripts listed are indexed in the background, so opening one is quick.
    if (includeNative)
        native = NativeSessionReader::listSessions(agent.kind, agent.id, cwdPrefix,
                                                   NativeSessionReader::IndexPrefetch::yes);

    const FoldedListing folded = foldListing(storedSessions, native, /*storedUnique=*/true);
    const std::vector<const PylonSession*>& kept = folded.kept;
    const auto total = static_cast<int64_t>(kept.size());
    const int64_t start = std::clamp<int64_t>(offset, 0, total);
    const int64_t size = std::max<int64_t>(limit, 1);
    const int64_t end = size > total - start ? total : start + size;
    const std::vector<const PylonSession*> page(kept.begin() + start, kept.begin() + end);
    return jsonTextResponse(200, sessionPageJSON(page, total, end < total));
}

HTTPResponseKind ZervaRouter::handleSessionSearch(const HTTPRequestData& request, const RouteTarget& route) {
    const AgentProfile agent = resolveAgent(route.agentID);
    const std::string q = request.query("q").value_or("");
    const std::string needle = Text::lowercase(Text::trim(q));
    const int64_t limit = queryInteger(request, "limit", 30);

    auto result = [](const PylonSession& s, const std::string& snippet) {
        return Json{{"session_id", s.id},
                    {"title", s.title},
                    {"snippet", snippet},
                    {"updated_at", Dates::toIso8601(s.updatedAt)},
                    {"cwd", s.cwd}};
    };
    Json results = Json::array();
    std::set<std::string> seen;
    const SpaceOrchestrator::HiddenSessionTest hidden;
    for (const SessionStore::SearchHit& hit : sessionStore_->search(q, agent.id, limit)) {
        if (hidden(hit.session)) continue;
        results.push_back(result(hit.session, hit.snippet));
        seen.insert(hit.session.id);
    }
    auto count = [&results] { return static_cast<int64_t>(results.size()); };
    if (!needle.empty() && count() < limit) {
        for (const PylonSession& s : NativeSessionReader::listSessions(agent.kind, agent.id, std::nullopt)) {
            if (seen.count(s.id) || hidden(s)) continue;
            if (!Text::contains(Text::lowercase(s.title), needle) &&
                !Text::contains(Text::lowercase(s.cwd), needle))
                continue;
            seen.insert(s.id);
            results.push_back(result(s, s.cwd));
            if (count() >= limit) break;
        }
    }
    return jsonResponse(200, {{"results", std::move(results)}});
}

HTTPResponseKind ZervaRouter::handleCreateChatSession(const HTTPRequestData& request,
                                                      const RouteTarget& route) {
    const AgentProfile agent = resolveEffectiveAgent(route.agentID, route.targetID);
    const bool remote = isRemoteAgent(agent);
    std::string defaultFolder = "~";
    if (remote) {
        if (std::optional<std::string> targetFolder = agent.activeRemoteTarget().defaultCwd)
            defaultFolder = *targetFolder;
    }

    std::string folder;
    if (agent.supportsWorkspaces) {
        const Result<Json> body = requestBodyObject(request);
        if (!body) return badRequestBody(body.status());
        std::string given = Text::trim(loose::string(*body, "cwd").value_or(""));
        folder = given.empty() ? defaultFolder : std::move(given);
    }
    if (std::optional<std::string> unusable = SessionStore::unusableFolder(folder, !remote))
        return errorResponse(400, *unusable);
    PylonSession session = sessionStore_->create(agent.id, folder, agent.defaultModel, agent.id, "",
                                                 /*expandLocalTilde=*/!remote);
    notifySessionsChanged();
    if (auto unsaved = unsavedSessionAnswer(*sessionStore_, session.id)) return std::move(*unsaved);
    return jsonResponse(200, sessionJSON(session));
}

} // namespace zerva
