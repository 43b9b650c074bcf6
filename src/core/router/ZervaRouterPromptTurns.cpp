// Prompt turns over the live channel: the start of a turn (user message, title, budget, checkpoint,
// runTurn) and the handling of every event of it (stored messages, socket events, broadcasts, usage,
// pushes), up to the hand-over to the session's queue.
//
// Each turn of a session gets a generation. Only the session's current turn may drain the queue or free
// the session when it ends; a turn replaced by a steer or an interrupt still stores, logs and records
// its usage when its end arrives, but leaves the session to the turn that replaced it.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/models/MessageText.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/InteractionEvents.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/safety/UsageCostTracker.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <chrono>
#include <filesystem>

namespace zerva {
namespace {

using Category = ZeroKnowledgePushAlert::Category;

PylonMessage newMessage(PylonMessage::Role role, std::string content, Timestamp at) {
    PylonMessage m;
    m.id = Uuid::makeLower();
    m.role = role;
    m.content = std::move(content);
    m.createdAt = at;
    return m;
}

std::string prefix(std::string_view text, size_t n) {
    return Text::graphemePrefix(text, n);
}

int64_t count(std::string_view text) {
    return static_cast<int64_t>(Text::graphemeCount(text));
}

} // namespace

std::string ZervaRouter::lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return std::filesystem::path(path).filename().string();
}

struct ZervaRouter::WSTurn {
    // Fixed when the turn starts.
    std::weak_ptr<ZervaRouter> router;
    std::string sessionID;
    uint64_t generation = 0;
    std::weak_ptr<WebSocketClientSink> sink;
    SafetyPolicy policy;
    AgentProfile agent;
    // The prompt's characters, for the token estimate of an agent that reports no usage; the text itself
    // goes to the agent, and a long one is not kept twice for a number.
    int64_t promptCharacters = 0;
    std::string model;
    TurnOptions options;
    std::string cwd;
    std::optional<std::string> targetID;
    Timestamp startedAt;

    // The accumulator.
    std::mutex mutex;
    MessageText::Accumulator text;            // guarded by mutex
    MessageText::Accumulator reasoning;       // guarded by mutex
    std::vector<std::string> generatedImages; // guarded by mutex
    bool settled = false;                     // guarded by mutex
    bool breakerTripped = false;              // guarded by mutex
    int64_t inputTokens = 0;                  // guarded by mutex
    int64_t outputTokens = 0;                 // guarded by mutex
    std::optional<double> explicitCostUSD;    // guarded by mutex
    std::optional<std::string> usageModel;    // guarded by mutex
    int64_t toolSteps = 0;                    // guarded by mutex

