/*
 * Routes each request about an agent's own session history to the store of its kind, and tries the
 * other stores when a single session is not found there. A listing goes through listStore, loses
 * hidden sessions and those outside the folder filter, and can then hand index candidates to the
 * background indexer. Lookups of a session, its messages or a page ask the caller's kind first and
 * then walk kFallbackOrder until one store has something. Folder filters and session folders are
 * compared in the form normalizePath gives them.
 */
#include "core/storage/NativeSessionReader.hpp"

#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "core/storage/SessionStore.hpp"
#include "core/storage/SpaceIsolation.hpp"
#include "core/storage/TranscriptIndexer.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace zerva::NativeSessionReader {

namespace {

// A printable ASCII byte other than the blank: never part of a longer character, never trimmed.
bool isPlainByte(char c) {
    return c > 0x20 && c < 0x7f;
}

} // namespace

std::string normalizePath(std::string_view input) {
    // The usual folder, absolute and ending in a name: already what the steps below would make of it.
    if (input.size() > 1 && input.front() == '/' && input.back() != '/' && isPlainByte(input.back()))
        return std::string(input);
    std::string path = Text::trim(input);
    if (path.empty()) return path;
    constexpr std::string_view scheme = "file://";
    if (Text::startsWith(path, scheme)) {
        // A file URL gives its path; a text libcurl does not take as one (a host other than this machine,
        // blanks) gives what follows the scheme, each decoded when its escapes are sound.
        std::optional<std::string> decoded;
        if (auto url = URLParts::parse(path); url && url->scheme == "file")
            decoded = percentDecoded(url->path);
        if (!decoded) {
            const std::string rest = path.substr(scheme.size());
            decoded = percentDecoded(rest).value_or(rest);
        }
        path = std::move(*decoded);
        // A URL without a path names no folder; expanding "" would turn it into the home folder.
        if (path.empty()) return path;
    }
    path = SessionStore::expandTilde(path);
    // The size test keeps the root: "///" shrinks to "/" and stops there.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isSafeSessionID(std::string_view id) {
    constexpr size_t kMaxCharacters = 256;
    // The usual id, printable ASCII: nothing to trim, one character per byte.
    if (!id.empty() && id.size() <= kMaxCharacters && std::all_of(id.begin(), id.end(), isPlainByte))
        return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
               id.find("..") == std::string_view::npos;
    // The verdict holds for the trimmed text, so a path has to be built from the trimmed id as
    // well.
    std::string trimmed = Text::trim(id);
    // The prefix length is in bytes; when it is shorter than the text, characters remain beyond
    // the limit.
    if (trimmed.empty() || Text::graphemePrefixLength(trimmed, kMaxCharacters) < trimmed.size()) return false;
    if (trimmed.find('/') != std::string::npos || trimmed.find('\\') != std::string::npos) return false;
    if (trimmed.find("..") != std::string::npos || trimmed.find('\0') != std::string::npos) return false;
    return true;
}

namespace {

// The filter only narrows the work of the stores that take it; listSessions applies it again to
// every result. Kinds that firstLoader maps to another kind's reader, such as gemini or gpt, have
// no listing here.
std::vector<PylonSession> listStore(AgentKind kind, const std::string& agentID, const std::string& filter,
                                    std::vector<IndexCandidate>* indexCandidates) {
    switch (kind) {
    case AgentKind::antigravity:
        return listAntigravitySessions(agentID);
    case AgentKind::codex:
        return listCodexSessions(agentID, filter);
    case AgentKind::hermes:
        return listHermesSessions(agentID, filter);
    case AgentKind::opencode:
        return listOpenCodeSessions(agentID);
    case AgentKind::claudeCode:
        return listClaudeSessions(agentID, filter, indexCandidates);
    default:
        return {};
    }
}

using MessageLoader = std::optional<std::vector<PylonMessage>> (*)(const std::string&);

// The reader tried first for a kind; none for kinds without a store of their own.
MessageLoader firstLoader(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
    case AgentKind::gemini:
        return loadAntigravityMessages;
    case AgentKind::codex:
    case AgentKind::gpt:
        return loadCodexMessages;
    case AgentKind::hermes:
        return loadHermesMessages;
    case AgentKind::opencode:
        return loadOpenCodeMessages;
    case AgentKind::claudeCode:
    case AgentKind::claudeAI:
        return loadClaudeMessages;
    default:
        return nullptr;
    }
}

// The order decides which store wins when several know an id. Each kind listed needs a reader in
// firstLoader, because loadMessages calls that reader without a null test.
constexpr AgentKind kFallbackOrder[] = {AgentKind::antigravity, AgentKind::codex, AgentKind::hermes,
                                        AgentKind::claudeCode, AgentKind::opencode};

