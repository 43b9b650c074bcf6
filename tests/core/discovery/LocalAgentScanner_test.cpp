/*
 * Checks how LocalAgentScanner pulls provider and model names out of a Hermes config.yaml, and
 * what it knows about each agent kind: binaries, app paths, default models and install hints. The
 * reader tests write a config into a fresh TempDir, hand the directory rather than the file to
 * readHermesConfig, and compare whole results, so order counts as well as content. The spec test
 * touches no files and walks a table of kinds instead.
 */
#include "core/discovery/LocalAgentScanner.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::TempDir;
using zerva::testing::writeText;
using Strings = std::vector<std::string>;

namespace {

// The shapes a real Hermes configuration uses, with the traps the reader must not fall into.
constexpr const char* kHermesConfig = R"(# Hermes settings
model:
  default: hermes-4
  provider: openrouter
custom_providers:
  # local first
  - name: "local-vllm"
    base_url: http://127.0.0.1:8000/v1
    models:
      qwen3-coder: {}
      'llama-3.3':
        context: 8192
      - listed-without-colon
  - name: 'cloud'
    model: gpt-5
    models:
      gpt-5:
      qwen3-coder:
  - name: listed-models
    models:
      - name: nested-model
        context: 4096
      - name: another-model

  - name: local-vllm
  - base_url: http://10.0.0.9/v1
    name:   spaced  
providers:
  other:
    name: not-custom
    models:
      never-listed:
custom_providers:
    - name: second-block
)";

} // namespace

// Both lists keep first-seen order and drop repeats: two items are named local-vllm and two models
// blocks hold qwen3-coder, yet each name appears once. The names under providers: stay out, the
// bare item listed-without-colon is no model, and a second custom_providers block still adds to
// the first.
TEST(LocalAgentScanner, ReadsHermesCustomProviders) {
    TempDir dir;
    writeText(dir.path() / "config.yaml", kHermesConfig);
    auto config = LocalAgentScanner::readHermesConfig(dir.path());
    EXPECT_EQ(config.providers, (Strings{"local-vllm", "cloud", "listed-models", "spaced", "second-block"}));
    EXPECT_EQ(config.models, (Strings{"qwen3-coder", "llama-3.3", "gpt-5", "nested-model", "another-model"}));

    // CRLF line ends read the same.
    std::string crlf;
    // Puts a carriage return before every line feed; one left on the end of a name would make the
    // comparison below fail.
    for (char c : std::string(kHermesConfig)) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    writeText(dir.path() / "config.yaml", crlf);
    EXPECT_EQ(LocalAgentScanner::readHermesConfig(dir.path()), config);
}

// The nested "- name:" lines look just like provider items. Only their deeper indent, under
// models, makes qwen3 and glm-4 models.
TEST(LocalAgentScanner, HermesListFormModelsAreModels) {
    TempDir dir;
    writeText(dir.path() / "config.yaml", R"(custom_providers:
  - name: local
    models:
      - name: qwen3
      - name: glm-4
  - name: cloud
    models:
      gpt-5:
)");
    EXPECT_EQ(LocalAgentScanner::readHermesConfig(dir.path()),
              (LocalAgentScanner::HermesConfig{{"local", "cloud"}, {"qwen3", "glm-4", "gpt-5"}}));
}

TEST(LocalAgentScanner, UnreadableHermesConfigGivesEmptyLists) {
    TempDir dir;
    EXPECT_EQ(LocalAgentScanner::readHermesConfig(dir.path()), LocalAgentScanner::HermesConfig{});
    // The byte 0xff cannot occur in UTF-8, and it costs the whole file, not just the one name.
    writeText(dir.path() / "config.yaml", "custom_providers:\n  - name: bad\xff\n");
    EXPECT_EQ(LocalAgentScanner::readHermesConfig(dir.path()), LocalAgentScanner::HermesConfig{});
    // Here config.yaml exists but is a directory, which must end like the missing file above:
    // empty lists and no exception.
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_directory(dir.path() / "folder" / "config.yaml");
    EXPECT_EQ(LocalAgentScanner::readHermesConfig(dir.path() / "folder"), LocalAgentScanner::HermesConfig{});
}

TEST(LocalAgentScanner, GenericAgentSpecs) {
    using K = AgentKind;
    // Binaries are compared as an ordered list, so kiro-cli has to come before kiro.
    struct Case {
        K kind;
        Strings binaries;
    } cases[] = {
        {K::cursor, {"cursor-agent", "agent"}},
        {K::geminiCLI, {"gemini"}},
        {K::aider, {"aider"}},
        {K::goose, {"goose"}},
        {K::copilotCLI, {"copilot", "github-copilot-cli"}},
        {K::amp, {"amp"}},
        {K::qwenCode, {"qwen"}},
        {K::kimiCLI, {"kimi"}},
        {K::droid, {"droid"}},
        {K::openhands, {"openhands"}},
        {K::windsurf, {"windsurf"}},
        {K::kiro, {"kiro-cli", "kiro"}},
        {K::zed, {"zed"}},
        {K::cline, {"cline"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        auto spec = LocalAgentScanner::genericAgentSpec(c.kind);
        EXPECT_EQ(spec.binaries, c.binaries);
        EXPECT_FALSE(spec.defaultModels.empty());
        EXPECT_TRUE(spec.downloadURL.starts_with("https://"));
        // Of the kinds in this table, windsurf alone has no install command.
        EXPECT_EQ(spec.installCommand.has_value(), c.kind != K::windsurf);
    }
    EXPECT_EQ(LocalAgentScanner::genericAgentSpec(K::cursor).appPaths, Strings{"/Applications/Cursor.app"});
    EXPECT_EQ(LocalAgentScanner::genericAgentSpec(K::qwenCode).defaultModels,
              (Strings{"qwen3-coder-plus", "default"}));
    EXPECT_EQ(LocalAgentScanner::genericAgentSpec(K::geminiCLI).installCommand,
              "npm install -g @google/gemini-cli");

    // Kinds without a scan spec of their own still get a usable answer: the single model "default"
    // and a download URL, but nothing to search for and nothing to install.
    for (K other : {K::antigravity, K::gemini, K::codex, K::gpt, K::hermes, K::opencode, K::claudeCode,
                    K::claudeAI, K::pylonNative, K::customAgent, K::customAI}) {
        auto spec = LocalAgentScanner::genericAgentSpec(other);
        EXPECT_TRUE(spec.binaries.empty() && spec.appPaths.empty()) << rawValue(other);
        EXPECT_EQ(spec.defaultModels, Strings{"default"});
        EXPECT_EQ(spec.installCommand, std::nullopt);
        EXPECT_FALSE(spec.downloadURL.empty());
    }
}