    void handle(ZervaRouter& r, const AgentTurnEvent& event);
    // Ends a turn that the agent runner stopped without an end event: no message; with `tellSocket` the
    // turn's socket gets "turn.stopped" as its end event. The session is handed over like after any
    // other end.
    void endInterrupted(ZervaRouter& r, bool tellSocket = false);
    // The budget refused the turn before it ran: "error" with the violation's kind, then the hand-over.
    void refuseForBudget(ZervaRouter& r, const BudgetViolation& violation);

private:
    void toSocket(const std::string& type, const Json& payload) {
        if (auto s = sink.lock()) sendEvent(*s, type, payload);
    }
    void broadcast(ZervaRouter& r, const std::string& type, const Json& payload) {
        r.broadcastInteractionEvent(type, agent.id, payload, sink.lock());
    }
    void push(ZervaRouter& r, Category category, std::string title, std::string subtitle, std::string body,
              std::string requestID);
    std::string machineName(ZervaRouter& r) { return r.configStore_->current().machineName; }
    bool settle() {
        std::lock_guard lock(mutex);
        if (settled) return false;
        settled = true;
        return true;
    }
    // The end of the session's current turn hands the session to its queue; any other end leaves it.
    void handOver(ZervaRouter& r) {
        if (r.isCurrentWSTurn(sessionID, generation, true)) r.drainNextQueuedWSPrompt(sessionID, sink.lock());
    }
    // Sends the end event, having freed the session first when no prompt waits: a phone that sends its next
    // prompt on seeing the end must find the session free.
    void sendEnd(ZervaRouter& r, const std::string& type, const Json& payload) {
        sendEnd(r, eventText(type, [&](std::string& out) { appendCompact(out, payload); }));
    }
    // The same for an event already written.
    void sendEnd(ZervaRouter& r, std::string eventText) {
        r.releaseIdleWSTurn(sessionID, generation);
        if (auto s = sink.lock()) s->sendText(std::move(eventText));
    }
    // The same for an event made in pieces (see WebSocketClientSink::sendTextPieces).
    void sendEndInPieces(ZervaRouter& r, WebSocketClientSink::TextPieces pieces, size_t expectedSize) {
        r.releaseIdleWSTurn(sessionID, generation);
        if (auto s = sink.lock()) s->sendTextPieces(std::move(pieces), expectedSize);
    }
    // A final text this long is sent in pieces of about this much of it.
    static constexpr size_t kEndPieceBytes = size_t(64) << 10;
    // The state of a final text sent in pieces: the stored session holding it, how far it has gone, and
    // what follows it in the event.
    struct EndPieces {
        std::shared_ptr<const PylonSession> session;
        std::string_view text;
        std::string rest;
        size_t at = 0;
    };
    void onToolStart(ZervaRouter& r, const AgentTurnEvent::ToolStart& tool);
    void onCompleted(ZervaRouter& r, const std::optional<std::string>& finalText);
    void onFailed(ZervaRouter& r, const std::string& message);
};

void ZervaRouter::WSTurn::push(ZervaRouter& r, Category category, std::string title, std::string subtitle,
                               std::string body, std::string requestID) {
    ZeroKnowledgePushAlert alert;
    alert.category = category;
    alert.title = std::move(title);
    alert.subtitle = std::move(subtitle);
    alert.body = std::move(body);
    alert.requestID = std::move(requestID);
    r.dispatchPushAlert(std::move(alert), agent.id, sessionID);
}

void ZervaRouter::dispatchPushAlert(ZeroKnowledgePushAlert alert, const std::string& agentID,
                                    const std::string& sessionID) {
    std::shared_ptr<ZeroKnowledgePushDispatcher> dispatcher = pushDispatcher();
    if (!dispatcher) return;
    ZervaConfig config = configStore_->current();
    alert.pylonID = Text::asciiLower(config.pylonID);
    alert.machineName = config.machineName;
    alert.agentID = agentID;
    alert.sessionID = sessionID;
    alert.createdAt = Dates::toIso8601(Dates::now());
    dispatcher->dispatchAsync(alert);
}

