/*
 * Runs agent turns, one current run per session, and keeps the approvals and questions they are
 * waiting on. runTurn() interrupts the session's earlier run, enters the new one and starts a
 * thread; there turnBody() waits for the guard's permit, builds the AgentTurn, runs the driver and
 * cleans up. The driver's events pass through TurnEventWrapper, which adds generated images,
 * reports the outcome to the guard and clears pending requests. mutex_ covers the run table, the
 * pending list and the closing flag, threadsMutex_ the thread list; outside callbacks are called
 * with neither held.
 */
#include "core/adapters/AgentExecutionCoordinator.hpp"

#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/adapters/GeneratedMediaDetector.hpp"
#include "core/adapters/LongLineMarkingLauncher.hpp"
#include "core/models/MessageText.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

// What runTurn() hands to the turn's thread. It carries its own launcher, driver factory and
// manifests directory, so turnBody() can go on when its weak reference to the coordinator no
// longer gives anything.
struct AgentExecutionCoordinator::TurnInputs {
    PylonSession session;
    AgentProfile agent;
    std::string prompt;
    std::vector<PylonMessage> history;
    SafetyPolicy policy;
    std::map<std::string, std::string> turnOptions;
    EventCallback onEvent;
    std::shared_ptr<ProcessLauncher> launcher;
    std::function<std::unique_ptr<AgentDriver>(AgentAdapterMode)> makeDriver;
    Path manifestsDirectory;
    StoredPrompt storedPrompt; // in place of `prompt`, when given
};

namespace {

// What one turn collected for media detection: the image references of its reply (as much of it as a
// stored reply keeps) and of its tool outputs, not the texts.
struct MediaAccumulator {
    // Guards the fields below. It is released before the receiver is called, so an event sent back
    // through the wrapper from there does not block on it.
    std::mutex mutex;
    GeneratedMediaDetector::ImageReferenceScanner reply;
    // Counts the whole streamed text, including the part beyond the limit that the scanner was not
    // given.
    size_t replyBytes = 0;
    GeneratedMediaDetector::ImageReferenceScanner toolOutputs;
    bool mediaEmitted = false;
    // Paths already passed on, whether the driver announced them or the detection at the end found
    // them.
    std::set<std::string> deliveredMedia;
};

// Sits between a driver and the caller's callback for one turn.
class TurnEventWrapper {
public:
    TurnEventWrapper(std::shared_ptr<AgentExecutionCoordinator> coordinator, std::shared_ptr<ActiveRun> run,
                     std::function<void(const AgentTurnEvent&)> onEvent,
                     std::shared_ptr<ProviderSafetyGuard> guard, AccountBucket bucket, SafetyPolicy policy,
                     std::string sessionID, std::optional<std::string> targetImagePath,
                     std::vector<std::string> uploadedImages, Timestamp startedAt,
                     bool imageGenerationRequested)
        : coordinator_(std::move(coordinator)), run_(std::move(run)), onEvent_(std::move(onEvent)),
          guard_(std::move(guard)), bucket_(bucket), policy_(std::move(policy)),
          sessionID_(std::move(sessionID)), targetImagePath_(std::move(targetImagePath)),
          uploadedImages_(std::move(uploadedImages)), startedAt_(startedAt),
          imageGenerationRequested_(imageGenerationRequested) {}

