/*
 * Answers requests that manage the mounted MCP servers and the built-in server's expose policy,
 * all of it kept in the config store. handle() picks a method by HTTP method and path; the fixed
 * POST routes of its table share one body parse, while upsert() parses for itself. A change runs
 * inside the store's change(), then goes through announce(), which either yields the refusal for a
 * failed write or sends the event and the callback, and the success answer is built after that.
 * Contact with a tool server happens in a deferred job that works on its own copy of the entry.
 */
#include "core/router/MCPAdminRoutes.hpp"

#include "core/mcp/ZervaMCPClient.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/RouteGroupAnswer.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Dates.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <array>
#include <unistd.h>

namespace zerva {
namespace {

// The closing slash is part of the match: DELETE on "/api/mcp/servers" is not ours, while
// "/api/mcp/servers/" reaches remove() with an empty id and gets its 400.
constexpr std::string_view kDeletePrefix = "/api/mcp/servers/";

// `extra` adds keys beside the message; sync() uses it to return the server entry along with the
// error.
HTTPResponseKind failure(int status, const std::string& message, Json extra = Json::object()) {
    return groupFailure(status, message, std::move(extra));
}

HTTPResponseKind success(Json keys) {
    return groupSuccess(std::move(keys));
}

// A key that yields no string reads as empty, so callers treat absent and blank values alike.
std::string trimmedString(const Json& body, std::string_view key) {
    return Text::trim(loose::string(body, key).value_or(""));
}

// "id" when that is a string, else "server_id".
std::string serverID(const Json& body) {
    return Text::trim(loose::firstString(body, {"id", "server_id"}).value_or(""));
}

// Splits a command line typed as one text: "  --root\t/tmp " gives "--root" and "/tmp". Quotes
// have no meaning here, so "a b" in quotes becomes two words that keep their quote marks.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has no guaranteed content, so it is cleared before the next word is
        // collected.
        word.clear();
    };
    // ASCII blanks separate the words; Unicode blanks at a word's ends are trimmed below.
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            flush();
        else
            word.push_back(c);
    }
    // The last word has no blank after it, so the loop alone would lose it.
    flush();
    std::vector<std::string> trimmed;
    for (const std::string& w : words)
        if (std::string t = Text::trim(w); !t.empty()) trimmed.push_back(std::move(t));
    return trimmed;
}

// None and an empty list mean different things to upsert(): none lets the preset's arguments
// apply, while [] or a blank text gives an empty list that replaces them.
std::optional<std::vector<std::string>> argumentsOf(const Json& body) {
    const Json* value = loose::member(body, "arguments");
    if (!value) return std::nullopt;
    if (value->is_array()) {
        // Only a list of strings counts; anything else is a value of the wrong type.
        if (!std::all_of(value->begin(), value->end(), [](const Json& v) { return v.is_string(); }))
            return std::nullopt;
        std::vector<std::string> arguments;
        // Items are trimmed and blank ones dropped, but not split: ["--name", "my server"] stays
        // two arguments.
        for (const Json& item : *value)
            if (std::string t = Text::trim(item.get<std::string>()); !t.empty())
                arguments.push_back(std::move(t));
        return arguments;
    }
    if (value->is_string()) return wordsOf(value->get<std::string>());
    return std::nullopt;
}

// Names are trimmed and blank names skipped; string values are kept exactly as sent, outer blanks
// included. Other values become their JSON text, so 8080 is stored as "8080" and true as "true".
// If two names are equal after trimming, the one visited later wins.
std::map<std::string, std::string> envOf(const Json& body) {
    std::map<std::string, std::string> env;
    const Json* value = loose::object(body, "env");
    if (!value) return env;
    for (const auto& [key, item] : value->items()) {
        std::string name = Text::trim(key);
        if (name.empty()) continue;
        env[name] = item.is_string() ? item.get<std::string>() : dumpCompact(item);
    }
    return env;
}

// The pointer refers into the list builtInPresets() hands out, so that list must live as long as
// the pointer is used. Null stands for both a blank and an unknown id, and upsert() then simply
// goes on without a preset.
const ZervaMCPPreset* presetNamed(const std::string& id) {
    if (id.empty()) return nullptr;
    for (const ZervaMCPPreset& preset : ZervaMCPPreset::builtInPresets())
        if (preset.id == id) return &preset;
    return nullptr;
}

