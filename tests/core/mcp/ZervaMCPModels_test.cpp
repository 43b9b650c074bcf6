/*
 * Checks how MCP server settings, tool descriptors, presets and the expose settings turn into JSON
 * and back. Two forms are kept apart: the stored form, which must survive a round trip with
 * unknown keys included, and the API dictionary, which uses other key names and reveals only
 * whether a token is set. Most server tests start from one complete stored record and change a
 * single thing in it, so a failure points to that change.
 */
#include "core/mcp/ZervaMCPModels.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

// Returns a new value on each call, so a test may erase or overwrite keys freely. Some values sit
// on a border on purpose: a token of one space, an empty variable and an empty lastError.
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
    // The stored number counts seconds from the reference epoch, not from 1970, so the offset is
    // added before comparing.
    EXPECT_EQ(Dates::toUnixSeconds(*server.lastSyncedAt), Dates::kReferenceEpochOffset + 1000.5);
    // An empty error text is kept as such and is not the same as no error.
    EXPECT_EQ(server.lastError, std::optional<std::string>(""));
    // Comparing with the whole input also covers futureKey, which the model has no field for.
    EXPECT_EQ(Json(server), stored);
    EXPECT_EQ(Json(server).get<ZervaMCPServerConfig>(), server);
}

TEST(ZervaMCPServerConfig, OptionalKeysAreLeftOutWhenEmpty) {
    Json stored = storedServer();
    stored.erase("lastSyncedAt");
    // A null is read as no error, so the key disappears on writing, just as a missing key would.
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
        // Null is tried apart from a missing key, because a decoder could reject one and accept
        // the other.
        Json null = storedServer();
        null[key] = nullptr;
        EXPECT_THROW(null.get<ZervaMCPServerConfig>(), DecodeError) << key << " null";
    }
    // Raw values are matched exactly: "Stdio" fails although the transport exists under another
    // spelling.
    for (const char* transport : {"SSE", "Stdio", "websocket"}) {
        Json j = storedServer();
        j["transport"] = transport;
        EXPECT_THROW(j.get<ZervaMCPServerConfig>(), DecodeError) << transport;
    }
    Json badTool = storedServer();
    // A fault deep inside a cached tool must fail the whole server record, not drop the tool.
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
    // An empty object decodes to the same value as a default-constructed one.
    auto e = Json::object().get<ZervaMCPServerExposeConfig>();
    EXPECT_FALSE(e.enabled);
    EXPECT_TRUE(e.requireAuth);
    EXPECT_TRUE(e.allowWriteTools);
    EXPECT_EQ(e.exposedToolNames, five);
    EXPECT_EQ(e, ZervaMCPServerExposeConfig{});

    // An explicit empty list means that no tool is exposed; it must not fall back to the five
    // defaults that a missing key gives.
    auto none = Json::parse(R"({"exposedToolNames": [], "enabled": true})").get<ZervaMCPServerExposeConfig>();
    EXPECT_TRUE(none.exposedToolNames.empty());
    EXPECT_EQ(Json(none).get<ZervaMCPServerExposeConfig>(), none);
    // A value of the wrong type is an error and does not quietly turn into the default.
    EXPECT_THROW(Json::parse(R"({"requireAuth": "no"})").get<ZervaMCPServerExposeConfig>(), DecodeError);
}

