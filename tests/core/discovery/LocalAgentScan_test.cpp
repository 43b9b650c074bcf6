#include "core/discovery/LocalAgentScan.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::writeText;

namespace {

const std::vector<std::string> kDefaultOrder = {
    "pylon-agent", "antigravity", "gemini",     "codex",    "gpt",   "hermes",      "opencode", "claude-code",
    "claude",      "cursor",      "gemini-cli", "aider",    "goose", "copilot-cli", "amp",      "qwen-code",
    "kimi-cli",    "droid",       "openhands",  "windsurf", "kiro",  "zed",         "cline",    "ollama"};

std::vector<std::string> ids(const std::vector<AgentProfile>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents)
        out.push_back(a.id);
    return out;
}

const AgentProfile& byID(const std::vector<AgentProfile>& agents, const std::string& id) {
    auto it = std::find_if(agents.begin(), agents.end(), [&](const AgentProfile& a) { return a.id == id; });
    if (it == agents.end()) throw std::runtime_error("no agent " + id);
    return *it;
}

// Scans run with nothing installed: only the home folder's fixtures and PATH=/usr/bin:/bin.
class LocalAgentScanTest : public ::testing::Test {
protected:
    zerva::testing::TempHome home;
    zerva::testing::ScopedEnv path{"PATH", "/usr/bin:/bin"};

    void installProgram(const std::string& name, const std::string& version) {
        auto file = home.path() / ".local" / "bin" / name;
        writeText(file, "#!/bin/sh\necho '" + version + "'\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    std::string repo(const std::string& name, bool git = true) {
        auto folder = home.path() / "code" / name;
        std::filesystem::create_directories(git ? folder / ".git" : folder);
        return folder.string();
    }
};

} // namespace

TEST_F(LocalAgentScanTest, CompletesTheListBuiltInFirstAndStampsEveryProfile) {
    EXPECT_EQ(ids(LocalAgentScan::scanAll({}, {}, false).agents), kDefaultOrder);

    AgentProfile mine("mine", AgentKind::customAgent), other("other", AgentKind::customAI);
    // A configured profile stands for the built-in of the same id, whatever its case.
    AgentProfile codex("CODEX", AgentKind::codex);
    LocalAgentScanResult result = LocalAgentScan::scanAll({mine, codex, other}, {}, false);
    std::vector<std::string> expected = {"pylon-agent", "mine", "CODEX", "other"};
    for (const auto& id : kDefaultOrder)
        if (id != "pylon-agent" && id != "codex") expected.push_back(id);
    EXPECT_EQ(ids(result.agents), expected);
    for (const AgentProfile& agent : result.agents) {
        EXPECT_TRUE(agent.lastCheckedAt) << agent.id;
        EXPECT_FALSE(agent.enabled) << agent.id; // nothing is installed
    }
    const AgentProfile& native = byID(result.agents, "pylon-agent");
    EXPECT_TRUE(native.detected);
    EXPECT_EQ(native.statusNote,
              "原生引擎待配 Key · 支持 OpenAI / Claude / Gemini / DeepSeek / Ollama / MLX");
    EXPECT_EQ(native.defaultModel, "gpt-4o");
    EXPECT_EQ(byID(result.agents, "other").detected, false); // customAI without an endpoint
    EXPECT_EQ(byID(result.agents, "claude").statusNote, "未检测到 Claude");
    EXPECT_EQ(byID(result.agents, "gpt").statusNote, "未检测到 ChatGPT");
    EXPECT_EQ(byID(result.agents, "gemini").statusNote, "未检测到 Gemini/AGY CLI");
    EXPECT_EQ(byID(result.agents, "gemini").defaultModel, "gemini-4-neon-high");
    EXPECT_EQ(byID(result.agents, "hermes").availableModels,
              (std::vector<std::string>{"default", "anthropic/claude-sonnet-4", "openai/gpt-5.4",
                                        "google/gemini-2.5-pro"}));
    EXPECT_EQ(byID(result.agents, "claude-code").defaultModel, "claude-sonnet-5-5");
}

TEST_F(LocalAgentScanTest, AnOpenCodeEndpointSetByTheUserIsKept) {
    AgentProfile mine("opencode", AgentKind::opencode);
    mine.endpointURL = "http://127.0.0.1:5099";
    EXPECT_EQ(byID(LocalAgentScan::scanAll({mine}, {}, false).agents, "opencode").endpointURL,
              "http://127.0.0.1:5099");
    EXPECT_EQ(byID(LocalAgentScan::scanAll({}, {}, false).agents, "opencode").endpointURL,
              std::string(LocalAgentScanner::kOpenCodeBase));
}

