#include "core/storage/SessionStore.hpp"

#include "core/storage/NativeSessionReader.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

// Conversations can hold pasted secrets; keep them readable by their owner only.
constexpr mode_t kSessionFileMode = 0600;
constexpr size_t kTitleLength = 36;
constexpr size_t kTitleSnippetLength = 120;
constexpr size_t kMessageSnippetLength = 140;

// The first non-empty line of `content` (the whole content when it has none), cut at line-feed characters
// only: a CR LF pair is one character and does not cut.
std::string firstLine(std::string_view content) {
    size_t start = 0;
    for (std::string_view g : Text::graphemes(content)) {
        size_t at = static_cast<size_t>(g.data() - content.data());
        if (g == "\n") {
            if (at > start) return std::string(content.substr(start, at - start));
            start = at + 1;
        }
    }
    if (start < content.size()) return std::string(content.substr(start));
    return std::string(content);
}

std::optional<std::string> autoTitle(std::string_view content) {
    std::string line = Text::trim(firstLine(content));
    if (line.empty()) return std::nullopt;
    if (Text::graphemeCount(line) <= kTitleLength) return line;
    return Text::graphemePrefix(line, kTitleLength) + "\u2026";
}

bool folderMatches(const std::string& cwd, const std::string& prefix) {
    std::string folder = NativeSessionReader::normalizePath(cwd);
    if (prefix == "/") return Text::startsWith(folder, "/");
    return folder == prefix || (folder.size() > prefix.size() && Text::startsWith(folder, prefix) &&
                                folder[prefix.size()] == '/');
}

} // namespace

std::string SessionStore::StoreError::description() const {
    return kind == Kind::conflict ? "Session revision conflict" : "Session not found";
}

SessionStore::SessionStore(std::optional<Path> baseDirectory, std::shared_ptr<FileSystem> fileSystem)
    : fs_(fileSystem ? std::move(fileSystem) : makePosixFileSystem()),
      sessionsDirectory_((baseDirectory ? *baseDirectory : Paths::dataRoot()) / "sessions") {
    (void)fs_->createDirectories(sessionsDirectory_);
    removeInterruptedWrites(*fs_, sessionsDirectory_);
    auto names = fs_->listDirectory(sessionsDirectory_);
    if (!names) return;
    for (const std::string& name : *names) {
        if (Path(name).extension() != ".json") continue;
        auto bytes = fs_->readFile(sessionsDirectory_ / name);
        if (!bytes) continue;
        auto json = loose::parse(*bytes);
        if (!json) continue;
        try {
            PylonSession s = decodePylonSession(*json);
            std::string id = s.id;
            sessions_.insert_or_assign(std::move(id), std::move(s));
        } catch (const DecodeError&) {
            // Not ours to repair: the file stays as it is and the session is not offered.
        }
    }
}

std::optional<Path> SessionStore::fileFor(const std::string& id) const {
    if (!NativeSessionReader::isSafeSessionID(id)) return std::nullopt;
    return sessionsDirectory_ / (id + ".json");
}

Status SessionStore::syncFileLocked(const std::string& id) {
    auto file = fileFor(id);
    if (!file) return Status::success();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        Status removed = fs_->removeFile(*file);
        return removed.code() == Status::Code::notFound ? Status::success() : removed;
    }
    std::string data = dumpPretty(Json(it->second));
    if (fs_->writeFileAtomic(*file, data, kSessionFileMode).ok()) return Status::success();
    // The folder may have been removed while we run; put it back once before giving up.
    (void)fs_->createDirectories(sessionsDirectory_);
    return fs_->writeFileAtomic(*file, data, kSessionFileMode);
}

void SessionStore::saveLocked(const std::string& id) {
    // Files left behind by earlier failures go first, so one change that succeeds catches them all up.
    for (auto it = behind_.begin(); it != behind_.end();) {
        if (it->first != id && syncFileLocked(it->first).ok())
            it = behind_.erase(it);
        else
            ++it;
    }
    Status written = syncFileLocked(id);
    if (written.ok()) {
        behind_.erase(id);
        return;
    }
    behind_.insert_or_assign(id, written);
    unreported_.push_back(std::move(written));
}

SessionStore::FailureReport::~FailureReport() {
    std::vector<Status> failures;
    WriteErrorSink sink;
    {
        std::lock_guard lock(store.mutex_);
        failures.swap(store.unreported_);
        sink = store.onWriteError_;
    }
    if (sink)
        for (const Status& failure : failures)
            sink(failure);
}

void SessionStore::setOnWriteError(WriteErrorSink sink) {
    std::lock_guard lock(mutex_);
    onWriteError_ = std::move(sink);
}

