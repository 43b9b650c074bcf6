#pragma once
// Stored records of the MCP settings in config.json: the outside MCP servers the user mounted
// (`ZervaMCPServerConfig`, with the tools they last announced) and what the built-in MCP server offers
// (`ZervaMCPServerExposeConfig`). Plain values; the configuration store serialises changes.
// Dates use the configuration document's form: seconds since 2001-01-01 00:00:00 UTC.
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

enum class ZervaMCPTransport { stdio, streamableHTTP, legacySSE };

// "stdio", "http", "sse".
std::string_view rawValue(ZervaMCPTransport transport);
// Exactly the three lower-case raw values; nullopt for anything else.
std::optional<ZervaMCPTransport> parseZervaMCPTransport(std::string_view raw);
// Display text: "本地 Stdio 进程", "Streamable HTTP", "HTTP + SSE".
std::string_view label(ZervaMCPTransport transport);

// One tool as an outside server announced it.
struct ZervaMCPToolDescriptor {
    std::string name;
    std::string description;
    std::string inputSchemaJSON; // the schema held as JSON text

    // API form: "name", "description", "input_schema_json" and, only when the text parses as a JSON
    // object or array, "inputSchema" with the parsed value.
    Json jsonDict() const;
    bool operator==(const ZervaMCPToolDescriptor&) const = default;
};

// All three keys required.
void to_json(Json& j, const ZervaMCPToolDescriptor& tool);
void from_json(const Json& j, ZervaMCPToolDescriptor& tool);

// One mounted outside MCP server. `bearerToken` is a credential: it belongs in config.json only.
struct ZervaMCPServerConfig {
    std::string id;
    std::string name;
    ZervaMCPTransport transport = ZervaMCPTransport::stdio;
    bool enabled = false;
    std::string command;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> env;
    std::string url;
    std::string bearerToken;
    bool requiresApproval = false;
    std::vector<ZervaMCPToolDescriptor> cachedTools;
    std::optional<Timestamp> lastSyncedAt;
    std::optional<std::string> lastError;
    // Members of the stored object that this record does not know, written back unchanged so that a
    // newer writer's data survives. Not part of equality.
    Json unknownFields = Json::object();

    // API form (snake_case). The bearer token never appears: only "has_bearer_token". "last_synced_at"
    // (ISO-8601 UTC) and "last_error" only when set and, for the error, not empty.
    Json jsonDict() const;
    bool operator==(const ZervaMCPServerConfig& other) const;
};

// A fixed template for a new server entry, offered when a server is added; not stored.
struct ZervaMCPPreset {
    std::string id;
    std::string name;
    std::string summary;
    ZervaMCPTransport transport = ZervaMCPTransport::stdio;
    std::string command;
    std::vector<std::string> arguments;
    std::vector<std::string> envPlaceholderKeys; // variables the user is expected to fill in

    // The five built-in templates, in order: filesystem, git, fetch, github, memory.
    static const std::vector<ZervaMCPPreset>& builtInPresets();
    // "id", "name", "summary", "transport" (raw value), "command", "arguments", "env_keys".
    Json jsonDict() const;
};

// Writes all keys, leaving out `lastSyncedAt` and `lastError` when they hold nothing. Reading requires the
// first eleven keys (absent or null fails) and an exact transport raw value; failures throw DecodeError.
void to_json(Json& j, const ZervaMCPServerConfig& server);
void from_json(const Json& j, ZervaMCPServerConfig& server);

// What the built-in MCP server offers. Defaults are those of a document without the key.
struct ZervaMCPServerExposeConfig {
    // The built-in server's five tools, in order; the last two are the write tools.
    static const std::vector<std::string>& allToolNames();

    bool enabled = false;
    bool requireAuth = true;
    bool allowWriteTools = true;
    std::vector<std::string> exposedToolNames = allToolNames();

    // "enabled", "require_auth", "allow_write_tools", "exposed_tools" (as stored, in order).
    Json jsonDict() const;
    bool operator==(const ZervaMCPServerExposeConfig&) const = default;
};

// Writes all four keys; every key is optional on reading (an empty list stays empty).
void to_json(Json& j, const ZervaMCPServerExposeConfig& expose);
void from_json(const Json& j, ZervaMCPServerExposeConfig& expose);

} // namespace zerva
