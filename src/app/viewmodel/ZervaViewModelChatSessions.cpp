// The desktop chat's state, its sessions (new, opened from the list with an agent's own history imported
// once, opened by folder) and the git summary of its folder.
#include "app/viewmodel/VariantJson.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

using VariantJson::qs;

// ---- State ----

Json ZervaViewModel::PlaygroundPendingApproval::jsonDict() const {
    return Json{{"id", id},       {"sessionID", sessionID}, {"agentID", agentID}, {"toolName", toolName},
                {"title", title}, {"reason", reason},       {"summary", summary}};
}

Json ZervaViewModel::PlaygroundPendingQuestion::jsonDict() const {
    // Starts as an explicit array, so a question without options is published as an empty list and
    // not as null.
    Json choices = Json::array();
    for (const AgentPromptOption& option : options)
        choices.push_back(option.jsonDict());
    return Json{{"id", id},
                {"sessionID", sessionID},
                {"agentID", agentID},
                {"title", title},
                {"question", question},
                {"options", choices},
                {"allowMultiple", allowMultiple},
                {"allowFreeText", allowFreeText}};
}

Json ZervaViewModel::WorkspaceGitSummary::jsonDict() const {
    return Json{{"cwd", cwd},
                {"isGit", isGit},
                {"branch", branch},
                {"statusShort", statusShort},
                {"diffStat", diffStat},
                {"diffPatch", diffPatch},
                {"untrackedFiles", untrackedFiles}};
}

QString ZervaViewModel::playgroundSessionIDForQml() const {
    // A null string stands for "no session", so QML can bind to a plain string property.
    return playgroundSessionID_ ? qs(*playgroundSessionID_) : QString();
}

QVariantList ZervaViewModel::playgroundMessagesForQml() const {
    return VariantJson::listOf(playgroundMessages_);
}

QVariant ZervaViewModel::playgroundErrorForQml() const {
    // An invalid QVariant reaches QML as undefined, which keeps "no error" apart from an error
    // with empty text.
    return playgroundError_ ? QVariant(qs(*playgroundError_)) : QVariant();
}

QVariantList ZervaViewModel::playgroundPendingApprovalsForQml() const {
    return VariantJson::listOf(playgroundPendingApprovals_,
                               [](const PlaygroundPendingApproval& a) { return a.jsonDict(); });
}

QVariantList ZervaViewModel::playgroundPendingQuestionsForQml() const {
    return VariantJson::listOf(playgroundPendingQuestions_,
                               [](const PlaygroundPendingQuestion& q) { return q.jsonDict(); });
}

QVariant ZervaViewModel::playgroundWorkspaceGitForQml() const {
    return playgroundWorkspaceGit_ ? QVariant(VariantJson::toMap(playgroundWorkspaceGit_->jsonDict()))
                                   : QVariant();
}

// The queues are kept per session, and this shows the one of the current session. That is why a
// change of session has to announce a queue change as well, even when no queue was touched.
QStringList ZervaViewModel::currentPlaygroundQueue() const {
    QStringList queue;
    if (!playgroundSessionID_) return queue;
    if (auto it = playgroundQueuedPrompts_.find(*playgroundSessionID_); it != playgroundQueuedPrompts_.end())
        for (const std::string& prompt : it->second)
            queue.append(qs(prompt));
    return queue;
}

namespace {
// Shared body of the plain setters. An equal value is dropped without a signal, which keeps
// two-way bindings from looping. The field is assigned before the signal is emitted, so a slot
// that reads the getter sees the new value.
template <typename T, typename Signal>
void assignAndNotify(ZervaViewModel* vm, T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    emit(vm->*signal)();
}
} // namespace