Status SessionStore::fileStatus(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = behind_.find(id);
    return it == behind_.end() ? Status::success() : it->second;
}

Status SessionStore::flush() {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    Status first;
    for (auto it = behind_.begin(); it != behind_.end();) {
        Status written = syncFileLocked(it->first);
        if (written.ok()) {
            it = behind_.erase(it);
            continue;
        }
        it->second = written;
        if (first.ok()) first = written;
        unreported_.push_back(std::move(written));
        ++it;
    }
    return first;
}

SessionStore::~SessionStore() {
    (void)flush();
}

SessionStore::Outcome<SessionStore::Done>
SessionStore::checkVersions(const PylonSession& s, std::optional<int64_t> expectedRevision,
                            std::optional<int64_t> expectedGeneration) const {
    if ((expectedRevision && *expectedRevision != s.revision) ||
        (expectedGeneration && *expectedGeneration != s.generation))
        return StoreError::conflict(s.revision, s.generation);
    return Done{};
}

std::vector<const PylonSession*> SessionStore::sortedLocked() const {
    std::vector<const PylonSession*> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_)
        out.push_back(&s);
    std::stable_sort(out.begin(), out.end(), [](const PylonSession* a, const PylonSession* b) {
        return a->updatedAt > b->updatedAt;
    });
    return out;
}

PylonSession SessionStore::create(const std::string& agentID, std::string_view cwd, const std::string& model,
                                  const std::string& provider, const std::string& title,
                                  bool expandLocalTilde) {
    PylonSession s;
    std::string folder = Text::trim(cwd);
    s.cwd = folder.empty() ? std::string() : (expandLocalTilde ? expandTilde(folder) : folder);
    s.id = Uuid::makeLower();
    s.agentID = agentID;
    s.title = title;
    s.model = model;
    s.provider = provider;
    s.createdAt = s.updatedAt = Dates::now();
    s.revision = 1;
    s.generation = 1;
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    sessions_[s.id] = s;
    saveLocked(s.id);
    return s;
}

