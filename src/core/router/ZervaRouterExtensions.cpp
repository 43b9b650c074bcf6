// The route groups tried after the core routes. Each answers none for a path it does not serve, so the
// chain goes on to its 404 answer.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/LocalAgentRoutes.hpp"
#include "core/router/PreviewRoutes.hpp"
#include "core/router/SafetyRoutes.hpp"
#include "core/router/SessionForkRoutes.hpp"
#include "core/router/SpacePlaybookRoutes.hpp"
#include "core/router/TerminalRoutes.hpp"
#include "core/router/WorkspaceGitRoutes.hpp"
#include "core/router/WorktreeRoutes.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

std::optional<HTTPResponseKind>
ZervaRouter::handleLocalAgentsAndWorkspaceGitRoute(const std::string& path, const HTTPRequestData& request,
                                                   const std::optional<std::string>& routeAgentID,
                                                   const std::optional<std::string>& routeTargetID) {
    // Stateless and cheap: built per request, so it holds no reference that outlives the router's call.
    const LocalAgentRoutes agents({
        .configStore = configStore_,
        .manifestsDirectory = configStore_->baseDirectory() / "manifests",
        .broadcast = [this](const std::string& type,
                            const Json& payload) { broadcastInteractionEvent(type, std::nullopt, payload); },
        .log = [this](PylonLogEntry::Level level, const std::string& source,
                      const std::string& message) { log(level, source, message); },
        .configChanged =
            [this] {
                if (auto changed = hooks().onConfigChanged) changed();
            },
    });
    if (auto answer = agents.handle(path, request)) return answer;
    // Then the workspace git, checkpoint and safety groups, in that order.
    return handleWorkspaceGitAndSafetyRoutes(path, request, routeAgentID, routeTargetID);
}

std::optional<HTTPResponseKind>
ZervaRouter::handleWorkspaceGitAndSafetyRoutes(const std::string& path, const HTTPRequestData& request,
                                               const std::optional<std::string>& routeAgentID,
                                               const std::optional<std::string>& routeTargetID) {
    // Built per request, and only for their own path families: each holds just the services it uses.
    if (Text::startsWith(path, "/api/workspaces/")) {
        // The jobs get the log callback itself, never the router: a job must not own what owns its runner.
        WorkspaceGitRoutes git(
            configStore_,
            [this](DeferredWorkRunner::Work work) { return blockingWork_->run(std::move(work)); },
            hooks().onLog);
        return git.handle(path, request, [&] { return resolveEffectiveAgent(routeAgentID, routeTargetID); });
    }
    if (Text::startsWith(path, "/api/safety/")) {
        const Hooks current = hooks();
        SafetyRoutes safety(configStore_, coordinator_->safetyGuard(), usageTracker_, current.onLog,
                            current.onConfigChanged);
        return safety.handle(path, request);
    }
    return std::nullopt;
}

std::optional<HTTPResponseKind>
ZervaRouter::handleStageP6Route(const std::string& path, const HTTPRequestData& request,
                                const std::optional<std::string>& routeAgentID,
                                const std::optional<std::string>&) {
    if (auto answer = forkRoutes().handle(path, request, routeAgentID)) return answer;
    auto defer = [this](DeferredWorkRunner::Work work) { return blockingWork_->run(std::move(work)); };
    if (Text::startsWith(path, "/api/workspaces/worktrees")) {
        if (auto answer = WorktreeRoutes(configStore_, defer, hooks().onLog).handle(path, request))
            return answer;
    }
    if (auto answer = SpacePlaybookRoutes(spaceOrchestrator_, configStore_, defer).handle(path, request))
        return answer;
    if (auto answer = TerminalRoutes(configStore_, defer, hooks().onLog).handle(path, request)) return answer;
    return PreviewRoutes(configStore_, defer, *previewCredentials_, previewListenerPort_.load())
        .handle(path, request);
}

SessionForkRoutes ZervaRouter::forkRoutes() const {
    const Hooks current = hooks();
    return SessionForkRoutes(
        sessionStore_, [this](const std::optional<std::string>& agentID) { return resolveAgent(agentID); },
        current.onSessionsChanged, current.onLog);
}

} // namespace zerva
