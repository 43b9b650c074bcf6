// The MCP manager sheet's presenter: the server form's rules and what a save stores and reports, the
// cards' lines, the banner after a mount whose listing failed, tool tests, the client snippet and what the
// exposure texts say of the gateway's admission rules; and a server added through the sheet that the
// gateway then lists and calls (the project's fake MCP server over stdio).
#include "app/presenters/MCPManagerSheetModel.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/BuildPaths.hpp"
#include "support/DeferredAnswer.hpp"

namespace zerva::test {
namespace {

using Form = MCPManagerRules::ServerForm;
using Tools = std::vector<ZervaMCPToolDescriptor>;

class MCPManagerSheet : public ViewModelTest {
protected:
    MCPManagerSheet() {
        // The listing is read when the seam is called, not when it is installed, so a test decides
        // the outcome of the next operation by assigning it before starting that operation.
        t.vm->setMCPSeams({[this](const ZervaMCPServerConfig&, int, std::stop_token) { return listing; },
                           [this](const ZervaMCPServerConfig&, const std::string& name, const Json& args, int,
                                  std::stop_token) -> MCPResult<ZervaMCPClient::CallToolResult> {
                               // Records what the sheet sent, so a test can check the arguments as
                               // well as the answer shown. The answer is the same for every tool.
                               calls.push_back({name, args});
                               return ZervaMCPClient::CallToolResult{"abc", false};
                           }});
        // Replaces what would differ between machines or runs: the clipboard, the program's path
        // and the new servers' ids. The counter is raised before use, so the first server saved is
        // id-1 and the second id-2.
        sheet.setSeams({[this](const QString& text) { copied = text; }, [] { return QStringLiteral("/opt/zerva/zervad"); },
                        [this] { return "id-" + std::to_string(++ids); }});
        sheet.setVm(t.vm.get());
    }
    ZervaViewModel& vm() { return *t.vm; }
    // Waits until no operation of the sheet is under way.
    bool settled() {
        // This also holds when nothing has been started, so a test must start its operation first.
        // That works because the sheet sets the syncing id and the tool name before the starting
        // call returns, as tests below check directly.
        return waitFor([&] { return sheet.syncingServerID().isEmpty() && !sheet.callingToolName(); });
    }