void ZervaViewModel::setPlaygroundCwd(const QString& value) {
    assignAndNotify(this, playgroundCwd_, value, &ZervaViewModel::playgroundCwdChanged);
}
void ZervaViewModel::setPlaygroundSessionID(std::optional<std::string> value) {
    // Setting the same id again keeps the generation, so page reads already under way stay valid.
    // A caller that wants them dropped has to raise the generation itself, as opening a session
    // does.
    if (playgroundSessionID_ == value) return;
    playgroundSessionID_ = std::move(value);
    // Page reads carry the generation they started with and are thrown away when it no longer
    // matches. The loading flag is cleared here because a discarded read returns without clearing
    // it.
    ++playgroundPageGeneration_;
    isLoadingOlderPlaygroundMessages_ = false;
    emit playgroundSessionIDChanged();
    emit playgroundQueueChanged();
}
// For a complete transcript: the total equals the number of rows, so no older messages are counted
// beyond those shown.
void ZervaViewModel::setPlaygroundMessages(std::vector<PylonMessage> value) {
    const int64_t total = static_cast<int64_t>(value.size());
    setPlaygroundPage(std::move(value), total);
}
void ZervaViewModel::setPlaygroundPage(std::vector<PylonMessage> rows, int64_t total) {
    // The total is never below the rows on show: 80 rows with a stated total of 50 are recorded as
    // 80.
    total = std::max(total, static_cast<int64_t>(rows.size()));
    // The total is compared too, since the same rows can be on show while the stored history
    // behind them has grown or shrunk.
    if (playgroundMessages_ == rows && playgroundMessageTotal_ == total) return;
    playgroundMessages_ = std::move(rows);
    playgroundMessageTotal_ = total;
    emit playgroundMessagesChanged();
}
void ZervaViewModel::setPlaygroundInput(const QString& value) {
    assignAndNotify(this, playgroundInput_, value, &ZervaViewModel::playgroundInputChanged);
}
void ZervaViewModel::setPlaygroundStreamingText(const QString& value) {
    // Done before the equality check on purpose. Even when the text stays the same, the next call
    // with a stream buffer must decode from the first byte, because the decoder's position no
    // longer belongs to this text.
    playgroundStreamingShownBytes_.reset();
    if (value == playgroundStreamingText_) return;
    playgroundStreamingText_ = value;
    // Counts replacements of the whole text. Growth by appending in showPlaygroundStreamBuffer
    // leaves it alone, so the two kinds of change can be told apart.
    ++playgroundStreamingRevision_;
    emit playgroundStreamingTextChanged();
}
// Shows a growing reply without decoding it all for each delta: the count of bytes already decoded
// marks where the new part begins. In UTF-8, "caf" plus the first byte of "é" is 4 bytes and shows
// "caf"; when the buffer reaches 5 bytes, just the last one is decoded and "é" is appended.
void ZervaViewModel::showPlaygroundStreamBuffer(const std::string& buffer) {
    // The decoder keeps the bytes of a character split over two deltas until the rest arrives.
    auto decode = [&](size_t from) {
        const QString piece = playgroundStreamingDecoder_.decode(
            QByteArrayView(buffer.data() + from, static_cast<qsizetype>(buffer.size() - from)));
        playgroundStreamingShownBytes_ = buffer.size();
        return piece;
    };
    // Starts over when the text was set from elsewhere, which clears the count, or when the buffer
    // is shorter than what was shown, which means it is a new one. The decoder's leftover bytes
    // are discarded because they belong to the old text.
    if (!playgroundStreamingShownBytes_ || *playgroundStreamingShownBytes_ > buffer.size()) {
        playgroundStreamingDecoder_.resetState();
        setPlaygroundStreamingText(decode(0));
        // Needed although decode has just stored the same number: setPlaygroundStreamingText
        // clears the count. Without this line each delta would decode the whole buffer again.
        playgroundStreamingShownBytes_ = buffer.size();
        return;
    }
    const QString piece = decode(*playgroundStreamingShownBytes_);
    // The delta may hold just part of a character. The count has advanced all the same, since the
    // decoder now holds those bytes and must not be given them twice.
    if (piece.isEmpty()) return;
    // Nobody else holds the text between the notifications, so it grows in place.
    playgroundStreamingText_.append(piece);
    emit playgroundStreamingTextChanged();
}
void ZervaViewModel::setPlaygroundReasoningText(const QString& value) {
    assignAndNotify(this, playgroundReasoningText_, value, &ZervaViewModel::playgroundReasoningTextChanged);
}
void ZervaViewModel::setIsPlaygroundRunning(bool value) {
    assignAndNotify(this, isPlaygroundRunning_, value, &ZervaViewModel::isPlaygroundRunningChanged);
}
void ZervaViewModel::setPlaygroundError(std::optional<std::string> value) {
    assignAndNotify(this, playgroundError_, std::move(value), &ZervaViewModel::playgroundErrorChanged);
}
void ZervaViewModel::setPlaygroundQueuedPrompts(std::map<std::string, std::vector<std::string>> value) {
    assignAndNotify(this, playgroundQueuedPrompts_, std::move(value),
                    &ZervaViewModel::playgroundQueueChanged);
}
void ZervaViewModel::setPlaygroundPendingApprovals(std::vector<PlaygroundPendingApproval> value) {
    assignAndNotify(this, playgroundPendingApprovals_, std::move(value),
                    &ZervaViewModel::playgroundPendingApprovalsChanged);
}
void ZervaViewModel::setPlaygroundPendingQuestions(std::vector<PlaygroundPendingQuestion> value) {
    assignAndNotify(this, playgroundPendingQuestions_, std::move(value),
                    &ZervaViewModel::playgroundPendingQuestionsChanged);
}
void ZervaViewModel::setPlaygroundWorkspaceGit(std::optional<WorkspaceGitSummary> value) {
    assignAndNotify(this, playgroundWorkspaceGit_, std::move(value),
                    &ZervaViewModel::playgroundWorkspaceGitChanged);
}
void ZervaViewModel::setIsRefreshingWorkspaceGit(bool value) {
    assignAndNotify(this, isRefreshingWorkspaceGit_, value, &ZervaViewModel::isRefreshingWorkspaceGitChanged);
}