    // Notes what an event means for the turn, then passes it on. Completed and failed leave
    // through their own branches; the other kinds reach the last line unless they are dropped as
    // an image already delivered.
    void operator()(const AgentTurnEvent& event) {
        // An interrupted turn says nothing more, whatever its driver still sees, but for the end of a tool
        // call it had begun (an approval the interrupt refused): the call's card must not stay running.
        if (run_->interrupted() && !event.is<AgentTurnEvent::ToolComplete>()) return;
        // Set before the event is handed on: if the receiver throws while taking a completed or
        // failed, turnBody() sees the turn as ended and sends no second ending.
        if (event.isTerminal()) ended_ = true;
        using E = AgentTurnEvent;
        if (const auto* text = event.as<E::TextDelta>()) {
            std::lock_guard lock(media_.mutex);
            // The min keeps the unsigned subtraction from wrapping. Were the limit 100 with 90
            // bytes counted, a text of 40 would have room for 10 and raise the count to 130; for
            // the next text min gives 100, the room is 0 and nothing more is scanned.
            const size_t room =
                MessageText::kKeptBytes - std::min(media_.replyBytes, MessageText::kKeptBytes);
            media_.reply.append(std::string_view(text->text).substr(0, room));
            media_.replyBytes += text->text.size();
        } else if (const auto* tool = event.as<E::ToolComplete>()) {
            std::lock_guard lock(media_.mutex);
            // Separates the outputs, so that the end of one and the start of the next are not read
            // as one run of characters.
            media_.toolOutputs.append("\n");
            media_.toolOutputs.append(tool->output);
        } else if (const auto* resolved = event.as<E::ApprovalResolved>()) {
            // Covers a request that was settled without resolveApproval(). After that method the
            // entry is already gone and this call finds nothing to remove.
            if (coordinator_) coordinator_->clearPendingInteraction(resolved->id);
        } else if (const auto* answered = event.as<E::QuestionResolved>()) {
            if (coordinator_) coordinator_->clearPendingInteraction(answered->id);
        } else if (const auto* media = event.as<E::MediaGenerated>()) {
            std::lock_guard lock(media_.mutex);
            // insert() reports false for a path that is already in the set, and the repeated event
            // is dropped.
            if (!media_.deliveredMedia.insert(media->path).second) return;
        } else if (const auto* completed = event.as<E::Completed>()) {
            onCompleted(event, *completed);
            return;
        } else if (const auto* failed = event.as<E::Failed>()) {
            if (coordinator_) coordinator_->clearPendingInteractions(sessionID_);
            std::string message = failed->message;
            // The guard records the failure against the account's bucket, and the text it returns
            // takes the place of the driver's message in the event the receiver gets.
            if (guard_) message = guard_->classifyAndRecordFailure(message, std::nullopt, bucket_, policy_);
            onEvent_(E::failed(std::move(message)));
            return;
        }
        onEvent_(event);
    }

    // Whether the turn's completed or failed has come through.
    bool ended() const { return ended_; }

private:
    // `event` holds `completed`: it is passed on as it is, its final text not copied into a new event.
    void onCompleted(const AgentTurnEvent& event, const AgentTurnEvent::Completed& completed) {
        // The scanners are moved out under the lock so that the detection below runs without it.
        // Testing and setting mediaEmitted in the same locked step lets just one completed event
        // do the detection.
        bool alreadyDetected;
        GeneratedMediaDetector::ImageReferenceScanner reply, toolOutputs;
        {
            std::lock_guard lock(media_.mutex);
            alreadyDetected = media_.mediaEmitted;
            media_.mediaEmitted = true;
            reply = std::move(media_.reply);
            toolOutputs = std::move(media_.toolOutputs);
        }
        if (!alreadyDetected) {
            // The final text is read in place; when it is the streamed reply, its references come twice
            // and are taken once.
            GeneratedMediaDetector::ImageReferenceScanner finalText;
            if (completed.finalText) finalText.append(*completed.finalText);
            for (const auto& path : GeneratedMediaDetector::detectGeneratedImages(
                     {&finalText, &reply, &toolOutputs}, targetImagePath_, uploadedImages_, startedAt_,
                     imageGenerationRequested_)) {
                bool fresh;
                {
                    std::lock_guard lock(media_.mutex);
                    // The insert decides whether the path is sent: one the driver announced
                    // earlier with MediaGenerated gives false here.
                    fresh = media_.deliveredMedia.insert(path).second;
                }
                if (fresh) onEvent_(AgentTurnEvent::mediaGenerated(path));
            }
        }
        if (guard_) guard_->recordSuccess(bucket_);
        if (coordinator_) coordinator_->clearPendingInteractions(sessionID_);
        // Sent last, after the images found above, because it ends the turn. A receiver that looks
        // at the session's pending requests on this event finds those of the turn already cleared.
        onEvent_(event);
    }

    // A strong reference, so the coordinator outlives the wrapper. It is null when the coordinator
    // was gone before the turn was set up, hence the test before each use.
    std::shared_ptr<AgentExecutionCoordinator> coordinator_;
    std::shared_ptr<ActiveRun> run_;
    std::function<void(const AgentTurnEvent&)> onEvent_;
    std::shared_ptr<ProviderSafetyGuard> guard_;
    AccountBucket bucket_;
    SafetyPolicy policy_;
    std::string sessionID_;
    std::optional<std::string> targetImagePath_;
    std::vector<std::string> uploadedImages_;
    Timestamp startedAt_;
    bool imageGenerationRequested_;
    MediaAccumulator media_;
    // Atomic because it is written and read without the media lock.
    std::atomic<bool> ended_ = false;
};

} // namespace

