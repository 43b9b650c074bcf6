// The per-session prompt queue (listing, snapshot broadcast, drain) and the desktop queue monitor, which
// polls the agents' own stores while sockets are connected: queue changes, new native sessions, changes of
// a bound session made on the Mac, and router-queued prompts that may start once the desktop app is idle.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/JsonPrettyWriter.hpp"
#include "platform/Text.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace zerva {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Stops a thread that may be the caller itself (its last job or tick let go of the router).
void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

std::optional<std::string> safeID(const std::optional<std::string>& id) {
    if (!id || !NativeSessionReader::isSafeSessionID(*id)) return std::nullopt;
    return id;
}

} // namespace

// One thread running posted jobs in order. Its state is shared with the thread, so a detached thread
// (the destructor ran on it) finishes its job safely and then ends.
class ZervaRouter::PromptStartWorker {
public:
    PromptStartWorker() : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(state->mutex);
                    state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
                    if (state->stopping) return;
                    job = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                job();
            }
        });
    }
    ~PromptStartWorker() {
        std::deque<std::function<void()>> dropped; // destroyed after the lock is released
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
            dropped.swap(state_->jobs);
        }
        state_->changed.notify_all();
        joinOrDetach(thread_);
    }
    PromptStartWorker(const PromptStartWorker&) = delete;
    PromptStartWorker& operator=(const PromptStartWorker&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(state_->mutex);
            state_->jobs.push_back(std::move(job));
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> jobs; // guarded by mutex
        bool stopping = false;                  // guarded by mutex
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Calls `tick` 1.2 s after each resume() and then every 1.5 s until paused; a long tick delays the next one.
// One thread for the router's lifetime, made on the first resume: sockets come and go far more often than
// a thread should be started and joined.
class ZervaRouter::QueueMonitorTimer {
public:
    explicit QueueMonitorTimer(std::function<void()> tick) : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_, tick = std::move(tick)] {
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->changed.wait(lock, [&] { return state->stopped || state->running; });
                if (state->stopped) return;
                const SteadyClock::time_point due = state->next;
                if (SteadyClock::now() < due) {
                    state->changed.wait_until(lock, due); // woken early by any change: looked at again
                    continue;
                }
                state->ticking = true;
                lock.unlock();
                tick();
                lock.lock();
                state->ticking = false;
                // A resume during the tick chose its own start.
                if (state->next == due)
                    state->next = std::max(due + std::chrono::milliseconds(1500), SteadyClock::now());
                state->changed.notify_all();
            }
        });
    }
    ~QueueMonitorTimer() {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopped = true;
        }
        state_->changed.notify_all();
        joinOrDetach(thread_);
    }
    QueueMonitorTimer(const QueueMonitorTimer&) = delete;
    QueueMonitorTimer& operator=(const QueueMonitorTimer&) = delete;

    bool running() const {
        std::lock_guard lock(state_->mutex);
        return state_->running;
    }
    void resume() {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->running) return;
            state_->running = true;
            state_->next = SteadyClock::now() + std::chrono::milliseconds(1200);
        }
        state_->changed.notify_all();
    }
    // No tick starts after this; one already running may still be finishing (see awaitTick).
    void pause() {
        {
            std::lock_guard lock(state_->mutex);
            state_->running = false;
        }
        state_->changed.notify_all();
    }
    // Returns once a tick running now is over, unless resumed meanwhile or called from the tick itself.
    void awaitTick() {
        if (thread_.get_id() == std::this_thread::get_id()) return;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->ticking || state_->running || state_->stopped; });
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false;           // guarded by mutex
        bool running = false;           // guarded by mutex
        bool ticking = false;           // guarded by mutex
        SteadyClock::time_point next{}; // guarded by mutex
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

std::shared_ptr<WebSocketClientSink>
ZervaRouter::connectedSink(const std::weak_ptr<WebSocketClientSink>& sink) {
    std::shared_ptr<WebSocketClientSink> live = sink.lock();
    if (!live) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(live->connectionID());
    return it != sockets_.end() && !it->second.sink.expired() ? live : nullptr;
}

Json ZervaRouter::queuedPromptsJSON(const std::string& sessionID,
                                    const std::optional<std::string>& externalSessionID,
                                    const AgentProfile& agent) {
    std::vector<QueuedWSPrompt> queue;
    {
        std::lock_guard lock(mutex_);
        if (auto it = queuedPromptsBySession_.find(sessionID); it != queuedPromptsBySession_.end())
            queue = it->second;
    }
    const auto listedAt = static_cast<int64_t>(Dates::toUnixSeconds(now()) * 1000);
    Json listing = Json::array();
    std::set<std::string> listed;
    for (const QueuedWSPrompt& prompt : queue) {
        listed.insert(prompt.id);
        listing.push_back({{"id", prompt.id},
                           {"session_id", sessionID},
                           {"text", prompt.text},
                           {"source", "zerva"},
                           {"created_at_ms", listedAt}});
    }
    if (auto lookup = safeID(externalSessionID ? externalSessionID : std::optional<std::string>(sessionID))) {
        for (const auto& native : NativeSessionReader::loadQueuedPrompts(*lookup, agent.kind)) {
            if (!listed.insert(native.id).second) continue;
            listing.push_back({{"id", native.id},
                               {"session_id", sessionID},
                               {"text", native.text},
                               {"source", native.source},
                               {"created_at_ms", native.createdAtMs}});
        }
    }
    return listing;
}