// One page from the kind's store: paged in place where the store can, else cut from the whole load.
std::optional<SessionStore::MessagePage> storePage(AgentKind kind, const std::string& sessionID,
                                                   int64_t limit, int64_t offset, std::string_view order) {
    switch (kind) {
    case AgentKind::antigravity:
    case AgentKind::gemini:
        return loadAntigravityMessagePage(sessionID, limit, offset, order);
    case AgentKind::claudeCode:
    case AgentKind::claudeAI:
        return loadClaudeMessagePage(sessionID, limit, offset, order);
    default:
        break;
    }
    MessageLoader loader = firstLoader(kind);
    if (!loader) return std::nullopt;
    auto messages = loader(sessionID);
    // An empty load counts as not found, so that loadMessagePage goes on to the next store.
    if (!messages || messages->empty()) return std::nullopt;
    return SessionStore::paginateMessages(*messages, limit, offset, order);
}

std::optional<PylonSession> findIn(const std::vector<PylonSession>& sessions, const std::string& id) {
    for (const PylonSession& s : sessions)
        if (s.id == id || s.externalSessionID == id) return s;
    return std::nullopt;
}

} // namespace

std::vector<PylonSession> listSessions(AgentKind kind, const std::string& agentID,
                                       const std::optional<std::string>& cwdFilter, IndexPrefetch prefetch) {
    const std::string filter = cwdFilter ? normalizePath(*cwdFilter) : std::string();
    std::vector<IndexCandidate> candidates;
    std::vector<PylonSession> sessions =
        listStore(kind, agentID, filter, prefetch == IndexPrefetch::yes ? &candidates : nullptr);
    const SpaceIsolation::HiddenSessionTest hidden;
    // Stores such as OpenCode's receive no filter, so the folder test here is what enforces it for
    // them. An empty filter lets every folder through.
    std::erase_if(sessions, [&](const PylonSession& s) { return hidden(s) || !isInFolder(s.cwd, filter); });
    if (prefetch == IndexPrefetch::no) return sessions;
    // Claude Code candidates were collected during the listing; the Antigravity ones are derived
    // from the sessions that survived the filter.
    if (kind == AgentKind::antigravity) candidates = antigravityIndexCandidates(sessions);
    // The set holds views into the ids of the sessions, so the vector must not change while the
    // set is in use.
    std::set<std::string_view> shown;
    for (const PylonSession& s : sessions)
        shown.insert(s.id);
    // Candidates collected before the filtering may belong to sessions just removed; without this
    // step those transcripts would be indexed too.
    std::erase_if(candidates, [&](const IndexCandidate& c) { return !shown.contains(c.sessionID); });
    TranscriptIndexer::shared().prefetch(std::move(candidates));
    return sessions;
}

std::optional<PylonSession> findSession(const std::string& sessionID, AgentKind kind,
                                        const std::string& agentID) {
    // Lookups list without a folder filter and without prefetch, so finding one session queues no
    // indexing. The caller's agent id applies to this first listing only.
    if (auto found = findIn(listSessions(kind, agentID, std::nullopt), sessionID)) return found;
    for (AgentKind store : kFallbackOrder)
        if (auto found = findIn(listSessions(store, std::string(defaultID(store)), std::nullopt), sessionID))
            return found;
    return std::nullopt;
}

std::optional<std::vector<PylonMessage>> loadMessages(const std::string& sessionID, AgentKind kind) {
    if (MessageLoader first = firstLoader(kind)) {
        // A missing session and an empty one are treated alike: both let the search continue in
        // the other stores.
        if (auto messages = first(sessionID); messages && !messages->empty()) return messages;
    }
    for (AgentKind store : kFallbackOrder)
        if (auto messages = firstLoader(store)(sessionID); messages && !messages->empty()) return messages;
    return std::nullopt;
}

std::optional<SessionStore::MessagePage> loadMessagePage(const std::string& sessionID, AgentKind kind,
                                                         int64_t limit, int64_t offset,
                                                         std::string_view order) {
    if (firstLoader(kind)) {
        if (auto page = storePage(kind, sessionID, limit, offset, order); page && page->total > 0)
            return page;
    }
    // The total decides, not the number of messages on the page, so an offset beyond the end does
    // not by itself send the search to another store. The caller's kind may be asked a second time
    // here.
    for (AgentKind store : kFallbackOrder)
        if (auto page = storePage(store, sessionID, limit, offset, order); page && page->total > 0)
            return page;
    return std::nullopt;
}

} // namespace zerva::NativeSessionReader
