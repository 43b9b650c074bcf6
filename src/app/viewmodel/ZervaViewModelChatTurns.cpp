// Desktop chat turns: the composer's prompt run (or queued) through the coordinator, its events applied on
// the main thread in the order the turn emitted them, the queue drained when a turn ends, and the approvals
// and questions of the turns answered here with every phone kept in step through the router.
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/InteractionEvents.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

// Limit for the part of a tool's output that goes into the transcript, counted in graphemes, so a
// combined character is not cut in half.
constexpr size_t kToolOutputCharacters = 200;

// Each call creates a new id and takes the current time, so it must be called once per message;
// calling it again for the same text makes a different message.
PylonMessage chatMessage(PylonMessage::Role role, std::string content,
                         std::optional<std::string> reasoning = std::nullopt) {
    PylonMessage message;
    message.id = Uuid::makeLower();
    message.role = role;
    message.content = std::move(content);
    message.reasoning = std::move(reasoning);
    message.createdAt = Dates::now();
    return message;
}

// Qt tells a null string from an empty one, and that difference is kept: a null string means no
// text was given, while "" is passed on as an answer that is empty.
std::optional<std::string> nonNull(const QString& text) {
    return text.isNull() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

// Takes the list by value and returns the filtered copy, so the member is unchanged when the
// setter compares old and new, and a signal is emitted only if something was removed. Callers name
// T explicitly because it cannot be deduced from a lambda passed as std::function.
template <typename T>
std::vector<T> without(std::vector<T> items, const std::function<bool(const T&)>& drop) {
    std::erase_if(items, drop);
    return items;
}

} // namespace

void ZervaViewModel::sendPlaygroundPrompt() {
    // A prompt of nothing but whitespace is ignored, and the input stays as it is.
    const std::string text = Text::trim(playgroundInput_.toStdString());
    if (text.empty()) return;
    // Checked before the input is cleared, so the typed text is not lost when the agent is not
    // configured.
    const std::optional<AgentProfile> agent = configuredAgent(playgroundAgentID_.toStdString());
    if (!agent) return;
    if (!playgroundSessionID_) startNewPlaygroundSession();
    // Starting a session may leave none, so the result is checked before the id is read.
    if (!playgroundSessionID_) return;
    const std::string sessionID = *playgroundSessionID_;
    setPlaygroundInput(QString());
    // One turn runs per session at a time. A prompt sent during a turn joins the end of that
    // session's queue and is started by drainNextQueuedPlaygroundPrompt when the turn ends.
    if (playgroundRunningSessions_.count(sessionID) > 0) {
        // The queue is edited in a copy and handed to the setter. Editing the member directly
        // would leave the setter comparing equal values, and no signal would be emitted.
        auto queued = playgroundQueuedPrompts_;
        queued[sessionID].push_back(text);
        setPlaygroundQueuedPrompts(std::move(queued));
        return;
    }
    executePlaygroundPrompt(text, sessionID, *agent);
}