bool ZervaViewModel::isCurrentPlaygroundSession(const std::string& sessionID) const {
    return playgroundSessionID_ && *playgroundSessionID_ == sessionID;
}

// ---- Sessions ----

void ZervaViewModel::startNewPlaygroundSession() {
    // The chosen agent is preferred, then the first configured one. With no agents at all the
    // method returns with nothing changed, so a caller has to check whether a session now exists.
    std::optional<AgentProfile> agent = configuredAgent(playgroundAgentID_.toStdString());
    if (!agent && !config_.agents.empty()) agent = config_.agents.front();
    if (!agent) return;
    // The folder is the first of these that exists: the chat's current folder, the first entry of
    // the workspace matrix, the first configured workspace, the home folder. An agent without
    // workspace support gets an empty folder, and the current one is cleared along with it.
    std::string folder;
    if (agent->supportsWorkspaces) {
        if (!playgroundCwd_.isEmpty())
            folder = playgroundCwd_.toStdString();
        else if (!workspaceMatrix_.empty())
            folder = workspaceMatrix_.front().path;
        else if (!config_.workspaces.empty())
            folder = config_.workspaces.front();
        else
            folder = "~";
    }
    // The chat keeps the folder as chosen, so "~" stays "~" here, while the store is asked to
    // expand it for the session.
    setPlaygroundCwd(qs(folder));
    const PylonSession session = sessionStore_->create(agent->id, folder, agent->defaultModel, agent->id, "",
                                                       /*expandLocalTilde=*/true);
    // Once the new id is current, the setters below clear what the previous session left on show.
    // A turn still running there is not stopped: its text goes on collecting in the buffers kept
    // by session id.
    setPlaygroundSessionID(session.id);
    setPlaygroundMessages({});
    setPlaygroundStreamingText({});
    setPlaygroundReasoningText({});
    setIsPlaygroundRunning(false);
    setPlaygroundError(std::nullopt);
    reloadSessions();
}

