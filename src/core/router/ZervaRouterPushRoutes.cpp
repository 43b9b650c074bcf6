// Push registration, the test push and remote interrupt of one or every running turn.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

// Gives nullopt for a missing key and for a value that is not a string, but an empty string for
// one that is blank. Callers that add value_or("") treat these cases alike, so "  abc " becomes
// "abc" while 42 counts as not given.
std::optional<std::string> trimmedString(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return Text::trim(it->get<std::string>());
}

} // namespace

std::optional<HTTPResponseKind> ZervaRouter::handlePushRoutes(const RouteTarget& route,
                                                              const HTTPRequestData& request) {
    // nullopt means that no route here matched, which is different from an error answer: a GET on
    // one of these paths falls through as well.
    if (request.method != "POST") return std::nullopt;
    if (route.path == "/api/push/register") return handlePushRegister(request);
    if (route.path == "/api/push/test") return handlePushTest();
    if (route.path == "/api/chat/interrupt") return handleRemoteInterrupt(request);
    return std::nullopt;
}

HTTPResponseKind ZervaRouter::handlePushRegister(const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    const std::string deviceID = trimmedString(body, "device_id").value_or("");
    const std::string publicKey = trimmedString(body, "e2ee_pub_key").value_or("");
    if (deviceID.empty() || publicKey.empty()) return errorResponse(400, "缺少 device_id 或 e2ee_pub_key");
    std::shared_ptr<ZeroKnowledgePushDispatcher> dispatcher = pushDispatcher();
    // Answered with status 200, unlike the test push, which gives 503 for the same condition. A
    // client has to read "ok" to tell the outcome.
    if (!dispatcher)
        return jsonResponse(200, {{"ok", false}, {"cloud_synced", false}, {"detail", "推送分发器未初始化"}});
    // Everything is captured by value because the closure may run after this method has returned,
    // when the request and the parsed body are gone. The shared pointer keeps the dispatcher alive
    // until then.
    auto registration = [dispatcher, deviceID, publicKey,
                         platform = trimmedString(body, "platform").value_or("iOS"),
                         apnsToken = trimmedString(body, "apns_token").value_or(""),
                         liveActivityToken = trimmedString(body, "live_activity_token").value_or(""),
                         clearLiveActivity = bodyBoolean(body, "clear_live_activity_token").value_or(false),
                         sandbox = bodyBoolean(body, "sandbox").value_or(false)](std::stop_token stop) {
        auto result = dispatcher->registerPairedDevicePushToken(
            deviceID, platform, apnsToken, liveActivityToken, clearLiveActivity, publicKey, sandbox, stop);
        // An unsaved key fails the whole registration. A cloud sync that did not succeed does not:
        // the answer stays 200 with "ok" true, and only "cloud_synced" turns false.
        if (result.keyUnsaved) return errorResponse(500, result.detail);
        return jsonResponse(200, {{"ok", true}, {"cloud_synced", result.ok}, {"detail", result.detail}});
    };
    // Signed in, the registration waits for the cloud: off the router's pool.
    if (!dispatcher->isCloudConfigured()) return registration(std::stop_token{});
    return blockingWork_->run(std::move(registration));
}

HTTPResponseKind ZervaRouter::handlePushTest() {
    std::shared_ptr<ZeroKnowledgePushDispatcher> dispatcher = pushDispatcher();
    if (!dispatcher) return errorResponse(503, "推送分发器未就绪");
    auto test = [dispatcher](std::stop_token stop) {
        auto result = dispatcher->sendTestPush(stop);
        return jsonResponse(200,
                            {{"ok", result.ok}, {"delivered", result.delivered}, {"detail", result.detail}});
    };
    // Same split as for registration. Run inline, the test gets an empty stop token, which can
    // never request a stop.
    if (!dispatcher->isCloudConfigured()) return test(std::stop_token{});
    return blockingWork_->run(std::move(test));
}

HTTPResponseKind ZervaRouter::handleRemoteInterrupt(const HTTPRequestData& request) {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return badRequestBody(body.status());
    // A missing, non-string or blank id ends up empty here, and empty selects the branch below
    // that interrupts every running turn.
    const std::string sessionID = trimmedString(*body, "session_id").value_or("");
    // The runner ends interrupted turns without an end event, so their sessions are handed over here.
    if (!sessionID.empty()) {
        coordinator_->interrupt(sessionID);
        endInterruptedWSTurns(sessionID);
        // Only the first 8 graphemes of the id reach the log. Counting graphemes rather than bytes
        // keeps a multi-byte character from being cut in half.
        log(PylonLogEntry::Level::info, "Control",
            "已通过远程控制中断任务（" + Text::graphemePrefix(sessionID, 8) + "）");
        return jsonResponse(200, {{"ok", true}, {"session_id", sessionID}});
    }
    const int count = coordinator_->interruptAll();
    // nullopt in place of an id matches interruptAll above: the hand-over is not limited to one
    // session.
    endInterruptedWSTurns(std::nullopt);
    log(PylonLogEntry::Level::info, "Control",
        "已通过远程紧急停止中断 " + std::to_string(count) + " 个进行中任务");
    return jsonResponse(200, {{"ok", true}, {"interrupted_count", count}});
}

} // namespace zerva
