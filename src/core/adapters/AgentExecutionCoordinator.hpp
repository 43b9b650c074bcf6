#pragma once
// AgentExecutionCoordinator owns every running agent turn of the gateway and every approval or question
// that waits for a human answer. runTurn() returns at once; the turn runs on a thread of its own: it takes
// a safety slot, prepares the prompt, runs the driver of the agent's adapter mode and passes the driver's
// events through a wrapper (reply and tool-output collection, media detection, pending clean-up, safety
// recording) to the caller. At most one turn runs per session: a new one interrupts the old. An
// interrupted turn reports nothing more.
//
// Thread rule: every member may be called from any thread. One lock guards the run and pending tables; it
// is never held while a callback (events, answers, onActiveRunsChanged) runs, so callbacks may call back
// in. Events arrive on the turn's thread. Hold the coordinator in a shared_ptr (make()). The owner calls
// shutdown() before it lets go (so no turn thread outlives main); destroying it does the same.
#include "core/adapters/ActiveRun.hpp"
#include "core/adapters/AgentDriver.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/mcp/ZervaMCPModels.hpp"
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonSession.hpp"
#include "core/safety/ProviderSafetyGuard.hpp"
#include "core/safety/SafetyPolicy.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Process.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zerva {

class AgentExecutionCoordinator : public std::enable_shared_from_this<AgentExecutionCoordinator> {
public:
    using PendingInteractionSnapshot = zerva::PendingInteractionSnapshot;
    using ActiveRunSnapshot = zerva::ActiveRunSnapshot;
    using ActiveRun = zerva::ActiveRun;
    using EventCallback = std::function<void(const AgentTurnEvent&)>;
    using ApprovalCallback = std::function<void(bool approved, const std::optional<std::string>& message)>;
    using QuestionCallback = std::function<void(const std::vector<std::string>& selectedValues,
                                                const std::optional<std::string>& freeText)>;

    struct Dependencies {
        std::shared_ptr<ProcessLauncher> launcher; // default: the POSIX launcher
        std::function<std::unique_ptr<AgentDriver>(AgentAdapterMode)>
            makeDriver;                         // default: agentDriverTable()
        std::optional<Path> manifestsDirectory; // default: "<data root>/manifests"
    };

    static std::shared_ptr<AgentExecutionCoordinator> make(Dependencies deps = {});
    explicit AgentExecutionCoordinator(Dependencies deps);
    ~AgentExecutionCoordinator();
    AgentExecutionCoordinator(const AgentExecutionCoordinator&) = delete;
    AgentExecutionCoordinator& operator=(const AgentExecutionCoordinator&) = delete;

    // Interrupts the session's running turn, registers the new run and starts its thread. Never fails;
    // every outcome of a turn that is not interrupted reaches onEvent (from any thread). `storedPrompt`,
    // when given, is the prompt as its stored message holds it, given in place of `prompt` (then empty).
    void runTurn(const PylonSession& session, const AgentProfile& agent, std::string prompt,
                 std::vector<PylonMessage> history, SafetyPolicy safetyPolicy,
                 std::map<std::string, std::string> turnOptions, EventCallback onEvent,
                 StoredPrompt storedPrompt = {});

    bool isRunning(std::string_view sessionID) const;
    // Newest start first; equal start times keep the table's order.
    std::vector<ActiveRunSnapshot> activeRunSnapshots() const;
    // Stops the session's turn, if any, and drops its pending interactions.
    void interrupt(const std::string& sessionID);
    // Stops every turn and empties both tables; returns how many runs there were.
    int interruptAll();
    // For good: later runTurn() calls start nothing; every turn is interrupted and its thread joined. Waits
    // up to `grace` for the turns to end by themselves (their children are killed within 1.5 s of the
    // interrupt), then joins whatever is left. Returns how many runs were interrupted. Idempotent.
    int shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

