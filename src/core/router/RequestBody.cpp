/*
 * Reads request bodies leniently, turning what is not a JSON object into an empty one, so that
 * only too deep a nesting reaches the route as an error.
 */
#include "core/router/RequestBody.hpp"

#include "core/router/ZervaRouter.hpp"

namespace zerva {

Result<Json> requestBodyObject(const HTTPRequestData& request) {
    loose::ParseOutcome parsed = loose::parseChecked(request.body);
    // Tested before the value, since falling through would turn the refusal into an empty object
    // and the route would act on defaults.
    if (parsed.tooDeep) {
        return Status::error(Status::Code::invalidArgument,
                             "JSON body nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (parsed.value && parsed.value->is_object()) return std::move(*parsed.value);
    return Json::object();
}

std::optional<bool> bodyBoolean(const Json& body, std::string_view key) {
    const Json* value = loose::member(body, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

HTTPResponseKind badRequestBody(const Status& refusal) {
    return ZervaRouter::errorResponse(400, refusal.message());
}

} // namespace zerva