    // Declared before the sheet, so it is destroyed after it and the view model outlives the model
    // that holds a pointer to it.
    TestViewModel t;
    MCPManagerSheetModel sheet;
    // Holds either a list of tools or an error. By default a listing succeeds with the single tool
    // echo.
    MCPResult<Tools> listing = Tools{{"echo", "", "{}"}};
    std::vector<std::pair<std::string, Json>> calls;
    QString copied;
    int ids = 0;
};

TEST(MCPManagerRules, TheFormSplitsWordsTrimsNamesAndKeepsEveryField) {
    // Splitting goes by whitespace alone. Quotes do not group words and stay in them, so "a b" in
    // quotes gives two words with a quote mark each. No-break and em spaces separate words too,
    // and blank text gives no words.
    const std::vector<std::pair<QString, std::vector<std::string>>> splits{
        {" -y   pkg\tdir ", {"-y", "pkg", "dir"}},
        {"\"a b\"", {"\"a", "b\""}},
        {"  \n ", {}},
        {"a\u00a0b\u2003c", {"a", "b", "c"}},
    };
    for (const auto& [text, words] : splits) EXPECT_EQ(AddAgentRules::splitWords(text), words) << text.toStdString();

    Form form;
    EXPECT_FALSE(MCPManagerRules::canSave(form));
    // A name made only of whitespace counts as missing.
    form.name = " \t";
    EXPECT_FALSE(MCPManagerRules::canSave(form));
    form.name = " My MCP ";
    EXPECT_TRUE(MCPManagerRules::canSave(form));
    form.transport = ZervaMCPTransport::streamableHTTP;
    // The token is stored exactly as typed, while the name and the command are trimmed.
    form.bearerToken = " secret ";
    form.command = " uvx ";
    // Each row is an id, a key and a value. Keys are trimmed, so the first two rows both become A
    // and the later value, 2, wins. The row with an empty key is dropped, which leaves one entry.
    form.envRows = {{"1", " A ", "1"}, {"2", "A", "2"}, {"3", "", "3"}};
    const ZervaMCPServerConfig server = MCPManagerRules::buildServer(form, "the-id");
    EXPECT_EQ(server.id, "the-id");
    EXPECT_EQ(server.name, "My MCP");
    EXPECT_EQ(server.bearerToken, " secret ");
    EXPECT_EQ(server.command, "uvx"); // hidden, still saved
    // The form was never given arguments or an address, so these are its defaults, with the
    // argument text split into three words.
    EXPECT_EQ(server.arguments, (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem", "~/code"}));
    EXPECT_EQ(server.env, (std::map<std::string, std::string>{{"A", "2"}}));
    EXPECT_EQ(server.url, "http://127.0.0.1:3001/mcp");
    EXPECT_TRUE(server.enabled);
    EXPECT_TRUE(server.requiresApproval);
    EXPECT_TRUE(server.cachedTools.empty());
}

TEST(MCPManagerRules, CardsShowTheCommandOrTheAddressAndTheToolCount) {
    ZervaMCPServerConfig server;
    server.command = "npx";
    // The command and the joined arguments are put together with a space even when there are no
    // arguments, hence the trailing one.
    EXPECT_EQ(MCPManagerRules::endpointLine(server), "npx ");
    EXPECT_EQ(MCPManagerRules::summaryLine(server), "本地 Stdio 进程 · 0 工具");
    server.arguments = {"-y", "pkg"};
    EXPECT_EQ(MCPManagerRules::endpointLine(server), "npx -y pkg");
    // The transport decides which line is shown. The command is still set here, yet the card
    // switches to the address.
    server.transport = ZervaMCPTransport::legacySSE;
    server.url = "http://127.0.0.1:9/sse";
    server.cachedTools = {{"echo", "", "{}"}};
    EXPECT_EQ(MCPManagerRules::endpointLine(server), "http://127.0.0.1:9/sse");
    EXPECT_EQ(MCPManagerRules::summaryLine(server), "HTTP + SSE · 1 工具");
    EXPECT_EQ(MCPManagerRules::toolTooltip({"echo", "", "{}"}), "点击测试调用 echo");
    EXPECT_EQ(MCPManagerRules::toolTooltip({"echo", "Echoes", "{}"}), "Echoes");
}

TEST(MCPManagerRules, TheSnippetIsTheEightLineClientConfigurationAndStaysJSON) {
    // Compared character by character, since users paste this text: indentation and key order are
    // part of the result.
    EXPECT_EQ(MCPManagerRules::clientSnippet("/opt/zerva/zervad"),
              "{\n  \"mcpServers\": {\n    \"zerva\": {\n      \"command\": \"/opt/zerva/zervad\",\n"
              "      \"args\": [\"--mcp\"]\n    }\n  }\n}");
    // The path holds a quote and a backslash, which must be escaped inside the JSON string.
    // Parsing the snippet has to give back the very same path.
    const QString odd = MCPManagerRules::clientSnippet("/tmp/a\"b\\c/zervad");
    const std::optional<Json> parsed = loose::parse(odd.toStdString());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["mcpServers"]["zerva"]["command"], "/tmp/a\"b\\c/zervad");
    EXPECT_EQ(MCPManagerRules::httpLine(18787), "http://127.0.0.1:18787/api/mcp");
    EXPECT_EQ(MCPManagerRules::toolsLine(),
              "开放工具：pylon_list_agents · pylon_list_workspaces · pylon_list_spaces · pylon_post_space_message · "
              "pylon_send_notification");
}

TEST(MCPManagerRules, TheExposureTextsSayWhatTheRouteAdmits) {
    // Only the wording is checked here and no request is sent, so a change to the route's
    // admission rules has to be carried over to these texts by hand.
    ZervaMCPServerExposeConfig expose;
    EXPECT_TRUE(MCPManagerRules::admissionNote(expose, false).contains("已关闭"));
    EXPECT_TRUE(MCPManagerRules::admissionNote(expose, false).contains("`zervad --mcp`"));
    expose.enabled = true;
    const QString tokenAlways = MCPManagerRules::admissionNote(expose, false);
    EXPECT_TRUE(tokenAlways.contains("每个请求都需携带配对令牌"));
    EXPECT_FALSE(tokenAlways.contains("局域网"));
    EXPECT_TRUE(MCPManagerRules::httpTokenNote(expose).contains("`Authorization: Bearer <配对令牌>`"));
    EXPECT_TRUE(MCPManagerRules::admissionNote(expose, true).contains("局域网免鉴权已开启"));
    // Without required authentication the token is waived only for loopback callers that send no
    // Origin header. The text must also say that web pages and other devices still need it.
    expose.requireAuth = false;
    const QString loopback = MCPManagerRules::admissionNote(expose, false);
    EXPECT_TRUE(loopback.contains("127.0.0.1 / ::1"));
    EXPECT_TRUE(loopback.contains("不带 `Origin` 头"));
    EXPECT_TRUE(loopback.contains("浏览器网页与其他设备仍需配对令牌"));
    EXPECT_TRUE(MCPManagerRules::httpTokenNote(expose).startsWith("本机程序可免令牌"));
}

TEST_F(MCPManagerSheet, AMountWhoseListingFailedReportsTheFailure) {
    // Mounting and listing are separate steps: a failed listing does not undo the mount. The
    // server stays in the rows with its error, and the banner reports both the mount and the
    // reason.
    listing = ZervaMCPClientError::timeout("tools/list");
    sheet.mountPreset("git");
    EXPECT_EQ(sheet.syncingServerID(), "git");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(sheet.syncIsError());
    EXPECT_EQ(sheet.syncFeedback(), "已挂载 Git 仓库工具（工具同步失败：" +
                                        QString::fromStdString(ZervaMCPClientError::timeout("tools/list").description()) +
                                        "）");
    ASSERT_EQ(sheet.serverRows().size(), 1);
    EXPECT_FALSE(sheet.serverRows().front().toMap().value("error").toString().isEmpty());

    // A second mount of the same preset reuses its id, so the row is replaced, and the successful
    // listing clears the old error.
    listing = Tools{{"git_status", "", "{}"}};
    sheet.mountPreset("git");
    ASSERT_TRUE(settled());
    EXPECT_FALSE(sheet.syncIsError());
    EXPECT_EQ(sheet.syncFeedback(), "已挂载 Git 仓库工具");
    ASSERT_EQ(sheet.serverRows().size(), 1); // replaced, not duplicated
    EXPECT_EQ(sheet.serverRows().front().toMap().value("error"), "");

    listing = ZervaMCPClientError::timeout("tools/list");
    sheet.syncServer("git");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(sheet.syncIsError());
    // An empty list is a success, not a failure: a server may offer no tools. The text also
    // differs from a mount's, as this only synchronises a server already there.
    listing = Tools{};
    sheet.syncServer("git");
    ASSERT_TRUE(settled());
    EXPECT_EQ(sheet.syncFeedback(), "已同步 Git 仓库工具");
    EXPECT_FALSE(sheet.syncIsError());
}

TEST_F(MCPManagerSheet, SavingReportsInTheBannerClearsOnlyTheNameOnSuccessAndStoresEachClick) {
    sheet.setTab(MCPManagerSheetModel::kAddServerTab);
    sheet.setName(" My MCP ");
    sheet.setTransport("http");
    sheet.setBearerToken(" tok ");
    // The first save fails at the listing, but the server is stored all the same, which is why two
    // servers are found at the end.
    listing = ZervaMCPClientError::httpError(401, "no");
    sheet.saveServer();
    ASSERT_TRUE(waitFor([&] { return !sheet.syncFeedback().isEmpty(); }));
    EXPECT_TRUE(sheet.syncIsError());
    EXPECT_EQ(sheet.name(), " My MCP "); // a failure leaves the form as it was
    EXPECT_EQ(sheet.tab(), MCPManagerSheetModel::kAddServerTab);

    listing = Tools{};
    sheet.saveServer();
    // The banner may still hold the first click's failure, so the wait is for the exact new text.
    // Waiting for any text could end on the old one.
    ASSERT_TRUE(waitFor([&] { return sheet.syncFeedback() == "已挂载并同步 My MCP"; }));
    EXPECT_FALSE(sheet.syncIsError());
    EXPECT_EQ(sheet.name(), "");
    EXPECT_EQ(sheet.tab(), MCPManagerSheetModel::kMountedTab);
    // Transport and token remain for the next server; only the name is emptied.
    EXPECT_EQ(sheet.transport(), "http");
    EXPECT_EQ(sheet.bearerToken(), " tok ");
    // Read through a new ConfigStore and not from the view model, so the check is on what was
    // stored.
    const std::vector<ZervaMCPServerConfig> stored = ConfigStore().current().mcpServers;
    ASSERT_EQ(stored.size(), 2u); // each click one more server
    EXPECT_EQ(stored[0].id, "id-1");
    EXPECT_EQ(stored[1].id, "id-2");
    EXPECT_EQ(stored[1].bearerToken, " tok ");
    EXPECT_EQ(stored[1].lastError, std::nullopt);
}

TEST_F(MCPManagerSheet, ToolTestsShowNameAndTextAndSendAnEmptyObject) {
    sheet.mountPreset("memory");
    ASSERT_TRUE(settled());
    sheet.testTool("memory", "echo");
    EXPECT_EQ(sheet.callingToolName(), QString("echo"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(sheet.toolOutput(), "[echo]\nabc");
    ASSERT_EQ(calls.size(), 1u);
    // A test call without input sends an empty object and not null, which would compare unequal
    // here.
    EXPECT_EQ(calls[0].second, Json::object());
    sheet.closeToolOutput();
    EXPECT_EQ(sheet.toolOutput(), "");
    // With the server gone, the answer is there as soon as the call returns, so no wait is needed.
    sheet.deleteServer("memory");
    sheet.testTool("memory", "echo");
    EXPECT_EQ(sheet.toolOutput(), "[echo]\n未找到 MCP 服务");
}

TEST_F(MCPManagerSheet, TheExposureSwitchesWriteTheirOwnFieldAndTheSnippetIsCopied) {
    sheet.setExposeEnabled(true);
    sheet.setRequireAuth(false);
    const ZervaMCPServerExposeConfig expose = ConfigStore().current().mcpServerExpose;
    EXPECT_TRUE(expose.enabled);
    EXPECT_FALSE(expose.requireAuth);
    // The two fields that no switch touched must keep their defaults. This would fail if a switch
    // wrote back a whole configuration with other values.
    EXPECT_TRUE(expose.allowWriteTools);
    EXPECT_EQ(expose.exposedToolNames, ZervaMCPServerExposeConfig::allToolNames());
    EXPECT_FALSE(sheet.requireAuth());
    EXPECT_EQ(sheet.httpLine(), "http://127.0.0.1:" + QString::number(vm().config().port) + "/api/mcp");
    EXPECT_FALSE(sheet.copiedSnippet());
    sheet.copySnippet();
    EXPECT_EQ(copied, MCPManagerRules::clientSnippet("/opt/zerva/zervad"));
    EXPECT_TRUE(sheet.copiedSnippet());
    // Opening and closing the snippet must not reset the copied mark.
    sheet.setShowExposeSnippet(true);
    sheet.setShowExposeSnippet(false);
    EXPECT_TRUE(sheet.copiedSnippet());
}

// Through the real MCP client: the sheet mounts the fake server, then the gateway's own routes list and
// call it as a phone would.
TEST_F(MCPManagerSheet, AServerAddedThroughTheSheetIsListedAndCalledByTheGateway) {
    // Empty seams take the fixture's fake answers out of the view model. The sheet keeps its own
    // seams, so the new server's id is still id-1, which the requests below rely on.
    vm().setMCPSeams({});
    sheet.setName("Fake");
    sheet.setCommand(QString::fromStdString(testing::fakeMCPServer()));
    sheet.setArgsText("normal");
    sheet.saveServer();
    ASSERT_TRUE(waitFor([&] { return !sheet.syncFeedback().isEmpty(); }));
    ASSERT_FALSE(sheet.syncIsError()) << sheet.syncFeedback().toStdString();
    ASSERT_EQ(sheet.serverRows().size(), 1);
    QStringList tools;
    for (const QVariant& tool : sheet.serverRows().front().toMap().value("tools").toList())
        tools << tool.toMap().value("name").toString();
    EXPECT_TRUE(tools.contains("echo"));

    const std::string token = vm().config().pairingToken;
    // Hands a request straight to the router, without a socket, carrying the pairing token and a
    // loopback address. An answer that is not buffered fails the test, and one that is not JSON
    // gives an empty value.
    auto ask = [&](const std::string& method, const std::string& path, const std::string& body) {
        HTTPRequestData request(method, path, {{"authorization", "Bearer " + token}, {"host", "127.0.0.1"}},
                                body, "127.0.0.1");
        HTTPResponseKind answer = testing::settledAnswer(vm().router()->handleHTTP(request));
        EXPECT_TRUE(answer.asBuffered());
        return answer.asBuffered() ? loose::parse(answer.asBuffered()->body).value_or(Json()) : Json();
    };
    const Json listed = ask("GET", "/api/mcp/servers", "");
    ASSERT_EQ(listed["servers"].size(), 1u);
    EXPECT_EQ(listed["servers"][0]["name"], "Fake");
    EXPECT_EQ(listed["servers"][0]["id"], "id-1");
    const Json called = ask("POST", "/api/mcp/servers/call",
                            Json{{"id", "id-1"}, {"tool_name", "echo"}, {"arguments", {{"z", "hi"}}}}.dump());
    EXPECT_EQ(called["ok"], true) << called.dump();
    // The fake server's echo returns its arguments in the output, so finding hi there shows that
    // they travelled the whole way and back.
    EXPECT_NE(called.value("output", "").find("hi"), std::string::npos) << called.dump();

    // The desktop's own test call reaches the same server.
    sheet.testTool("id-1", "echo");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(sheet.toolOutput().startsWith("[echo]\n")) << sheet.toolOutput().toStdString();
}

} // namespace
} // namespace zerva::test