// runTurn() calls weak_from_this(), which gives a usable pointer only for an object that a
// shared_ptr owns; making the coordinator here sees to that.
std::shared_ptr<AgentExecutionCoordinator> AgentExecutionCoordinator::make(Dependencies deps) {
    return std::make_shared<AgentExecutionCoordinator>(std::move(deps));
}

// A dependency left out gets its default: the POSIX launcher, the driver table through
// makeAgentDriver, the registry's manifests directory. The guard is shared, because a turn must be
// able to give its slot back after the coordinator has gone.
AgentExecutionCoordinator::AgentExecutionCoordinator(Dependencies deps)
    : launcher_(deps.launcher ? std::move(deps.launcher) : makePosixProcessLauncher()),
      makeDriver_(deps.makeDriver ? std::move(deps.makeDriver) : makeAgentDriver),
      manifestsDirectory_(deps.manifestsDirectory
                              ? *deps.manifestsDirectory
                              : AgentAdapterManifestRegistry::defaultManifestsDirectory()),
      guard_(std::make_shared<ProviderSafetyGuard>()) {}

AgentExecutionCoordinator::~AgentExecutionCoordinator() {
    // Cleared first: shutdown() reaches this callback through interruptAll(), and it would then
    // run while the object is being destroyed.
    onActiveRunsChanged = nullptr;
    shutdown();
}

