/*
 * Converts relay frames to and from JSON. One table gives the wire text of each kind and serves
 * both directions. Reading is strict about types: a key that is absent or null leaves its field
 * empty, while a value of the wrong type throws DecodeError. Writing leaves out the fields that
 * hold no value, so a frame that is written and read back is equal to the first.
 */
#include "core/net/RelayWireFrame.hpp"

#include <utility>

namespace zerva {
namespace {

// A new Kind needs a row here: without one rawValue() writes it as "ping" and parseKind() does not
// recognise its text.
constexpr std::pair<RelayWireFrame::Kind, std::string_view> kKinds[] = {
    {RelayWireFrame::Kind::httpRequest, "http_req"}, {RelayWireFrame::Kind::httpResponse, "http_resp"},
    {RelayWireFrame::Kind::wsOpen, "ws_open"},       {RelayWireFrame::Kind::wsText, "ws_text"},
    {RelayWireFrame::Kind::wsClose, "ws_close"},     {RelayWireFrame::Kind::ping, "ping"},
};

const Json* present(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> optionalText(const Json& j, const char* key) {
    const Json* value = present(j, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw DecodeError(std::string("relay frame: \"") + key + "\" is not a string");
    return value->get<std::string>();
}

} // namespace

std::string_view RelayWireFrame::rawValue(Kind kind) {
    for (const auto& [k, raw] : kKinds)
        if (k == kind) return raw;
    return "ping";
}

std::optional<RelayWireFrame::Kind> RelayWireFrame::parseKind(std::string_view raw) {
    for (const auto& [k, text] : kKinds)
        if (text == raw) return k;
    return std::nullopt;
}

Json RelayWireFrame::toJson() && {
    // std::exchange leaves the field without a value. A plain move would leave a present but
    // moved-from string, which the const overload called below would also write out.
    std::optional<std::string> body = std::exchange(bodyBase64, std::nullopt);
    std::optional<std::string> message = std::exchange(text, std::nullopt);
    Json j = std::as_const(*this).toJson();
    if (body) j["body_base64"] = std::move(*body);
    if (message) j["text"] = std::move(*message);
    return j;
}

Json RelayWireFrame::toJson() const& {
    Json j = {{"id", id}, {"kind", rawValue(kind)}};
    if (method) j["method"] = *method;
    if (path) j["path"] = *path;
    if (status) j["status"] = *status;
    if (statusText) j["status_text"] = *statusText;
    if (headers) j["headers"] = *headers;
    if (bodyBase64) j["body_base64"] = *bodyBase64;
    if (text) j["text"] = *text;
    if (streamID) j["stream_id"] = *streamID;
    return j;
}

RelayWireFrame RelayWireFrame::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodeError("relay frame: not an object");
    RelayWireFrame frame;
    auto id = optionalText(j, "id");
    if (!id) throw DecodeError("relay frame: missing \"id\"");
    auto kindText = optionalText(j, "kind");
    if (!kindText) throw DecodeError("relay frame: missing \"kind\"");
    auto kind = parseKind(*kindText);
    if (!kind) throw DecodeError("relay frame: unknown \"kind\" " + *kindText);
    frame.id = std::move(*id);
    frame.kind = *kind;
    frame.method = optionalText(j, "method");
    frame.path = optionalText(j, "path");
    if (const Json* status = present(j, "status")) {
        // 200 passes, but "200" and 200.0 are refused, since neither is a JSON integer.
        if (!status->is_number_integer()) throw DecodeError("relay frame: \"status\" is not an integer");
        frame.status = status->get<int64_t>();
    }
    frame.statusText = optionalText(j, "status_text");
    if (const Json* headers = present(j, "headers")) {
        if (!headers->is_object()) throw DecodeError("relay frame: \"headers\" is not an object");
        std::map<std::string, std::string> map;
        // One header that is not a string refuses the whole frame. An empty object gives an empty
        // map, which differs from no headers at all.
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) throw DecodeError("relay frame: header \"" + name + "\" is not a string");
            map[name] = value.get<std::string>();
        }
        frame.headers = std::move(map);
    }
    frame.bodyBase64 = optionalText(j, "body_base64");
    frame.text = optionalText(j, "text");
    frame.streamID = optionalText(j, "stream_id");
    return frame;
}

} // namespace zerva
