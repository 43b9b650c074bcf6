#pragma once
// The plaintext inside every "relay" envelope: one step of a tunnelled HTTP exchange or virtual WebSocket, or
// a liveness probe. A plain value; no thread rule.
#include "platform/Json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

struct RelayWireFrame {
    enum class Kind { httpRequest, httpResponse, wsOpen, wsText, wsClose, ping };

    std::string id;
    Kind kind = Kind::ping;
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::optional<int64_t> status;
    std::optional<std::string> statusText;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> bodyBase64;
    std::optional<std::string> text;
    std::optional<std::string> streamID;
    bool operator==(const RelayWireFrame&) const = default;

    // A frame with only its id and kind.
    static RelayWireFrame make(std::string id, Kind kind) {
        RelayWireFrame frame;
        frame.id = std::move(id);
        frame.kind = kind;
        return frame;
    }

    // "http_req", "http_resp", "ws_open", "ws_text", "ws_close", "ping".
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> parseKind(std::string_view raw);

    // "id" and "kind" always; every other key only when it has a value (never null). The second takes the
    // body and the text rather than copying them.
    Json toJson() const&;
    Json toJson() &&;
    // "id" and "kind" required, an unknown kind refused, unknown keys ignored; throws DecodeError naming
    // the key.
    static RelayWireFrame fromJson(const Json& j);
};

} // namespace zerva
