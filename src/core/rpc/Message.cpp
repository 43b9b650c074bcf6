/*
 * Sorts incoming JSON objects into message kinds, derives the text key that pairs a reply with its
 * call, and builds outgoing messages. Classification looks at "method" first and at "id" and
 * "error" only after that. The builders share one last step that adds the version member on
 * request.
 */
#include "core/rpc/Message.hpp"

#include <cmath>
#include <utility>

namespace zerva::rpc {

namespace {

// An id of 1.5 passes stringOrNumber but not stringOrInteger, so the same message is a request
// under one rule and a notification under the other.
bool acceptedId(const Json& id, IdRule rule) {
    if (id.is_null()) return false;
    switch (rule) {
    case IdRule::stringOrNumber:
        return id.is_string() || id.is_number();
    case IdRule::stringOrInteger:
        return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
    case IdRule::anyValue:
        return true;
    }
    return false;
}

Json withVersionMember(Json message, bool withVersion) {
    if (withVersion) message["jsonrpc"] = "2.0";
    return message;
}

} // namespace

std::optional<std::string> Message::errorMessage() const {
    return loose::string(error, "message");
}

std::optional<int64_t> Message::errorCode() const {
    return loose::integer(error, "code");
}

// The params are swapped for a null before the const overload runs, so it copies only that null;
// they are put back for the two kinds that carry them. The caller's message is left with null
// params.
Message classify(Json&& message, IdRule rule) {
    Json params;
    if (message.is_object())
        if (auto p = message.find("params"); p != message.end()) params = std::exchange(*p, Json());
    Message m = classify(std::as_const(message), rule);
    if (m.kind == MessageKind::request || m.kind == MessageKind::notification) m.params = std::move(params);
    return m;
}

Message classify(const Json& message, IdRule rule) {
    Message m;
    if (!message.is_object()) return m;
    auto idIt = message.find("id");
    Json id = idIt == message.end() ? Json() : *idIt;
    auto methodIt = message.find("method");
    if (methodIt != message.end() && methodIt->is_string()) {
        m.method = methodIt->get<std::string>();
        if (auto p = message.find("params"); p != message.end()) m.params = *p;
        if (acceptedId(id, rule)) {
            m.kind = MessageKind::request;
            m.id = std::move(id);
        } else {
            m.kind = MessageKind::notification;
        }
        return m;
    }
    if (methodIt != message.end() || idIt == message.end()) return m; // a non-string method, or no id at all
    // The id rule is not applied to replies. Even a null id gives a reply kind, but idKey() has no
    // key for it, so it matches no call.
    m.id = std::move(id);
    // Only an object counts as an error. A reply with "error": null beside its "result" is
    // therefore still a result.
    if (auto e = message.find("error"); e != message.end() && e->is_object()) {
        m.kind = MessageKind::errorResponse;
        m.error = *e;
    } else {
        m.kind = MessageKind::result;
        if (auto r = message.find("result"); r != message.end()) m.result = *r;
    }
    return m;
}

// The prefix keeps the string "7" ("s:7") apart from the number 7 ("n:7"). Floats are truncated,
// so a peer that echoes 7 as 7.0 still finds its call.
std::optional<std::string> idKey(const Json& id) {
    if (id.is_string()) return "s:" + id.get<std::string>();
    if (id.is_number_integer()) return "n:" + std::to_string(id.get<int64_t>());
    if (id.is_number_unsigned()) return "n:" + std::to_string(id.get<uint64_t>());
    if (id.is_number_float()) {
        double d = std::trunc(id.get<double>());
        // The bound lies just under the int64_t maximum of about 9.22e18. Beyond it, or for a
        // non-finite value, the cast below would be undefined.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return "n:" + std::to_string(static_cast<int64_t>(d));
    }
    return std::nullopt;
}

// Members are set one by one: a braced initializer list copies every value it holds once more, which
// doubles the cost of the replies the live channel sends for each message.
Json makeRequest(const Json& id, std::string_view method, const Json& params, bool withVersion) {
    Json m(Json::value_t::object);
    m["id"] = id;
    m["method"] = method;
    // Null stands for no params and leaves the member out; an empty object or array is still sent.
    if (!params.is_null()) m["params"] = params;
    return withVersionMember(std::move(m), withVersion);
}

Json makeNotification(std::string_view method, const Json& params, bool withVersion) {
    Json m(Json::value_t::object);
    m["method"] = method;
    if (!params.is_null()) m["params"] = params;
    return withVersionMember(std::move(m), withVersion);
}

Json makeResult(const Json& id, const Json& result, bool withVersion) {
    return makeResultFor(&id, result, withVersion);
}

Json makeError(const Json& id, int code, std::string_view message, bool withVersion) {
    return makeErrorFor(&id, code, message, withVersion);
}

Json makeResultFor(const Json* id, const Json& result, bool withVersion) {
    Json m(Json::value_t::object);
    m["result"] = result;
    if (id) m["id"] = *id;
    return withVersionMember(std::move(m), withVersion);
}

Json makeErrorFor(const Json* id, int code, std::string_view message, bool withVersion) {
    Json m(Json::value_t::object);
    // Starts as null and becomes an object with the first member set. The reference is used up
    // before further members are added to m.
    Json& error = m["error"];
    error["code"] = code;
    error["message"] = message;
    if (id) m["id"] = *id;
    return withVersionMember(std::move(m), withVersion);
}

} // namespace zerva::rpc
