// Background reloads: the session list, the workspace matrix and the agent scan run on worker threads and
// publish on the main thread; the power guard hears how much work runs.
#include "app/viewmodel/AgentScanMerge.hpp"
#include "app/viewmodel/DefaultAgentRule.hpp"
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/NativeMessageCounts.hpp"
#include "app/viewmodel/SessionListMerge.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/safety/PowerGuardManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"

#include <algorithm>
#include <map>

namespace zerva {

using DefaultAgentRule::firstEnabledAgent;
using DefaultAgentRule::hasEnabledAgent;

// Each call replaces the one before it. The old worker is asked to stop, and the generation number
// makes publishSessions drop whatever it still posts. The agents, hooks and store pointer are
// copied into the worker up front, so the worker itself does not read config_ or options_ while
// the main thread may be changing them.
void ZervaViewModel::reloadSessions() {
    sessionsReloadTask_.request_stop();
    // Counted up before the worker starts, because the worker captures this value. With generation
    // 7 running, a new reload makes it 8, and a list still arriving with 7 is discarded.
    const uint64_t generation = ++sessionsGeneration_;
    std::vector<AgentProfile> enabled;
    std::copy_if(config_.agents.begin(), config_.agents.end(), std::back_inserter(enabled),
                 [](const AgentProfile& a) { return a.enabled; });
    // A lister or counter set in options_ replaces the reader of the agents' files; an empty one
    // falls back to NativeSessionReader.
    NativeSessionLister lister = options_.listNativeSessions;
    if (!lister)
        lister = [](AgentKind kind, const std::string& id) {
            return NativeSessionReader::listSessions(kind, id, std::nullopt);
        };
    NativeMessageCounter counter = options_.countNativeMessages;
    if (!counter)
        counter = [](AgentKind kind, const std::string& id) -> std::optional<int64_t> {
            // Only the total is wanted, so a page of one message is requested. A page that cannot
            // be loaded gives no count, which is different from a count of zero.
            const auto page = NativeSessionReader::loadMessagePage(id, kind, 1, 0, "latest");
            return page ? std::optional<int64_t>(page->total) : std::nullopt;
        };
    sessionsReloadTask_ =
        work_.start([hop = hopper(), this, store = sessionStore_, enabled = std::move(enabled),
                     lister = std::move(lister), counter = std::move(counter), counts = nativeCounts_,
                     generation](std::stop_token stop) {
            std::vector<PylonSession> stored =
                store->list(std::nullopt, std::nullopt, SessionListMerge::kStoredLimit, 0).items;
            // Filled as a side effect of the callback below while merge runs, so it is complete
            // only once merge has returned. If two agents list the same id, emplace keeps the kind
            // of the first.
            std::map<std::string, AgentKind> native; // the agents' own conversations listed, by id
            std::optional<std::vector<PylonSession>> merged = SessionListMerge::merge(
                std::move(stored), enabled,
                [&](const AgentProfile& agent) {
                    std::vector<PylonSession> listed = lister(agent.kind, agent.id);
                    for (const PylonSession& session : listed)
                        native.emplace(session.id, agent.kind);
                    return listed;
                },
                stop);
            // Without a merged list the worker ends quietly, and the list already on screen stays.
            if (!merged) return;
            // An agent's own conversation is listed without its messages, so its row would show no count:
            // the count is read from the agent's files, once per change of the conversation. The list is
            // shown first with the counts already known; reading the others can take a while (a long
            // transcript is read whole once), and the list is shown again with them.
            std::vector<PylonSession> sessions = std::move(*merged);
            // Positions, not pointers, of the rows still to be counted. If rows 1 and 3 are native
            // and have no known count, this holds 1 and 3, and the later loop touches just those
            // two.
            std::vector<size_t> uncounted;
            for (size_t i = 0; i < sessions.size(); ++i) {
                PylonSession& session = sessions[i];
                // Rows to leave alone: those no agent listed, those that already carry a count,
                // and those whose messages are loaded.
                if (!native.contains(session.id) || session.summaryMessageCount || !session.messages.empty()) continue;
                // The count store is reached through a pointer shared with later reloads, so a
                // count kept by one reload can be found by the next without opening the
                // transcript.
                if (std::optional<int64_t> count = counts->find(session))
                    session.summaryMessageCount = *count;
                else
                    uncounted.push_back(i);
            }
            // With nothing left to read there will be no second showing, so the list can be moved
            // out.
            if (uncounted.empty()) {
                hop([this, generation, sessions = std::move(sessions)]() mutable {
                    publishSessions(generation, std::move(sessions));
                });
                return;
            }
            // Copied into the hop, not moved: the loop below goes on writing counts into this
            // worker's own list while the main thread owns the copy.
            hop([this, generation, sessions]() mutable { publishSessions(generation, std::move(sessions)); });
            bool counted = false;
            for (size_t i : uncounted) {
                // Checked before every count because a single one can be slow. A replaced reload
                // therefore ends after the transcript it is reading, not after all of them.
                if (stop.stop_requested()) return;
                PylonSession& session = sessions[i];
                // The map lookup cannot fail, since only ids found in it were put on the uncounted
                // list. The kind is looked up by the row's own id, but the files are asked by the
                // external id when there is one: row "a" with external id "x" is looked up as "a"
                // and counted as "x".
                if (std::optional<int64_t> count =
                        counter(native.at(session.id), session.externalSessionID.value_or(session.id))) {
                    // Kept only on success, so a conversation that could not be read is tried
                    // again on the next reload.
                    counts->keep(session, *count);
                    session.summaryMessageCount = *count;
                    counted = true;
                }
            }
            // A second showing is worth it only if some count was read. If three rows were tried
            // and all three failed, the list would be the same as the one already shown.
            if (!counted || stop.stop_requested()) return;
            hop([this, generation, sessions = std::move(sessions)]() mutable {
                publishSessions(generation, std::move(sessions));
            });
        });
}

// Reached through the hop, so the comparison and the replacement of the list happen together on
// the main thread, with no newer publication in between.
void ZervaViewModel::publishSessions(uint64_t generation, std::vector<PylonSession> sessions) {
    // A reload that passed its last check before a newer one started must not overwrite the newer one.
    if (generation != sessionsGeneration_) return;
    setSessions(std::move(sessions));
}

// Works like reloadSessions, with its own generation number, so the two reloads do not cancel each
// other. A demo snapshot keeps the matrix it was given.
void ZervaViewModel::refreshWorkspaceMatrix() {
    if (isDemoSnapshot_) return;
    matrixRefreshTask_.request_stop();
    const uint64_t generation = ++matrixGeneration_;
    matrixRefreshTask_ = work_.start(
        [hop = hopper(), this, config = config_, store = sessionStore_, generation](std::stop_token stop) {
            std::vector<WorkspaceMatrixEntry> matrix = WorkspaceFilter::buildWorkspaceMatrix(config, *store);
            // Saves a pointless hop when a newer refresh has begun; the generation check inside
            // the hop covers a refresh that begins after this line.
            if (stop.stop_requested()) return;
            hop([this, generation, matrix = std::move(matrix)]() mutable {
                if (generation == matrixGeneration_) setWorkspaceMatrix(std::move(matrix));
            });
        });
}

// Unlike the reloads above, a scan ignores its stop token and has no generation: a later scan does
// not cancel an earlier one, and each result is applied. Callers that care whether their result is
// still wanted must check that inside done.
void ZervaViewModel::rescanLocalAgents(bool forceRefreshModels, std::function<void()> done) {
    setIsScanning(true);
    // A snapshot for two uses: the worker scans from it, and applyScan later hands it to the merge
    // beside the configuration as it stands by then, which may have changed during the scan.
    const ZervaConfig before = configStore_->current();
    AgentScanner scanner = options_.scanAgents ? options_.scanAgents : AgentScanner(LocalAgentScan::scanAll);
    work_.start([hop = hopper(), this, before, scanner = std::move(scanner), forceRefreshModels,
                 done = std::move(done)](std::stop_token) {
        LocalAgentScanResult scanned = scanner(before.agents, before.workspaces, forceRefreshModels);
        hop([this, before, scanned = std::move(scanned), done] {
            // The result is applied before done runs, so done already sees the updated config_ and
            // a cleared scanning flag.
            applyScan(before, scanned);
            if (done) done();
        });
    });
}

void ZervaViewModel::applyScan(const ZervaConfig& before, const LocalAgentScanResult& scanned) {
    // The merge runs inside the store's update on the configuration passed in there, not on the
    // older snapshot. The default-agent rule comes second because it must see the merged agents.
    setConfig(configStore_->update([&](ZervaConfig& config) {
        AgentScanMerge::apply(before, config, scanned);
        DefaultAgentRule::apply(config);
    }));
    // If the playground's agent is no longer enabled, the first enabled one takes its place. With
    // none enabled the old choice stays.
    if (!hasEnabledAgent(config_, playgroundAgentID_.toStdString()))
        if (std::optional<std::string> first = firstEnabledAgent(config_))
            setPlaygroundAgentID(QString::fromStdString(*first));
    // From here on config_ is the merged configuration, so the steps below must stay after
    // setConfig.
    if (isServerRunning_) network_->publish(config_);
    SpaceOrchestrator::ensureAllPylonWorkspaces(config_.agents);
    // The count below is the matrix from before this refresh, which finishes in the background.
    const size_t workspaces = workspaceMatrix_.size();
    refreshWorkspaceMatrix();
    const auto detected = std::count_if(config_.agents.begin(), config_.agents.end(),
                                        [](const AgentProfile& a) { return a.detected; });
    const auto enabled = std::count_if(config_.agents.begin(), config_.agents.end(),
                                       [](const AgentProfile& a) { return a.enabled; });
    appendLog(PylonLogEntry::Level::info, "Scanner",
              "扫描完成：检测到 " + std::to_string(detected) + " 个本地应用，已接入 " +
                  std::to_string(enabled) + " 个，保留 " + std::to_string(workspaces) + " 个用户工作区");
    setIsScanning(false);
}

// Adds ordinary runs and space agents into one total: 2 runs and 3 space agents report 5. The
// reason names one source only, and an ordinary run wins over the spaces. With neither, the guard
// hears 0 and an empty reason.
void ZervaViewModel::syncPowerGuardState() {
    const int64_t total = static_cast<int64_t>(liveActiveRuns_.size()) + liveSpaceAgentCount();
    std::string reason;
    if (!liveActiveRuns_.empty())
        reason = liveActiveRuns_.front().agentName + " 正在执行任务";
    else if (liveSpaceAgentCount() >= 1)
        reason = "多 Agent 空间协作执行中";
    powerGuard_->updateActiveTaskCount(total, reason);
}

} // namespace zerva
