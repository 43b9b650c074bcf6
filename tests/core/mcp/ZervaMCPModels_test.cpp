#include "core/mcp/ZervaMCPModels.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

Json storedServer() {
    return Json::parse(R"({
        "id": "fs", "name": "Files", "transport": "http", "enabled": true, "command": "npx",
        "arguments": ["-y", "server"], "env": {"A": "1", "B": ""}, "url": "http://127.0.0.1:9/mcp",
        "bearerToken": " ", "requiresApproval": false,
        "cachedTools": [{"name": "read", "description": "Read a file", "inputSchemaJSON": "{}"}],
        "lastSyncedAt": 1000.5, "lastError": "",
        "futureKey": {"nested": [1, 2]}
    })");
}

} // namespace

TEST(ZervaMCPServerConfig, RoundTripKeepsFieldsAndUnknownMembers) {
    Json stored = storedServer();
    auto server = stored.get<ZervaMCPServerConfig>();
    EXPECT_EQ(server.transport, ZervaMCPTransport::streamableHTTP);
    EXPECT_EQ(server.env.at("A"), "1");
    ASSERT_EQ(server.cachedTools.size(), 1u);
    EXPECT_EQ(server.cachedTools[0].inputSchemaJSON, "{}");
    ASSERT_TRUE(server.lastSyncedAt);
    EXPECT_EQ(Dates::toUnixSeconds(*server.lastSyncedAt), Dates::kReferenceEpochOffset + 1000.5);
    EXPECT_EQ(server.lastError, std::optional<std::string>(""));
    EXPECT_EQ(Json(server), stored);
    EXPECT_EQ(Json(server).get<ZervaMCPServerConfig>(), server);
}

TEST(ZervaMCPServerConfig, OptionalKeysAreLeftOutWhenEmpty) {
    Json stored = storedServer();
    stored.erase("lastSyncedAt");
    stored["lastError"] = nullptr;
    Json written = stored.get<ZervaMCPServerConfig>();
    EXPECT_FALSE(written.contains("lastSyncedAt"));
    EXPECT_FALSE(written.contains("lastError"));
}

TEST(ZervaMCPServerConfig, RequiredKeysAndTransportAreChecked) {
    for (const char* key : {"id", "name", "transport", "enabled", "command", "arguments", "env", "url",
                            "bearerToken", "requiresApproval", "cachedTools"}) {
        Json missing = storedServer();
        missing.erase(key);
        EXPECT_THROW(missing.get<ZervaMCPServerConfig>(), DecodeError) << "without " << key;
        Json null = storedServer();
        null[key] = nullptr;
        EXPECT_THROW(null.get<ZervaMCPServerConfig>(), DecodeError) << key << " null";
    }
    for (const char* transport : {"SSE", "Stdio", "websocket"}) {
        Json j = storedServer();
        j["transport"] = transport;
        EXPECT_THROW(j.get<ZervaMCPServerConfig>(), DecodeError) << transport;
    }
    Json badTool = storedServer();
    badTool["cachedTools"][0].erase("description");
    EXPECT_THROW(badTool.get<ZervaMCPServerConfig>(), DecodeError);
}

TEST(ZervaMCPTransport, RawValuesAndLabels) {
    for (auto t : {ZervaMCPTransport::stdio, ZervaMCPTransport::streamableHTTP, ZervaMCPTransport::legacySSE})
        EXPECT_EQ(parseZervaMCPTransport(rawValue(t)), t);
    EXPECT_EQ(label(ZervaMCPTransport::stdio), "本地 Stdio 进程");
    EXPECT_EQ(label(ZervaMCPTransport::legacySSE), "HTTP + SSE");
}

TEST(ZervaMCPServerExposeConfig, DefaultsAndEmptyList) {
    const std::vector<std::string> five = {"pylon_list_agents", "pylon_list_workspaces", "pylon_list_spaces",
                                           "pylon_post_space_message", "pylon_send_notification"};
    EXPECT_EQ(ZervaMCPServerExposeConfig::allToolNames(), five);
    auto e = Json::object().get<ZervaMCPServerExposeConfig>();
    EXPECT_FALSE(e.enabled);
    EXPECT_TRUE(e.requireAuth);
    EXPECT_TRUE(e.allowWriteTools);
    EXPECT_EQ(e.exposedToolNames, five);
    EXPECT_EQ(e, ZervaMCPServerExposeConfig{});

    auto none = Json::parse(R"({"exposedToolNames": [], "enabled": true})").get<ZervaMCPServerExposeConfig>();
    EXPECT_TRUE(none.exposedToolNames.empty());
    EXPECT_EQ(Json(none).get<ZervaMCPServerExposeConfig>(), none);
    EXPECT_THROW(Json::parse(R"({"requireAuth": "no"})").get<ZervaMCPServerExposeConfig>(), DecodeError);
}
