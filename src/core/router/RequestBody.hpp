#pragma once
// The one reading of an HTTP request body as a JSON object, shared by every route. Pure; any thread.
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Json.hpp"
#include "platform/Status.hpp"

#include <optional>
#include <string_view>

namespace zerva {

// The body as a JSON object: a body that is empty, not JSON or not an object counts as an empty object.
// Fails (invalidArgument) only when the body nests deeper than kMaxJsonDepth; the route then answers
// badRequestBody() instead of acting on defaults.
Result<Json> requestBodyObject(const HTTPRequestData& request);
// A body's member as a boolean: only JSON true and false count; anything else (1, "true") is absent.
std::optional<bool> bodyBoolean(const Json& body, std::string_view key);
// 400 {"error": {"message": …}} with the reason of a refused body.
HTTPResponseKind badRequestBody(const Status& refusal);

} // namespace zerva
