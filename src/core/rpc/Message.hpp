#pragma once
// JSON-RPC messages: what one incoming object is (request, notification, result, error reply or neither),
// the keys under which ids are matched, and builders for the messages we send. Protocols differ in small
// ways (some omit "jsonrpc", some allow only string or integer ids); those choices are parameters here so
// that each protocol's class keeps only its own behaviour. Pure functions; no state, no throwing.
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zerva::rpc {

// Standard error codes.
namespace ErrorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
} // namespace ErrorCode

enum class MessageKind {
    request,       // "method" and an accepted id: must be answered exactly once
    notification,  // "method" without an accepted id
    result,        // no "method", an "id", and no "error" object
    errorResponse, // no "method", an "id" and an "error" object
    invalid,       // not an object, or neither of the above
};

// Which ids make a message with a "method" a request. JSON-RPC allows strings and numbers; a null or
// absent id always means a notification.
enum class IdRule {
    stringOrNumber,  // JSON-RPC 2.0
    stringOrInteger, // protocols that echo ids in their own type only
    anyValue,        // any non-null value is an id and is echoed untouched
};

struct Message {
    MessageKind kind = MessageKind::invalid;
    Json id;            // null when there is none
    std::string method; // requests and notifications
    Json params;        // the "params" member as sent (null when absent)
    Json result;        // result replies: the "result" member (null when absent)
    Json error;         // error replies: the "error" object

    bool isResponse() const { return kind == MessageKind::result || kind == MessageKind::errorResponse; }
    // The error object's "message" when it is a string.
    std::optional<std::string> errorMessage() const;
    std::optional<int64_t> errorCode() const;
};

Message classify(const Json& message, IdRule rule = IdRule::stringOrNumber);
// The same taking a request's or notification's params out of `message` instead of copying them.
Message classify(Json&& message, IdRule rule = IdRule::stringOrNumber);

// The key under which an id is matched: "s:" + text for strings, "n:" + the integer (a fraction is
// truncated) for numbers; none for any other value.
std::optional<std::string> idKey(const Json& id);

// Builders. With `withVersion` false the "jsonrpc" member is left out.
Json makeRequest(const Json& id, std::string_view method, const Json& params, bool withVersion = true);
Json makeNotification(std::string_view method, const Json& params, bool withVersion = true);
Json makeResult(const Json& id, const Json& result, bool withVersion = true);
Json makeError(const Json& id, int code, std::string_view message, bool withVersion = true);
// Answers for protocols that answer some messages without an id: "id" is copied from `id` when the request
// had one (an explicit null included) and left out when `id` is null.
Json makeResultFor(const Json* id, const Json& result, bool withVersion = true);
Json makeErrorFor(const Json* id, int code, std::string_view message, bool withVersion = true);

} // namespace zerva::rpc