std::optional<PylonSession> SessionStore::get(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

SessionStore::ListPage SessionStore::list(const std::optional<std::string>& agentID,
                                          const std::optional<std::string>& cwdPrefix, int64_t limit,
                                          int64_t offset) const {
    std::string prefix = cwdPrefix ? NativeSessionReader::normalizePath(*cwdPrefix) : std::string();
    bool anyAgent = !agentID || agentID->empty();
    std::lock_guard lock(mutex_);
    std::vector<const PylonSession*> kept;
    for (const PylonSession* s : sortedLocked()) {
        if (!anyAgent && s->agentID != *agentID) continue;
        if (!prefix.empty() && !folderMatches(s->cwd, prefix)) continue;
        kept.push_back(s);
    }
    auto count = static_cast<int64_t>(kept.size());
    limit = std::max<int64_t>(limit, 1);
    offset = std::clamp<int64_t>(offset, 0, count);
    int64_t end = offset + std::min(limit, count - offset);
    ListPage page;
    for (int64_t i = offset; i < end; ++i)
        page.items.push_back(*kept[static_cast<size_t>(i)]);
    page.total = count;
    page.hasMore = end < count;
    return page;
}

std::vector<SessionStore::SearchHit>
SessionStore::search(std::string_view query, const std::optional<std::string>& agentID, int64_t limit) const {
    std::string needle = Text::lowercase(Text::trim(query));
    if (needle.empty()) return {};
    bool anyAgent = !agentID || agentID->empty();
    std::vector<SearchHit> hits;
    std::lock_guard lock(mutex_);
    for (const PylonSession* s : sortedLocked()) {
        if (!anyAgent && s->agentID != *agentID) continue;
        std::optional<std::string> snippet;
        if (Text::lowercase(s->title).find(needle) != std::string::npos) {
            snippet = s->messages.empty()
                          ? s->title
                          : Text::graphemePrefix(s->messages.back().content, kTitleSnippetLength);
        } else {
            for (auto m = s->messages.rbegin(); m != s->messages.rend(); ++m) {
                if (Text::lowercase(m->content).find(needle) != std::string::npos) {
                    snippet = Text::graphemePrefix(m->content, kMessageSnippetLength);
                    break;
                }
            }
        }
        if (!snippet) continue;
        hits.push_back({*s, std::move(*snippet)});
        if (static_cast<int64_t>(hits.size()) >= limit) break;
    }
    return hits;
}

SessionStore::Outcome<SessionStore::Versions> SessionStore::snapshot(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return StoreError::notFound();
    return Versions{it->second.revision, it->second.generation};
}

SessionStore::Outcome<PylonSession> SessionStore::rename(const std::string& id, std::string_view title,
                                                         std::optional<int64_t> expectedRevision,
                                                         std::optional<int64_t> expectedGeneration) {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return StoreError::notFound();
    if (auto check = checkVersions(it->second, expectedRevision, expectedGeneration); !check)
        return check.error();
    PylonSession& s = it->second;
    s.title = Text::trim(title);
    s.updatedAt = Dates::now();
    s.revision += 1;
    saveLocked(s.id);
    return s;
}

SessionStore::Outcome<SessionStore::Done> SessionStore::remove(const std::string& id,
                                                               std::optional<int64_t> expectedRevision,
                                                               std::optional<int64_t> expectedGeneration) {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return StoreError::notFound();
    if (auto check = checkVersions(it->second, expectedRevision, expectedGeneration); !check) return check;
    sessions_.erase(it);
    saveLocked(id);
    return Done{};
}

std::optional<PylonSession> SessionStore::appendMessage(const std::string& id, const PylonMessage& message,
                                                        bool autoTitleFromFirstUser) {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    PylonSession& s = it->second;
    s.messages.push_back(message);
    s.updatedAt = Dates::now();
    s.revision += 1;
    if (autoTitleFromFirstUser && message.role == PylonMessage::Role::user && Text::isBlank(s.title)) {
        if (auto title = autoTitle(message.content)) s.title = std::move(*title);
    }
    saveLocked(s.id);
    return s;
}

std::optional<PylonSession> SessionStore::upsertToolMessage(const std::string& id,
                                                            const std::string& toolCallID,
                                                            const std::string& toolName,
                                                            const std::string& content,
                                                            const std::string& status) {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    PylonSession& s = it->second;
    Timestamp now = Dates::now();
    PylonMessage* existing = nullptr;
    if (!toolCallID.empty()) {
        for (auto m = s.messages.rbegin(); m != s.messages.rend(); ++m) {
            if (m->role == PylonMessage::Role::tool && m->toolCallID == toolCallID) {
                existing = &*m;
                break;
            }
        }
    }
    if (existing) {
        existing->content = content;
        existing->toolName = toolName;
        existing->toolStatus = status;
    } else {
        PylonMessage m;
        m.id = Uuid::makeLower();
        m.role = PylonMessage::Role::tool;
        m.content = content;
        m.toolName = toolName;
        if (!toolCallID.empty()) m.toolCallID = toolCallID;
        m.toolStatus = status;
        m.createdAt = now;
        s.messages.push_back(std::move(m));
    }
    s.updatedAt = now;
    s.revision += 1;
    saveLocked(s.id);
    return s;
}

void SessionStore::setExternalSessionID(const std::string& id, const std::string& externalID) {
    if (externalID.empty()) return;
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.externalSessionID == externalID) return;
    it->second.externalSessionID = externalID;
    it->second.updatedAt = Dates::now();
    saveLocked(it->second.id);
}

void SessionStore::setModel(const std::string& id, const std::string& provider, const std::string& model) {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second.provider = provider;
    it->second.model = model;
    it->second.updatedAt = Dates::now();
    saveLocked(it->second.id);
}

SessionStore::Outcome<SessionStore::MessagePage> SessionStore::messagesPage(const std::string& id,
                                                                            int64_t limit, int64_t offset,
                                                                            std::string_view order) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return StoreError::notFound();
    return paginateMessages(it->second.messages, limit, offset, order);
}

void SessionStore::upsert(const PylonSession& session) {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(session.id, session);
    saveLocked(session.id);
}

SessionStore::MessagePage SessionStore::paginateMessages(const std::vector<PylonMessage>& messages,
                                                         int64_t limit, int64_t offset,
                                                         std::string_view order) {
    auto total = static_cast<int64_t>(messages.size());
    limit = std::max<int64_t>(limit, 1);
    int64_t start = 0, end = 0;
    MessagePage page;
    if (Text::lowercase(order) == "latest") {
        end = total - std::clamp<int64_t>(offset, 0, total);
        start = end - std::min(limit, end);
        page.appliedOrder = "latest";
    } else {
        start = std::clamp<int64_t>(offset, 0, total);
        end = start + std::min(limit, total - start);
        page.appliedOrder = "oldest";
    }
    page.rows.assign(messages.begin() + start, messages.begin() + end);
    page.total = total;
    return page;
}

std::string SessionStore::expandTilde(std::string_view path) {
    std::string trimmed = Text::trim(path);
    if (trimmed.empty() || trimmed == "~") return Paths::homeDirectory().string();
    if (Text::startsWith(trimmed, "~/")) return Paths::homeDirectory().string() + trimmed.substr(1);
    return trimmed;
}

} // namespace zerva