void ZervaRouter::WSTurn::handle(ZervaRouter& r, const AgentTurnEvent& event) {
    using E = AgentTurnEvent;
    SessionStore& store = *r.sessionStore_;
    if (const auto* external = event.as<E::ExternalSessionID>()) {
        store.setExternalSessionID(sessionID, external->id);
    } else if (const auto* delta = event.as<E::ReasoningDelta>()) {
        {
            std::lock_guard lock(mutex);
            reasoning.append(delta->text);
        }
        toSocket("reasoning.delta", {{"session_id", sessionID}, {"delta", delta->text}});
    } else if (const auto* delta = event.as<E::TextDelta>()) {
        {
            std::lock_guard lock(mutex);
            text.append(delta->text);
        }
        toSocket("message.delta", {{"session_id", sessionID}, {"delta", delta->text}});
    } else if (const auto* tool = event.as<E::ToolStart>()) {
        onToolStart(r, *tool);
    } else if (const auto* tool = event.as<E::ToolComplete>()) {
        std::string output = prefix(tool->output, 400);
        store.upsertToolMessage(sessionID, tool->id, tool->name,
                                tool->output.empty() ? tool->name : tool->name + "\n" + output, "done");
        toSocket("tool.complete", {{"session_id", sessionID},
                                   {"tool_call_id", tool->id},
                                   {"name", tool->name},
                                   {"output", output}});
    } else if (const auto* approval = event.as<E::ApprovalRequest>()) {
        broadcast(r, "approval.request", InteractionEvents::approvalRequest(*approval, sessionID, agent.id));
        push(r, Category::approval, agent.displayName + " 请求审批", approval->title,
             approval->summary.empty() ? approval->reason : prefix(approval->summary, 180), approval->id);
    } else if (const auto* resolved = event.as<E::ApprovalResolved>()) {
        broadcast(r, "approval.resolved", InteractionEvents::approvalResolved(resolved->id, sessionID));
    } else if (const auto* question = event.as<E::QuestionPrompt>()) {
        broadcast(r, "question.request", InteractionEvents::questionRequest(*question, sessionID, agent.id));
        push(r, Category::question, agent.displayName + " 等待回复", question->title,
             prefix(question->question, 180), question->id);
    } else if (const auto* resolved = event.as<E::QuestionResolved>()) {
        broadcast(r, "question.resolved", InteractionEvents::questionResolved(resolved->id, sessionID));
    } else if (const auto* media = event.as<E::MediaGenerated>()) {
        bool thinking;
        {
            std::lock_guard lock(mutex);
            if (std::find(generatedImages.begin(), generatedImages.end(), media->path) !=
                generatedImages.end())
                return;
            generatedImages.push_back(media->path);
            thinking = text.empty();
        }
        store.appendMessage(
            sessionID,
            newMessage(thinking ? PylonMessage::Role::reasoning : PylonMessage::Role::assistant,
                       "@image:<" + media->path + ">", r.now()),
            true);
        broadcast(r, "media.generated",
                  {{"session_id", sessionID}, {"path", media->path}, {"is_thinking", thinking}});
    } else if (const auto* usage = event.as<E::Usage>()) {
        std::lock_guard lock(mutex);
        if (usage->inputTokens > 0) inputTokens += usage->inputTokens;
        if (usage->outputTokens > 0) outputTokens += usage->outputTokens;
        if (usage->explicitCostUSD) explicitCostUSD = explicitCostUSD.value_or(0) + *usage->explicitCostUSD;
        if (usage->model && !usage->model->empty()) usageModel = usage->model;
    } else if (const auto* completed = event.as<E::Completed>()) {
        onCompleted(r, completed->finalText);
    } else if (const auto* failed = event.as<E::Failed>()) {
        onFailed(r, failed->message);
    }
}

void ZervaRouter::WSTurn::onToolStart(ZervaRouter& r, const AgentTurnEvent::ToolStart& tool) {
    const int64_t limit = policy.maxToolStepsPerTurn;
    bool trip = false;
    {
        std::lock_guard lock(mutex);
        if (breakerTripped) return;
        ++toolSteps;
        if (policy.enabled && limit >= 1 && toolSteps > limit) trip = breakerTripped = true;
    }
    if (!trip) {
        r.sessionStore_->upsertToolMessage(sessionID, tool.id, tool.name, tool.name, "running");
        toSocket("tool.start", {{"session_id", sessionID}, {"tool_call_id", tool.id}, {"name", tool.name}});
        return;
    }
    const std::string message =
        "单轮工具调用步数已超过上限（" + std::to_string(limit) + " 步），已自动硬熔断停止任务以防失控。";
    r.log(PylonLogEntry::Level::warning, "Safety", message);
    r.coordinator_->interrupt(sessionID);
    push(r, Category::alert, agent.displayName + " 已步数熔断", machineName(r), message, "");
    toSocket("error", {{"session_id", sessionID}, {"message", message}, {"code", "max_tool_steps"}});
    // The runner ends an interrupted turn without an end event.
    endInterrupted(r);
}

void ZervaRouter::WSTurn::endInterrupted(ZervaRouter& r, bool tellSocket) {
    if (!settle()) return;
    if (tellSocket) sendEnd(r, "turn.stopped", {{"session_id", sessionID}});
    handOver(r);
}