// Refuses new turns, cancels the current ones, then waits for the turn threads. Returns how many
// runs it interrupted, not how many threads it waited for; threads of runs interrupted earlier are
// waited for too.
int AgentExecutionCoordinator::shutdown(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    const int interrupted = interruptAll();
    const auto self = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        // A runTurn() racing with the start of the shutdown may still add one (already cancelled) turn.
        std::vector<TurnThread> threads;
        {
            // The list is swapped out so that threadsMutex_ is free during the wait. A thread that
            // startThread() adds meanwhile lands in the emptied list, and the next pass takes it.
            std::lock_guard lock(threadsMutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        {
            std::unique_lock lock(threadEnds_->mutex);
            // The calling thread counts as finished. If a turn's own thread runs this, its done
            // flag cannot become true before this call returns, and waiting for it would use up
            // the whole grace.
            threadEnds_->ended.wait_until(lock, deadline, [&] {
                return std::all_of(threads.begin(), threads.end(),
                                   [&](const TurnThread& t) { return *t.done || t.thread.get_id() == self; });
            });
        }
        for (auto& t : threads) {
            // Only an owner that let go on a turn's own thread without calling shutdown() first gets here
            // for that thread; it ends right after this call returns and touches nothing of ours.
            if (t.thread.get_id() == self)
                t.thread.detach();
            else if (t.thread.joinable())
                t.thread.join();
        }
    }
    return interrupted;
}

std::string AgentExecutionCoordinator::promptPreview(std::string_view prompt) {
    return Text::oneLinePrefix(prompt, 100);
}

// Raises short limits to 30 seconds: a policy of 10 gives 30, one of 600 stays 600. The same value
// bounds the wait for a slot and the driver's run.
int64_t AgentExecutionCoordinator::turnTimeoutSeconds(const SafetyPolicy& policy) {
    return std::max<int64_t>(policy.turnTimeoutSeconds, 30);
}

// Takes the prompt by value, so a text that was moved in is extended in place. Without notes it
// comes back unchanged.
std::string AgentExecutionCoordinator::preparePrompt(std::string prompt, const AgentProfile& agent,
                                                     const std::map<std::string, std::string>& settings,
                                                     const std::optional<std::string>& targetImagePath) {
    std::string notes = promptNotes(agent, settings, targetImagePath);
    if (!notes.empty()) prompt.insert(0, notes);
    return prompt;
}

// Builds the instructions that go before the user's text, from the effective settings. Returns an
// empty string when none applies, which lets turnBody() leave a stored prompt where it is.
std::string AgentExecutionCoordinator::promptNotes(const AgentProfile& agent,
                                                   const std::map<std::string, std::string>& settings,
                                                   const std::optional<std::string>& targetImagePath) {
    auto setting = [&](const char* key) -> std::optional<std::string> {
        auto it = settings.find(key);
        if (it == settings.end()) return std::nullopt;
        return it->second;
    };
    std::vector<std::string> notes;
    // Both are needed, since the note tells the agent to save the picture at that path. An absent
    // setting is nullopt and does not equal "true".
    if (setting("image_gen") == "true" && targetImagePath) {
        // An absent, empty or "auto" ratio leaves the format to the model; another value, say
        // "16:9", goes into the note as it stands.
        auto ratio = setting("image_aspect_ratio");
        std::string aspect = !ratio || ratio->empty() || *ratio == "auto" ? "由模型自动决定最合适的画幅比例"
                                                                          : "画幅比例请设为 " + *ratio;
        notes.push_back("[图片生成请求] 请调用你的原生生图工具或图像生成能力为下方需求生成高质量图片（" +
                        aspect + "），务必将生成的 PNG 图片保存或复制到：" + *targetImagePath +
                        " ，并在最终回复中明确附带生成图片的文件绝对路径。");
    }
    std::string_view kind = rawValue(agent.kind);
    // Only the exact value "false" adds this note; an absent web_search adds nothing. An agent
    // that supports workspaces does not get it, whatever its kind.
    if (!agent.supportsWorkspaces && (kind == "gemini" || kind == "gpt") && setting("web_search") == "false")
        notes.push_back("[对话设置] 当前已关闭联网搜索，请优先基于模型自身知识作答，不要主动联网查询。");
    if (notes.empty()) return {};
    // Two notes A and B become A, a line break, B and an empty line, after which the user's text
    // begins.
    return Text::join(notes, "\n") + "\n\n";
}

// Starts the turn and returns without waiting for it. The earlier run of the session is
// interrupted before mutex_ is taken here, because interrupt() takes that mutex itself.
void AgentExecutionCoordinator::runTurn(const PylonSession& session, const AgentProfile& agent,
                                        std::string prompt, std::vector<PylonMessage> history,
                                        SafetyPolicy safetyPolicy,
                                        std::map<std::string, std::string> turnOptions, EventCallback onEvent,
                                        StoredPrompt storedPrompt) {
    interrupt(session.id);
    // The preview must be made before the prompt is moved into the inputs below. With a stored
    // prompt it comes from the first piece.
    auto run = std::make_shared<ActiveRun>(session.id, agent.id, agent.displayName, agent.kind, session.cwd,
                                           promptPreview(storedPrompt ? storedPrompt.pieces()[0] : prompt));
    {
        // The closing flag is tested and the run entered under one lock. So a run is either in the
        // table when shutdown() calls interruptAll(), and is cancelled there, or it is turned
        // away.
        std::lock_guard lock(mutex_);
        if (closing_) return; // the gateway is shutting down: nothing starts any more
        activeRuns_[session.id] = run;
    }
    notifyActiveRunsChanged();
    auto in = std::make_shared<TurnInputs>(TurnInputs{session, agent, std::move(prompt), std::move(history),
                                                      std::move(safetyPolicy), std::move(turnOptions),
                                                      std::move(onEvent), launcher_, makeDriver_,
                                                      manifestsDirectory_, std::move(storedPrompt)});
    // The thread gets a weak reference, so a turn that is still waiting for its slot does not keep
    // the coordinator alive.
    std::weak_ptr<AgentExecutionCoordinator> weak = weak_from_this();
    startThread([weak, run, in] { turnBody(weak, run, in); });
}

// Runs the body on a new thread and, on the way, collects the threads that have finished, so the
// list does not grow with the number of turns run.
void AgentExecutionCoordinator::startThread(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<TurnThread> finished;
    {
        std::lock_guard lock(threadsMutex_);
        // Threads still running move to the front and finished ones behind `split`. The latter are
        // taken out under the lock and joined after it is released.
        auto split =
            std::partition(threads_.begin(), threads_.end(), [](const TurnThread& t) { return !*t.done; });
        std::move(split, threads_.end(), std::back_inserter(finished));
        threads_.erase(split, threads_.end());
        // The thread holds its own copy of the threadEnds_ pointer rather than `this`, as the
        // coordinator may be gone when the body returns. Setting `done` under that mutex keeps
        // shutdown() from testing the flag, missing the notification and then going to sleep.
        threads_.push_back({std::thread([ends = threadEnds_, body = std::move(body), done] {
                                body();
                                std::lock_guard lock(ends->mutex);
                                *done = true;
                                ends->ended.notify_all();
                            }),
                            done});
    }
    for (auto& t : finished)
        t.thread.join(); // they have set `done` as their very last step
}

// The whole life of a turn on its own thread. The order at the end matters: report a fault, give
// the slot back, let go of the turn and the wrapper, then take the run out of the table.
void AgentExecutionCoordinator::turnBody(std::weak_ptr<AgentExecutionCoordinator> weak,
                                         std::shared_ptr<ActiveRun> run, std::shared_ptr<TurnInputs> in) {
    std::shared_ptr<ProviderSafetyGuard> guard;
    // The strong reference lasts for this statement only; the guard is kept by itself through the
    // wait for the slot.
    if (auto coordinator = weak.lock()) guard = coordinator->guard_;
    const AccountBucket bucket = accountBucketFrom(in->agent.kind);

    std::optional<SafetyPermit> permit;
    if (guard) {
        // A queued turn waits for its slot no longer than it would be allowed to run.
        auto acquired = guard->acquire(in->agent.kind, in->policy, run->stopToken(),
                                       std::chrono::seconds(turnTimeoutSeconds(in->policy)));
        if (const auto* refusal = std::get_if<SafetyError>(&acquired)) {
            // There is no wrapper yet, so the refusal goes straight to the receiver and is not
            // recorded as a failure of the agent. An interrupted run stays silent.
            if (!run->interrupted() && !run->stopToken().stop_requested())
                in->onEvent(AgentTurnEvent::failed(refusal->description()));
            if (auto coordinator = weak.lock()) coordinator->removeRun(run);
            return;
        }
        permit = std::get<SafetyPermit>(acquired);
    }

    // A fault anywhere in the turn (an exception of a driver, memory exhausted) ends the turn as failed,
    // never the gateway, and the slot is still given back below.
    AgentTurn turn;
    std::shared_ptr<TurnEventWrapper> wrapper;
    std::optional<std::string> fault;
    try {
        // The turn's options win over the agent's own settings: web_search "true" in the agent and
        // "false" in the options gives "false".
        std::map<std::string, std::string> settings = in->agent.effectiveSettings();
        for (const auto& [k, v] : in->turnOptions)
            settings[k] = v;
        // Must come before the prompt is moved away below. It reads the user's text as it was
        // given, without the notes that are put before it later.
        std::vector<std::string> uploaded =
            GeneratedMediaDetector::extractUploadedImagePaths(in->storedPrompt.piecesOr(in->prompt));
        auto imageGen = settings.find("image_gen");
        bool imageGenerationRequested = imageGen != settings.end() && imageGen->second == "true";
        std::optional<std::string> targetImagePath;
        // Without an image request the path stays empty, and promptNotes() then adds no image
        // note.
        if (imageGenerationRequested) targetImagePath = GeneratedMediaDetector::prepareTargetImagePath();
        // The prompt and the history move on to the turn: a long one is not held twice.
        if (!in->storedPrompt)
            turn.prompt = preparePrompt(std::move(in->prompt), in->agent, settings, targetImagePath);
        else if (std::string notes = promptNotes(in->agent, settings, targetImagePath); notes.empty())
            turn.storedPrompt = std::move(in->storedPrompt);
        else
            turn.prompt = in->storedPrompt.take(std::move(notes));
        // Taken before the driver starts, so that whatever the agent writes during the turn is
        // later than this mark, which goes to the image detection.
        Timestamp startedAt = Dates::now();

        // Taken only now that the wait for the slot is over. It may be null; the turn is still
        // run, and the driver finds turn.coordinator empty.
        std::shared_ptr<AgentExecutionCoordinator> coordinator = weak.lock();
        // The receiver is copied, not moved, because the refusal in awayFromSlot and the fault
        // report below still call in->onEvent.
        wrapper = std::make_shared<TurnEventWrapper>(coordinator, run, in->onEvent, guard, bucket, in->policy,
                                                     in->session.id, targetImagePath, uploaded, startedAt,
                                                     imageGenerationRequested);
        turn.coordinator = coordinator;
        turn.run = run;
        turn.session = in->session;
        turn.agent = in->agent;
        turn.history = std::move(in->history);
        turn.settings = std::move(settings);
        turn.uploadedImages = std::move(uploaded);
        turn.timeoutSeconds = turnTimeoutSeconds(in->policy);
        turn.policy = in->policy;
        if (in->agent.mode == AgentAdapterMode::nativeRuntime && coordinator &&
            coordinator->mcpServersProvider)
            turn.mcpServers = coordinator->mcpServersProvider();
        turn.manifestsDirectory = in->manifestsDirectory;
        // A line of the agent's too long to read leaves its notice in the reply where it was. Held weakly:
        // the run holds the child, which holds this.
        turn.launcher = std::make_shared<LongLineMarkingLauncher>(
            in->launcher, [weakWrapper = std::weak_ptr<TurnEventWrapper>(wrapper)](std::string notice) {
                // A notice that arrives after the turn has let go of its wrapper is dropped.
                if (auto events = weakWrapper.lock()) (*events)(AgentTurnEvent::textDelta(std::move(notice)));
            });
        turn.onEvent = [wrapper](const AgentTurnEvent& event) { (*wrapper)(event); };
        if (guard && permit && permit->enforced) {
            // Holds `permit`, a local of this function, by reference, so it must not be called
            // after turnBody() has returned. The turn that carries it is cleared below while
            // `permit` still exists.
            turn.awayFromSlot = [&permit, guard, run, in](const std::function<void()>& wait) {
                guard->release(*permit);
                // Emptied together with the release: if the wait throws or the return is refused,
                // the clean-up at the end finds no permit and does not give the slot back twice.
                permit.reset();
                wait();
                auto back = guard->acquire(in->agent.kind, in->policy, run->stopToken(),
                                           std::chrono::seconds(turnTimeoutSeconds(in->policy)));
                if (const auto* refusal = std::get_if<SafetyError>(&back)) {
                    // Told as an initial refusal is: it is the guard's own text, not the agent's failure.
                    if (!run->interrupted() && !run->stopToken().stop_requested())
                        in->onEvent(AgentTurnEvent::failed(refusal->description()));
                    return false;
                }
                permit = std::get<SafetyPermit>(back);
                // A stop during the wait ends the turn even though the slot was regained. The
                // permit is then held again and goes back at the end of turnBody().
                return !run->stopToken().stop_requested();
            };
        }
        coordinator.reset(); // the turn and its wrapper keep their own references

        if (auto driver = in->makeDriver(in->agent.mode)) {
            // A driver that does not read the stored prompt gets its text in turn.prompt instead,
            // so the text is taken out before run().
            if (turn.storedPrompt && !driver->readsStoredPrompt()) turn.prompt = turn.storedPrompt.take();
            driver->run(turn);
        } else
            turn.onEvent(AgentTurnEvent::failed("没有可用于该适配模式的驱动"));
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    // Says nothing if the turn has already ended: a driver that sends completed and then throws
    // adds no second ending. Without a wrapper the exception came from the set-up above, and the
    // event goes directly to the receiver.
    if (fault && !(wrapper && wrapper->ended()) && !run->interrupted()) {
        AgentTurnEvent failed = AgentTurnEvent::failed("智能体运行出错：" + *fault);
        try {
            if (wrapper)
                (*wrapper)(failed);
            else
                in->onEvent(failed);
        } catch (...) { // the receiver itself failed: nobody is left to tell
        }
    }

    // There is no permit here if awayFromSlot gave the slot up and was refused its return.
    if (guard && permit) guard->release(*permit);
    // The turn and the wrapper hold strong references to the coordinator. If these are the last,
    // it is destroyed here on the turn's own thread, which is the case shutdown() detaches for,
    // and the lock() below gives null.
    turn = AgentTurn{};
    wrapper.reset();
    if (auto owner = weak.lock()) owner->removeRun(run);
}

void AgentExecutionCoordinator::removeRun(const std::shared_ptr<ActiveRun>& run) {
    bool removed = false;
    std::vector<std::pair<std::string, PendingEntry>> dropped; // callbacks die after the lock is released
    {
        std::lock_guard lock(mutex_);
        auto it = activeRuns_.find(run->sessionID);
        // Compares the run itself, not just the session. When runTurn() has already entered a
        // newer run for the session, the ended one must not remove it.
        if (it != activeRuns_.end() && it->second == run) {
            activeRuns_.erase(it);
            removed = true;
        }
        // Nothing the ended run asked can be answered any more; while it was its session's current run,
        // nothing else of that session is pending either.
        auto keep = std::stable_partition(pending_.begin(), pending_.end(), [&](const auto& p) {
            // If run A was replaced by run B in the same session, `removed` is false and only
            // entries owned by A go, so B's question stays. If A was still current, entries of the
            // session without an owner go too.
            const PendingEntry& e = p.second;
            return e.owner != run && !(removed && e.snapshot.sessionID == run->sessionID);
        });
        std::move(keep, pending_.end(), std::back_inserter(dropped));
        pending_.erase(keep, pending_.end());
    }
    if (removed) notifyActiveRunsChanged();
}

// To be called without mutex_ held: a receiver that asks for activeRunSnapshots() from here would
// otherwise need the lock its own thread has.
void AgentExecutionCoordinator::notifyActiveRunsChanged() {
    if (onActiveRunsChanged) onActiveRunsChanged();
}

// True from the moment runTurn() enters the run, so also while the turn waits for its slot. False
// as soon as interrupt() takes it out, even if its thread is still winding down.
bool AgentExecutionCoordinator::isRunning(std::string_view sessionID) const {
    std::lock_guard lock(mutex_);
    return activeRuns_.count(std::string(sessionID)) > 0;
}

std::vector<ActiveRunSnapshot> AgentExecutionCoordinator::activeRunSnapshots() const {
    std::vector<ActiveRunSnapshot> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, run] : activeRuns_)
            out.push_back(run->snapshot);
    }
    // Newest first. The table is ordered by session id, and the stable sort keeps that order for
    // runs with equal start times.
    std::stable_sort(out.begin(), out.end(), [](const ActiveRunSnapshot& a, const ActiveRunSnapshot& b) {
        return a.startedAt > b.startedAt;
    });
    return out;
}

