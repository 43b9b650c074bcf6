#include "core/mcp/ZervaMCPServer.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sstream>

using namespace zerva;

namespace {

class ZervaMCPServerTest : public ::testing::Test {
protected:
    zerva::testing::TempHome home;
    ZervaMCPServer server{std::make_shared<ConfigStore>(home.dataRoot()), nullptr};
};

} // namespace

TEST_F(ZervaMCPServerTest, AnswersTable) {
    struct Case {
        Json message;
        std::optional<Json> answer;
    };
    const Json initialize = {{"protocolVersion", "2024-11-05"},
                             {"capabilities", {{"tools", {{"listChanged", false}}}}},
                             {"serverInfo", {{"name", "Zerva"}, {"version", "1.0.0"}}}};
    const Case cases[] = {
        {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "1999"}}}},
         Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", initialize}}},
        {{{"id", "a"}, {"method", "tools/list"}, {"params", {{"cursor", "x"}}}},
         Json{{"jsonrpc", "2.0"}, {"id", "a"}, {"result", {{"tools", Json::array()}}}}},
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
          {"params", {{"name", "pylon_list_agents"}, {"arguments", Json::array()}}}},
         Json{{"jsonrpc", "2.0"},
              {"id", 5},
              {"result", ZervaMCPServer::toolTextResult("Unknown tool: pylon_list_agents", true)}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server.handleJSONRPC(c.message), c.answer) << c.message.dump();
}

TEST_F(ZervaMCPServerTest, StdioWritesOnlyAnswersOneLineEach) {
    std::istringstream in(
        "\n   \n[1,2]\n{broken\n{\"id\":1,\"method\":\"ping\"}\n"
        "{\"method\":\"notifications/initialized\"}\n  {\"id\":2,\"method\":\"tools/list\"}  ");
    std::ostringstream out;
    server.serveStdio(in, out);
    EXPECT_EQ(out.str(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
                         "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[]}}\n");
}