void ZervaRouter::WSTurn::refuseForBudget(ZervaRouter& r, const BudgetViolation& violation) {
    if (!settle()) return;
    r.log(PylonLogEntry::Level::warning, "Budget", violation.message);
    toSocket("error", {{"session_id", sessionID}, {"message", violation.message}, {"code", violation.kind}});
    push(r, Category::alert, "预算熔断保护已触发", machineName(r), violation.message, "");
    handOver(r);
}

void ZervaRouter::WSTurn::onCompleted(ZervaRouter& r, const std::optional<std::string>& finalText) {
    std::string reply, thinking, usedModel;
    std::vector<std::string> images;
    int64_t input, output;
    std::optional<double> cost;
    {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
        if (!text.empty()) {
            reply = text.take();
        } else {
            reply = finalText.value_or("");
            MessageText::keep(reply);
        }
        thinking = reasoning.take();
        images = generatedImages;
        input = inputTokens;
        output = outputTokens;
        cost = explicitCostUSD;
        usedModel = usageModel && !usageModel->empty() ? *usageModel : model;
    }
    // Counting the characters of a long reply takes a while: only an estimate needs it before the end.
    std::optional<int64_t> replyCharacters;
    if (input < 1) input = std::max<int64_t>(80, promptCharacters / 3);
    if (output < 1) {
        replyCharacters = count(reply);
        output = std::max<int64_t>(40, (*replyCharacters + count(thinking)) / 3);
    }

    UsageRecord record{sessionID, agent.id, agent.displayName, usedModel, input, output, cost};
    // The ledger is written after the end event has gone out (or the round fed back), off the answer's way.
    if (auto violation = r.usageTracker_->recordUsage(record, policy, UsageCostTracker::Save::atFlush)) {
        r.log(PylonLogEntry::Level::warning, "Budget", violation->message);
        push(r, Category::alert, "预算提醒", machineName(r), violation->message, "");
    }
    if (auto onUsageChanged = r.hooks().onUsageChanged) onUsageChanged();

    // A superseded turn must not feed a failure back: the new turn would replace the one now running.
    if (r.isCurrentWSTurn(sessionID, generation, false)) {
        GoalTurnContext goal{sessionID, sink, agent, cwd, options, targetID};
        if (r.runGoalVerification(goal) == GoalVerificationOutcome::fedBack) {
            (void)r.usageTracker_->flush();
            return;
        }
    }

    const bool pushCompletion = r.now() - startedAt >= std::chrono::seconds(8);
    const std::string body = pushCompletion ? Text::oneLinePrefix(reply, 160) : std::string();
    // The reply moves into the store, whose file holds it, synced, before the end event goes out: a phone
    // that shows the turn as done never loses it to a crash. The event is then written from the stored
    // reply, so that the two are never both copies of it; from the reply itself only when no session takes
    // it. Keys in the order dumpCompact gives them.
    std::shared_ptr<const PylonSession> stored;
    if ((!reply.empty() || !thinking.empty()) && r.sessionStore_->snapshot(sessionID)) {
        PylonMessage message = newMessage(PylonMessage::Role::assistant, std::move(reply), r.now());
        if (!thinking.empty()) message.reasoning = std::move(thinking);
        stored = r.sessionStore_->appendMessage(sessionID, std::move(message), true);
        reply.clear();
    }
    const bool fromStore =
        stored && !stored->messages.empty() && stored->messages.back().role == PylonMessage::Role::assistant;
    const std::string_view endText = fromStore ? std::string_view(stored->messages.back().content) : reply;
    // What follows the final text.
    std::string rest;
    if (!images.empty()) {
        rest += R"(,"images":)";
        appendCompact(rest, Json(images));
    }
    rest += R"(,"session_id":)";
    JsonPrettyWriter::appendQuoted(rest, sessionID);
    rest += '}';
    const size_t expectedSize = JsonPrettyWriter::quotedSize(endText) + rest.size();
    if (fromStore && endText.size() > kEndPieceBytes && JsonPrettyWriter::escapable(endText)) {
        // A long reply goes out escaped piece by piece from the stored session as the client takes it,
        // never copied whole into its event.
        auto pieces = std::make_shared<EndPieces>(EndPieces{stored, endText, std::move(rest)});
        sendEndInPieces(
            r,
            [pieces](std::string& out) {
                if (pieces->at == 0) {
                    out += kEventHead;
                    out += R"({"final_text":")";
                }
                pieces->at =
                    JsonPrettyWriter::appendEscapedPiece(out, pieces->text, pieces->at, kEndPieceBytes);
                if (pieces->at < pieces->text.size()) return true;
                out += '"';
                out += pieces->rest;
                appendEventTail(out, "turn.completed");
                pieces->session.reset();
                return false;
            },
            expectedSize + 128);
    } else {
        sendEnd(r, eventText(
                       "turn.completed",
                       [&](std::string& out) {
                           out += R"({"final_text":)";
                           JsonPrettyWriter::appendQuoted(out, endText);
                           out += rest;
                       },
                       expectedSize));
    }
    (void)r.sessionStore_->flush();
    (void)r.usageTracker_->flush();
    // The count is of the reply as stored (the store returns it); it is the reply itself unless the session
    // went away meanwhile.
    if (!replyCharacters)
        replyCharacters = stored && !stored->messages.empty() ? count(stored->messages.back().content) : 0;
    stored.reset();
    std::string summary = "回合完成（" + std::to_string(*replyCharacters) + " 字";
    if (!images.empty()) summary += " · " + std::to_string(images.size()) + " 张图";
    r.log(PylonLogEntry::Level::success, agent.displayName, summary + "）");

    if (pushCompletion) {
        std::string folder = lastPathComponent(cwd);
        push(r, Category::completed, agent.displayName + " 已完成", cwd.empty() ? machineName(r) : folder,
             body.empty() ? "任务已完成，轻点查看结果" : body, "");
    }
    if (auto onSessionsChanged = r.hooks().onSessionsChanged) onSessionsChanged();
    handOver(r);
}

