/*
 * Pins down what AgentCapabilityCatalog offers for each agent kind: its capability badges and its
 * settings with their defaults. A table with a row per kind drives the broad check, and further
 * tests look at exact texts, at Hermes providers read from a file in the home folder, and at the
 * two JSON forms. Those forms differ: jsonDict writes snake_case keys and leaves out empty texts,
 * while the stored form uses camelCase keys and must decode back to an equal value. The last test
 * covers the identifiers of the native provider presets.
 */
#include "core/models/AgentCapabilityCatalog.hpp"
#include "core/runtime/ZervaNativeProviderPreset.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::TempHome;
using zerva::testing::writeText;
using K = AgentKind;
using Control = AgentSettingSpec::ControlKind;

namespace {

// Keeps the catalog's order, so comparisons fail on a reordering as well as on a missing badge.
std::vector<std::string> capIds(K kind, bool workspaces) {
    std::vector<std::string> ids;
    for (const auto& c : AgentCapabilityCatalog::capabilities(kind, workspaces))
        ids.push_back(c.id);
    return ids;
}

// "key:control:default" per setting.
std::vector<std::string> schemaShape(K kind) {
    std::vector<std::string> out;
    for (const auto& s : AgentCapabilityCatalog::settingsSchema(kind))
        out.push_back(s.key + ":" + std::string(rawValue(s.control)) + ":" + s.defaultValue);
    return out;
}

using Strings = std::vector<std::string>;

// Shared by the kinds without a list of their own. The two constants are used independently:
// opencode has these capabilities with its own schema, while customAgent has its own capabilities
// with the generic schema.
const Strings kGenericCaps = {"tools", "mcp"};
const Strings kGenericSchema = {"temperature:menu:default", "max_tokens:menu:default"};

struct KindCase {
    K kind;
    Strings capsWithoutWorkspaces; // `workspace` is put in front when the kind's badge is optional
    // When false, the list is the same with and without workspaces: codex includes the badge in
    // both cases and gemini in neither.
    bool optionalWorkspace;
    Strings schema;
};

const std::vector<KindCase>& kindTable() {
    static const std::vector<KindCase> table = {
        {K::antigravity,
         {"image_gen", "vision", "workspace", "plan_mode", "browser", "web_search", "mcp", "sandbox"},
         false,
         {"effort:menu:default", "mode:segmented:auto", "sandbox:toggle:false",
          "image_aspect_ratio:menu:auto"}},
        {K::gemini,
         {"image_gen", "vision", "web_search", "thinking"},
         false,
         {"effort:menu:default", "web_search:toggle:true", "image_aspect_ratio:menu:auto"}},
        {K::codex,
         {"workspace", "vision", "web_search", "sandbox", "worktree", "mcp", "code_review"},
         false,
         {"reasoning_effort:menu:default", "sandbox:segmented:danger-full-access", "web_search:toggle:true",
          "worktree:toggle:false"}},
        {K::gpt,
         {"image_gen", "vision", "web_search", "thinking"},
         false,
         {"reasoning_effort:menu:default", "web_search:toggle:true", "image_aspect_ratio:menu:auto"}},
        {K::hermes,
         {"image_gen", "vision", "workspace", "web_search", "browser", "skills"},
         false,
         {"reasoning:menu:default", "toolsets:menu:default", "provider:menu:auto", "safe_mode:toggle:false",
          "image_aspect_ratio:menu:auto"}},
        {K::opencode, kGenericCaps, true, {"agent_mode:segmented:build"}},
        {K::claudeCode,
         {"workspace", "vision", "thinking", "plan_mode", "mcp"},
         false,
         {"permission_mode:segmented:bypassPermissions", "effort:menu:default", "max_turns:menu:default"}},
        {K::claudeAI, {"vision", "thinking"}, false, {"effort:menu:default"}},
        {K::cursor, kGenericCaps, true, kGenericSchema},
        {K::geminiCLI, kGenericCaps, true, kGenericSchema},
        {K::aider, kGenericCaps, true, kGenericSchema},
        {K::goose, kGenericCaps, true, kGenericSchema},
        {K::copilotCLI, kGenericCaps, true, kGenericSchema},
        {K::amp, kGenericCaps, true, kGenericSchema},
        {K::qwenCode, kGenericCaps, true, kGenericSchema},
        {K::kimiCLI, kGenericCaps, true, kGenericSchema},
        {K::droid, kGenericCaps, true, kGenericSchema},
        {K::openhands, kGenericCaps, true, kGenericSchema},
        {K::windsurf, kGenericCaps, true, kGenericSchema},
        {K::kiro, kGenericCaps, true, kGenericSchema},
        {K::zed, kGenericCaps, true, kGenericSchema},
        {K::cline, kGenericCaps, true, kGenericSchema},
        {K::pylonNative,
         {"workspace", "thinking", "mcp", "sandbox", "code_review"},
         false,
         {"provider_preset:menu:openai", "effort:menu:default", "max_steps:menu:16"}},
        {K::customAgent, {"streaming"}, true, kGenericSchema},
        {K::customAI, {"vision", "streaming"}, false, kGenericSchema},
    };
    return table;
}

} // namespace