// Takes the run out of the table first, so the later removeRun() of its thread finds no entry and
// does not notify a second time. Without a current run it still clears the session's pending
// requests.
void AgentExecutionCoordinator::interrupt(const std::string& sessionID) {
    std::shared_ptr<ActiveRun> run;
    {
        std::lock_guard lock(mutex_);
        auto it = activeRuns_.find(sessionID);
        if (it != activeRuns_.end()) {
            run = it->second;
            activeRuns_.erase(it);
        }
    }
    clearPendingInteractions(sessionID);
    if (run) {
        run->cancel();
        notifyActiveRunsChanged();
    }
}

// Empties both tables in one locked step, so no request is left behind for a run that is about to
// be cancelled. The callbacks in `dropped` are destroyed uncalled after the lock is released.
int AgentExecutionCoordinator::interruptAll() {
    std::map<std::string, std::shared_ptr<ActiveRun>> runs;
    std::vector<std::pair<std::string, PendingEntry>> dropped;
    {
        std::lock_guard lock(mutex_);
        runs.swap(activeRuns_);
        dropped.swap(pending_);
    }
    for (auto& [id, run] : runs)
        run->cancel();
    if (!runs.empty()) notifyActiveRunsChanged();
    return static_cast<int>(runs.size());
}

// Returns false when the owner is no longer its session's current run. An entry without an owner
// is accepted without that test.
bool AgentExecutionCoordinator::storePending(const std::string& id, PendingEntry entry) {
    PendingEntry replaced; // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    if (entry.owner) {
        // interrupt() and the run's end take the run out of the table first, then drop its entries, so
        // a registration either comes before and is dropped with them, or finds the run gone.
        auto it = activeRuns_.find(entry.owner->sessionID);
        if (it == activeRuns_.end() || it->second != entry.owner) {
            replaced = std::move(entry);
            return false;
        }
    }
    // A repeated id takes over the earlier entry's place in the list, and the earlier callback is
    // dropped without being called.
    for (auto& [key, existing] : pending_) {
        if (key == id) {
            replaced = std::exchange(existing, std::move(entry));
            return true;
        }
    }
    pending_.emplace_back(id, std::move(entry));
    return true;
}