void ZervaRouter::WSTurn::onFailed(ZervaRouter& r, const std::string& message) {
    if (!settle()) return;
    r.log(PylonLogEntry::Level::error, agent.displayName, "回合失败：" + message);
    push(r, Category::alert, agent.displayName + " 任务中断", machineName(r), prefix(message, 180), "");
    sendEnd(r, "error", {{"session_id", sessionID}, {"message", message}});
    handOver(r);
}

void ZervaRouter::releaseIdleWSTurn(const std::string& sessionID, uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = currentWSTurns_.find(sessionID);
    if (it == currentWSTurns_.end() || it->second.generation != generation) return;
    if (auto queue = queuedPromptsBySession_.find(sessionID);
        queue != queuedPromptsBySession_.end() && !queue->second.empty())
        return;
    currentWSTurns_.erase(it);
    queuedPromptsBySession_.erase(sessionID);
    activeWSSessions_.erase(sessionID);
    freedWSSessions_.insert(sessionID);
}

bool ZervaRouter::isCurrentWSTurn(const std::string& sessionID, uint64_t generation, bool release) {
    std::lock_guard lock(mutex_);
    auto it = currentWSTurns_.find(sessionID);
    bool current = it != currentWSTurns_.end() && it->second.generation == generation;
    if (current && release) currentWSTurns_.erase(it);
    return current;
}

void ZervaRouter::endInterruptedWSTurns(const std::optional<std::string>& sessionID) {
    std::vector<std::shared_ptr<WSTurn>> turns;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, current] : currentWSTurns_)
            if (current.turn && (!sessionID || id == *sessionID)) turns.push_back(current.turn);
    }
    for (const auto& turn : turns)
        turn->endInterrupted(*this, /*tellSocket=*/true); // else the phone shows it running for good
}

