// Background reloads: the session list, the workspace matrix and the agent scan run on worker threads and
// publish on the main thread; the power guard hears how much work runs.
#include "app/viewmodel/AgentScanMerge.hpp"
#include "app/viewmodel/DefaultAgentRule.hpp"
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/SessionListMerge.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/safety/PowerGuardManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"

#include <algorithm>

namespace zerva {

using DefaultAgentRule::firstEnabledAgent;
using DefaultAgentRule::hasEnabledAgent;

void ZervaViewModel::reloadSessions() {
    sessionsReloadTask_.request_stop();
    const uint64_t generation = ++sessionsGeneration_;
    std::vector<AgentProfile> enabled;
    std::copy_if(config_.agents.begin(), config_.agents.end(), std::back_inserter(enabled),
                 [](const AgentProfile& a) { return a.enabled; });
    NativeSessionLister lister = options_.listNativeSessions;
    if (!lister)
        lister = [](AgentKind kind, const std::string& id) {
            return NativeSessionReader::listSessions(kind, id, std::nullopt);
        };
    sessionsReloadTask_ =
        work_.start([hop = hopper(), this, store = sessionStore_, enabled = std::move(enabled),
                     lister = std::move(lister), generation](std::stop_token stop) {
            std::vector<PylonSession> stored =
                store->list(std::nullopt, std::nullopt, SessionListMerge::kStoredLimit, 0).items;
            std::optional<std::vector<PylonSession>> merged = SessionListMerge::merge(
                std::move(stored), enabled,
                [&](const AgentProfile& agent) { return lister(agent.kind, agent.id); }, stop);
            if (!merged) return;
            hop([this, generation, sessions = std::move(*merged)]() mutable {
                publishSessions(generation, std::move(sessions));
            });
        });
}

void ZervaViewModel::publishSessions(uint64_t generation, std::vector<PylonSession> sessions) {
    // A reload that passed its last check before a newer one started must not overwrite the newer one.
    if (generation != sessionsGeneration_) return;
    setSessions(std::move(sessions));
}

void ZervaViewModel::refreshWorkspaceMatrix() {
    if (isDemoSnapshot_) return;
    matrixRefreshTask_.request_stop();
    const uint64_t generation = ++matrixGeneration_;
    matrixRefreshTask_ = work_.start(
        [hop = hopper(), this, config = config_, store = sessionStore_, generation](std::stop_token stop) {
            std::vector<WorkspaceMatrixEntry> matrix = WorkspaceFilter::buildWorkspaceMatrix(config, *store);
            if (stop.stop_requested()) return;
            hop([this, generation, matrix = std::move(matrix)]() mutable {
                if (generation == matrixGeneration_) setWorkspaceMatrix(std::move(matrix));
            });
        });
}

void ZervaViewModel::rescanLocalAgents(bool forceRefreshModels, std::function<void()> done) {
    setIsScanning(true);
    const ZervaConfig before = configStore_->current();
    AgentScanner scanner = options_.scanAgents ? options_.scanAgents : AgentScanner(LocalAgentScan::scanAll);
    work_.start([hop = hopper(), this, before, scanner = std::move(scanner), forceRefreshModels,
                 done = std::move(done)](std::stop_token) {
        LocalAgentScanResult scanned = scanner(before.agents, before.workspaces, forceRefreshModels);
        hop([this, before, scanned = std::move(scanned), done] {
            applyScan(before, scanned);
            if (done) done();
        });
    });
}

void ZervaViewModel::applyScan(const ZervaConfig& before, const LocalAgentScanResult& scanned) {
    setConfig(configStore_->update([&](ZervaConfig& config) {
        AgentScanMerge::apply(before, config, scanned);
        DefaultAgentRule::apply(config);
    }));
    if (!hasEnabledAgent(config_, playgroundAgentID_.toStdString()))
        if (std::optional<std::string> first = firstEnabledAgent(config_))
            setPlaygroundAgentID(QString::fromStdString(*first));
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