    // An entry with the same id is replaced. With `run` given, the entry belongs to that run: it is refused
    // (false) unless the run is still its session's running turn, so nothing registered after an interrupt
    // or after the run's end can linger, and it is dropped when the run ends.
    bool registerPendingApproval(const std::string& id, const std::string& sessionID,
                                 const std::string& agentID, const std::string& toolName,
                                 const std::string& title, const std::string& reason,
                                 const std::string& summary, ApprovalCallback onResolve,
                                 std::shared_ptr<const ActiveRun> run = nullptr);
    bool registerPendingQuestion(const std::string& id, const std::string& sessionID,
                                 const std::string& agentID, const std::string& title,
                                 const std::string& question, std::vector<AgentPromptOption> options,
                                 bool allowMultiple, bool allowFreeText, QuestionCallback onResolve,
                                 std::shared_ptr<const ActiveRun> run = nullptr);
    // Removes the entry of that id (of either kind; an empty id takes the oldest approval) and, after
    // unlocking, calls its approval callback. Returns the removed entry's snapshot, or none.
    std::optional<PendingInteractionSnapshot> resolveApproval(const std::string& requestID, bool approved,
                                                              const std::optional<std::string>& message);
    // The same for questions (an empty id takes the oldest question).
    std::optional<PendingInteractionSnapshot> resolveQuestion(const std::string& requestID,
                                                              const std::vector<std::string>& selectedValues,
                                                              const std::optional<std::string>& freeText);
    // Registration order. A session filter matches exactly, an agent filter ignoring case; empty or absent
    // filters pass everything.
    std::vector<PendingInteractionSnapshot>
    listPendingInteractions(const std::optional<std::string>& sessionID = {},
                            const std::optional<std::string>& agentID = {}) const;
    // Neither calls an answer callback.
    void clearPendingInteraction(const std::string& id);
    void clearPendingInteractions(const std::string& sessionID);

    ProviderSafetyGuard& safetyGuard() { return *guard_; }

    // Set once while wiring the gateway, before the first turn; not locked.
    std::function<std::vector<ZervaMCPServerConfig>()> mcpServersProvider;
    std::function<void()> onActiveRunsChanged;

    // The prompt with the image-generation and web-search notes in front, when they apply.
    static std::string preparePrompt(std::string prompt, const AgentProfile& agent,
                                     const std::map<std::string, std::string>& settings,
                                     const std::optional<std::string>& targetImagePath);
    // Those notes and the blank line after them, or "" when none applies.
    static std::string promptNotes(const AgentProfile& agent,
                                   const std::map<std::string, std::string>& settings,
                                   const std::optional<std::string>& targetImagePath);
    // Trimmed, line feeds as blanks, the first 100 characters.
    static std::string promptPreview(std::string_view prompt);
    // The turn time-out: the policy's, but at least 30 seconds.
    static int64_t turnTimeoutSeconds(const SafetyPolicy& policy);

private:
    struct PendingEntry {
        PendingInteractionSnapshot snapshot;
        ApprovalCallback onResolveApproval;
        QuestionCallback onResolveQuestion;
        std::shared_ptr<const ActiveRun> owner; // none for entries registered without a run
    };
    struct TurnThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct TurnInputs;

    static void turnBody(std::weak_ptr<AgentExecutionCoordinator> weak, std::shared_ptr<ActiveRun> run,
                         std::shared_ptr<TurnInputs> in);
    void removeRun(const std::shared_ptr<ActiveRun>& run);
    void notifyActiveRunsChanged();
    bool storePending(const std::string& id, PendingEntry entry);
    void removePendingIf(const std::function<bool(const PendingEntry&, const std::string& id)>& test);
    std::optional<PendingEntry> takePending(const std::string& requestID,
                                            PendingInteractionSnapshot::Kind kind);
    void startThread(std::function<void()> body);

    std::shared_ptr<ProcessLauncher> launcher_;
    std::function<std::unique_ptr<AgentDriver>(AgentAdapterMode)> makeDriver_;
    Path manifestsDirectory_;
    std::shared_ptr<ProviderSafetyGuard> guard_;

    mutable std::mutex mutex_; // guards activeRuns_ and pending_
    std::map<std::string, std::shared_ptr<ActiveRun>> activeRuns_;
    std::vector<std::pair<std::string, PendingEntry>> pending_; // registration order
    bool closing_ = false;                                      // set by shutdown()

    // Shared with the turn threads, which may end after the coordinator (see shutdown()).
    struct ThreadEnds {
        std::mutex mutex;
        std::condition_variable ended;
    };
    std::shared_ptr<ThreadEnds> threadEnds_ = std::make_shared<ThreadEnds>();
    std::mutex threadsMutex_; // guards threads_
    std::vector<TurnThread> threads_;
};

} // namespace zerva
