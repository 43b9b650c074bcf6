/*
 * Converts the MCP configuration records between C++ and JSON in two shapes. The to_json and
 * from_json pairs use the stored shape with camelCase keys, while the jsonDict methods build a
 * separate shape that is only written here, with mostly snake_case keys. Decoders fill a local
 * object and assign it to the output last, so a throw leaves the caller's object unchanged. Server
 * entries also carry keys they do not know through decoding and encoding. The built-in presets and
 * the list of tool names are fixed tables.
 */
#include "core/mcp/ZervaMCPModels.hpp"

namespace zerva {

namespace {

// The keys from_json removes from `unknownFields`; the list must match what to_json writes. If
// "lastError" were not in it, an old error would survive among the unknown fields and come back on
// encoding after the field had been cleared.
constexpr const char* kServerKeys[] = {
    "id",  "name",        "transport",        "enabled",     "command",      "arguments", "env",
    "url", "bearerToken", "requiresApproval", "cachedTools", "lastSyncedAt", "lastError"};

} // namespace

// These texts are stored in the configuration and read back by parseZervaMCPTransport, so both
// functions have to change together or saved servers no longer decode.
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

// The match is exact and case-sensitive: "http" is accepted, "HTTP" is not. What to do with an
// unknown text is left to the caller; from_json rejects the entry.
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

// The schema is taken as plain text and not parsed here, so malformed schema text does not stop an
// entry from decoding.
void from_json(const Json& j, ZervaMCPToolDescriptor& out) {
    ZervaMCPToolDescriptor t;
    t.name = strict::reqString(j, "name");
    t.description = strict::reqString(j, "description");
    t.inputSchemaJSON = strict::reqString(j, "inputSchemaJSON");
    out = std::move(t);
}

// Leaves out `unknownFields`: two servers that differ only in keys this code does not know compare
// equal. A new field takes part in the comparison only once it is added here.
bool ZervaMCPServerConfig::operator==(const ZervaMCPServerConfig& o) const {
    return id == o.id && name == o.name && transport == o.transport && enabled == o.enabled &&
           command == o.command && arguments == o.arguments && env == o.env && url == o.url &&
           bearerToken == o.bearerToken && requiresApproval == o.requiresApproval &&
           cachedTools == o.cachedTools && lastSyncedAt == o.lastSyncedAt && lastError == o.lastError;
}

void to_json(Json& j, const ZervaMCPServerConfig& s) {
    // The unknown keys go in first, so the known fields written below win over a key of the same
    // name. Anything but an object is replaced by an empty one, since the assignments need an
    // object.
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
    // The two optional fields are left out when unset, not written as null.
    if (s.lastSyncedAt) j["lastSyncedAt"] = Dates::toReferenceSeconds(*s.lastSyncedAt);
    if (s.lastError) j["lastError"] = *s.lastError;
}

void from_json(const Json& j, ZervaMCPServerConfig& out) {
    ZervaMCPServerConfig s;
    s.id = strict::reqString(j, "id");
    s.name = strict::reqString(j, "name");
    std::string transport = strict::reqString(j, "transport");
    auto parsed = parseZervaMCPTransport(transport);
    // An unknown transport fails the decode instead of falling back to stdio, which would treat
    // the entry as a local command.
    if (!parsed) throw DecodeError("key \"transport\": unknown value \"" + transport + "\"");
    s.transport = *parsed;
    s.enabled = strict::reqBool(j, "enabled");
    s.command = strict::reqString(j, "command");
    auto arguments = strict::optStringArray(j, "arguments");
    // The helper accepts an absent key, so the requirement is enforced here; the same goes for
    // "env" and "cachedTools" below.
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
        // The index goes into the name used for decoding, so a problem in the second tool is tied
        // to "cachedTools[1]".
        s.cachedTools.push_back(
            strict::decodeAs((*tools)[i], "cachedTools[" + std::to_string(i) + "]",
                             [](const Json& t) { return t.get<ZervaMCPToolDescriptor>(); }));
    }
    if (auto seconds = strict::optDouble(j, "lastSyncedAt"))
        s.lastSyncedAt = Dates::fromReferenceSeconds(*seconds);
    s.lastError = strict::optString(j, "lastError");
    // Copies the whole object, then strips the known keys. An input with the thirteen known keys
    // and an extra "color" keeps only "color", which to_json writes back.
    s.unknownFields = j;
    for (const char* key : kServerKeys)
        s.unknownFields.erase(key);
    out = std::move(s);
}