void ZervaViewModel::openSessionInPlayground(const PylonSession& session) {
    setPlaygroundAgentID(qs(session.agentID));
    setPlaygroundSessionID(session.id);
    setPlaygroundCwd(qs(session.cwd));
    // Turns of sessions in the background go on filling these buffers, so opening such a session
    // brings back the text streamed so far. A session without a buffer shows empty text.
    auto buffered = [&](const std::map<std::string, std::string>& buffers) {
        auto it = buffers.find(session.id);
        return it == buffers.end() ? QString() : qs(it->second);
    };
    // This also clears the count of decoded bytes, so the next delta decodes this session's buffer
    // from the start and does not continue at the previous session's position.
    setPlaygroundStreamingText(buffered(playgroundStreamBuffers_));
    setPlaygroundReasoningText(buffered(playgroundReasoningBuffers_));
    setIsPlaygroundRunning(playgroundRunningSessions_.count(session.id) > 0);
    setPlaygroundError(std::nullopt);
    setChatSubmode(rawValue(ChatSubmode::direct));
    setSelectedTab(rawValue(SidebarTab::playground));
    // Raised here as well because setPlaygroundSessionID does nothing when the same session is
    // opened again. Without it, a page read from the earlier opening could still replace the new
    // content.
    const uint64_t generation = ++playgroundPageGeneration_;
    isLoadingOlderPlaygroundMessages_ = false;
    // A session that brings its messages is shown at once and needs no read.
    if (!session.messages.empty()) {
        setPlaygroundMessages(session.messages);
        return;
    }
    // A summary: the store's newest page, read off the main thread. A session the store does not know (an
    // agent's own history) or holds empty: the agent's files are read instead, the transcript is stored
    // once when the store does not know the session, and shown if the session is still current by then.
    const std::optional<AgentProfile> agent = configuredAgent(session.agentID);
    // A session whose agent is no longer configured still needs a kind for the history reader, so
    // one is fixed as the fallback.
    const AgentKind kind = agent ? agent->kind : AgentKind::antigravity;
    // The agent's files know a session by the agent's own id, which differs from the id here when
    // the chat was started in this application. Without a recorded external id the two are taken
    // to be the same.
    const std::string nativeID = session.externalSessionID.value_or(session.id);
    setPlaygroundMessages({});
    // Copied on the main thread, so the worker does not read the member. An injected loader takes
    // precedence over the reader of the agents' files.
    NativeMessageLoader load = nativeMessageLoader_;
    if (!load)
        load = [](const std::string& id, AgentKind k) { return NativeSessionReader::loadMessages(id, k); };
    // The worker gets copies of all it needs and leaves the members alone; they are read and
    // changed inside hop, on the main thread.
    work_.start([hop = hopper(), this, store = sessionStore_, session, kind, nativeID, generation,
                 load = std::move(load)](std::stop_token stop) {
        SessionStore::Outcome<SessionStore::MessagePage> page =
            store->messagesPage(session.id, kPlaygroundPageSize, 0, "latest");
        if (stop.stop_requested()) return;
        // A failed read and an empty page are treated alike: both go on to the agent's own files.
        if (page && page->total > 0) {
            hop([this, id = session.id, generation, rows = page->rows, total = page->total]() mutable {
                // Both checks are needed. The id rejects a result after a switch to another
                // session; the generation rejects it when the same session was reopened or
                // refreshed during the read.
                if (isCurrentPlaygroundSession(id) && generation == playgroundPageGeneration_)
                    setPlaygroundPage(std::move(rows), total);
            });
            return;
        }
        std::vector<PylonMessage> loaded = load(nativeID, kind).value_or(std::vector<PylonMessage>{});
        if (stop.stop_requested()) return;
        // Imports once: after this the store knows the session, and the next opening is served
        // from its pages. A session that is known but empty is shown from the agent's files
        // without being written, and an empty history is not stored. The import goes ahead even if
        // another session has become current.
        if (!store->get(session.id) && !loaded.empty()) {
            PylonSession imported = session;
            imported.messages = loaded;
            // The copy now carries its messages, so the fields that described them in the summary
            // are cleared.
            imported.summaryMessageCount.reset();
            imported.summaryFirstUserMarksRoom = false;
            store->upsert(imported);
        }
        // If the agent's files gave nothing, this sets an empty list, which is already on show, so
        // no signal follows.
        hop([this, id = session.id, generation, loaded = std::move(loaded)]() mutable {
            if (isCurrentPlaygroundSession(id) && generation == playgroundPageGeneration_)
                setPlaygroundMessages(std::move(loaded));
        });
    });
}

void ZervaViewModel::loadOlderPlaygroundMessages() {
    // The flag allows one read at a time. Two reads from the same offset would put the same
    // messages in front twice.
    if (!playgroundSessionID_ || !hasOlderPlaygroundMessages() || isLoadingOlderPlaygroundMessages_) return;
    isLoadingOlderPlaygroundMessages_ = true;
    const uint64_t generation = playgroundPageGeneration_;
    // The number of rows on show doubles as the offset, counted back from the newest message: with
    // 40 shown, the page begins at the 41st newest.
    const int64_t shown = static_cast<int64_t>(playgroundMessages_.size());
    const int64_t total = playgroundMessageTotal_;
    work_.start([hop = hopper(), this, store = sessionStore_, id = *playgroundSessionID_, generation, shown,
                 total](std::stop_token stop) {
        SessionStore::Outcome<SessionStore::MessagePage> page =
            store->messagesPage(id, kPlaygroundPageSize, shown, "latest");
        if (stop.stop_requested()) return;
        std::vector<PylonMessage> older;
        // After a failed read the list stays empty and the total unchanged, so the result alters
        // nothing on show but still clears the loading flag, and the request can be repeated.
        int64_t stored = total;
        if (page) {
            older = page->rows;
            stored = page->total;
        }
        hop([this, id, generation, shown, total, stored, older = std::move(older)]() mutable {
            // Returning without clearing the flag is right here: whatever changed the session or
            // the generation has cleared it already, and by now it may belong to a newer read.
            if (!isCurrentPlaygroundSession(id) || generation != playgroundPageGeneration_) return;
            isLoadingOlderPlaygroundMessages_ = false;
            // Messages added or removed meanwhile move the pages: the next request reads them afresh.
            if (stored != total || static_cast<int64_t>(playgroundMessages_.size()) != shown) return;
            // The older rows go in front, which keeps the list in order from oldest to newest. Had
            // one message been stored during the read, offset 40 would have pointed at the oldest
            // row already shown, and it would appear twice; the check above prevents that.
            older.insert(older.end(), playgroundMessages_.begin(), playgroundMessages_.end());
            setPlaygroundPage(std::move(older), stored);
        });
    });
}