// Returns a copy, which sync() and callTool() move into their jobs, so a job does not depend on
// the config it was read from.
std::optional<ZervaMCPServerConfig> findServer(const ZervaConfig& config, const std::string& id) {
    auto it = std::find_if(config.mcpServers.begin(), config.mcpServers.end(),
                           [&](const ZervaMCPServerConfig& s) { return s.id == id; });
    if (it == config.mcpServers.end()) return std::nullopt;
    return *it;
}

std::string notFound(const std::string& id) {
    return "未找到 MCP 服务：" + id;
}

} // namespace

// The three functions may be empty, as each is tested before its call; the config store is used
// untested and must not be null.
MCPAdminRoutes::MCPAdminRoutes(std::shared_ptr<ConfigStore> configStore, DeferredWorkRunner& blockingWork,
                               Broadcast broadcast, ConfigChanged configChanged, Log log)
    : configStore_(std::move(configStore)), blockingWork_(blockingWork), broadcast_(std::move(broadcast)),
      configChanged_(std::move(configChanged)), log_(std::move(log)) {}

std::optional<HTTPResponseKind> MCPAdminRoutes::handle(const std::string& path,
                                                       const HTTPRequestData& request) {
    const std::string& method = request.method;
    if (method == "GET" && path == "/api/mcp/servers") return list();
    if (method == "POST" && path == "/api/mcp/servers") return upsert(request);
    // Everything after the prefix is the id, further slashes included.
    if (method == "DELETE" && Text::startsWith(path, kDeletePrefix))
        return remove(Text::trim(std::string_view(path).substr(kDeletePrefix.size())));
    if (method != "POST") return std::nullopt;
    using Route = HTTPResponseKind (MCPAdminRoutes::*)(const Json&);
    // The array's size has to equal the number of rows: a larger one would compile and leave
    // entries with an empty path and a null route.
    static const std::array<std::pair<std::string_view, Route>, 5> lenient = {{
        {"/api/mcp/servers/toggle", &MCPAdminRoutes::toggle},
        {"/api/mcp/servers/sync", &MCPAdminRoutes::sync},
        {"/api/mcp/servers/call", &MCPAdminRoutes::callTool},
        {"/api/mcp/servers/delete", &MCPAdminRoutes::removeNamed},
        {"/api/mcp/server-expose", &MCPAdminRoutes::changeExpose},
    }};
    for (const auto& [routePath, route] : lenient) {
        if (path != routePath) continue;
        // The body is parsed after the path has matched, so a bad body on an unknown path still
        // yields none rather than an error from this group.
        const Result<Json> body = requestBodyObject(request);
        if (!body) return badRequestBody(body.status());
        return (this->*route)(*body);
    }
    return std::nullopt;
}

std::string MCPAdminRoutes::stdioBinary() {
    std::array<char, 4096> buffer{};
    // readlink writes no terminating null, so the string below is built from the returned length;
    // a failed call returns -1 and falls back to the bare name.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return "zervad";
    std::string executable(buffer.data(), static_cast<size_t>(length));
    auto slash = executable.rfind('/');
    if (slash == std::string::npos) return "zervad";
    // The slash is kept: "/opt/zerva/bin/app" gives "/opt/zerva/bin/zervad".
    return executable.substr(0, slash + 1) + "zervad";
}

HTTPResponseKind MCPAdminRoutes::list() {
    // One snapshot serves the whole answer, so the servers and the expose policy belong to the
    // same state of the config.
    const std::shared_ptr<const ZervaConfig> config = configStore_->snapshot();
    Json servers = Json::array();
    for (const ZervaMCPServerConfig& server : config->mcpServers)
        servers.push_back(server.jsonDict());
    Json presets = Json::array();
    for (const ZervaMCPPreset& preset : ZervaMCPPreset::builtInPresets())
        presets.push_back(preset.jsonDict());
    return success({{"servers", servers},
                    {"presets", presets},
                    {"server_expose", config->mcpServerExpose.jsonDict()},
                    {"stdio_binary", stdioBinary()},
                    {"http_path", "/api/mcp"}});
}