TEST(ZervaMCPServerConfig, APIDictionaryNeverHoldsTheToken) {
    ZervaMCPServerConfig server = storedServer().get<ZervaMCPServerConfig>();
    server.bearerToken = "tok-secret";
    Json dict = server.jsonDict();
    // The count makes the test fail when a key is added, so a new field has to be considered here
    // before it reaches the API.
    EXPECT_EQ(dict.size(), 14u) << dict.dump();
    EXPECT_EQ(dict["transport"], "http");
    EXPECT_EQ(dict["transport_label"], "Streamable HTTP");
    EXPECT_EQ(dict["env"], (Json{{"A", "1"}, {"B", ""}}));
    EXPECT_EQ(dict["has_bearer_token"], true);
    EXPECT_EQ(dict["requires_approval"], false);
    EXPECT_EQ(dict["tool_count"], 1);
    EXPECT_EQ(dict["tools"][0], (Json{{"name", "read"},
                                      {"description", "Read a file"},
                                      {"input_schema_json", "{}"},
                                      {"inputSchema", Json::object()}}));
    // 1000 s after the start of 2001 is 16 min 40 s; the stored half second is not shown.
    EXPECT_EQ(dict["last_synced_at"], "2001-01-01T00:16:40Z");
    EXPECT_FALSE(dict.contains("last_error")); // stored as ""
    // Searches the whole text, so the token would be found under any key.
    EXPECT_EQ(dict.dump().find("tok-secret"), std::string::npos);

    struct Case {
        std::string token;
        bool has;
    };
    // The flag tells whether the stored text is non-empty, so one space counts. The HTTP client,
    // in contrast, sends no Authorization header for a blank token.
    for (const Case& c : {Case{" ", true}, Case{"", false}}) {
        server.bearerToken = c.token;
        EXPECT_EQ(server.jsonDict()["has_bearer_token"], c.has) << "'" << c.token << "'";
    }
    server.lastSyncedAt.reset();
    server.lastError = "MCP 请求超时：initialize 超时";
    server.cachedTools.clear();
    dict = server.jsonDict();
    EXPECT_FALSE(dict.contains("last_synced_at"));
    EXPECT_EQ(dict["last_error"], "MCP 请求超时：initialize 超时");
    // With no tools the key stays, as an empty array, so readers can loop over it without a check.
    EXPECT_EQ(dict["tools"], Json::array());
    EXPECT_EQ(dict["tool_count"], 0);
}

TEST(ZervaMCPToolDescriptor, SchemaIsParsedOnlyWhenObjectOrArray) {
    struct Case {
        const char* schema;
        std::optional<Json> parsed;
    };
    const Case cases[] = {
        {"{}", Json::object()},     {R"({"type":"object"})", Json{{"type", "object"}}},
        {"[1]", Json::array({1})},  {"not json", std::nullopt},
        {"\"text\"", std::nullopt}, {"42", std::nullopt},
    };
    for (const Case& c : cases) {
        // The schema text is handed out unchanged in each case; the parsed copy is added only when
        // it is an object or an array. "42" is valid JSON but still gets no parsed copy.
        Json dict = ZervaMCPToolDescriptor{"t", "d", c.schema}.jsonDict();
        EXPECT_EQ(dict["input_schema_json"], c.schema);
        if (c.parsed)
            EXPECT_EQ(dict["inputSchema"], *c.parsed) << c.schema;
        else
            EXPECT_FALSE(dict.contains("inputSchema")) << c.schema;
    }
}

TEST(ZervaMCPPreset, FiveBuiltInTemplates) {
    const auto& presets = ZervaMCPPreset::builtInPresets();
    std::vector<std::string> ids;
    for (const ZervaMCPPreset& p : presets)
        ids.push_back(p.id);
    // The order is part of the check, and the indexes used below rely on it.
    EXPECT_EQ(ids, (std::vector<std::string>{"filesystem", "git", "fetch", "github", "memory"}));
    // The tilde in the arguments stays as written here; the client expands it when it launches the
    // server.
    EXPECT_EQ(presets[0].jsonDict(),
              (Json{{"id", "filesystem"},
                    {"name", "Filesystem 文件工具"},
                    {"summary", "官方开源 MCP 文件读写与目录搜索（@modelcontextprotocol/server-filesystem）"},
                    {"transport", "stdio"},
                    {"command", "npx"},
                    {"arguments", {"-y", "@modelcontextprotocol/server-filesystem", "~/code"}},
                    {"env_keys", Json::array()}}));
    // Only the names of the needed variables are listed, without values.
    EXPECT_EQ(presets[3].jsonDict()["env_keys"], Json::array({"GITHUB_PERSONAL_ACCESS_TOKEN"}));
    EXPECT_EQ(presets[1].command, "uvx");
}

TEST(ZervaMCPServerExposeConfig, APIDictionary) {
    ZervaMCPServerExposeConfig e;
    e.enabled = true;
    // "x" is not one of the built-in tool names, yet it appears in the output: the dictionary
    // repeats the list without filtering it.
    e.exposedToolNames = {"pylon_list_spaces", "x"};
    EXPECT_EQ(e.jsonDict(), (Json{{"enabled", true},
                                  {"require_auth", true},
                                  {"allow_write_tools", true},
                                  {"exposed_tools", {"pylon_list_spaces", "x"}}}));
}