TEST(AgentCapabilityCatalog, EveryKindsCapabilitiesAndSchema) {
    // The expected Hermes row holds only if no provider configuration is found, so the home folder
    // must be replaced before the schema is read.
    TempHome home; // no Hermes configuration
    // Stops the test when a kind is added to kAllAgentKinds without a row here.
    ASSERT_EQ(kindTable().size(), kAllAgentKinds.size());
    for (const auto& c : kindTable()) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        Strings withWorkspace = c.capsWithoutWorkspaces;
        // For opencode, {"tools", "mcp"} becomes {"workspace", "tools", "mcp"}.
        if (c.optionalWorkspace) withWorkspace.insert(withWorkspace.begin(), "workspace");
        EXPECT_EQ(capIds(c.kind, false), c.capsWithoutWorkspaces);
        EXPECT_EQ(capIds(c.kind, true), withWorkspace);
        EXPECT_EQ(schemaShape(c.kind), c.schema);

        for (bool ws : {false, true})
            for (const auto& cap : AgentCapabilityCatalog::capabilities(c.kind, ws)) {
                // Image generation is the one capability that acts from the composer; for the
                // others the flag must be false.
                EXPECT_EQ(cap.composerAction, cap.id == "image_gen") << cap.id;
                EXPECT_FALSE(cap.label.empty() || cap.icon.empty() || cap.description.empty()) << cap.id;
            }
        for (const auto& spec : AgentCapabilityCatalog::settingsSchema(c.kind)) {
            EXPECT_NE(spec.key, "auto_approve");
            // An assertion and not an expectation, because front() below needs at least one
            // option.
            ASSERT_FALSE(spec.options.empty()) << spec.key;
            auto isDefault = [&](const AgentSettingOption& o) { return o.value == spec.defaultValue; };
            // The default must match exactly one option: with none it could not be shown as
            // selected, and with two the choice would be ambiguous.
            EXPECT_EQ(std::count_if(spec.options.begin(), spec.options.end(), isDefault), 1) << spec.key;
            if (spec.control == Control::toggle) {
                // A toggle lists its default first, so the order follows the setting: "false"
                // leads for sandbox and "true" for web_search.
                EXPECT_EQ(spec.options.front().value, spec.defaultValue);
            }
            for (const auto& o : spec.options)
                EXPECT_EQ(o.hint, std::nullopt);
        }
    }
}