TEST_F(LocalAgentScanTest, SwitchesOnAtTheFirstScanOrWhenFirstFound) {
    installProgram("aider", "aider 0.86.1");
    LocalAgentScanResult first = LocalAgentScan::scanAll({}, {}, false);
    const AgentProfile& aider = byID(first.agents, "aider");
    EXPECT_TRUE(aider.enabled);
    EXPECT_EQ(aider.statusNote, "已就绪（aider aider 0.86.1）");
    EXPECT_EQ(aider.defaultModel, "default");

    // Switched off by the user: it stays off, also when removed and installed again. A second agent
    // installed after its profile was stamped is switched on when it is found.
    std::vector<AgentProfile> stored = first.agents;
    for (AgentProfile& agent : stored)
        if (agent.id == "aider") agent.enabled = false;
    EXPECT_FALSE(byID(stored, "amp").enabled);
    installProgram("amp", "amp 1.0");
    LocalAgentScanResult second = LocalAgentScan::scanAll(stored, {}, false);
    EXPECT_FALSE(byID(second.agents, "aider").enabled);
    EXPECT_TRUE(byID(second.agents, "amp").detected);
    EXPECT_TRUE(byID(second.agents, "amp").enabled);

    std::filesystem::remove(home.path() / ".local" / "bin" / "aider");
    LocalAgentScanResult removed = LocalAgentScan::scanAll(second.agents, {}, false);
    EXPECT_FALSE(byID(removed.agents, "aider").detected);
    installProgram("aider", "aider 0.86.2");
    LocalAgentScanResult again = LocalAgentScan::scanAll(removed.agents, {}, false);
    EXPECT_TRUE(byID(again.agents, "aider").detected);
    EXPECT_FALSE(byID(again.agents, "aider").enabled);

    // A profile without a check time counts as new again.
    for (AgentProfile& agent : stored)
        if (agent.id == "aider") agent.lastCheckedAt.reset();
    EXPECT_TRUE(byID(LocalAgentScan::scanAll(stored, {}, false).agents, "aider").enabled);
}

TEST_F(LocalAgentScanTest, BuiltInEngineAndCustomProfiles) {
    struct Case {
        std::map<std::string, std::string> settings;
        std::string apiKey;
        bool enabledBefore;
        std::string note;
        bool enabledAfter;
        std::string defaultModel;
    };
    const std::vector<Case> cases = {
        // A key: ready and switched on.
        {{{"provider_preset", " Anthropic "}},
         "sk-x",
         false,
         "原生引擎已就绪 · Anthropic Claude API",
         true,
         "claude-sonnet-4-5"},
        // No key but a keyless preset: ready and switched off.
        {{{"provider", "ollama"}},
         "",
         true,
         "原生引擎已就绪 · Ollama（本机开源模型）",
         false,
         "qwen2.5-coder:14b"},
        // No key where one is needed (and no Ollama): the note only, `enabled` untouched.
        {{{"api_key", "  "}},
         "",
         true,
         "原生引擎待配 Key · 支持 OpenAI / Claude / Gemini / DeepSeek / Ollama / MLX",
         true,
         "gpt-4o"},
    };
    for (const Case& c : cases) {
        AgentProfile native("pylon-agent", AgentKind::pylonNative);
        native.runtimeSettings = c.settings;
        native.apiKey = c.apiKey;
        native.enabled = c.enabledBefore;
        const AgentProfile out = byID(LocalAgentScan::scanAll({native}, {}, false).agents, "pylon-agent");
        EXPECT_EQ(out.statusNote, c.note);
        EXPECT_EQ(out.enabled, c.enabledAfter) << c.note;
        EXPECT_EQ(out.defaultModel, c.defaultModel);
        EXPECT_EQ(out.apiKey, c.apiKey);
    }

    AgentProfile templated("t", AgentKind::customAgent), noted("n", AgentKind::customAgent),
        bare("b", AgentKind::customAgent), endpoint("e", AgentKind::customAI);
    templated.customCommandTemplate = "run {{prompt}}";
    noted.customCommandTemplate = "run";
    noted.statusNote = "mine";
    bare.statusNote = "as it was";
    endpoint.endpointURL = "http://127.0.0.1:9/v1";
    installProgram("my-tool", "3.1.4");
    AgentProfile program("p", AgentKind::customAgent);
    program.binaryPath = " my-tool ";
    const auto agents =
        LocalAgentScan::scanAll({templated, noted, bare, endpoint, program}, {}, false).agents;
    EXPECT_EQ(std::tie(byID(agents, "t").detected, byID(agents, "t").statusNote),
              std::make_tuple(true, std::string("已就绪（自定义入口）")));
    EXPECT_EQ(byID(agents, "n").statusNote, "mine");
    EXPECT_EQ(std::tie(byID(agents, "b").detected, byID(agents, "b").statusNote),
              std::make_tuple(false, std::string("as it was")));
    EXPECT_TRUE(byID(agents, "e").detected);
    const AgentProfile& p = byID(agents, "p");
    EXPECT_EQ(p.binaryPath, (home.path() / ".local/bin/my-tool").string());
    EXPECT_EQ(p.statusNote, "已就绪（my-tool 3.1.4）");
    EXPECT_FALSE(p.enabled); // custom agents are never switched on by the scan
}