void ZervaViewModel::executePlaygroundPrompt(const std::string& prompt, const std::string& sessionID,
                                             const AgentProfile& agent) {
    // A new prompt lifts the mark left by an interrupt, so prompts still in the queue run again
    // after this turn.
    interruptedPlaygroundSessions_.erase(sessionID);
    setPlaygroundError(std::nullopt);
    setPlaygroundStreamingText({});
    setPlaygroundReasoningText({});
    // Marked as running before anything is stored or started, so a prompt sent from here on is
    // queued and does not start a second turn.
    playgroundRunningSessions_.insert(sessionID);
    // The buffers start empty for each turn; text left from an earlier one would otherwise be
    // joined to this reply.
    playgroundStreamBuffers_[sessionID].clear();
    playgroundReasoningBuffers_[sessionID].clear();
    const bool current = isCurrentPlaygroundSession(sessionID);
    setIsPlaygroundRunning(current);

    // The prompt is stored before the turn starts, so the session read back below already contains
    // it and it is on show while the agent works.
    const auto appended = sessionStore_->appendMessage(
        sessionID, chatMessage(PylonMessage::Role::user, prompt), /*autoTitleFromFirstUser=*/true);
    if (current && appended) showPlaygroundTail(appended->messages);
    reloadSessions();

    // Read back after the append, so the turn gets the session and its history as the store holds
    // them.
    const std::optional<PylonSession> stored = sessionStore_->get(sessionID);
    if (!stored) {
        // No turn will start and so no event will come to end it; the marks set above have to be
        // undone here, or later prompts would be queued for good.
        playgroundRunningSessions_.erase(sessionID);
        playgroundStreamBuffers_.erase(sessionID);
        playgroundReasoningBuffers_.erase(sessionID);
        setIsPlaygroundRunning(false);
        return;
    }
    // Each event hops to the main thread as its own task, in emission order (one turn thread posts them
    // all to the same queue); a hop never reaches a view model that has gone.
    const uint64_t turn = ++playgroundTurnNumbers_[sessionID];
    // Each turn of a session has its own number. If turn 3 is interrupted and a new prompt starts
    // turn 4, late events of turn 3 still carry 3 and are dropped on the main thread.
    coordinator_->runTurn(*stored, agent, prompt, stored->messages, config_.safetyPolicy, {},
                          [hop = hopper(), this, sessionID, agent, turn](const AgentTurnEvent& event) {
                              // The event is captured by value because the task runs later, when
                              // the callback's reference may no longer be valid.
                              hop([this, sessionID, agent, turn, event] {
                                  // An event of a turn that a newer one of the session replaced would end
                                  // the newer turn's state.
                                  if (playgroundTurnNumbers_[sessionID] != turn) return;
                                  // Runs on the main thread, so the view model's state needs no
                                  // lock here.
                                  applyPlaygroundEvent(sessionID, agent, event);
                              });
                          });
}

void ZervaViewModel::refreshPlaygroundMessages(const std::string& sessionID) {
    // A turn adds a few messages at a time; the page read is the shown window plus room for them.
    const int64_t limit = std::max<int64_t>(kPlaygroundPageSize, static_cast<int64_t>(playgroundMessages_.size())) + 64;
    // With 300 rows on show and a smaller page size, the limit is 364, which leaves room for new
    // messages without losing the oldest row shown.
    SessionStore::Outcome<SessionStore::MessagePage> page =
        sessionStore_->messagesPage(sessionID, limit, 0, "latest");
    if (!page) return;
    ++playgroundPageGeneration_; // an older page read before this would no longer fit
    // An older page still being read is now discarded by its generation check and will not clear
    // the flag itself.
    isLoadingOlderPlaygroundMessages_ = false;
    // The second argument counts the stored messages before the rows just read: 500 stored and 364
    // read leave 136, which keeps the total correct although not all were fetched.
    showPlaygroundTail(page->rows, page->total - static_cast<int64_t>(page->rows.size()));
}

// Picks the rows to show: normally the last page, but reaching back to the oldest row already on
// show, so that older messages the user has loaded do not vanish when a new one arrives.
void ZervaViewModel::showPlaygroundTail(const std::vector<PylonMessage>& all, int64_t preceding) {
    size_t first = all.size() > static_cast<size_t>(kPlaygroundPageSize) ? all.size() - kPlaygroundPageSize : 0;
    if (!playgroundMessages_.empty()) {
        const std::string& oldest = playgroundMessages_.front().id;
        auto it = std::find_if(all.begin(), all.end(), [&](const PylonMessage& m) { return m.id == oldest; });
        // The smaller index wins, so the window can grow beyond a page but not shrink below it. If
        // a page held 50, with 120 messages and the oldest shown row at index 30, the start is
        // min(70, 30) = 30 and 90 rows remain. When that row is not found, the last page is used.
        if (it != all.end()) first = std::min(first, static_cast<size_t>(it - all.begin()));
    }
    setPlaygroundPage(std::vector<PylonMessage>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()),
                      preceding + static_cast<int64_t>(all.size()));
}