void ZervaRouter::broadcastQueueSnapshot(const std::string& sessionID, const AgentProfile& agent,
                                         const std::shared_ptr<WebSocketClientSink>& primarySink) {
    std::optional<std::string> external;
    if (NativeSessionReader::isSafeSessionID(sessionID))
        if (auto session = sessionStore_->summary(sessionID)) external = session->externalSessionID;
    Json listing = queuedPromptsJSON(sessionID, external, agent);
    auto lookup = safeID(external ? external : std::optional<std::string>(sessionID));
    bool desktopRunning = lookup && NativeSessionReader::isDesktopSessionActivelyRunning(*lookup, agent.kind);
    broadcastInteractionEvent("queue.updated", agent.id,
                              {{"session_id", sessionID},
                               {"queued_prompts", std::move(listing)},
                               {"desktop_running", desktopRunning}},
                              primarySink);
}

void ZervaRouter::drainNextQueuedWSPrompt(const std::string& sessionID,
                                          const std::shared_ptr<WebSocketClientSink>& fallbackSink) {
    for (;;) {
        QueuedWSPrompt next;
        size_t left = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = queuedPromptsBySession_.find(sessionID);
            if (it == queuedPromptsBySession_.end() || it->second.empty()) {
                if (it != queuedPromptsBySession_.end()) queuedPromptsBySession_.erase(it);
                activeWSSessions_.erase(sessionID);
                freedWSSessions_.insert(sessionID);
                return;
            }
            next = std::move(it->second.front());
            it->second.erase(it->second.begin());
            left = it->second.size();
            if (left == 0) queuedPromptsBySession_.erase(it);
            activeWSSessions_.insert(sessionID);
        }
        std::shared_ptr<WebSocketClientSink> chosen = connectedSink(next.sink);
        if (!chosen) chosen = connectedSink(fallbackSink);
        if (!chosen) continue; // nobody to run it for: dropped

        // Written around the prompt, which a payload tree would copy once more; keys in dumpCompact's order.
        chosen->sendText(eventText(
            "prompt.dequeued",
            [&](std::string& out) {
                out += R"({"queue_count":)" + std::to_string(left) + R"(,"queue_id":)";
                JsonPrettyWriter::appendQuoted(out, next.id);
                out += R"(,"session_id":)";
                JsonPrettyWriter::appendQuoted(out, sessionID);
                out += R"(,"text":)";
                JsonPrettyWriter::appendQuoted(out, next.text);
                out += '}';
            },
            next.text.size() + next.text.size() / 8 + sessionID.size() + next.id.size() + 96));
        // The summary names the agent: the session's messages are not read for it.
        if (auto session = sessionStore_->summary(sessionID)) {
            AgentProfile agent = resolveEffectiveAgent(
                session->agentID.empty() ? std::nullopt : std::optional<std::string>(session->agentID),
                next.targetID);
            broadcastQueueSnapshot(sessionID, agent, chosen);
        }
        std::shared_ptr<PromptStartWorker> starter;
        {
            std::lock_guard lock(mutex_);
            if (!promptStarter_) promptStarter_ = std::make_shared<PromptStartWorker>();
            starter = promptStarter_;
        }
        starter->post([weak = weak_from_this(), sessionID, next = std::move(next), chosen]() mutable {
            if (auto router = weak.lock())
                router->startWSPromptTurn(sessionID, std::move(next.text), next.options, next.targetID,
                                          chosen);
        });
        return;
    }
}

void ZervaRouter::startNativeQueueMonitorIfNeeded() {
    if (!nativeQueueMonitorTimer_)
        nativeQueueMonitorTimer_ = std::make_shared<QueueMonitorTimer>([weak = weak_from_this()] {
            if (auto router = weak.lock()) router->pollNativeDesktopQueues();
        });
    else if (nativeQueueMonitorTimer_->running())
        return;
    lastBroadcastQueueDigest_.clear();
    lastBroadcastFileFingerprint_.clear();
    lastBroadcastIndexFingerprint_.clear();
    nativeQueueMonitorTimer_->resume();
}

void ZervaRouter::stopNativeQueueMonitor() {
    std::shared_ptr<QueueMonitorTimer> timer;
    {
        std::lock_guard lock(mutex_);
        // Paused under the lock, so that a socket registering meanwhile resumes it after this.
        timer = nativeQueueMonitorTimer_;
        if (timer) timer->pause();
        lastBroadcastQueueDigest_.clear();
        lastBroadcastFileFingerprint_.clear();
        lastBroadcastIndexFingerprint_.clear();
    }
    if (timer) timer->awaitTick();
}