TEST_F(LocalAgentScanTest, RemoteTargetsKeepHandAddedOnesAndFallBackToLocal) {
    writeText(home.path() / ".ssh" / "config", "Host build\n  HostName 10.0.0.8\nHost gone-later\n");
    LocalAgentScanResult first = LocalAgentScan::scanAll({}, {}, false);
    const AgentProfile& codex = byID(first.agents, "codex");
    ASSERT_EQ(codex.remoteTargets.size(), 2u);
    EXPECT_EQ(codex.remoteTargets[0].id, "ssh:build");
    EXPECT_EQ(byID(first.agents, "antigravity").remoteTargets.size(), 2u);
    EXPECT_TRUE(byID(first.agents, "claude-code").remoteTargets.empty());

    std::vector<AgentProfile> stored = first.agents;
    for (AgentProfile& agent : stored) {
        if (agent.id != "codex") continue;
        RemoteTargetProfile manual = agent.remoteTargets[0];
        manual.id = "ssh:me@typed:22";
        manual.source = "手动添加";
        RemoteTargetProfile other = manual;
        other.id = "ssh:seeded";
        other.source = "elsewhere";
        agent.remoteTargets.push_back(manual);
        agent.remoteTargets.push_back(other);
        agent.activeRemoteTargetID = "ssh:gone-later";
    }
    writeText(home.path() / ".ssh" / "config", "Host build\n  HostName 10.0.0.9\n");
    const AgentProfile after = byID(LocalAgentScan::scanAll(stored, {}, false).agents, "codex");
    std::vector<std::string> targetIDs;
    for (const auto& t : after.remoteTargets)
        targetIDs.push_back(t.id);
    EXPECT_EQ(targetIDs, (std::vector<std::string>{"ssh:build", "ssh:me@typed:22"}));
    EXPECT_EQ(after.remoteTargets[0].label, "build (10.0.0.9)");
    EXPECT_EQ(after.activeRemoteTargetID, "local");
}

// A configured workspace is the user's choice and keeps its place (and its root's protection) though the
// filter would not take it, or it is missing for now, each with its reason; only a path that names no
// workspace at all is removed, said too.
TEST_F(LocalAgentScanTest, ConfiguredWorkspacesStayWithTheirReasons) {
    char pattern[] = "/tmp/zerva-scan-workspace-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string temporary = pattern;
    const std::string missing = (home.path() / "gone").string();
    std::vector<std::string> notices;
    const std::vector<std::string> workspaces =
        LocalAgentScan::discoverWorkspaces({temporary, missing, "/", "relative/x", temporary}, &notices);
    std::filesystem::remove(temporary);
    EXPECT_EQ(workspaces, (std::vector<std::string>{temporary, missing}));
    ASSERT_EQ(notices.size(), 4u);
    const struct {
        std::string path;
        std::string reason;
    } expected[] = {{temporary, "按配置保留"},
                    {missing, "暂不存在"},
                    {"/", "已从配置中移除"},
                    {"relative/x", "已从配置中移除"}};
    for (size_t i = 0; i < notices.size(); ++i) {
        EXPECT_NE(notices[i].find("工作区 " + expected[i].path + " "), std::string::npos) << notices[i];
        EXPECT_NE(notices[i].find(expected[i].reason), std::string::npos) << notices[i];
    }
}

TEST_F(LocalAgentScanTest, WorkspacesFromHomeCodeFolderInNameOrderAtMost24) {
    for (int i = 29; i >= 0; --i)
        repo("repo" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    repo(".hidden");
    repo("plain", false);
    std::filesystem::create_directories(home.path() / "code" / "repo00" / "node_modules");
    writeText(home.path() / "code" / "linked" / ".git", "gitdir: /elsewhere/.git/worktrees/linked\n");
    const std::string kept = repo("repo07");
    const std::string outside = (home.path() / "work" / "mine").string();
    std::filesystem::create_directories(outside);

    std::vector<std::string> workspaces = LocalAgentScan::discoverWorkspaces({outside, kept, "/", "~"});
    ASSERT_EQ(workspaces.size(), 24u);
    EXPECT_EQ(workspaces[0], outside);
    EXPECT_EQ(workspaces[1], kept);
    EXPECT_EQ(workspaces[2], repo("repo00"));
    EXPECT_EQ(workspaces[9], repo("repo08")); // repo07 is not added twice
    EXPECT_EQ(workspaces[23], repo("repo22"));
    EXPECT_EQ(LocalAgentScan::scanAll({}, {outside, kept, "/", "~"}, false).workspaces, workspaces);
}