void ZervaViewModel::applyPlaygroundEvent(const std::string& sessionID, const AgentProfile& agent,
                                          const AgentTurnEvent& event) {
    using E = AgentTurnEvent;
    // Events of background sessions still update the store, the buffers and the pending lists;
    // this flag just decides whether the visible chat changes too.
    const bool current = isCurrentPlaygroundSession(sessionID);
    if (const auto* external = event.as<E::ExternalSessionID>()) {
        sessionStore_->setExternalSessionID(sessionID, external->id);
    } else if (const auto* reasoning = event.as<E::ReasoningDelta>()) {
        // Collected for background sessions as well, so openSessionInPlayground can restore the
        // text in the middle of a turn.
        std::string& buffer = playgroundReasoningBuffers_[sessionID];
        buffer += reasoning->text;
        if (current) setPlaygroundReasoningText(QString::fromStdString(buffer));
    } else if (const auto* text = event.as<E::TextDelta>()) {
        std::string& buffer = playgroundStreamBuffers_[sessionID];
        buffer += text->text;
        if (current) showPlaygroundStreamBuffer(buffer);
    } else if (const auto* start = event.as<E::ToolStart>()) {
        sessionStore_->upsertToolMessage(sessionID, start->id, start->name, "运行工具：" + start->name,
                                         "running");
        if (current) refreshPlaygroundMessages(sessionID);
    } else if (const auto* done = event.as<E::ToolComplete>()) {
        // An upsert by the tool's id, so a completion with the id of an earlier start updates that
        // message and does not add another.
        sessionStore_->upsertToolMessage(
            sessionID, done->id, done->name,
            done->name + "\n" + Text::graphemePrefix(done->output, kToolOutputCharacters), "done");
        if (current) refreshPlaygroundMessages(sessionID);
    } else if (const auto* approval = event.as<E::ApprovalRequest>()) {
        // A repeated request with the same id does not add a second entry, yet it is still
        // broadcast, so clients that missed the first one receive it.
        if (std::none_of(playgroundPendingApprovals_.begin(), playgroundPendingApprovals_.end(),
                         [&](const PlaygroundPendingApproval& a) { return a.id == approval->id; })) {
            auto approvals = playgroundPendingApprovals_;
            approvals.push_back({approval->id, sessionID, agent.id, approval->toolName, approval->title,
                                 approval->reason, approval->summary});
            setPlaygroundPendingApprovals(std::move(approvals));
        }
        router_->broadcastInteractionEvent(
            "approval.request", agent.id, InteractionEvents::approvalRequest(*approval, sessionID, agent.id));
    } else if (const auto* resolved = event.as<E::ApprovalResolved>()) {
        // Does nothing to the list when the request was answered from this page, since
        // resolvePlaygroundApproval has already removed it.
        setPlaygroundPendingApprovals(without<PlaygroundPendingApproval>(
            playgroundPendingApprovals_,
            [&](const PlaygroundPendingApproval& a) { return a.id == resolved->id; }));
        router_->broadcastInteractionEvent("approval.resolved", agent.id,
                                           InteractionEvents::approvalResolved(resolved->id, sessionID));
    } else if (const auto* question = event.as<E::QuestionPrompt>()) {
        // Same rule as for approvals: one entry per id, while the broadcast is sent each time.
        if (std::none_of(playgroundPendingQuestions_.begin(), playgroundPendingQuestions_.end(),
                         [&](const PlaygroundPendingQuestion& q) { return q.id == question->id; })) {
            auto questions = playgroundPendingQuestions_;
            questions.push_back({question->id, sessionID, agent.id, question->title, question->question,
                                 question->options, question->allowMultiple, question->allowFreeText});
            setPlaygroundPendingQuestions(std::move(questions));
        }
        router_->broadcastInteractionEvent(
            "question.request", agent.id, InteractionEvents::questionRequest(*question, sessionID, agent.id));
    } else if (const auto* answered = event.as<E::QuestionResolved>()) {
        setPlaygroundPendingQuestions(without<PlaygroundPendingQuestion>(
            playgroundPendingQuestions_,
            [&](const PlaygroundPendingQuestion& q) { return q.id == answered->id; }));
        router_->broadcastInteractionEvent("question.resolved", agent.id,
                                           InteractionEvents::questionResolved(answered->id, sessionID));
    } else if (const auto* media = event.as<E::MediaGenerated>()) {
        // The file is recorded as an assistant message whose text is a marker around the path:
        // "/tmp/a.png" becomes "@image:</tmp/a.png>".
        sessionStore_->appendMessage(
            sessionID, chatMessage(PylonMessage::Role::assistant, "@image:<" + media->path + ">"),
            /*autoTitleFromFirstUser=*/true);
        if (current) refreshPlaygroundMessages(sessionID);
        router_->broadcastInteractionEvent("media.generated", agent.id,
                                           Json{{"session_id", sessionID}, {"path", media->path}});
    } else if (const auto* completed = event.as<E::Completed>()) {
        // Completion and failure both release the session and move on to its queue, so nothing
        // after them in this turn should rely on the buffers.
        finishPlaygroundTurn(sessionID, agent, completed->finalText);
    } else if (const auto* failed = event.as<E::Failed>()) {
        failPlaygroundTurn(sessionID, agent, failed->message);
    }
    // Usage is recorded by nobody for a desktop turn.
}