void ZervaRouter::pollNativeDesktopQueues() {
    std::vector<SocketState> states;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, state] : sockets_)
            states.push_back(state);
    }
    std::set<std::string> agentsSeen;
    for (const SocketState& state : states) {
        std::shared_ptr<WebSocketClientSink> sink = state.sink.lock();
        if (!sink) continue;
        const AgentProfile agent = resolveEffectiveAgent(state.defaultAgentID, state.defaultTargetID);

        if (agentsSeen.insert(agent.id).second) {
            std::string fingerprint = NativeSessionReader::nativeSessionIndexFingerprint(agent.kind);
            if (!fingerprint.empty()) {
                std::vector<std::shared_ptr<WebSocketClientSink>> recipients;
                {
                    std::lock_guard lock(mutex_);
                    auto [it, fresh] = lastBroadcastIndexFingerprint_.try_emplace(agent.id, fingerprint);
                    bool changed = !fresh && it->second != fingerprint;
                    it->second = fingerprint;
                    if (changed) {
                        for (const auto& [id, other] : sockets_) {
                            bool matches = agent.id.empty() || !other.defaultAgentID ||
                                           other.defaultAgentID->empty() ||
                                           Text::equalsIgnoringCase(*other.defaultAgentID, agent.id);
                            if (!matches) continue;
                            if (auto live = other.sink.lock()) recipients.push_back(std::move(live));
                        }
                    }
                }
                for (const auto& recipient : recipients)
                    sendEvent(*recipient, "sessions.changed", {{"agent_id", agent.id}});
            }
        }

        // Bound ids come from phones: only a safe one reaches the store and the native reader.
        auto bound = safeID(state.boundSessionID);
        if (!bound) continue;
        const std::string& b = *bound;
        std::optional<std::string> external;
        if (auto session = sessionStore_->summary(b)) external = safeID(session->externalSessionID);
        const std::string lookup = external.value_or(b);

        bool desktopRunning = NativeSessionReader::isDesktopSessionActivelyRunning(lookup, agent.kind);
        if (!desktopRunning && lookup != b)
            desktopRunning = NativeSessionReader::isDesktopSessionActivelyRunning(b, agent.kind);
        Json listing = queuedPromptsJSON(b, external, agent);
        std::vector<std::string> ids;
        for (const Json& entry : listing)
            ids.push_back(entry.value("id", ""));
        const std::string digest = std::string(desktopRunning ? "1" : "0") + "|" + Text::join(ids, ",");
        bool queueChanged;
        {
            std::lock_guard lock(mutex_);
            auto [it, fresh] = lastBroadcastQueueDigest_.try_emplace(b, digest);
            queueChanged = fresh || it->second != digest;
            it->second = digest;
        }
        if (queueChanged)
            sendEvent(*sink, "queue.updated",
                      {{"session_id", b},
                       {"queued_prompts", std::move(listing)},
                       {"desktop_running", desktopRunning}});

        std::string fileFingerprint = NativeSessionReader::desktopSessionFileFingerprint(lookup, agent.kind);
        if (fileFingerprint.empty() && lookup != b)
            fileFingerprint = NativeSessionReader::desktopSessionFileFingerprint(b, agent.kind);
        if (!fileFingerprint.empty()) {
            bool report;
            {
                std::lock_guard lock(mutex_);
                auto [it, fresh] = lastBroadcastFileFingerprint_.try_emplace(b, fileFingerprint);
                report = !fresh && it->second != fileFingerprint && !activeWSSessions_.count(b);
                it->second = fileFingerprint;
            }
            if (report)
                sendEvent(*sink, "session.updated", {{"session_id", b}, {"desktop_running", desktopRunning}});
        }

        bool mayDrain;
        {
            std::lock_guard lock(mutex_);
            auto queue = queuedPromptsBySession_.find(b);
            mayDrain = !desktopRunning && !activeWSSessions_.count(b) &&
                       queue != queuedPromptsBySession_.end() && !queue->second.empty();
        }
        if (mayDrain && !coordinator_->isRunning(b)) drainNextQueuedWSPrompt(b, sink);
    }

    // Queues that no turn of ours will serve, bound to a socket or not: a prompt queued while only the
    // runner or the desktop app was busy (a run that was just ending included) starts once both are idle.
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, queue] : queuedPromptsBySession_)
            if (!queue.empty() && !activeWSSessions_.count(id)) waiting.push_back(id);
    }
    for (const std::string& id : waiting) {
        if (!NativeSessionReader::isSafeSessionID(id) || coordinator_->isRunning(id)) continue;
        // Its summary names the agent and the external id: the messages are not read.
        if (std::shared_ptr<const PylonSession> session = sessionStore_->summary(id)) {
            AgentProfile agent = resolveAgent(
                session->agentID.empty() ? std::nullopt : std::optional<std::string>(session->agentID));
            std::string lookup = safeID(session->externalSessionID).value_or(id);
            if (NativeSessionReader::isDesktopSessionActivelyRunning(lookup, agent.kind)) continue;
        }
        bool idle;
        {
            std::lock_guard lock(mutex_);
            idle = !activeWSSessions_.count(id);
        }
        if (idle) drainNextQueuedWSPrompt(id, nullptr);
    }
}

} // namespace zerva