void ZervaViewModel::openSessionInPlayground(const QString& sessionID) {
    const std::string id = sessionID.toStdString();
    auto it =
        std::find_if(sessions_.begin(), sessions_.end(), [&](const PylonSession& s) { return s.id == id; });
    // The loaded list is tried before the store; an id found in neither changes nothing.
    if (it != sessions_.end()) {
        // Passes a copy, because opening emits signals, and a slot that rebuilds the session list
        // would invalidate a reference into it.
        openSessionInPlayground(PylonSession(*it));
        return;
    }
    if (std::optional<PylonSession> stored = sessionStore_->get(id)) openSessionInPlayground(*stored);
}

void ZervaViewModel::openWorkspaceInPlayground(const QString& path, const QString& agentID,
                                               const QString& model) {
    // Must come first: a new session takes its model from the agent's default, which is read when
    // the session is created further down.
    if (!model.isEmpty()) setAgentDefaultModel(agentID, model);
    // Agent and folder are set before the search because startNewPlaygroundSession reads both from
    // the view model when no session matches.
    setPlaygroundAgentID(agentID);
    setPlaygroundCwd(path);
    const std::string agent = agentID.toStdString();
    const std::string folder = NativeSessionReader::normalizePath(path.toStdString());
    // Both paths are normalized before comparing, so different spellings of a folder can match.
    // The first match in list order is opened.
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const PylonSession& s) {
        return s.agentID == agent && NativeSessionReader::normalizePath(s.cwd) == folder;
    });
    if (it != sessions_.end()) {
        openSessionInPlayground(PylonSession(*it));
        return;
    }
    startNewPlaygroundSession();
    // Opening an existing session switches to the direct chat by itself; starting a new one does
    // not, so this path does it here.
    setChatSubmode(rawValue(ChatSubmode::direct));
    setSelectedTab(rawValue(SidebarTab::playground));
}

// ---- Git summary ----

namespace {
// Gives the one form of the folder used both to run git and to check the result: " ~/atlas " is
// trimmed to "~/atlas" and then expanded to the home folder's path. A blank folder gives nullopt,
// which means there is nothing to ask git about.
std::optional<std::string> playgroundGitFolder(const QString& cwd) {
    const std::string trimmed = Text::trim(cwd.toStdString());
    if (trimmed.empty()) return std::nullopt;
    return trimmed.front() == '~' ? SessionStore::expandTilde(trimmed) : trimmed;
}
} // namespace

void ZervaViewModel::refreshPlaygroundGitSummary() {
    const std::optional<std::string> folder = playgroundGitFolder(playgroundCwd_);
    if (!folder) {
        setPlaygroundWorkspaceGit(std::nullopt);
        return;
    }
    setIsRefreshingWorkspaceGit(true);
    // Every git run is bounded by its own time limit (the engine's one git runner).
    work_.start([hop = hopper(), this, folder = *folder](std::stop_token stop) {
        // A folder without a snapshot still gives a summary, with its path and no git data, so the
        // page can tell "not a repository" from "not read yet".
        WorkspaceGitSummary summary;
        summary.cwd = folder;
        if (std::optional<SpaceWorkspaceGit::Snapshot> snapshot = SpaceWorkspaceGit::snapshot(folder)) {
            summary.isGit = true;
            summary.branch = snapshot->branch;
            summary.statusShort = snapshot->statusShort;
            summary.diffStat = snapshot->diffStat;
            summary.untrackedFiles = snapshot->untrackedFiles;
            // The patch is a separate git run, so it is skipped once a stop is requested. A failed
            // run leaves the patch empty and keeps the rest of the summary.
            if (!stop.stop_requested())
                summary.diffPatch =
                    SpaceWorkspaceGit::diffPatch(folder, kGitSummaryMaxDiffLines).value_or("");
        }
        if (stop.stop_requested()) return;
        hop([this, summary = std::move(summary)]() mutable {
            // The folder is worked out again in the same way, so a result for a folder that the
            // chat has left in the meantime is dropped. Comparing the raw text would fail for "~"
            // paths, since the summary holds the expanded one.
            if (playgroundGitFolder(playgroundCwd_) == summary.cwd)
                setPlaygroundWorkspaceGit(std::move(summary));
            setIsRefreshingWorkspaceGit(false);
        });
    });
}

} // namespace zerva