void ZervaViewModel::finishPlaygroundTurn(const std::string& sessionID, const AgentProfile& agent,
                                          const std::optional<std::string>& finalText) {
    // Moves the text out and removes the entry, so opening the session later does not show the
    // finished reply as if it were still streaming.
    auto take = [&](std::map<std::string, std::string>& buffers) {
        std::string value;
        if (auto it = buffers.find(sessionID); it != buffers.end()) {
            value = std::move(it->second);
            buffers.erase(it);
        }
        return value;
    };
    const std::string streamed = take(playgroundStreamBuffers_);
    const std::string reasoning = take(playgroundReasoningBuffers_);
    playgroundRunningSessions_.erase(sessionID);
    dropPlaygroundInteractions(sessionID);
    // The streamed text takes precedence. The final text is used when nothing was streamed, for an
    // agent that answers in one piece; using both would double the reply.
    const std::string reply = !streamed.empty() ? streamed : finalText.value_or("");
    // A turn without text or reasoning leaves no empty message behind. Reasoning alone is stored,
    // with empty content.
    if (!reply.empty() || !reasoning.empty())
        sessionStore_->appendMessage(
            sessionID,
            chatMessage(PylonMessage::Role::assistant, reply,
                        reasoning.empty() ? std::nullopt : std::optional<std::string>(reasoning)),
            /*autoTitleFromFirstUser=*/true);
    if (isCurrentPlaygroundSession(sessionID)) {
        // The live text is cleared before the stored message is loaded, so the reply is not on
        // show twice.
        setPlaygroundStreamingText({});
        setPlaygroundReasoningText({});
        refreshPlaygroundMessages(sessionID);
        setIsPlaygroundRunning(false);
        // The turn may have changed files in the folder, so the git summary is read again.
        refreshPlaygroundGitSummary();
    }
    reloadSessions();
    // Must come last: it may start the next turn at once, which sets the running state and fresh
    // buffers that the steps above would otherwise wipe.
    drainNextQueuedPlaygroundPrompt(sessionID, agent);
}

