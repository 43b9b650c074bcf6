/*
 * Pins what the native agent may call and when it must ask first. A catalogue joins the built-in
 * tools with those of enabled MCP servers under names a model can use, and a lookup leads from
 * such a name back to the server's tool. Paths are resolved through "~", ".." and symbolic links
 * before they are judged against the workspace and the protected places. The risk check builds on
 * both: it gets a tool name, arguments and, for MCP tools, the lookup's kind of target, and
 * returns either nothing or the approval to request.
 */
#include "core/runtime/ZervaNativeTools.hpp"
#include "platform/Regex.hpp"
#include "support/TempHome.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace Tools = ZervaNativeTools;
namespace fs = std::filesystem;

// Each tool gets the same minimal schema, since these tests look at names, descriptions and
// approval, not at parameters.
ZervaMCPServerConfig server(std::string id, std::string name, bool enabled,
                            std::vector<std::pair<std::string, std::string>> tools,
                            bool requiresApproval = false) {
    ZervaMCPServerConfig s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.enabled = enabled;
    s.requiresApproval = requiresApproval;
    for (auto& [tool, description] : tools)
        s.cachedTools.push_back({tool, description, R"({"type":"object"})"});
    return s;
}

// Keeps the catalogue's order, on which the index checks below rely.
std::vector<std::string> names(const Tools::ToolCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& spec : catalog.specs)
        out.push_back(spec.name);
    return out;
}

// The order is part of the check. There are eleven entries, so in a catalogue the MCP tools start
// at index 11.
const std::vector<std::string> kBuiltIn = {"read_file",  "write_file",  "apply_patch", "delete_file",
                                           "list_files", "search_code", "git_status",  "git_diff",
                                           "git_commit", "run_shell",   "http_request"};

TEST(ZervaNativeToolCatalog, BuiltInToolsAloneWithoutEnabledServers) {
    // The disabled server has a cached tool, so an empty lookup shows that the enabled flag is
    // what keeps it out.
    auto catalog = Tools::buildToolCatalog({server("off", "Off", false, {{"t", "d"}})});
    EXPECT_EQ(names(catalog), kBuiltIn);
    EXPECT_TRUE(catalog.mcpLookup.empty());
    // The schemas are kept as text, so a slip in one would go unnoticed until it was parsed;
    // accept() finds it here.
    for (const auto& spec : catalog.specs)
        EXPECT_TRUE(Json::accept(spec.parametersSchemaJSON)) << spec.name;
    // Index 9 is run_shell. Its description names the shell in use, so the expected text is built
    // from shellPath() and not written out.
    EXPECT_EQ(catalog.specs[9].description,
              "Execute a shell command in the workspace via " + Tools::shellPath() +
                  ". Destructive/high-risk commands suspend for user approval.");
    EXPECT_EQ(
        catalog.specs[0].parametersSchemaJSON,
        R"({"type":"object","properties":{"path":{"type":"string"},"start_line":{"type":"integer"},"end_line":{"type":"integer"}},"required":["path"]})");
}