// A returned value means stop and answer with it; callers go on to their success answer when there
// is none. Call it after change() has returned, since it needs the outcome of the write.
std::optional<HTTPResponseKind> MCPAdminRoutes::announce(const Status& written, const Json& payload) {
    if (auto unsaved = groupUnsavedConfigAnswer(written)) return unsaved;
    if (broadcast_) broadcast_("mcp.updated", payload);
    if (configChanged_) configChanged_();
    return std::nullopt;
}

// Each field comes from the body first, then for name, transport, command, arguments and id from
// the preset, then from a default. The URL, token and environment have no preset fallback. The
// required fields are checked after this merge, so a body with little more than "preset_id" can
// pass.
HTTPResponseKind MCPAdminRoutes::upsert(const HTTPRequestData& request) {
    const loose::ParseOutcome parsed = loose::parseChecked(request.body);
    if (!parsed.value || !parsed.value->is_object()) return failure(400, "请求体必须是合法 JSON");
    const Json& body = *parsed.value;
    const ZervaMCPPreset* preset = presetNamed(trimmedString(body, "preset_id"));

    ZervaMCPServerConfig server;
    server.name = trimmedString(body, "name");
    if (server.name.empty() && preset) server.name = preset->name;
    std::string transport = trimmedString(body, "transport");
    if (transport.empty()) transport = preset ? std::string(rawValue(preset->transport)) : "stdio";
    // Text that names no known transport becomes stdio, and the check below then asks for a
    // command even if a URL was sent.
    server.transport = parseZervaMCPTransport(transport).value_or(ZervaMCPTransport::stdio);
    server.enabled = bodyBoolean(body, "enabled").value_or(true);
    server.requiresApproval = bodyBoolean(body, "requires_approval").value_or(true);
    server.command = trimmedString(body, "command");
    if (server.command.empty() && preset) server.command = preset->command;
    server.url = trimmedString(body, "url");
    server.bearerToken = trimmedString(body, "bearer_token");
    if (std::optional<std::vector<std::string>> arguments = argumentsOf(body))
        server.arguments = std::move(*arguments);
    else if (preset)
        server.arguments = preset->arguments;
    server.env = envOf(body);

    if (server.name.empty()) return failure(400, "请输入 MCP 服务名称");
    if (server.transport == ZervaMCPTransport::stdio && server.command.empty())
        return failure(400, "Stdio 模式需要配置启动命令");
    if (server.transport != ZervaMCPTransport::stdio && server.url.empty())
        return failure(400, "HTTP/SSE 模式需要填写 MCP Server URL");

    // Without an id the preset's own id is used, so mounting the same preset twice replaces the
    // first entry instead of adding a second. A fresh UUID is made when there is no preset either.
    server.id = trimmedString(body, "id");
    if (server.id.empty()) server.id = preset ? preset->id : Uuid::makeLower();
    const bool autoSync = bodyBoolean(body, "auto_sync").value_or(true);

    // Stores the entry (step by step as the phone expects: an omitted token keeps the stored one, and
    // without a fresh listing the stored tools stay unless they are to be replaced).
    auto save = [this](ZervaMCPServerConfig entry, bool replaceTools) -> HTTPResponseKind {
        // Carries the merged entry out of the callback, so the event, the log line and the answer
        // describe what was stored and not what was sent.
        ZervaMCPServerConfig saved;
        const Status written =
            configStore_
                ->change([&](ZervaConfig& config) {
                    // The search runs inside the update because the list may have changed while
                    // the tools were being listed.
                    auto it = std::find_if(config.mcpServers.begin(), config.mcpServers.end(),
                                           [&](const ZervaMCPServerConfig& s) { return s.id == entry.id; });
                    if (it == config.mcpServers.end()) {
                        config.mcpServers.push_back(entry);
                    } else {
                        // A token sent as "" counts as omitted, since both read as empty.
                        if (entry.bearerToken.empty()) entry.bearerToken = it->bearerToken;
                        // `replaceTools` is false just when "auto_sync" is false. An edit of an
                        // entry with 7 stored tools then keeps all 7 and their sync time; with
                        // "auto_sync" true and the server disabled, the entry ends with none.
                        if (entry.cachedTools.empty() && !replaceTools) {
                            entry.cachedTools = it->cachedTools;
                            entry.lastSyncedAt = it->lastSyncedAt;
                        }
                        *it = entry;
                    }
                    saved = entry;
                })
                .written;
        if (auto refused = announce(written, {{"server_id", saved.id}, {"action", "upserted"}}))
            return std::move(*refused);
        if (log_)
            log_(PylonLogEntry::Level::success, "MCP",
                 "已挂载 MCP 工具服务：" + saved.name + "（" + std::to_string(saved.cachedTools.size()) +
                     " 个工具）");
        return success({{"server", saved.jsonDict()}});
    };

    // Nothing is contacted for a disabled server or with "auto_sync" off, so the answer is given
    // at once.
    if (!server.enabled || !autoSync) return save(std::move(server), autoSync);
    // `save` holds `this`, so this object must still exist when the job runs.
    return blockingWork_.run([server = std::move(server), save](std::stop_token stop) mutable {
        // The listing finishes before the update starts, so a slow server does not keep a config
        // update open for up to 18 seconds.
        auto tools = ZervaMCPClient::listTools(server, kListAfterAddSeconds, stop);
        if (tools) {
            server.cachedTools = std::move(tools).value();
            server.lastSyncedAt = Dates::now();
            server.lastError.reset();
        } else {
            // A failed listing does not refuse the mount: the entry is stored with the error text
            // and the answer is still a success.
            server.lastError = tools.error().description();
        }
        return save(std::move(server), true);
    });
}