void ZervaViewModel::failPlaygroundTurn(const std::string& sessionID, const AgentProfile& agent,
                                        const std::string& message) {
    // Text streamed before the failure is dropped and not stored; what tools and media added to
    // the transcript stays.
    playgroundStreamBuffers_.erase(sessionID);
    playgroundReasoningBuffers_.erase(sessionID);
    playgroundRunningSessions_.erase(sessionID);
    dropPlaygroundInteractions(sessionID);
    if (isCurrentPlaygroundSession(sessionID)) {
        setPlaygroundError(message);
        setPlaygroundStreamingText({});
        setPlaygroundReasoningText({});
        setIsPlaygroundRunning(false);
    }
    // A failure does not hold up the queue: the next prompt is started just as after a completed
    // turn.
    drainNextQueuedPlaygroundPrompt(sessionID, agent);
}

void ZervaViewModel::drainNextQueuedPlaygroundPrompt(const std::string& sessionID,
                                                     const AgentProfile& agent) {
    // An interrupt stops the queue as well. The interrupted turn may still deliver its last event,
    // and without this check that event would start the next prompt right after the user stopped
    // the chat. The prompts stay queued until a new one is sent.
    if (interruptedPlaygroundSessions_.count(sessionID) > 0) return;
    auto it = playgroundQueuedPrompts_.find(sessionID);
    if (it == playgroundQueuedPrompts_.end() || it->second.empty()) return;
    auto queued = playgroundQueuedPrompts_;
    std::vector<std::string>& list = queued[sessionID];
    // Copied out before the entry is erased, since the erase would invalidate a reference to it.
    const std::string prompt = list.front();
    list.erase(list.begin());
    // An emptied list is removed from the map, so the map holds no entries for sessions with
    // nothing waiting.
    if (list.empty()) queued.erase(sessionID);
    // The shortened queue is published before the turn starts, so the prompt does not appear both
    // as waiting and in the transcript.
    setPlaygroundQueuedPrompts(std::move(queued));
    // Edits of the agent made while the turn ran apply to the next one.
    executePlaygroundPrompt(prompt, sessionID, configuredAgent(agent.id).value_or(agent));
}

void ZervaViewModel::interruptPlayground() {
    if (playgroundSessionID_) interruptPlaygroundSession(*playgroundSessionID_);
    setIsPlaygroundRunning(false);
}

void ZervaViewModel::interruptPlaygroundSession(const std::string& sessionID) {
    // Set before the coordinator is told, so an ending event that follows the interrupt finds the
    // mark and leaves the queue alone.
    interruptedPlaygroundSessions_.insert(sessionID);
    // The session is released at once, without waiting for the turn's last event, so a prompt sent
    // next starts directly. The partial reply is discarded with the buffers.
    playgroundRunningSessions_.erase(sessionID);
    playgroundStreamBuffers_.erase(sessionID);
    playgroundReasoningBuffers_.erase(sessionID);
    dropPlaygroundInteractions(sessionID);
    coordinator_->interrupt(sessionID);
    if (isCurrentPlaygroundSession(sessionID)) {
        setPlaygroundStreamingText({});
        setPlaygroundReasoningText({});
        setIsPlaygroundRunning(false);
    }
}

int ZervaViewModel::interruptAllPlaygroundTurns() {
    // A copy, because each interrupt erases its session from the original set, which would
    // invalidate the iteration.
    const std::set<std::string> running = playgroundRunningSessions_;
    for (const std::string& sessionID : running)
        interruptPlaygroundSession(sessionID);
    return static_cast<int>(running.size());
}

void ZervaViewModel::removeQueuedPlaygroundPrompt(int index) {
    // The index counts within the current session's queue, in the order currentPlaygroundQueue
    // returns it. With three prompts waiting, 0 to 2 are accepted; others are ignored, which
    // covers a click on an entry that has just been started.
    if (!playgroundSessionID_ || index < 0) return;
    auto it = playgroundQueuedPrompts_.find(*playgroundSessionID_);
    if (it == playgroundQueuedPrompts_.end() || static_cast<size_t>(index) >= it->second.size()) return;
    auto queued = playgroundQueuedPrompts_;
    std::vector<std::string>& list = queued[*playgroundSessionID_];
    list.erase(list.begin() + index);
    if (list.empty()) queued.erase(*playgroundSessionID_);
    setPlaygroundQueuedPrompts(std::move(queued));
}