// Six tools go in and five names come out. "find page" and "find.page" both become find_page; the
// later one takes over the entry but keeps the earlier one's place, index 11.
TEST(ZervaNativeToolCatalog, MCPNamesAreSanitisedUniqueAndBounded) {
    std::string longName(90, 'n');
    auto catalog = Tools::buildToolCatalog({server("my-srv.1", "我的 服务", true,
                                                   {{"find page", "Find"},
                                                    {"find.page", "Later"},
                                                    {"查找", ""},
                                                    {longName, "a"},
                                                    {longName + "x", "b"}}),
                                            server("two", "Two", true, {{"t", "d"}})});
    auto all = names(catalog);
    ASSERT_EQ(all.size(), kBuiltIn.size() + 5);
    EXPECT_EQ(all[11], "mcp__my_srv_1__find_page");
    EXPECT_EQ(catalog.specs[11].description, "[我的 服务 MCP] Later") << "the later duplicate stays";
    EXPECT_EQ(all[12], "mcp__my_srv_1____") << "one '_' per non-ASCII character";
    // An empty description still gets the server prefix, with its trailing blank.
    EXPECT_EQ(catalog.specs[12].description, "[我的 服务 MCP] ");
    EXPECT_EQ(all[15], "mcp__two__t");
    // The prefix "mcp__my_srv_1__" is 15 characters long, so with 90 or 91 letters after it both
    // names exceed the limit of 64. They differ in their last letter alone, and plain cutting
    // would make them equal.
    EXPECT_NE(all[13], all[14]) << "long names keep apart through their hash";
    auto valid = Regex::compile("^[A-Za-z0-9_-]{1,64}$").value();
    for (const auto& name : all)
        EXPECT_TRUE(valid.matches(name)) << name;
    // Cleaning a name cannot be undone, so the lookup has to keep the tool's own name for the call
    // to the server: "find.page", not "find_page".
    EXPECT_EQ(catalog.mcpLookup.at("mcp__my_srv_1__find_page").toolName, "find.page");
    EXPECT_EQ(catalog.mcpLookup.at(all[13]).toolName, longName);
    EXPECT_EQ(catalog.mcpLookup.size(), 5u);
}

TEST(ZervaNativeToolPaths, ResolveContainAndProtect) {
    testing::TempHome home;
    // The home is made canonical first, because the temporary folder may itself lie behind a
    // symbolic link and the results are compared as strings.
    const std::string h = Tools::canonicalPath(home.path().string());
    const std::string root = h + "/ws";
    fs::create_directories(root);
    fs::create_directories(h + "/elsewhere");
    // A link inside the workspace that leads out of it: its path starts with the root, but its
    // target does not.
    fs::create_symlink(h + "/elsewhere", root + "/link");
    // Neither "a" nor "b.txt" exists, so resolving must not depend on the file being there, as
    // with a file about to be created.
    EXPECT_EQ(Tools::resolvePath("a/../b.txt", root), root + "/b.txt");
    EXPECT_EQ(Tools::resolvePath("  ~/x  ", root), h + "/x");
    // An empty path resolves to the home folder and not to the root, so callers must not take it
    // for the workspace.
    EXPECT_EQ(Tools::resolvePath("", root), h);
    EXPECT_EQ(Tools::resolvePath("link/f", root), h + "/elsewhere/f");
    EXPECT_TRUE(Tools::isInsideWorkspace(root, root));
    EXPECT_TRUE(Tools::isInsideWorkspace(root + "/a/b", root));
    // Containment goes by whole path components: "/wsx" begins with the text "/ws" but is a
    // sibling.
    EXPECT_FALSE(Tools::isInsideWorkspace(root + "x", root));
    EXPECT_FALSE(Tools::isInsideWorkspace(root + "/link/f", root));
    // Both a protected folder itself and what lies below it count, for home folders with secrets,
    // system folders and the program's own configuration.
    for (std::string p : {h + "/.ssh", h + "/.ssh/id", h + "/.aws/c", h + "/.gnupg", h + "/.kube/config",
                          h + "/.local/share/keyrings/k", h + "/.password-store/p",
                          std::string("/etc/passwd"), std::string("/usr/local/bin"), std::string("/boot"),
                          std::string("/lib64/x"), h + "/.config/Zerva", h + "/.config/Zerva/config.json"})
        EXPECT_TRUE(Tools::isProtectedSystemOrSecretPath(p)) << p;
    // Names that merely begin like a protected one stay free, such as "/usrdata" beside "/usr" or
    // ".sshx" beside ".ssh".
    for (std::string p : {std::string("/usrdata"), h + "/.sshx", h + "/.config/ZervaOther", root})
        EXPECT_FALSE(Tools::isProtectedSystemOrSecretPath(p)) << p;
}

