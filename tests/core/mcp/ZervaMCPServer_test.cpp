/*
 * Tests the MCP server at three depths: single JSON-RPC messages through handleJSONRPC, whole
 * input streams through serveStdio, and tools through executeTool. The tool tests change the
 * shared ConfigStore or the rooms between calls and compare the text results, while callbacks
 * collect what the server logs and notifies. Each test gets its own TempHome, under which the
 * store is created. Protocol faults come back as JSON-RPC errors, but a tool that fails still
 * gives a result, marked with isError.
 */
#include "core/mcp/ZervaMCPServer.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

using namespace zerva;

namespace {

// No room orchestrator and no log or notification callbacks are supplied, so cases here must stay
// with messages that need none of them. `home` has to be declared before `server`, whose
// initializer reads its data root.
class ZervaMCPServerTest : public ::testing::Test {
protected:
    zerva::testing::TempHome home;
    ZervaMCPServer server{std::make_shared<ConfigStore>(home.dataRoot()),
                          std::shared_ptr<SpaceOrchestrator>()};
};

} // namespace

TEST_F(ZervaMCPServerTest, AnswersTable) {
    struct Case {
        Json message;
        // nullopt means that nothing at all is sent back.
        std::optional<Json> answer;
    };
    // The server states its own protocol version whatever the client asks for: the first case
    // requests "1999" and still gets this one.
    const Json initialize = {{"protocolVersion", "2024-11-05"},
                             {"capabilities", {{"tools", {{"listChanged", false}}}}},
                             {"serverInfo", {{"name", "Zerva"}, {"version", "1.0.0"}}}};
    // An absent id and a null id differ: ping without an id is answered without one, while null is
    // echoed. Methods under notifications/ stay silent even with an id. A missing or non-string
    // method, or an unknown one, is an error only when there is an id to answer. tools/call
    // replies either way, and arguments given as an array count as having no parameters.
    const Case cases[] = {
        {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "1999"}}}},
         Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", initialize}}},
        {{{"method", "ping"}}, Json{{"jsonrpc", "2.0"}, {"result", Json::object()}}},
        {{{"id", nullptr}, {"method", "ping"}},
         Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", Json::object()}}},
        {{{"method", "notifications/initialized"}}, std::nullopt},
        {{{"id", 4}, {"method", "notifications/cancelled"}}, std::nullopt},
        {{{"id", 7}},
         Json{{"jsonrpc", "2.0"},
              {"id", 7},
              {"error", {{"code", -32600}, {"message", "Invalid Request: missing method"}}}}},
        {{{"params", Json::object()}}, std::nullopt},
        {{{"id", 2}, {"method", "resources/list"}},
         Json{{"jsonrpc", "2.0"},
              {"id", 2},
              {"error", {{"code", -32601}, {"message", "Method not found: resources/list"}}}}},
        {{{"method", "resources/list"}}, std::nullopt},
        {{{"id", 3}, {"method", "tools/call"}, {"params", {{"name", ""}}}},
         Json{
             {"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32602}, {"message", "Missing tool name"}}}}},
        {{{"id", 5},
          {"method", "tools/call"},
          {"params", {{"name", "pylon_send_notification"}, {"arguments", Json::array()}}}},
         Json{{"jsonrpc", "2.0"},
              {"id", 5},
              {"result", ZervaMCPServer::toolTextResult("Missing required parameter: message", true)}}},
        {{{"method", "tools/call"}, {"params", {{"name", "nope"}}}},
         Json{{"jsonrpc", "2.0"},
              {"result", ZervaMCPServer::toolTextResult(
                             "Tool 'nope' is not exposed by current Zerva MCP policy.", true)}}},
        {{{"id", 6}, {"method", 7}},
         Json{{"jsonrpc", "2.0"},
              {"id", 6},
              {"error", {{"code", -32600}, {"message", "Invalid Request: missing method"}}}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server.handleJSONRPC(c.message), c.answer) << c.message.dump();
}

TEST_F(ZervaMCPServerTest, StdioWritesOnlyAnswersOneLineEach) {
    // Seven lines go in: an empty one, a blank one, an array, broken JSON, a ping, a notification
    // and a padded tools/list without a final newline. Only the ping and the list are answered, so
    // bad input neither produces output nor ends the loop.
    std::istringstream in(
        "\n   \n[1,2]\n{broken\n{\"id\":1,\"method\":\"ping\"}\n"
        "{\"method\":\"notifications/initialized\"}\n  {\"id\":2,\"method\":\"tools/list\"}  ");
    std::ostringstream out;
    server.serveStdio(in, out);
    std::vector<Json> lines;
    std::istringstream written(out.str());
    // Parsing line by line fails if an answer is spread over several lines or other text is mixed
    // into the output.
    for (std::string line; std::getline(written, line);)
        lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 2u) << out.str();
    EXPECT_EQ(lines[0], (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
    EXPECT_EQ(lines[1]["id"], 2);
    EXPECT_EQ(lines[1]["result"]["tools"].size(), 5u);
}

TEST_F(ZervaMCPServerTest, StdioSkipsOverLongLinesAndAnswersTheNext) {
    // The padding alone exceeds the limit, whatever the JSON around it adds. The long message is
    // otherwise well formed and has an id, so its length is the only reason for it to go
    // unanswered.
    std::string big(ZervaMCPServer::kMaxLineBytes + 10, 'x');
    std::istringstream in("{\"id\":0,\"method\":\"ping\",\"pad\":\"" + big +
                          "\"}\n{\"id\":9,\"method\":\"ping\"}\n");
    std::ostringstream out;
    server.serveStdio(in, out);
    // Comparing the raw text also fixes the compact form, the key order and the single newline
    // after each answer.
    EXPECT_EQ(out.str(), "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

namespace {

std::vector<std::string> names(const std::vector<Json>& definitions) {
    std::vector<std::string> out;
    for (const Json& d : definitions)
        out.push_back(d["name"]);
    return out;
}

// Reads only the first content item, so the result must hold at least one with a text.
std::string resultText(const Json& result) {
    return result["content"][0]["text"];
}

// Members are built in declaration order, and each relies on those above it: the store needs
// `home`, the rooms need the store, the server needs both. The callbacks write to `logged` and
// `notified`, which are declared before the server and so outlive this fixture's hold on it.
// Because the server shares the store, a change made through configure applies to the next call
// without a new server.
class ZervaMCPServerTools : public ::testing::Test {
protected:
    void configure(const std::function<void(ZervaConfig&)>& change) { store->update(change); }
    // Goes straight to executeTool, past the JSON-RPC envelope, so tests compare bare tool
    // results.
    Json call(const std::string& name, const Json& arguments = Json::object()) {
        return server->executeTool(name, arguments);
    }

    zerva::testing::TempHome home;
    std::shared_ptr<ConfigStore> store = std::make_shared<ConfigStore>(home.dataRoot());
    std::shared_ptr<SpaceOrchestrator> rooms = std::make_shared<SpaceOrchestrator>(store, nullptr);
    std::vector<PylonLogEntry> logged;
    std::vector<std::vector<std::string>> notified;
    std::shared_ptr<ZervaMCPServer> server = std::make_shared<ZervaMCPServer>(
        store, rooms, [this](const PylonLogEntry& e) { logged.push_back(e); },
        [this](const std::string& t, const std::string& m, const std::string& l) {
            notified.push_back({t, m, l});
        });
};

} // namespace

TEST_F(ZervaMCPServerTools, PolicyFiltersTheListAndTheCalls) {
    EXPECT_EQ(names(server->exposedToolDefinitions()), ZervaMCPServerExposeConfig::allToolNames());
    // Index 3 relies on the order that the line above has just checked.
    const Json post = server->exposedToolDefinitions()[3]["inputSchema"];
    EXPECT_EQ(post["required"], Json::array({"content"}));
    EXPECT_EQ(post["properties"]["room_id"]["description"],
              "Optional Space room ID (defaults to first room)");

    // Both filters must pass. pylon_send_notification is named but is a write tool, "bogus" is
    // named but does not exist, and pylon_list_spaces is not named, which leaves one tool in the
    // list. The calls below show that each kind of refusal has its own text.
    configure([](ZervaConfig& c) {
        c.mcpServerExpose.allowWriteTools = false;
        c.mcpServerExpose.exposedToolNames = {"pylon_list_agents", "pylon_send_notification", "bogus"};
    });
    EXPECT_EQ(names(server->exposedToolDefinitions()), std::vector<std::string>{"pylon_list_agents"});
    EXPECT_EQ(call("pylon_send_notification", {{"message", "hi"}}),
              ZervaMCPServer::toolTextResult("Write tools are disabled in Zerva MCP Server settings.", true));
    EXPECT_EQ(call("pylon_list_spaces"),
              ZervaMCPServer::toolTextResult(
                  "Tool 'pylon_list_spaces' is not exposed by current Zerva MCP policy.", true));
    EXPECT_EQ(call("bogus"), ZervaMCPServer::toolTextResult("Unknown tool: bogus", true));
    // A refusal has to come before the tool runs: the call above had a valid message, yet nothing
    // reached the callback.
    EXPECT_TRUE(notified.empty());
}

TEST_F(ZervaMCPServerTools, ListsAgentsInStoredOrder) {
    configure([](ZervaConfig& c) {
        AgentProfile a("alpha", AgentKind::codex);
        a.displayName = "Alpha";
        a.enabled = true;
        a.detected = false;
        a.mode = AgentAdapterMode::codexExec;
        a.defaultModel = "m1";
        AgentProfile b("beta", AgentKind::customAgent);
        b.displayName = "Beta";
        b.enabled = false;
        b.detected = true;
        b.mode = AgentAdapterMode::acpJSONRPC;
        c.agents = {a, b};
    });
    EXPECT_EQ(call("pylon_list_agents"),
              ZervaMCPServer::toolTextResult(
                  "- alpha | Alpha | enabled=true | detected=false | mode=codexExec | model=m1\n"
                  "- beta | Beta | enabled=false | detected=true | mode=acpJSONRPC | model=",
                  false));
    // With no agents the text is empty and still a success, unlike the workspace tool, which has a
    // sentence for that case.
    configure([](ZervaConfig& c) { c.agents.clear(); });
    EXPECT_EQ(call("pylon_list_agents"), ZervaMCPServer::toolTextResult("", false));
}

TEST_F(ZervaMCPServerTools, ListsWorkspacesWithTheirGitState) {
    EXPECT_EQ(call("pylon_list_workspaces"),
              ZervaMCPServer::toolTextResult("No workspaces configured.", false));
    const auto repo = home.path() / "repo";
    const auto plain = home.path() / "plain";
    std::filesystem::create_directories(repo);
    std::filesystem::create_directories(plain);
    // The single quotes keep a path with spaces in one piece for the shell that std::system
    // starts.
    const std::string git = "/usr/bin/git -C '" + repo.string() + "' ";
    // Branch name and identity are given on the command line, so the result does not depend on the
    // machine's git settings. The empty commit gives trunk a first commit without adding files
    // that would affect the count.
    ASSERT_EQ(std::system((git + "init -q -b trunk && " + git +
                           "-c user.name=t -c user.email=t@t commit -q --allow-empty -m i")
                              .c_str()),
              0);
    zerva::testing::writeText(repo / "a.txt", "a");
    zerva::testing::writeText(repo / "b.txt", "b");
    // The paths are stored with a tilde but expected in full below, so the tool has to expand it
    // to the temporary home.
    configure([](ZervaConfig& c) { c.workspaces = {"~/repo", "~/plain"}; });
    EXPECT_EQ(resultText(call("pylon_list_workspaces")),
              "- " + repo.string() + " [branch=trunk, 2 changed]\n- " + plain.string() + " [non-git]");
    // Both files were untracked, so removing them takes the count from 2 to clean.
    std::filesystem::remove(repo / "a.txt");
    std::filesystem::remove(repo / "b.txt");
    EXPECT_EQ(resultText(call("pylon_list_workspaces")),
              "- " + repo.string() + " [branch=trunk, clean]\n- " + plain.string() + " [non-git]");
}

TEST_F(ZervaMCPServerTools, RoomToolsPostIntoTheRoom) {
    // Listing makes the default room first, so there is always one to post into.
    const std::vector<SpaceRoom> initial = rooms->listRooms();
    ASSERT_EQ(initial.size(), 1u);
    const SpaceRoom& fallback = initial.front();
    EXPECT_EQ(fallback.name, "全能 AI 协作空间");
    EXPECT_EQ(call("pylon_post_space_message", {{"content", "first"}}),
              ZervaMCPServer::toolTextResult(
                  "Posted message to Space '" + fallback.name + "' (" + fallback.id + ").", false));
    // The new room is listed ahead of the default one. A post without room_id goes to the first
    // room, so from here on that means Team.
    SpaceRoom room = *rooms->createRoom("Team", "", {"codex", "claude"}, true, 12);
    EXPECT_EQ(Text::split(resultText(call("pylon_list_spaces")), '\n').front(),
              "- " + room.id + " | Team | cwd= | members=codex,claude | messages=0");
    EXPECT_EQ(call("pylon_post_space_message", {{"content", "   "}}),
              ZervaMCPServer::toolTextResult("Missing required parameter: content", true));
    // An unknown room_id is an error; the post does not fall back to the first room.
    EXPECT_EQ(call("pylon_post_space_message", {{"content", "hi"}, {"room_id", "nope"}}),
              ZervaMCPServer::toolTextResult("No matching Space room found.", true));
    EXPECT_EQ(call("pylon_post_space_message", {{"content", " hello @codex "}}),
              ZervaMCPServer::toolTextResult("Posted message to Space 'Team' (" + room.id + ").", false));
    // The sender name is trimmed before it goes into the brackets, giving "[IDE] again". Without
    // one, the prefix is "[External MCP Client]", as the previous post shows.
    EXPECT_EQ(call("pylon_post_space_message",
                   {{"content", "again"}, {"room_id", room.id}, {"sender_name", " IDE "}})["isError"],
              false);
    RoomOutcome<SpaceRoom> stored = rooms->getRoom(room.id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->messages.size(), 2u);
    EXPECT_EQ(stored->messages[0].content, "[External MCP Client] hello @codex");
    EXPECT_EQ(stored->messages[1].content, "[IDE] again");
    // Three posts succeeded and two were refused, and only the successes are logged. Index 1 is
    // therefore the first post to Team, after the one to the default room.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[1].source, "MCP Server");
    EXPECT_EQ(logged[1].message, "外部 MCP 客户端向空间「Team」发送消息");
}

TEST_F(ZervaMCPServerTools, APostTheRoomFileCannotTakeIsAnErrorResult) {
    // Listing creates the default room, so the post below has a target and gets as far as the
    // write.
    const SpaceRoom room = rooms->listRooms().front();
    // A folder in the file's place: no rename replaces it, whoever runs the test.
    std::filesystem::remove(rooms->fileURL());
    std::filesystem::create_directories(rooms->fileURL() / "in-the-way");
    const Json answer = call("pylon_post_space_message", {{"content", "lost"}});
    EXPECT_EQ(answer["isError"], true);
    // rfind from position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(resultText(answer).rfind("协作空间未能写入磁盘：", 0), 0u) << answer;
    // The failed post must not linger in the room as the orchestrator returns it afterwards.
    EXPECT_TRUE(rooms->getRoom(room.id)->messages.empty());
}

TEST_F(ZervaMCPServerTools, NotificationsReachTheSinkAndTheLog) {
    struct Case {
        Json arguments;
        std::vector<std::string> sent;
        PylonLogEntry::Level level;
    };
    // Defaults replace only absent fields: without a title the first case gets "Zerva
    // Notification", while the blank title of the third is trimmed to an empty string and stays
    // so. Levels are trimmed too, so "warning " counts as warning. The unknown "loud" reaches the
    // callback unchanged but is logged as success.
    const Case cases[] = {
        {{{"message", " done "}}, {"Zerva Notification", "done", "info"}, PylonLogEntry::Level::success},
        {{{"message", "m"}, {"title", "T"}, {"level", "warning "}},
         {"T", "m", "warning"},
         PylonLogEntry::Level::warning},
        {{{"message", "m"}, {"title", "  "}, {"level", "loud"}},
         {"", "m", "loud"},
         PylonLogEntry::Level::success},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the sizes below count one call only.
        notified.clear();
        logged.clear();
        EXPECT_EQ(call("pylon_send_notification", c.arguments),
                  ZervaMCPServer::toolTextResult("Notification dispatched: " + c.sent[0], false));
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0], c.sent);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].source, "MCP Notify");
        EXPECT_EQ(logged[0].message, c.sent[0] + ": " + c.sent[1]);
        EXPECT_EQ(logged[0].level, c.level);
    }
}