TEST(AgentCapabilityCatalog, WorkspaceBadgeTextsAndSpotChecks) {
    auto oc = AgentCapabilityCatalog::capabilities(K::opencode, true);
    EXPECT_EQ(oc.front(),
              (AgentCapability{"workspace", "工作区", "folder", "读写代码仓库并执行命令", false}));
    // The workspace badge has a description that depends on the kind: running scripts here,
    // reading and writing a repository above.
    auto custom = AgentCapabilityCatalog::capabilities(K::customAgent, true);
    EXPECT_EQ(custom.front().description, "在工作目录执行脚本");
    auto anti = AgentCapabilityCatalog::capabilities(K::antigravity, false);
    EXPECT_EQ(anti.front(), (AgentCapability{"image_gen", "生图", "wand.and.stars",
                                             "调用内置图片生成工具创作并回传高清图像", true}));

    // Indexes follow the order in kindTable: 0 is permission_mode and 2 is max_turns.
    auto claude = AgentCapabilityCatalog::settingsSchema(K::claudeCode);
    EXPECT_EQ(claude[0].label, "权限模式");
    EXPECT_EQ(claude[0].description, "对应 Claude Code --permission-mode");
    EXPECT_EQ(claude[0].icon, "lock.shield");
    EXPECT_TRUE(claude[0].showInComposer);
    EXPECT_FALSE(claude[2].showInComposer);
    // Joining value and label lets one comparison check the pairs and their order together.
    std::vector<std::string> values;
    for (const auto& o : claude[0].options)
        values.push_back(o.value + "=" + o.label);
    EXPECT_EQ(values,
              (Strings{"bypassPermissions=自动放行", "acceptEdits=改文件", "plan=仅规划", "default=标准"}));

    // The same key may carry a description for one kind and none for another.
    EXPECT_EQ(AgentCapabilityCatalog::settingsSchema(K::antigravity)[3].description, std::nullopt);
    EXPECT_EQ(AgentCapabilityCatalog::settingsSchema(K::gemini)[2].description,
              "Gemini 生图卡片的默认画幅比例");

    auto native = AgentCapabilityCatalog::settingsSchema(K::pylonNative)[0];
    values.clear();
    for (const auto& o : native.options)
        values.push_back(o.value + "=" + o.label);
    EXPECT_EQ(values,
              (Strings{"openai=OpenAI 官方 API", "anthropic=Anthropic Claude API", "gemini=Google Gemini API",
                       "deepseek=DeepSeek API", "openrouter=OpenRouter", "ollama=Ollama（本机开源模型）",
                       "mlx=Apple MLX（mlx_lm.server）", "custom=自定义 OpenAI 兼容"}));
}

TEST(AgentCapabilityCatalog, HermesProvidersComeFromItsConfiguration) {
    TempHome home;
    // Asks the catalog afresh on each call, so the second call has to see the file written after
    // the first; a list kept from the first call would fail.
    auto providerValues = [] {
        for (const auto& s : AgentCapabilityCatalog::settingsSchema(K::hermes))
            if (s.key == "provider") {
                EXPECT_EQ(s.defaultValue, "auto");
                Strings v;
                for (const auto& o : s.options) {
                    // A configured provider uses its name as both value and label. Only the
                    // automatic entry has a label that differs from its value.
                    EXPECT_EQ(o.value, o.label == "自动路由 (auto)" ? "auto" : o.label);
                    v.push_back(o.value);
                }
                return v;
            }
        // Reached only if the schema has no provider key. The empty list returned next also fails
        // the caller's comparison, since "auto" is expected there each time.
        ADD_FAILURE() << "no provider setting";
        return Strings{};
    };
    EXPECT_EQ(providerValues(), Strings{"auto"});
    std::filesystem::create_directories(home.path() / ".hermes");
    // One name is plain and one quoted, and the quotes must not end up in the value. The second
    // entry has no base_url and still counts. "zeta" stays ahead of "alpha", so the file's order
    // is kept and not sorted.
    writeText(home.path() / ".hermes" / "config.yaml",
              "model:\n  default: x\ncustom_providers:\n  - name: zeta\n    base_url: http://z\n"
              "  - name: \"alpha\"\n");
    EXPECT_EQ(providerValues(), (Strings{"auto", "zeta", "alpha"}));
}