const std::vector<std::string>& ZervaMCPServerExposeConfig::allToolNames() {
    // Built once, on the first call, and kept for the rest of the program, so callers may hold on
    // to the reference.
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
    // Each fallback reads the freshly made object, so a missing key keeps the default declared
    // with the struct. An empty JSON object therefore decodes to the default configuration, unlike
    // a server entry, whose main keys are required.
    e.enabled = strict::optBool(j, "enabled").value_or(e.enabled);
    e.requireAuth = strict::optBool(j, "requireAuth").value_or(e.requireAuth);
    e.allowWriteTools = strict::optBool(j, "allowWriteTools").value_or(e.allowWriteTools);
    if (auto names = strict::optStringArray(j, "exposedToolNames")) e.exposedToolNames = std::move(*names);
    out = std::move(e);
}

Json ZervaMCPToolDescriptor::jsonDict() const {
    Json dict = {{"name", name}, {"description", description}, {"input_schema_json", inputSchemaJSON}};
    // The schema goes out as text in any case, and as parsed JSON only if the text holds an object
    // or an array. Otherwise "inputSchema" is left out and the rest of the entry stays.
    if (std::optional<Json> schema = loose::parse(inputSchemaJSON);
        schema && (schema->is_object() || schema->is_array()))
        dict["inputSchema"] = std::move(*schema);
    return dict;
}

Json ZervaMCPServerConfig::jsonDict() const {
    Json tools = Json::array();
    for (const ZervaMCPToolDescriptor& tool : cachedTools)
        tools.push_back(tool.jsonDict());
    // The bearer token is represented by a flag telling whether one is set, not by its text. This
    // shape cannot be fed back to from_json, which expects the stored key names.
    Json dict = {{"id", id},
                 {"name", name},
                 {"transport", std::string(rawValue(transport))},
                 {"transport_label", std::string(label(transport))},
                 {"enabled", enabled},
                 {"command", command},
                 {"arguments", arguments},
                 {"env", env},
                 {"url", url},
                 {"has_bearer_token", !bearerToken.empty()},
                 {"requires_approval", requiresApproval},
                 {"tools", tools},
                 {"tool_count", cachedTools.size()}};
    // ISO 8601 text here, whereas to_json stores the same moment as a number of seconds.
    if (lastSyncedAt) dict["last_synced_at"] = Dates::toIso8601(*lastSyncedAt);
    // An empty error text counts as no error in this shape; to_json still stores it.
    if (lastError && !lastError->empty()) dict["last_error"] = *lastError;
    return dict;
}

const std::vector<ZervaMCPPreset>& ZervaMCPPreset::builtInPresets() {
    // Entries are filled by position, so their order must follow the declaration of the struct.
    // The last list names environment variables without values: the GitHub preset has one, the
    // others none.
    static const std::vector<ZervaMCPPreset> presets = {
        {"filesystem",
         "Filesystem 文件工具",
         "官方开源 MCP 文件读写与目录搜索（@modelcontextprotocol/server-filesystem）",
         ZervaMCPTransport::stdio,
         "npx",
         {"-y", "@modelcontextprotocol/server-filesystem", "~/code"},
         {}},
        {"git",
         "Git 仓库工具",
         "标准开源 Git 状态、Diff、分支与提交检视（mcp-server-git）",
         ZervaMCPTransport::stdio,
         "uvx",
         {"mcp-server-git"},
         {}},
        {"fetch",
         "Web Fetch 抓取",
         "安全抓取公开网页并提取 Markdown（mcp-server-fetch）",
         ZervaMCPTransport::stdio,
         "uvx",
         {"mcp-server-fetch"},
         {}},
        {"github",
         "GitHub 仓库协作",
         "Issue / PR / 代码检索工具（@modelcontextprotocol/server-github）",
         ZervaMCPTransport::stdio,
         "npx",
         {"-y", "@modelcontextprotocol/server-github"},
         {"GITHUB_PERSONAL_ACCESS_TOKEN"}},
        {"memory",
         "Knowledge Graph 记忆",
         "本地持久化知识图谱 MCP 服务（@modelcontextprotocol/server-memory）",
         ZervaMCPTransport::stdio,
         "npx",
         {"-y", "@modelcontextprotocol/server-memory"},
         {}},
    };
    return presets;
}

// Environment variables appear by name only, under "env_keys", as a preset holds no values for
// them.
Json ZervaMCPPreset::jsonDict() const {
    return {{"id", id},
            {"name", name},
            {"summary", summary},
            {"transport", std::string(rawValue(transport))},
            {"command", command},
            {"arguments", arguments},
            {"env_keys", envPlaceholderKeys}};
}

// The tool names go out as "exposed_tools", while the stored form calls them "exposedToolNames";
// from_json reads only the stored spelling.
Json ZervaMCPServerExposeConfig::jsonDict() const {
    return {{"enabled", enabled},
            {"require_auth", requireAuth},
            {"allow_write_tools", allowWriteTools},
            {"exposed_tools", exposedToolNames}};
}

} // namespace zerva