void ZervaViewModel::clearQueuedPlaygroundPrompts() {
    if (!playgroundSessionID_) return;
    auto queued = playgroundQueuedPrompts_;
    // Clears the current session's queue and leaves the others. If nothing was waiting, the map
    // stays equal and no signal is emitted.
    queued.erase(*playgroundSessionID_);
    setPlaygroundQueuedPrompts(std::move(queued));
}

// ---- Approvals and questions ----

void ZervaViewModel::dropPlaygroundInteractions(const std::string& sessionID) {
    // Requests of a turn that has ended can no longer be answered, so they leave the lists here.
    // Other sessions keep theirs, and nothing is broadcast from this method.
    setPlaygroundPendingApprovals(without<PlaygroundPendingApproval>(
        playgroundPendingApprovals_,
        [&](const PlaygroundPendingApproval& a) { return a.sessionID == sessionID; }));
    setPlaygroundPendingQuestions(without<PlaygroundPendingQuestion>(
        playgroundPendingQuestions_,
        [&](const PlaygroundPendingQuestion& q) { return q.sessionID == sessionID; }));
}

void ZervaViewModel::resolvePlaygroundApproval(const QString& id, bool approved, const QString& message) {
    const std::string requestID = id.toStdString();
    // The coordinator reads an empty id as "the oldest approval", which may be another client's.
    std::optional<PendingInteractionSnapshot> answered;
    // With an empty id nothing is answered, but the steps below still run. The result also stays
    // empty when the coordinator no longer holds the request.
    if (!requestID.empty()) answered = coordinator_->resolveApproval(requestID, approved, nonNull(message));
    // Removed at once, so the page does not wait for the turn's own event; that event then finds
    // nothing left to remove.
    setPlaygroundPendingApprovals(without<PlaygroundPendingApproval>(
        playgroundPendingApprovals_, [&](const PlaygroundPendingApproval& a) { return a.id == requestID; }));
    // Answered elsewhere first: the current chat stands in for the unknown asker.
    router_->broadcastInteractionEvent(
        "approval.resolved", answered ? answered->agentID : playgroundAgentID_.toStdString(),
        InteractionEvents::approvalResolved(requestID, answered ? answered->sessionID
                                                                : playgroundSessionID_.value_or("")));
}

void ZervaViewModel::resolvePlaygroundQuestion(const QString& id, const QStringList& selected,
                                               const QString& freeText) {
    const std::string requestID = id.toStdString();
    // Converted in the order given; an empty selection is passed on as an empty list, for a
    // question answered by free text alone.
    std::vector<std::string> values;
    for (const QString& value : selected)
        values.push_back(value.toStdString());
    std::optional<PendingInteractionSnapshot> answered;
    // Same guard as for approvals: an empty id must not reach the coordinator. A null free text is
    // passed as no text, an empty one as an empty answer.
    if (!requestID.empty()) answered = coordinator_->resolveQuestion(requestID, values, nonNull(freeText));
    setPlaygroundPendingQuestions(without<PlaygroundPendingQuestion>(
        playgroundPendingQuestions_, [&](const PlaygroundPendingQuestion& q) { return q.id == requestID; }));
    // Sent even when the coordinator returned nothing, so clients still showing the question can
    // close it. The agent and session then come from the current chat, and the session id is empty
    // if none is open.
    router_->broadcastInteractionEvent(
        "question.resolved", answered ? answered->agentID : playgroundAgentID_.toStdString(),
        InteractionEvents::questionResolved(requestID, answered ? answered->sessionID
                                                                : playgroundSessionID_.value_or("")));
}

} // namespace zerva
