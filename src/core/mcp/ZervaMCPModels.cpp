#include "core/mcp/ZervaMCPModels.hpp"

namespace zerva {

namespace {

constexpr const char* kServerKeys[] = {
    "id",  "name",        "transport",        "enabled",     "command",      "arguments", "env",
    "url", "bearerToken", "requiresApproval", "cachedTools", "lastSyncedAt", "lastError"};

} // namespace

std::string_view rawValue(ZervaMCPTransport t) {
    switch (t) {
    case ZervaMCPTransport::stdio:
        return "stdio";
    case ZervaMCPTransport::streamableHTTP:
        return "http";
    case ZervaMCPTransport::legacySSE:
        return "sse";
    }
    return "stdio";
}

std::optional<ZervaMCPTransport> parseZervaMCPTransport(std::string_view raw) {
    if (raw == "stdio") return ZervaMCPTransport::stdio;
    if (raw == "http") return ZervaMCPTransport::streamableHTTP;
    if (raw == "sse") return ZervaMCPTransport::legacySSE;
    return std::nullopt;
}

std::string_view label(ZervaMCPTransport t) {
    switch (t) {
    case ZervaMCPTransport::stdio:
        return "本地 Stdio 进程";
    case ZervaMCPTransport::streamableHTTP:
        return "Streamable HTTP";
    case ZervaMCPTransport::legacySSE:
        return "HTTP + SSE";
    }
    return "";
}

void to_json(Json& j, const ZervaMCPToolDescriptor& t) {
    j = Json{{"name", t.name}, {"description", t.description}, {"inputSchemaJSON", t.inputSchemaJSON}};
}

void from_json(const Json& j, ZervaMCPToolDescriptor& out) {
    ZervaMCPToolDescriptor t;
    t.name = strict::reqString(j, "name");
    t.description = strict::reqString(j, "description");
    t.inputSchemaJSON = strict::reqString(j, "inputSchemaJSON");
    out = std::move(t);
}

bool ZervaMCPServerConfig::operator==(const ZervaMCPServerConfig& o) const {
    return id == o.id && name == o.name && transport == o.transport && enabled == o.enabled &&
           command == o.command && arguments == o.arguments && env == o.env && url == o.url &&
           bearerToken == o.bearerToken && requiresApproval == o.requiresApproval &&
           cachedTools == o.cachedTools && lastSyncedAt == o.lastSyncedAt && lastError == o.lastError;
}

void to_json(Json& j, const ZervaMCPServerConfig& s) {
    j = s.unknownFields.is_object() ? s.unknownFields : Json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["transport"] = std::string(rawValue(s.transport));
    j["enabled"] = s.enabled;
    j["command"] = s.command;
    j["arguments"] = s.arguments;
    j["env"] = s.env;
    j["url"] = s.url;
    j["bearerToken"] = s.bearerToken;
    j["requiresApproval"] = s.requiresApproval;
    j["cachedTools"] = s.cachedTools;
    if (s.lastSyncedAt) j["lastSyncedAt"] = Dates::toReferenceSeconds(*s.lastSyncedAt);
    if (s.lastError) j["lastError"] = *s.lastError;
}

void from_json(const Json& j, ZervaMCPServerConfig& out) {
    ZervaMCPServerConfig s;
    s.id = strict::reqString(j, "id");
    s.name = strict::reqString(j, "name");
    std::string transport = strict::reqString(j, "transport");
    auto parsed = parseZervaMCPTransport(transport);
    if (!parsed) throw DecodeError("key \"transport\": unknown value \"" + transport + "\"");
    s.transport = *parsed;
    s.enabled = strict::reqBool(j, "enabled");
    s.command = strict::reqString(j, "command");
    auto arguments = strict::optStringArray(j, "arguments");
    if (!arguments) throw DecodeError("key \"arguments\": missing");
    s.arguments = std::move(*arguments);
    auto env = strict::optStringMap(j, "env");
    if (!env) throw DecodeError("key \"env\": missing");
    s.env = std::map<std::string, std::string>(env->begin(), env->end());
    s.url = strict::reqString(j, "url");
    s.bearerToken = strict::reqString(j, "bearerToken");
    s.requiresApproval = strict::reqBool(j, "requiresApproval");
    const Json* tools = strict::optArray(j, "cachedTools");
    if (!tools) throw DecodeError("key \"cachedTools\": missing");
    for (size_t i = 0; i < tools->size(); ++i) {
        s.cachedTools.push_back(
            strict::decodeAs((*tools)[i], "cachedTools[" + std::to_string(i) + "]",
                             [](const Json& t) { return t.get<ZervaMCPToolDescriptor>(); }));
    }
    if (auto seconds = strict::optDouble(j, "lastSyncedAt"))
        s.lastSyncedAt = Dates::fromReferenceSeconds(*seconds);
    s.lastError = strict::optString(j, "lastError");
    s.unknownFields = j;
    for (const char* key : kServerKeys)
        s.unknownFields.erase(key);
    out = std::move(s);
}

const std::vector<std::string>& ZervaMCPServerExposeConfig::allToolNames() {
    static const std::vector<std::string> names = {"pylon_list_agents", "pylon_list_workspaces",
                                                   "pylon_list_spaces", "pylon_post_space_message",
                                                   "pylon_send_notification"};
    return names;
}

void to_json(Json& j, const ZervaMCPServerExposeConfig& e) {
    j = Json{{"enabled", e.enabled},
             {"requireAuth", e.requireAuth},
             {"allowWriteTools", e.allowWriteTools},
             {"exposedToolNames", e.exposedToolNames}};
}

void from_json(const Json& j, ZervaMCPServerExposeConfig& out) {
    ZervaMCPServerExposeConfig e;
    e.enabled = strict::optBool(j, "enabled").value_or(e.enabled);
    e.requireAuth = strict::optBool(j, "requireAuth").value_or(e.requireAuth);
    e.allowWriteTools = strict::optBool(j, "allowWriteTools").value_or(e.allowWriteTools);
    if (auto names = strict::optStringArray(j, "exposedToolNames")) e.exposedToolNames = std::move(*names);
    out = std::move(e);
}

} // namespace zerva
