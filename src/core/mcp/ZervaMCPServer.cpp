/*
 * Answers MCP messages in JSON-RPC form and runs tools that read the configuration, git state and
 * Space rooms, post into a room or raise a notification. serveStdio cuts its input into lines and
 * passes each decoded message to handleJSONRPC, which other callers may use directly; a tools/call
 * goes on from there to executeTool. Listing tools and running one each read the exposure policy
 * anew, so a settings change counts from the next message. Protocol faults become JSON-RPC errors,
 * while a tool's failure is a successful response whose result has isError set.
 */
#include "core/mcp/ZervaMCPServer.hpp"

#include "core/mcp/SpaceRoomAccess.hpp"
#include "core/models/AgentKind.hpp"
#include "core/rpc/Framing.hpp"
#include "core/rpc/Message.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <istream>
#include <ostream>
#include <set>

namespace zerva {
namespace {

using namespace std::chrono_literals;

// Shared by the definitions, the write check and the dispatch in executeTool. The read tools'
// names are spelled out in both places instead, and those spellings must agree.
constexpr const char* kPostTool = "pylon_post_space_message";
constexpr const char* kNotifyTool = "pylon_send_notification";

// The one place that marks a tool as writing. A new tool with side effects must be added here, or
// turning allowWriteTools off neither hides nor blocks it.
bool isWriteTool(const std::string& name) {
    return name == kPostTool || name == kNotifyTool;
}

Json stringProperty(const char* description) {
    return {{"type", "string"}, {"description", description}};
}

// Builds a new list on each call, so exposedToolDefinitions may move entries out of it. A new tool
// needs an entry here, a branch in executeTool and its name in the configured list of exposed
// tools.
std::vector<Json> allToolDefinitions() {
    // An object schema without properties: the read tools take no arguments, and executeTool
    // passes them none.
    const Json readSchema = {{"type", "object"}, {"properties", Json::object()}};
    return {
        {{"name", "pylon_list_agents"},
         {"description",
          "List local CLI / ACP / AI agents configured in Zerva along with enabled and ready state."},
         {"inputSchema", readSchema}},
        {{"name", "pylon_list_workspaces"},
         {"description",
          "List configured Zerva project workspaces with current Git branch and dirty file summary."},
         {"inputSchema", readSchema}},
        {{"name", "pylon_list_spaces"},
         {"description", "List PYLON multi-agent collaboration Space rooms and participating agent IDs."},
         {"inputSchema", readSchema}},
        {{"name", kPostTool},
         {"description",
          "Post a message into a PYLON multi-agent Space room (supports @mentions to collaborate across "
          "Agents)."},
         {"inputSchema",
          {{"type", "object"},
           {"properties",
            {{"room_id", stringProperty("Optional Space room ID (defaults to first room)")},
             {"content", stringProperty("Message text to post to the Space room")},
             {"sender_name", stringProperty("Optional sender label displayed in the Space")}}},
           {"required", Json::array({"content"})}}}},
        {{"name", kNotifyTool},
         {"description", "Send a real-time task progress or completion notification from an external "
                         "IDE/client to connected Pylon3 iOS devices and Zerva logs."},
         {"inputSchema",
          {{"type", "object"},
           {"properties",
            {{"title", stringProperty("Notification title")},
             {"message", stringProperty("Notification body message")},
             {"level", stringProperty("info | success | warning")}}},
           {"required", Json::array({"message"})}}}},
    };
}

// The fallback stands in only when loose::string finds no value. A value of blanks is trimmed to
// an empty string and stays empty, so one empty() check in the caller catches both a missing and a
// blank required argument.
std::string stringArgument(const Json& arguments, const char* key, const char* fallback) {
    return Text::trim(loose::string(arguments, key).value_or(fallback));
}

// "[non-git]", or "[branch=<branch>, clean|<n> changed]" for a git work tree.
std::string workspaceGitSummary(const std::string& path) {
    auto snapshot = SpaceWorkspaceGit::snapshot(path);
    if (!snapshot) return "[non-git]";
    const std::string state =
        snapshot->statusShort.empty()
            ? "clean"
            : std::to_string(Text::split(snapshot->statusShort, '\n').size()) + " changed";
    return "[branch=" + snapshot->branch + ", " + state + "]";
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    // The line break goes in front of a line once there is text before it, so the result has no
    // trailing break and an empty list gives an empty string.
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

} // namespace

// Wraps the orchestrator as a SpaceRoomAccess and delegates, so the room tools follow one path
// whichever constructor was used.
ZervaMCPServer::ZervaMCPServer(std::shared_ptr<ConfigStore> configStore,
                               std::shared_ptr<SpaceOrchestrator> spaceOrchestrator, LogCallback onLog,
                               NotificationCallback onNotificationBroadcast)
    : ZervaMCPServer(std::move(configStore), makeLocalSpaceRooms(std::move(spaceOrchestrator)),
                     std::move(onLog), std::move(onNotificationBroadcast)) {}

ZervaMCPServer::ZervaMCPServer(std::shared_ptr<ConfigStore> configStore,
                               std::shared_ptr<SpaceRoomAccess> rooms, LogCallback onLog,
                               NotificationCallback onNotificationBroadcast)
    : configStore_(std::move(configStore)), rooms_(std::move(rooms)), onLog_(std::move(onLog)),
      onNotificationBroadcast_(std::move(onNotificationBroadcast)) {}

Json ZervaMCPServer::successResponse(const Json* id, Json result) {
    return rpc::makeResultFor(id, result);
}

Json ZervaMCPServer::errorResponse(const Json* id, int code, const std::string& message) {
    return rpc::makeErrorFor(id, code, message);
}

Json ZervaMCPServer::toolTextResult(const std::string& text, bool isError) {
    return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

std::optional<Json> ZervaMCPServer::handleJSONRPC(const Json& message) const {
    // A JSON-RPC batch is an array, so it ends here without an answer.
    if (!message.is_object()) return std::nullopt;
    auto idIt = message.find("id");
    // Points into `message`, which outlives its use here. A null pointer means no id was sent,
    // while {"id": null} gives a pointer to a JSON null and is still answered.
    const Json* id = idIt == message.end() ? nullptr : &*idIt;
    // Any id is echoed as it came; whether one was sent is decided by its presence alone.
    const rpc::Message m = rpc::classify(message, rpc::IdRule::anyValue);
    // {"id": 7} without a method gets an error that echoes 7; the same object without the id is
    // dropped.
    if (m.kind != rpc::MessageKind::request && m.kind != rpc::MessageKind::notification) {
        if (id) return errorResponse(id, rpc::ErrorCode::invalidRequest, "Invalid Request: missing method");
        return std::nullopt;
    }
    const std::string& method = m.method;
    // Absent or positional (array) params become an empty object, so a tools/call sent that way
    // ends in "Missing tool name".
    const Json params = m.params.is_object() ? m.params : Json::object();

    // The version the client asks for is not read; the reply names this server's own. With
    // listChanged false, clients are told to expect no notice when the policy changes and must ask
    // for tools/list again. This and the other answering methods below reply even without an id,
    // leaving it out of the response.
    if (method == "initialize") {
        return successResponse(id, {{"protocolVersion", kProtocolVersion},
                                    {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                    {"serverInfo", {{"name", "Zerva"}, {"version", "1.0.0"}}}});
    }
    // Tested before any id check, so these get no answer even if an id came along. A cancellation
    // is only swallowed: a tool that is already running carries on.
    if (method == "notifications/initialized" || method == "notifications/cancelled") return std::nullopt;
    if (method == "ping") return successResponse(id, Json::object());
    if (method == "tools/list") return successResponse(id, {{"tools", exposedToolDefinitions()}});
    if (method == "tools/call") {
        auto name = loose::string(params, "name");
        if (!name || name->empty())
            return errorResponse(id, rpc::ErrorCode::invalidParams, "Missing tool name");
        // Missing or non-object arguments become an empty object, and the tool itself then reports
        // the parameter it lacks.
        const Json* arguments = loose::object(params, "arguments");
        return successResponse(id, executeTool(*name, arguments ? *arguments : Json::object()));
    }
    // An unknown notification stays unanswered, because JSON-RPC allows no reply to a message
    // without an id.
    if (id) return errorResponse(id, rpc::ErrorCode::methodNotFound, "Method not found: " + method);
    return std::nullopt;
}

std::vector<Json> ZervaMCPServer::exposedToolDefinitions() const {
    const ZervaMCPServerExposeConfig expose = configStore_->current().mcpServerExpose;
    // The set is for lookup only: order comes from allToolDefinitions, and duplicate or unknown
    // configured names have no effect. With the notify tool and pylon_list_agents exposed but
    // allowWriteTools false, only pylon_list_agents is returned.
    const std::set<std::string> exposed(expose.exposedToolNames.begin(), expose.exposedToolNames.end());
    std::vector<Json> definitions;
    for (Json& definition : allToolDefinitions()) {
        const std::string name = definition["name"].get<std::string>();
        if (!exposed.count(name) || (!expose.allowWriteTools && isWriteTool(name))) continue;
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

Json ZervaMCPServer::executeTool(const std::string& name, const Json& arguments) const {
    // Repeats the two checks of exposedToolDefinitions, since a client can call a tool it never
    // listed or one hidden after it asked. Both checks use this one copy, so a change of settings
    // between them cannot mix two policies.
    const ZervaMCPServerExposeConfig expose = configStore_->current().mcpServerExpose;
    const auto& names = expose.exposedToolNames;
    if (std::find(names.begin(), names.end(), name) == names.end())
        return toolTextResult("Tool '" + name + "' is not exposed by current Zerva MCP policy.", true);
    if (!expose.allowWriteTools && isWriteTool(name))
        return toolTextResult("Write tools are disabled in Zerva MCP Server settings.", true);
    if (name == "pylon_list_agents") return listAgents();
    if (name == "pylon_list_workspaces") return listWorkspaces();
    if (name == "pylon_list_spaces") return listSpaces();
    if (name == kPostTool) return postSpaceMessage(arguments);
    if (name == kNotifyTool) return sendNotification(arguments);
    // Reached only when the configured list exposes a name that no branch above handles; other
    // unknown names are already refused as not exposed.
    return toolTextResult("Unknown tool: " + name, true);
}

Json ZervaMCPServer::listAgents() const {
    std::vector<std::string> lines;
    for (const AgentProfile& agent : configStore_->current().agents) {
        // Disabled and undetected agents are listed too, told apart by their flags. With no agents
        // the text is empty.
        lines.push_back("- " + agent.id + " | " + agent.displayName +
                        " | enabled=" + (agent.enabled ? "true" : "false") +
                        " | detected=" + (agent.detected ? "true" : "false") +
                        " | mode=" + std::string(rawValue(agent.mode)) + " | model=" + agent.defaultModel);
    }
    return toolTextResult(joinLines(lines), false);
}

Json ZervaMCPServer::listWorkspaces() const {
    const std::vector<std::string> workspaces = configStore_->current().workspaces;
    if (workspaces.empty()) return toolTextResult("No workspaces configured.", false);
    std::vector<std::string> lines;
    for (const std::string& workspace : workspaces) {
        // Expanded first because "~" is shell notation that file and git calls do not resolve; the
        // expanded path is also the one shown to the client.
        const std::string path = SessionStore::expandTilde(workspace);
        lines.push_back("- " + path + " " + workspaceGitSummary(path));
    }
    return toolTextResult(joinLines(lines), false);
}

Json ZervaMCPServer::listSpaces() const {
    auto listed = rooms_->listRooms();
    // A failed listing is an error result, kept apart from the successful but empty list below.
    if (!listed) return toolTextResult(listed.status().message(), true);
    const std::vector<SpaceRoomLine>& rooms = *listed;
    if (rooms.empty()) return toolTextResult("No Space rooms created yet.", false);
    std::vector<std::string> lines;
    for (const SpaceRoomLine& room : rooms) {
        lines.push_back("- " + room.id + " | " + room.name + " | cwd=" + room.cwd +
                        " | members=" + Text::join(room.memberAgentIDs, ",") +
                        " | messages=" + std::to_string(room.messageCount));
    }
    return toolTextResult(joinLines(lines), false);
}

Json ZervaMCPServer::postSpaceMessage(const Json& arguments) const {
    const std::string content = stringArgument(arguments, "content", "");
    if (content.empty()) return toolTextResult("Missing required parameter: content", true);
    const std::string roomID = stringArgument(arguments, "room_id", "");
    const std::string sender = stringArgument(arguments, "sender_name", "External MCP Client");
    auto listed = rooms_->listRooms();
    if (!listed) return toolTextResult(listed.status().message(), true);
    const std::vector<SpaceRoomLine>& rooms = *listed;
    // Without a room_id the first room is taken. If there are no rooms, begin() equals end(), so
    // the check below covers that case as well as an id that matches nothing.
    auto room = roomID.empty() ? rooms.begin()
                               : std::find_if(rooms.begin(), rooms.end(),
                                              [&](const SpaceRoomLine& r) { return r.id == roomID; });
    if (room == rooms.end()) return toolTextResult("No matching Space room found.", true);
    // The sender travels inside the text: sender "CI" and content "done" are posted as "[CI]
    // done".
    auto posted = rooms_->postUserMessage(room->id, "[" + sender + "] " + content);
    // A room that went away in between is not examined, as with a room that is still there.
    if (!posted) return toolTextResult(posted.status().message(), true);
    // Logged only after the post succeeded, and with the room's name rather than the message text.
    log(PylonLogEntry::Level::info, "MCP Server", "外部 MCP 客户端向空间「" + room->name + "」发送消息");
    return toolTextResult("Posted message to Space '" + room->name + "' (" + room->id + ").", false);
}

Json ZervaMCPServer::sendNotification(const Json& arguments) const {
    const std::string message = stringArgument(arguments, "message", "");
    if (message.empty()) return toolTextResult("Missing required parameter: message", true);
    const std::string title = stringArgument(arguments, "title", "Zerva Notification");
    const std::string level = stringArgument(arguments, "level", "info");
    // The level is passed on as received, without checking it against the three values in the
    // schema. With no callback set, the notification reaches only the log.
    if (onNotificationBroadcast_) onNotificationBroadcast_(title, message, level);
    // Only "warning" changes the log level; the default "info" is logged as success.
    log(level == "warning" ? PylonLogEntry::Level::warning : PylonLogEntry::Level::success, "MCP Notify",
        title + ": " + message);
    return toolTextResult("Notification dispatched: " + title, false);
}

void ZervaMCPServer::log(PylonLogEntry::Level level, const std::string& source,
                         const std::string& message) const {
    // Calling an empty std::function throws, so an unset callback has to be tested first.
    if (onLog_) onLog_(PylonLogEntry::make(level, source, message));
}

void ZervaMCPServer::serveStdio(std::istream& in, std::ostream& out) const {
    auto handleLine = [&](const std::string& line) {
        std::optional<Json> message = rpc::decodeLine(line);
        if (!message) return;
        std::optional<Json> answer = handleJSONRPC(*message);
        if (!answer) return;
        // Nothing is added after the encoded text, so encodeLine has to supply the line end that
        // separates answers.
        out << rpc::encodeLine(*answer);
        // A client may wait for this answer before it sends more; left in the buffer, the answer
        // would leave both sides waiting.
        out.flush();
    };
    // Character by character, so an answer goes out as soon as its line is complete and an over-long
    // line is dropped without being held.
    rpc::LineSplitter splitter(kMaxLineBytes);
    std::streambuf* source = in.rdbuf();
    char buffer[4096];
    for (;;) {
        size_t filled = 0;
        // Blocks until one byte arrives. The result stays an int until it has been compared with
        // eof, so that a 0xFF byte is not taken for the end of input.
        int c = source->sbumpc();
        if (c == std::char_traits<char>::eof()) break;
        buffer[filled++] = static_cast<char>(c);
        // Take what is already buffered without waiting for more.
        while (filled < sizeof buffer && source->in_avail() > 0) {
            c = source->sbumpc();
            // Leaves only the inner loop: the bytes gathered so far are still fed, and the outer
            // read then meets the end again.
            if (c == std::char_traits<char>::eof()) break;
            buffer[filled++] = static_cast<char>(c);
        }
        // A chunk may hold several lines or part of one; the splitter keeps an unfinished line
        // until a later chunk completes it.
        for (const std::string& line : splitter.feed(std::string_view(buffer, filled)))
            handleLine(line);
    }
    // Handles a last line that the input ended without a line break.
    if (auto rest = splitter.finish()) handleLine(*rest);
}

} // namespace zerva
