/*
 * Turns two POST requests about a room into calls on the room engine. Each method reads its fields
 * from the JSON body on the caller's thread, then hands `defer_` a job that makes the engine call
 * and builds the answer. A body that cannot be read is answered at once, while an engine error
 * comes back from the job with the engine's own status and text. The jobs hold copies of the
 * pointers and fields, so they use neither the request nor this object once handle() has returned.
 */
#include "core/router/SpacePlaybookRoutes.hpp"

#include "core/router/RequestBody.hpp"
#include "core/router/RouteGroupAnswer.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

SpacePlaybookRoutes::SpacePlaybookRoutes(std::shared_ptr<SpaceOrchestrator> rooms,
                                         std::shared_ptr<ConfigStore> configStore, Defer defer)
    : rooms_(std::move(rooms)), configStore_(std::move(configStore)), defer_(std::move(defer)) {}

std::optional<HTTPResponseKind> SpacePlaybookRoutes::handle(const std::string& path,
                                                            const HTTPRequestData& request) const {
    if (request.method != "POST") return std::nullopt;
    if (path == "/api/spaces/playbook") return playbook(request);
    if (path == "/api/spaces/arena/adopt") return adopt(request);
    return std::nullopt;
}

HTTPResponseKind SpacePlaybookRoutes::playbook(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    const std::string roomID = Text::trim(loose::string(*body, "room_id").value_or(""));
    // Two fallbacks meet here: a missing "playbook" reads as "freeform", and a name that
    // fromRawValue does not know becomes freeform too, so a misspelt name gets no error.
    const SpacePlaybookKind kind =
        SpacePlaybookKinds::fromRawValue(Text::trim(loose::string(*body, "playbook").value_or("freeform")))
            .value_or(SpacePlaybookKind::freeform);
    const std::string prompt = loose::string(*body, "prompt").value_or("");
    const std::optional<std::string> agentA = loose::string(*body, "agent_a");
    const std::optional<std::string> agentB = loose::string(*body, "agent_b");
    const std::string verify = loose::string(*body, "verify_command").value_or("");
    return defer_([rooms = rooms_, store = configStore_, roomID, kind, prompt, agentA, agentB,
                   verify](std::stop_token) {
        auto ran = rooms->runPlaybook(roomID, kind, prompt, agentA, agentB, verify);
        if (!ran) return groupFailure(ran.error().status, ran.error().description);
        // The room comes from the finished run, but its live agents, running flag and the agent
        // profiles are read now, so they show the state at answer time, not at the time of the
        // request.
        Json answer = {{"playbook", SpacePlaybookKinds::rawValue(kind)},
                       {"room", SpaceOrchestrator::roomDetailJSON(ran->room, rooms->liveAgents(roomID),
                                                                  rooms->isRoomRunning(roomID),
                                                                  store->current().agents)}};
        // The key is there only when the run produced an arena; clients must treat it as optional.
        if (ran->arena) answer["arena"] = ran->arena->jsonDict();
        return groupSuccess(std::move(answer));
    });
}

HTTPResponseKind SpacePlaybookRoutes::adopt(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    const std::string roomID = Text::trim(loose::string(*body, "room_id").value_or(""));
    const std::string winner = Text::trim(loose::string(*body, "winner_agent_id").value_or(""));
    return defer_([rooms = rooms_, roomID, winner](std::stop_token) {
        auto adopted = rooms->adoptArenaWinner(roomID, winner);
        if (!adopted) return groupFailure(adopted.error().status, adopted.error().description);
        return ZervaRouter::jsonResponse(200, *adopted);
    });
}

} // namespace zerva
