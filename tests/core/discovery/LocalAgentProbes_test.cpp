#include "core/adapters/AgentAdapterManifest.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "platform/Text.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace zerva {
namespace {

using Strings = std::vector<std::string>;
using Probe = LocalAgentScanner::ProbeResult;
using testing::writeText;

// A temporary HOME whose ~/.local/bin is reached only through the enriched PATH.
class ProbeHome {
public:
    ProbeHome() : path_("PATH", "/usr/bin:/bin") {}
    const std::filesystem::path& path() const { return home_.path(); }

    // A program in ~/.local/bin that appends its arguments to ~/<name>.args and prints the answer its
    // table holds for them (matched on all arguments joined by blanks); an answer starting with "2>" goes
    // to standard error.
    std::string fake(const std::string& name, const std::map<std::string, std::string>& answers) {
        std::string script = "#!/bin/sh\necho \"$*\" >> \"$HOME/" + name + ".args\"\ncase \"$*\" in\n";
        for (const auto& [args, answer] : answers) {
            const bool toStderr = Text::startsWith(answer, "2>");
            const std::string out = toStderr ? answer.substr(2) : answer;
            script += "'" + args + "') printf '%s' '" + Text::replaceAll(out, "'", "'\\''") + "'" +
                      (toStderr ? " >&2" : "") + " ;;\n";
        }
        script += "esac\n";
        auto program = path() / ".local/bin" / name;
        writeText(program, script);
        ::chmod(program.c_str(), 0755);
        return program.string();
    }
    Strings calls(const std::string& name) const {
        Strings lines;
        std::error_code ec;
        if (!std::filesystem::exists(path() / (name + ".args"), ec)) return lines;
        for (auto& line : Text::split(testing::readText(path() / (name + ".args")), '\n'))
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

private:
    testing::TempHome home_;
    testing::ScopedEnv path_;
};

TEST(LocalAgentProbes, CodexConfigTopLevelKeys) {
    testing::TempDir codexHome;
    struct Case {
        const char* toml;
        std::optional<std::string> model, effort;
    } cases[] = {
        {"# top\nmodel = \"gpt-5\" # pinned\nmodel_reasoning_effort = 'high'\n", "gpt-5", "high"},
        {"[profiles.work]\nmodel = \"gpt-5\"\n", std::nullopt, std::nullopt},
        {"model_provider = \"openai\"\nmodel = 'o3'\n[x]\n", "o3", std::nullopt},
        {"model = \"\"\nmodel = second\n", "second", std::nullopt},
        {"modelx = \"a\"\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        writeText(codexHome.path() / "config.toml", c.toml);
        EXPECT_EQ(LocalAgentScanner::readCodexConfiguredModel(codexHome.path()), c.model) << c.toml;
        EXPECT_EQ(LocalAgentScanner::readCodexReasoningEffort(codexHome.path()), c.effort) << c.toml;
    }
    std::filesystem::remove(codexHome.path() / "config.toml");
    EXPECT_EQ(LocalAgentScanner::readCodexConfiguredModel(codexHome.path()), std::nullopt);
}

TEST(LocalAgentProbes, CodexModelCaches) {
    testing::TempDir codexHome;
    const auto first = codexHome.path() / "models_cache.json";
    const auto second = codexHome.path() / "models_cache.codex_work_desktop.json";
    writeText(second, R"({"models":[{"slug":"desk-1","visibility":"list"}]})");
    struct Case {
        const char* firstFile; // nullptr: absent
        std::optional<std::string> preferred;
        Strings expected;
    } cases[] = {
        {R"({"models":[{"slug":" gpt-5 ","visibility":"LIST"},{"slug":"hidden","visibility":"hide",
            "supported_in_api":false},{"slug":"spare"},{"slug":"o3","visibility":"list"}]})",
         std::nullopt,
         {"gpt-5", "o3"}},
        {R"({"models":[{"slug":"a","visibility":"hide"},{"slug":"b","visibility":7,"supported_in_api":"no"},
            {"slug":"c","supported_in_api":false}]})",
         "b",
         {"b", "a"}},
        {R"({"models":[{"slug":"x","visibility":"list"},"not an object"]})", std::nullopt, {"desk-1"}},
        {R"({"models":[{"slug":""}]})", "pinned", {"pinned", "desk-1"}},
        {nullptr, "desk-1", {"desk-1"}},
    };
    for (const auto& c : cases) {
        if (c.firstFile)
            writeText(first, c.firstFile);
        else
            std::filesystem::remove(first);
        EXPECT_EQ(LocalAgentScanner::readCodexCachedModels(c.preferred, codexHome.path()), c.expected)
            << (c.firstFile ? c.firstFile : "(no file)");
    }
}