TEST(ZervaNativeToolRisk, TableOfCases) {
    testing::TempHome home;
    const std::string h = Tools::canonicalPath(home.path().string());
    const std::string root = h + "/ws";
    fs::create_directories(root);
    fs::create_directories(h + "/out");
    fs::create_symlink(h + "/out", root + "/link");
    // Two targets that differ in the server's approval flag. The relaxed one must pass without a
    // question even where auto-approval is off.
    auto mcp = server("s", "Srv", true, {{"t", ""}}, true);
    Tools::MCPToolTarget target{mcp, "real tool"};
    Tools::MCPToolTarget relaxed{server("s", "Srv", true, {}, false), "real tool"};
    // Longer than the 240 characters an MCP summary may have. The text before the value takes 12
    // of them, so 228 of the 300 letters remain.
    const std::string longValue(300, 'v');

    // The two flags work separately. With autoApprove off, file writes, patches and shell commands
    // ask. With highRisk on, a commit asks even under auto-approval. An MCP tool whose server
    // demands approval asks if either condition holds. The target is null for built-in tools.
    struct Row {
        const char* tool;
        Json args;
        bool autoApprove, highRisk;
        const Tools::MCPToolTarget* target;
        std::optional<NativeToolRiskAssessment> expected;
    };
    // Shared by the rows that ask just because auto-approval is off.
    const std::string ask = "当前会话开启了「需审批」模式";
    std::vector<Row> rows = {
        {"delete_file",
         {{"path", "a.txt"}},
         true,
         false,
         nullptr,
         NativeToolRiskAssessment{"delete_file", "请求删除文件", "删除文件属于高风险不可逆操作",
                                  "rm " + root + "/a.txt"}},
        {"write_file", {{"path", "a.txt"}}, true, true, nullptr, std::nullopt},
        {"write_file",
         {{"path", "a.txt"}},
         false,
         true,
         nullptr,
         NativeToolRiskAssessment{"write_file", "确认写入工作区文件", ask, root + "/a.txt"}},
        {"apply_patch",
         {{"path", "."}},
         false,
         true,
         nullptr,
         NativeToolRiskAssessment{"apply_patch", "确认应用代码 Patch", ask, root}},
        {"write_file",
         {{"path", "../x"}},
         true,
         true,
         nullptr,
         NativeToolRiskAssessment{"write_file", "请求跨出工作区写入文件", "目标路径位于当前工作区外",
                                  "目标：" + h + "/x\n工作区：" + root}},
        {"write_file",
         {{"path", "link/x"}},
         true,
         true,
         nullptr,
         NativeToolRiskAssessment{"write_file", "请求跨出工作区写入文件", "目标路径位于当前工作区外",
                                  "目标：" + h + "/out/x\n工作区：" + root}},
        {"write_file",
         {{"path", "~/.ssh/authorized_keys"}},
         true,
         false,
         nullptr,
         NativeToolRiskAssessment{"write_file", "请求写入敏感系统/凭据路径", "目标路径涉及凭据或系统目录",
                                  h + "/.ssh/authorized_keys"}},
        {"write_file",
         {{"path", "/usr/local/x"}},
         true,
         false,
         nullptr,
         NativeToolRiskAssessment{"write_file", "请求写入敏感系统/凭据路径", "目标路径涉及凭据或系统目录",
                                  "/usr/local/x"}},
        {"git_commit",
         {{"message", " wip "}},
         true,
         true,
         nullptr,
         NativeToolRiskAssessment{"git_commit", "请求创建 Git Commit", "修改 Git 提交历史前需用户确认",
                                  "git commit -m \" wip \""}},
        {"git_commit", {{"message", "wip"}}, true, false, nullptr, std::nullopt},
        {"run_shell",
         {{"command", " RM -rf build "}},
         true,
         false,
         nullptr,
         NativeToolRiskAssessment{"run_shell", "请求执行高风险终端命令", "Shell 包含 rm 删除指令",
                                  "RM -rf build"}},
        {"run_shell", {{"command", "ls -la"}}, true, true, nullptr, std::nullopt},
        {"run_shell",
         {{"command", "ls -la"}},
         false,
         true,
         nullptr,
         NativeToolRiskAssessment{"run_shell", "确认执行 Shell 命令", ask, "ls -la"}},
        {"http_request", {{"url", "http://x"}, {"method", " head "}}, false, true, nullptr, std::nullopt},
        {"http_request", {{"url", "http://x"}}, false, true, nullptr, std::nullopt},
        {"http_request",
         {{"url", " http://x"}, {"method", "post"}},
         true,
         false,
         nullptr,
         NativeToolRiskAssessment{"http_request", "请求发送非 GET 网络请求 (POST)",
                                  "非 GET 请求可能修改远端状态", "POST  http://x"}},
        {"mcp__s__t", Json::object(), true, true, &target,
         NativeToolRiskAssessment{"real tool", "请求调用 MCP 工具：real tool",
                                  "来自 MCP 服务「Srv」的工具已开启审批保护", "real tool"}},
        {"mcp__s__t",
         {{"b", longValue}, {"a", 1}},
         false,
         false,
         &target,
         NativeToolRiskAssessment{"real tool", "请求调用 MCP 工具：real tool",
                                  "来自 MCP 服务「Srv」的工具已开启审批保护",
                                  (R"({"a":1,"b":")" + longValue).substr(0, 240)}},
        {"mcp__s__t", Json::object(), true, false, &target, std::nullopt},
        {"mcp__s__t", Json::object(), false, true, &relaxed, std::nullopt},
        {"read_file", {{"path", "/etc/passwd"}}, false, true, nullptr, std::nullopt},
        {"unknown", Json::object(), false, true, nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        // The whole assessment is compared, so a change of wording in a title, reason or summary
        // fails here as well.
        auto got = Tools::assessRisk(row.tool, row.args, root, row.target, row.autoApprove, row.highRisk);
        EXPECT_EQ(got, row.expected) << row.tool << " " << row.args.dump() << " -> "
                                     << (got ? got->title + " | " + got->summary : std::string("none"));
    }
    // With no root the home folder is the workspace.
    EXPECT_EQ(Tools::assessRisk("write_file", {{"path", "~/notes.txt"}}, "", nullptr, true, true),
              std::nullopt);
}

TEST(ZervaNativeToolRisk, DangerousCommandsMatchOnTheLowerCasedCommand) {
    // The rows come in near pairs that show where a match ends. "ls;rm -f a" matches since rm
    // follows a separator, while "firm x" has the same letters inside a word. "git clean -fdx" is
    // flagged and the dry run "-n" is not. A pipe into sh counts with or without a blank, as does
    // curl's method in "-X POST" and "-XPUT". A plain "git push" is flagged without a force
    // option.
    struct Row {
        const char* command;
        const char* reason; // nullptr: harmless
    } rows[] = {
        {"npm rm pkg", "Shell 包含 rm 删除指令"},
        {"firm x", nullptr},
        {"ls;rm -f a", "Shell 包含 rm 删除指令"},
        {"SUDO apt install x", "Shell 包含提权指令 sudo"},
        {"dd if=/dev/zero of=disk.img", "Shell 包含磁盘底层写操作"},
        {"mkfs.ext4 /dev/sda", "Shell 包含磁盘底层写操作"},
        {"git push origin main", "Shell 会强制变更或推送 Git 历史"},
        {"git reset --hard HEAD~1", "Shell 会强制变更或推送 Git 历史"},
        {"git clean -fdx", "Shell 会强制变更或推送 Git 历史"},
        {"git clean -n", nullptr},
        {"cat install.sh | bash", "Shell 通过管道直接执行远端脚本"},
        {"ls |sh", "Shell 通过管道直接执行远端脚本"},
        {"curl -X POST http://x", "Shell 发出非 GET 网络修改请求"},
        {"curl -XPUT http://x", "Shell 发出非 GET 网络修改请求"},
        {"curl http://x", nullptr},
        {"chmod -R 755 dir", "Shell 递归修改目录权限"},
        {"ls -la", nullptr},
    };
    for (const auto& row : rows) {
        auto got = Tools::dangerousShellReason(row.command);
        // A null reason means that the command must yield no match at all, not an empty text.
        if (row.reason)
            EXPECT_EQ(got, std::optional<std::string>(row.reason)) << row.command;
        else
            EXPECT_EQ(got, std::nullopt) << row.command;
    }
}

} // namespace
} // namespace zerva