TEST(AgentCapabilityCatalog, DictionaryForms) {
    // The three options cover a hint that is absent, empty and filled. Only the filled one appears
    // in the dictionary, and the unset description is left out as well.
    AgentSettingSpec spec{"k",
                          "L",
                          std::nullopt,
                          "i",
                          Control::segmented,
                          "a",
                          {{"a", "A", std::nullopt}, {"b", "B", ""}, {"c", "C", "more"}},
                          true};
    Json d = spec.jsonDict();
    EXPECT_EQ(d, Json::parse(R"({"key": "k", "label": "L", "icon": "i", "control": "segmented",
        "default_value": "a", "show_in_composer": true,
        "options": [{"value": "a", "label": "A"}, {"value": "b", "label": "B"},
                    {"value": "c", "label": "C", "hint": "more"}]})"));
    // An empty description is treated like an unset one and gets no key.
    spec.description = "";
    EXPECT_FALSE(spec.jsonDict().contains("description"));
    spec.description = "why";
    EXPECT_EQ(spec.jsonDict()["description"], "why");

    AgentCapability cap{"vision", "识图", "eye", "d", false};
    EXPECT_EQ(cap.jsonDict(),
              Json::parse(R"({"id": "vision", "label": "识图", "icon": "eye", "description": "d",
                                              "composer_action": false})"));
}

TEST(AgentCapabilityCatalog, StoredFormsRoundTripAndRequireTheirKeys) {
    // This kind has a setting without a description, at index 3, so the loop also covers an
    // optional field that is unset.
    for (const auto& spec : AgentCapabilityCatalog::settingsSchema(K::antigravity)) {
        Json j = spec;
        EXPECT_EQ(j.get<AgentSettingSpec>(), spec) << j.dump();
        // The stored form omits the key for an unset description instead of writing null.
        EXPECT_EQ(j.contains("description"), spec.description.has_value());
    }
    for (const auto& cap : AgentCapabilityCatalog::capabilities(K::gemini, false)) {
        Json j = cap;
        EXPECT_EQ(j.get<AgentCapability>(), cap);
    }
    // Catalog options have no hints, so the round trip of a filled hint needs a value made by
    // hand.
    AgentSettingOption hinted{"v", "l", "h"};
    EXPECT_EQ(Json(hinted).get<AgentSettingOption>(), hinted);

    Json good = AgentCapabilityCatalog::settingsSchema(K::codex)[0];
    // Each pass removes one key from a fresh copy of a valid spec, so the error can only come from
    // that key. "description" is not in the list because it may be absent.
    for (const char* key : {"key", "label", "icon", "control", "defaultValue", "options", "showInComposer"}) {
        Json j = good;
        j.erase(key);
        EXPECT_THROW(j.get<AgentSettingSpec>(), DecodeError) << key;
    }
    // The key is present but names no known control, which must be refused and not replaced by a
    // default.
    Json badControl = good;
    badControl["control"] = "slider";
    EXPECT_THROW(badControl.get<AgentSettingSpec>(), DecodeError);
    // A fault inside one option has to fail the whole spec, not just drop that option.
    Json badOption = good;
    badOption["options"][0].erase("label");
    EXPECT_THROW(badOption.get<AgentSettingSpec>(), DecodeError);
    // All four texts are present, so what is missing is the composer flag; it is required and does
    // not default to false.
    EXPECT_THROW(
        Json::parse(R"({"id": "x", "label": "x", "icon": "x", "description": "x"})").get<AgentCapability>(),
        DecodeError);
}

TEST(ZervaNativeProviderPreset, IdentifiersParseExactly) {
    for (auto preset : kAllZervaNativeProviderPresets)
        EXPECT_EQ(zervaNativeProviderPresetFrom(rawValue(preset)), preset) << rawValue(preset);
    // Wrong case, an unknown word, an empty string and a trailing space: parsing neither folds
    // case nor trims.
    for (const char* bad : {"OpenAI", "claude", "", "mlx "})
        EXPECT_EQ(zervaNativeProviderPresetFrom(bad), std::nullopt);
}
