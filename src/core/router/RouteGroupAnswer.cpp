/*
 * Builds the JSON answers of the administration routes, with groupFailure as the one place that
 * shapes a refusal.
 */
#include "core/router/RouteGroupAnswer.hpp"

#include "core/router/ZervaRouter.hpp"

namespace zerva {

HTTPResponseKind groupSuccess(Json keys) {
    keys["ok"] = true;
    return ZervaRouter::jsonResponse(200, keys);
}

HTTPResponseKind groupFailure(int status, const std::string& message, Json extra) {
    // Set after the caller's keys, so an "ok" or "error" inside `extra` is replaced and cannot
    // contradict the status.
    extra["ok"] = false;
    extra["error"] = {{"message", message}};
    return ZervaRouter::jsonResponse(status, extra);
}

HTTPResponseKind groupBadBody(const Status& refusal) {
    return groupFailure(400, refusal.message());
}

std::optional<HTTPResponseKind> groupUnsavedConfigAnswer(const Status& written) {
    if (written.ok()) return std::nullopt;
    return groupFailure(500, "配置未能写入磁盘：" + written.message());
}

} // namespace zerva