// False means that nothing was stored and `onResolve` will not be called, so the caller must not
// start waiting for an answer. registerPendingQuestion() keeps the same rule.
bool AgentExecutionCoordinator::registerPendingApproval(const std::string& id, const std::string& sessionID,
                                                        const std::string& agentID,
                                                        const std::string& toolName, const std::string& title,
                                                        const std::string& reason, const std::string& summary,
                                                        ApprovalCallback onResolve,
                                                        std::shared_ptr<const ActiveRun> run) {
    PendingEntry entry;
    // Filled by position, so the values must follow the order of the snapshot's fields. The last
    // three are the options and the two allow flags, which an approval does not use.
    entry.snapshot = {id,        PendingInteractionSnapshot::Kind::approval,
                      sessionID, agentID,
                      toolName,  title,
                      reason,    summary,
                      {},        false,
                      false};
    entry.onResolveApproval = std::move(onResolve);
    entry.owner = std::move(run);
    return storePending(id, std::move(entry));
}

bool AgentExecutionCoordinator::registerPendingQuestion(
    const std::string& id, const std::string& sessionID, const std::string& agentID, const std::string& title,
    const std::string& question, std::vector<AgentPromptOption> options, bool allowMultiple,
    bool allowFreeText, QuestionCallback onResolve, std::shared_ptr<const ActiveRun> run) {
    PendingEntry entry;
    // The same positional order as for an approval: the question's text stands where an approval
    // has its reason, and the summary is empty.
    entry.snapshot = {id,
                      PendingInteractionSnapshot::Kind::question,
                      sessionID,
                      agentID,
                      "AskUserQuestion",
                      title,
                      question,
                      "",
                      std::move(options),
                      allowMultiple,
                      allowFreeText};
    entry.onResolveQuestion = std::move(onResolve);
    entry.owner = std::move(run);
    return storePending(id, std::move(entry));
}