void ZervaRouter::startWSPromptTurn(const std::string& sessionID, std::string promptText,
                                    const TurnOptions& options, const std::optional<std::string>& targetID,
                                    const std::shared_ptr<WebSocketClientSink>& sink) {
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        activeWSSessions_.erase(sessionID);
        currentWSTurns_.erase(sessionID);
    };
    // The session is read from the store's own copy and never copied whole: the turn's changes then take
    // it as it is.
    std::string titleBefore;
    {
        std::shared_ptr<const PylonSession> found = sessionStore_->summary(sessionID);
        if (!found) return forget();
        titleBefore = found->title;
    }
    // The prompt moves into its message, and the turn reads it there, unless the message would keep less
    // than half of its buffer's room: then the message copies the start it keeps and the turn takes the
    // text. A prompt the message cuts goes on as the message's start and the part cut off, so that it is
    // held once while it goes out.
    const bool intoMessage = promptText.size() <= 2 * MessageText::kKeptBytes;
    const int64_t promptCharacters = count(promptText);
    std::string cutOff;
    const size_t storedBytes = intoMessage ? MessageText::keepCuttingOff(promptText, cutOff) : 0;
    std::shared_ptr<const PylonSession> stored = sessionStore_->appendMessage(
        sessionID,
        newMessage(PylonMessage::Role::user,
                   intoMessage ? std::move(promptText) : MessageText::kept(promptText), now()),
        true);
    if (!stored) return forget();
    StoredPrompt storedPrompt;
    if (intoMessage)
        storedPrompt = {std::shared_ptr<const std::string>(stored, &stored->messages.back().content),
                        storedBytes, std::move(cutOff)};
    const std::string_view prompt = storedPrompt ? storedPrompt.pieces()[0] : std::string_view(promptText);
    const PylonSession session = withoutMessages(*stored);
    AgentProfile agent = resolveEffectiveAgent(
        session.agentID.empty() ? std::nullopt : std::optional<std::string>(session.agentID), targetID);
    // The turn's history, for the drivers that send it.
    std::vector<PylonMessage> history;
    if (driverReadsHistory(agent.mode)) history = stored->messages;
    stored.reset();
    if (Text::isBlank(titleBefore) && !Text::isBlank(session.title)) {
        if (sink)
            sendEvent(
                *sink, "session.title",
                {{"session_id", sessionID}, {"stored_session_id", sessionID}, {"title", session.title}});
        if (auto onSessionsChanged = hooks().onSessionsChanged) onSessionsChanged();
    }

    const SafetyPolicy policy = configStore_->current().safetyPolicy;

    auto turn = std::make_shared<WSTurn>();
    turn->router = weak_from_this();
    turn->sessionID = sessionID;
    turn->sink = sink;
    turn->policy = policy;
    turn->agent = agent;
    turn->promptCharacters = promptCharacters;
    turn->model = session.model.empty() ? agent.defaultModel : session.model;
    turn->options = options;
    turn->cwd = session.cwd;
    turn->targetID = targetID;
    turn->startedAt = now();
    {
        std::lock_guard lock(mutex_);
        turn->generation = ++lastWSTurnGeneration_;
        freedWSSessions_.erase(sessionID);
        currentWSTurns_[sessionID] = CurrentWSTurn{turn->generation, turn};
    }

    if (auto violation = usageTracker_->checkBudgetBeforeTurn(sessionID, policy)) {
        turn->refuseForBudget(*this, *violation);
        return;
    }

    if (agent.supportsWorkspaces &&
        agent.activeRemoteTarget().transport == RemoteTargetProfile::TransportKind::local) {
        auto checkpoint = WorkspaceCheckpointManager::createCheckpoint(
            SessionStore::expandTilde(session.cwd), agent.displayName, prefix(Text::trimmedView(prompt), 80),
            false);
        if (checkpoint) log(PylonLogEntry::Level::info, "Checkpoint", "已自动保存无痕快照 " + checkpoint->id);
    }
    log(PylonLogEntry::Level::info, agent.displayName, "执行提问：" + prefix(prompt, 60));

    coordinator_->runTurn(
        session, agent, std::move(promptText), std::move(history), policy, options,
        [turn](const AgentTurnEvent& event) {
            if (auto router = turn->router.lock()) turn->handle(*router, event);
        },
        std::move(storedPrompt));
}

} // namespace zerva
