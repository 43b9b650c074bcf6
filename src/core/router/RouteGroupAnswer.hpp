#pragma once
// The answers of the administration route groups (agents, manifests, safety, workspace git, MCP): success
// is "ok": true plus the route's keys, refusal {"ok": false, "error": {"message": text}}. Pure; any thread.
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Json.hpp"
#include "platform/Status.hpp"

#include <optional>
#include <string>

namespace zerva {

// 200 with `keys` and "ok": true (an existing "ok" is replaced).
HTTPResponseKind groupSuccess(Json keys);
// `extra` keys (say, the entry a failure concerns) go beside "ok" and "error".
HTTPResponseKind groupFailure(int status, const std::string& message, Json extra = Json::object());
// 400 with the reason of a body refused by requestBodyObject (nested too deep).
HTTPResponseKind groupBadBody(const Status& refusal);
// 500 with the "配置未能写入磁盘" text when a change's write failed (the store took the change back);
// none when it was written.
std::optional<HTTPResponseKind> groupUnsavedConfigAnswer(const Status& written);

} // namespace zerva