std::optional<AgentExecutionCoordinator::PendingEntry>
AgentExecutionCoordinator::takePending(const std::string& requestID, PendingInteractionSnapshot::Kind kind) {
    std::lock_guard lock(mutex_);
    // An entry of the other kind is left alone: taking it would drop its callback, and its turn would wait
    // for an answer that never comes.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) {
        return p.first == requestID && p.second.snapshot.kind == kind;
    });
    // An empty id takes the first entry of the kind, and the list is in order of registration.
    // With approval a, question q and approval b pending, an empty id takes q for a question and a
    // for an approval; an unknown, non-empty id takes nothing.
    if (it == pending_.end() && requestID.empty())
        it = std::find_if(pending_.begin(), pending_.end(),
                          [&](const auto& p) { return p.second.snapshot.kind == kind; });
    if (it == pending_.end()) return std::nullopt;
    // Removed under the lock, so of two answers to the same request just one gets the entry and
    // its callback; the other gets nullopt.
    PendingEntry entry = std::move(it->second);
    pending_.erase(it);
    return entry;
}

std::optional<PendingInteractionSnapshot>
AgentExecutionCoordinator::resolveApproval(const std::string& requestID, bool approved,
                                           const std::optional<std::string>& message) {
    auto entry = takePending(requestID, PendingInteractionSnapshot::Kind::approval);
    if (!entry) return std::nullopt;
    // Called after takePending() has released the lock, so the callback may use the coordinator.
    // It runs on the thread of whoever gave the answer.
    if (entry->onResolveApproval) entry->onResolveApproval(approved, message);
    return entry->snapshot;
}