TEST(LocalAgentProbes, AntigravityServesItsCacheForSixHours) {
    const Timestamp now = Dates::fromUnixSeconds(1'800'000'000);
    const std::string listing = "Fetching models...\ngemini-3-pro\tGemini 3 Pro\n  claude-x  \n\n";
    struct Case {
        const char* name;
        Strings cache;
        std::optional<int> ageSeconds;
        bool force;
        std::string modelsOutput;
        bool fetched;
        Probe expected;
    } cases[] = {
        {"fresh cache",
         {"m1"},
         21599,
         false,
         listing,
         false,
         {true, "", "agy 1.4", {"m1"}, "", false, "", false, "已就绪 · 1 个模型可用（离线缓存）"}},
        {"stale cache",
         {"m1"},
         21600,
         false,
         listing,
         true,
         {true, "", "agy 1.4", {"gemini-3-pro", "claude-x"}, "", true, "", false, "已就绪 · 2 个模型可用"}},
        {"empty cache",
         {},
         10,
         false,
         listing,
         true,
         {true, "", "agy 1.4", {"gemini-3-pro", "claude-x"}, "", true, "", false, "已就绪 · 2 个模型可用"}},
        {"never refreshed",
         {"m1"},
         std::nullopt,
         false,
         listing,
         true,
         {true, "", "agy 1.4", {"gemini-3-pro", "claude-x"}, "", true, "", false, "已就绪 · 2 个模型可用"}},
        {"forced, only progress lines",
         {"m1", "m2"},
         10,
         true,
         "Fetching a\nFetching b\n",
         true,
         {true, "", "agy 1.4", {"m1", "m2"}, "", false, "", false, "已就绪 · 2 个模型可用（离线缓存）"}},
        {"empty cache, nothing fetched",
         {},
         std::nullopt,
         false,
         "",
         true,
         {true, "", "agy 1.4", {}, "", false, "", false, "已就绪 · 0 个模型可用（离线缓存）"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeHome home;
        Probe expected = c.expected;
        expected.binaryPath = home.fake("agy", {{"--version", "agy 1.4\n"}, {"models", c.modelsOutput}});
        std::optional<Timestamp> refreshed;
        if (c.ageSeconds) refreshed = now - std::chrono::seconds(*c.ageSeconds);
        EXPECT_EQ(LocalAgentScanner::probeAgy(c.cache, refreshed, c.force, now), expected);
        EXPECT_EQ(home.calls("agy"), c.fetched ? Strings({"--version", "models"}) : Strings({"--version"}));
    }
    ProbeHome none;
    EXPECT_EQ(LocalAgentScanner::probeAgy({"m1"}, now, false, now).note, "未安装 Antigravity / Gemini");
    writeText(none.path() / ".local/share/applications/antigravity.desktop", "");
    Probe appOnly = LocalAgentScanner::probeAgy({"m1"}, now, false, now);
    EXPECT_EQ(appOnly, (Probe{true, "", "", {}, "", false, "", false, "已安装应用，未找到 agy CLI"}));
}

TEST(LocalAgentProbes, CodexSignInStateAndModels) {
    struct Case {
        std::string status;
        const char* toml;
        Strings models;
        std::string defaultModel, note;
    } cases[] = {
        {"Not Logged In\n",
         "model = \"gpt-5\"\n",
         {"gpt-5", "o3"},
         "gpt-5",
         "未登录（请登录 ChatGPT / Codex 账号）"},
        {"Logged out", "", {"o3"}, "o3", "未登录（请登录 ChatGPT / Codex 账号）"},
        {"2>Not logged in\n", "", {"o3"}, "o3", "未登录（请登录 ChatGPT / Codex 账号）"}, // as 0.177 says it
        {"Logged in using ChatGPT", "", {"o3"}, "o3", "已就绪（ChatGPT Codex CLI · 1 个模型）"},
        {"", "model = \"gpt-5\"\n", {"gpt-5", "o3"}, "gpt-5", "已就绪（ChatGPT Codex CLI · 2 个模型）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ProbeHome home;
        std::string program =
            home.fake("codex", {{"--version", "codex-cli 0.50.0"}, {"login status", c.status}});
        writeText(home.path() / ".codex/config.toml", c.toml);
        writeText(home.path() / ".codex/models_cache.json",
                  R"({"models":[{"slug":"o3","visibility":"list"}]})");
        EXPECT_EQ(LocalAgentScanner::probeCodex(), (Probe{true, program, "codex-cli 0.50.0", c.models,
                                                          c.defaultModel, false, "", false, c.note}));
    }
    ProbeHome empty;
    std::string program = empty.fake("codex", {});
    EXPECT_EQ(LocalAgentScanner::probeCodex(),
              (Probe{true, program, "", {}, "", false, "", false, "已就绪（ChatGPT Codex CLI）"}));
    std::filesystem::remove(program);
    EXPECT_EQ(LocalAgentScanner::probeCodex(),
              (Probe{false, "", "", {}, "", false, "", false, "未安装 Codex CLI"}));
}

TEST(LocalAgentProbes, ClaudeSignInStateNeverCarriesTheSettingsKey) {
    const std::string secret = "sk-ant-probe-secret-0042";
    struct Case {
        std::string status;
        std::string settings; // empty: no file
        std::string note;
    } cases[] = {
        {R"({"loggedIn": false})", "", "未登录（请在终端运行 claude auth login）"},
        {R"({"loggedIn":false,"x":1})", R"({"env":{"ANTHROPIC_API_KEY":"  "}})",
         "未登录（请在终端运行 claude auth login）"},
        {R"({"loggedIn":  false})", "", "已检测到 Claude Code CLI"},
        {R"({"loggedIn": true})", "", "已检测到 Claude Code CLI"},
        {"", "", "已检测到 Claude Code CLI"},
        {R"({"loggedIn": false})", R"({"env":{"ANTHROPIC_API_KEY":")" + secret + R"("}})",
         "已检测到 Claude Code CLI"},
        {R"({"loggedIn": false})", R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":")" + secret + R"("}})",
         "已检测到 Claude Code CLI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " / " + c.settings);
        ProbeHome home;
        std::string program =
            home.fake("claude", {{"--version", "2.1.0 (Claude Code)"}, {"auth status", c.status}});
        if (!c.settings.empty()) writeText(home.path() / ".claude/settings.json", c.settings);
        Probe probe = LocalAgentScanner::probeClaude();
        EXPECT_EQ(probe, (Probe{true, program, "2.1.0 (Claude Code)", {}, "", false, "", false, c.note}));
        EXPECT_EQ(home.calls("claude"), (Strings{"--version", "auth status"}));
    }
    ProbeHome none;
    EXPECT_EQ(LocalAgentScanner::probeClaude().note, "未安装 Claude Code");
}

TEST(LocalAgentProbes, HermesVersionAndConfiguredModels) {
    struct Case {
        std::string version, yaml;
        std::string expectedVersion;
        Strings models;
        std::string note;
    } cases[] = {
        {"\nHermes Agent v0.4.0\nProject: x\n",
         "custom_providers:\n  - name: a\n    models:\n      default:\n      qwen3:\n  - name: b\n    "
         "models:\n"
         "      qwen3:\n      glm-4:\n",
         "Hermes Agent v0.4.0",
         {"default", "qwen3", "glm-4"},
         "已就绪（Hermes Agent v0.4.0） · 2 个模型"},
        {"", "", "", {"default"}, "已就绪（Hermes CLI）"},
    };
    for (const auto& c : cases) {
        ProbeHome home;
        std::string program = home.fake("hermes", {{"--version", c.version}});
        if (!c.yaml.empty()) writeText(home.path() / ".hermes/config.yaml", c.yaml);
        EXPECT_EQ(LocalAgentScanner::probeHermes(),
                  (Probe{true, program, c.expectedVersion, c.models, "", false, "", false, c.note}));
    }
    ProbeHome none;
    EXPECT_EQ(LocalAgentScanner::probeHermes(),
              (Probe{false, "", "", {}, "", false, "", false, "未安装 Hermes"}));
}

TEST(LocalAgentProbes, GenericRowsAndManifests) {
    ProbeHome home;
    std::string agent = home.fake("agent", {{"--version", "2025.11.06\n"}});
    EXPECT_EQ(LocalAgentScanner::probeGeneric(AgentKind::cursor, "Cursor"),
              (Probe{true, agent, "2025.11.06", {}, "", false, "", false, "已就绪（agent 2025.11.06）"}));
    EXPECT_EQ(LocalAgentScanner::probeGeneric(AgentKind::aider, "Aider"),
              (Probe{false, "", "", {}, "", false, "", false, "未检测到 Aider"}));
    writeText(home.path() / ".local/share/applications/goose.desktop", "");
    EXPECT_EQ(LocalAgentScanner::probeGeneric(AgentKind::goose, "Goose").note,
              "检测到 Goose.app（可安装对应 CLI 远程调用）");

    AgentAdapterManifest manifest;
    manifest.name = "Tool";
    manifest.binaries = {"zerva-not-installed", "zerva-tool"};
    manifest.versionArgs = {"-V"};
    std::string tool = home.fake("zerva-tool", {{"-V", "tool 3.1\n"}});
    auto plain = home.path() / "plain-file";
    writeText(plain, "");
    using Status = LocalAgentScanner::ManifestStatus;
    EXPECT_EQ(LocalAgentScanner::resolveManifestStatus(manifest, plain.string()),
              (Status{true, tool, "tool 3.1", "已就绪（zerva-tool tool 3.1）"}));
    EXPECT_EQ(home.calls("zerva-tool"), Strings{"-V"});
    manifest.versionArgs.clear();
    EXPECT_EQ(LocalAgentScanner::resolveManifestStatus(manifest, ""),
              (Status{true, tool, "", "已就绪（zerva-tool）"}));
    EXPECT_EQ(home.calls("zerva-tool"), Strings{"-V"}) << "no version arguments: not run";
    EXPECT_EQ(LocalAgentScanner::resolveManifestStatus(manifest, "agent").binaryPath, agent);
    manifest.binaries = {};
    EXPECT_EQ(LocalAgentScanner::resolveManifestStatus(manifest, " "),
              (Status{false, "", "", "未检测到 Tool"}));
}

} // namespace
} // namespace zerva
