#pragma once
// The room playbook and arena adoption routes: POST /api/spaces/playbook runs a playbook in a room,
// POST /api/spaces/arena/adopt adopts the winner of the room's arena contest. Both may run git (lane
// creation, merge), so the work runs through `defer` and answers later.
// Thread rule: handle() from any thread; holds no lock of its own. The deferred jobs keep the room engine
// and the configuration store alive, never the runner behind `defer`.
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;
class SpaceOrchestrator;

class SpacePlaybookRoutes {
public:
    using Defer = std::function<HTTPResponseKind(DeferredWorkRunner::Work)>;

    // Neither pointer may be null.
    SpacePlaybookRoutes(std::shared_ptr<SpaceOrchestrator> rooms, std::shared_ptr<ConfigStore> configStore,
                        Defer defer);

    // The answer of one of the two routes, or none for any other method and path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request) const;

private:
    HTTPResponseKind playbook(const HTTPRequestData& request) const;
    HTTPResponseKind adopt(const HTTPRequestData& request) const;

    const std::shared_ptr<SpaceOrchestrator> rooms_;
    const std::shared_ptr<ConfigStore> configStore_;
    const Defer defer_;
};

} // namespace zerva