HTTPResponseKind MCPAdminRoutes::toggle(const Json& body) {
    const std::string id = serverID(body);
    // Unlike in upsert(), "enabled" has no default here; a body without it is refused, not read as
    // on or off.
    const std::optional<bool> enabled = bodyBoolean(body, "enabled");
    if (id.empty() || !enabled) return failure(400, "缺少 id 或 enabled 参数");
    // Doubles as the found flag: it stays empty when no entry has the id, and otherwise holds a
    // copy taken after the switch.
    std::optional<ZervaMCPServerConfig> toggled;
    const Status written = configStore_
                               ->change([&](ZervaConfig& config) {
                                   for (ZervaMCPServerConfig& server : config.mcpServers) {
                                       if (server.id != id) continue;
                                       server.enabled = *enabled;
                                       toggled = server;
                                       break;
                                   }
                               })
                               .written;
    // Tested before the write outcome, so an unknown id gets 404 and no event goes out.
    if (!toggled) return failure(404, notFound(id));
    if (auto refused = announce(written, {{"server_id", id}, {"enabled", *enabled}, {"action", "toggled"}}))
        return std::move(*refused);
    return success({{"server", toggled->jsonDict()}});
}

HTTPResponseKind MCPAdminRoutes::sync(const Json& body) {
    const std::string id = serverID(body);
    std::optional<ZervaMCPServerConfig> found =
        id.empty() ? std::nullopt : findServer(configStore_->current(), id);
    // A blank id takes the same 404 as an unknown one.
    if (!found) return failure(404, notFound(id));
    return blockingWork_.run([this, server = std::move(*found)](std::stop_token stop) mutable {
        auto tools = ZervaMCPClient::listTools(server, kResyncSeconds, stop);
        if (tools) {
            server.cachedTools = std::move(tools).value();
            server.lastSyncedAt = Dates::now();
            server.lastError.reset();
        } else {
            // The former tools and sync time stay in the entry when the listing fails; just the
            // error text changes.
            server.lastError = tools.error().description();
        }
        const Status written = configStore_
                                   ->change([&](ZervaConfig& config) {
                                       // Nothing is appended when no entry matches, so a server
                                       // deleted during the listing stays deleted.
                                       for (ZervaMCPServerConfig& stored : config.mcpServers) {
                                           if (stored.id != server.id) continue;
                                           stored = server;
                                           break;
                                       }
                                   })
                                   .written;
        if (auto refused = announce(written, {{"server_id", server.id}, {"action", "synced"}}))
            return std::move(*refused);
        // Comes after the store and the event, so a failed listing is recorded before the 502 goes
        // out. `lastError` is set in exactly this case, which makes the dereference valid.
        if (!tools) return failure(502, *server.lastError, {{"server", server.jsonDict()}});
        if (log_)
            log_(PylonLogEntry::Level::success, "MCP",
                 "已同步 " + server.name + " 工具目录（" + std::to_string(server.cachedTools.size()) +
                     " 项）");
        return success({{"server", server.jsonDict()}});
    });
}