std::optional<PendingInteractionSnapshot>
AgentExecutionCoordinator::resolveQuestion(const std::string& requestID,
                                           const std::vector<std::string>& selectedValues,
                                           const std::optional<std::string>& freeText) {
    // An approval's id matches nothing here: the result is nullopt and the approval stays open.
    auto entry = takePending(requestID, PendingInteractionSnapshot::Kind::question);
    if (!entry) return std::nullopt;
    if (entry->onResolveQuestion) entry->onResolveQuestion(selectedValues, freeText);
    return entry->snapshot;
}

// Returns copies in order of registration. A filter that is absent or empty lets everything
// through; if both are given, both must match. Agent ids are compared without regard to case, so
// "GPT" finds "gpt", while session ids must be equal.
std::vector<PendingInteractionSnapshot>
AgentExecutionCoordinator::listPendingInteractions(const std::optional<std::string>& sessionID,
                                                   const std::optional<std::string>& agentID) const {
    std::vector<PendingInteractionSnapshot> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : pending_) {
        const auto& s = entry.snapshot;
        if (sessionID && !sessionID->empty() && *sessionID != s.sessionID) continue;
        if (agentID && !agentID->empty() && !Text::equalsIgnoringCase(*agentID, s.agentID)) continue;
        out.push_back(s);
    }
    return out;
}

// Drops the entry without calling its callback; whoever settled the request has to tell the
// waiting turn.
void AgentExecutionCoordinator::clearPendingInteraction(const std::string& id) {
    removePendingIf([&](const PendingEntry&, const std::string& key) { return key == id; });
}

// Takes every entry of the session, whichever run owns it, again without calling the callbacks.
void AgentExecutionCoordinator::clearPendingInteractions(const std::string& sessionID) {
    removePendingIf(
        [&](const PendingEntry& e, const std::string&) { return e.snapshot.sessionID == sessionID; });
}

// `test` runs with mutex_ held, so it must not call a method that takes it. The entries that stay
// keep their order, which takePending() relies on for an empty id.
void AgentExecutionCoordinator::removePendingIf(
    const std::function<bool(const PendingEntry&, const std::string&)>& test) {
    std::vector<std::pair<std::string, PendingEntry>> removed; // callbacks die after the lock is released
    {
        std::lock_guard lock(mutex_);
        auto keep = std::stable_partition(pending_.begin(), pending_.end(),
                                          [&](const auto& p) { return !test(p.second, p.first); });
        std::move(keep, pending_.end(), std::back_inserter(removed));
        pending_.erase(keep, pending_.end());
    }
}

} // namespace zerva