HTTPResponseKind MCPAdminRoutes::callTool(const Json& body) {
    const std::string id = serverID(body);
    const std::string toolName = trimmedString(body, "tool_name");
    std::optional<ZervaMCPServerConfig> found =
        id.empty() ? std::nullopt : findServer(configStore_->current(), id);
    // One 400 covers a blank id, an unknown id and a missing tool name.
    if (!found || toolName.empty()) return failure(400, "缺少有效 MCP 服务 id 或 tool_name");
    const Json* given = loose::object(body, "arguments");
    // Copied because `given` points into the request body, which the job may outlive; without an
    // object the tool is called with {}.
    Json arguments = given ? *given : Json::object();
    return blockingWork_.run([server = std::move(*found), toolName, arguments](std::stop_token stop) {
        auto result = ZervaMCPClient::callTool(server, toolName, arguments, kToolCallSeconds, stop);
        // Two kinds of failure are kept apart: a call that did not complete answers 502, while a
        // tool that ran and reported an error answers 200 with "ok" false and its output.
        if (!result) return failure(502, result.error().description());
        return ZervaRouter::jsonResponse(
            200, {{"ok", !result->isError}, {"is_error", result->isError}, {"output", result->text}});
    });
}

HTTPResponseKind MCPAdminRoutes::remove(const std::string& id) {
    if (id.empty()) return failure(400, "缺少 server id");
    const Status written =
        configStore_
            ->change([&](ZervaConfig& config) {
                // An id that matches nothing is no error: the answer and the event are the same as
                // for a real removal, so a repeated delete succeeds.
                std::erase_if(config.mcpServers, [&](const ZervaMCPServerConfig& s) { return s.id == id; });
            })
            .written;
    if (auto refused = announce(written, {{"server_id", id}, {"action", "deleted"}}))
        return std::move(*refused);
    return success({{"deleted_id", id}});
}

HTTPResponseKind MCPAdminRoutes::removeNamed(const Json& body) {
    return remove(serverID(body));
}

// A partial update: each setting missing from the body keeps its stored value.
HTTPResponseKind MCPAdminRoutes::changeExpose(const Json& body) {
    const std::optional<bool> enabled = bodyBoolean(body, "enabled");
    const std::optional<bool> requireAuth = bodyBoolean(body, "require_auth");
    const std::optional<bool> allowWriteTools = bodyBoolean(body, "allow_write_tools");
    // Stays unset for an empty list or one with a non-string item, so [] and ["a", 3] both leave
    // the stored tool names as they are.
    std::optional<std::vector<std::string>> exposed;
    if (const Json* tools = loose::array(body, "exposed_tools");
        tools && !tools->empty() &&
        std::all_of(tools->begin(), tools->end(), [](const Json& t) { return t.is_string(); }))
        exposed = tools->get<std::vector<std::string>>();
    // The answer uses the config handed back by this change; reading the store again could show
    // another request's later update.
    const auto [updated, written] = configStore_->change([&](ZervaConfig& config) {
        ZervaMCPServerExposeConfig& expose = config.mcpServerExpose;
        if (enabled) expose.enabled = *enabled;
        if (requireAuth) expose.requireAuth = *requireAuth;
        if (allowWriteTools) expose.allowWriteTools = *allowWriteTools;
        if (exposed) expose.exposedToolNames = *exposed;
    });
    if (auto refused = announce(written, {{"action", "expose_updated"}})) return std::move(*refused);
    return success({{"server_expose", updated.mcpServerExpose.jsonDict()}});
}

} // namespace zerva
