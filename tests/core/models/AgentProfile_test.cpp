/*
 * Exercises AgentProfile from JSON decoding through encoding, settings and remote targets. Missing
 * or null keys are filled from the kind's defaults, while one wrong value refuses the whole
 * profile. What is written must read back equal, except for saved tokens, which are left out. The
 * settings tests show how autoApprove and supportsWorkspaces shape both the schema and the
 * effective values, and the last test shows how stored targets become a list that starts with a
 * local one.
 */
#include "core/models/AgentProfile.hpp"
#include "platform/Random.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

AgentProfile decode(const char* text) {
    return Json::parse(text).get<AgentProfile>();
}

// Gives the target a source because decoding requires that key, and leaves the saved token unset
// so that the target compares equal after a round trip.
RemoteTargetProfile target(std::string id, std::string label) {
    RemoteTargetProfile t;
    t.id = std::move(id);
    t.label = std::move(label);
    t.transport = RemoteTargetProfile::TransportKind::ssh;
    t.endpoint = "host";
    t.source = "test";
    return t;
}

} // namespace

TEST(AgentProfileDecoding, MissingKeysTakeTheKindsDefaults) {
    AgentProfile p = decode(R"({"kind": "claudeCode"})");
    EXPECT_TRUE(Uuid::isValid(p.id)) << p.id;
    EXPECT_EQ(p.id, Uuid::normalized(p.id)); // upper-case text
    EXPECT_EQ(p.kind, AgentKind::claudeCode);
    EXPECT_EQ(p.displayName, "Claude Code");
    EXPECT_EQ(p.tagline, "Anthropic Claude Code 工程 Agent");
    EXPECT_EQ(p.mode, AgentAdapterMode::claudeStreamJSON);
    EXPECT_FALSE(p.enabled);
    EXPECT_FALSE(p.detected);
    EXPECT_TRUE(p.autoApprove);
    EXPECT_TRUE(p.supportsWorkspaces);
    EXPECT_EQ(p.activeRemoteTargetID, "local");
    EXPECT_TRUE(p.availableModels.empty() && p.runtimeSettings.empty() && p.remoteTargets.empty());
    // The joined string is empty only if each part is, so one comparison covers all seven fields.
    EXPECT_EQ(p.binaryPath + p.version + p.defaultModel + p.endpointURL + p.apiKey + p.customCommandTemplate +
                  p.statusNote,
              "");
    // These are optionals, so a set but empty value would also fail here; they must be absent.
    EXPECT_FALSE(p.lastError || p.lastCheckedAt || p.modelsRefreshedAt || p.manifestID ||
                 p.customArgsTemplate || p.customEnv);
    EXPECT_NE(decode(R"({"kind": "claudeCode"})").id, p.id); // a fresh id each time

    // Without a kind the profile becomes customAgent, and the name, mode and workspace flag then
    // follow from that kind.
    AgentProfile empty = decode("{}");
    EXPECT_EQ(empty.kind, AgentKind::customAgent);
    EXPECT_EQ(empty.displayName, "Custom Agent");
    EXPECT_EQ(empty.mode, AgentAdapterMode::customCommand);
    EXPECT_TRUE(empty.supportsWorkspaces);

    // gpt is a chat kind, so the workspace flag defaults to false; an explicit true in the JSON
    // still wins over the kind.
    AgentProfile gpt = decode(R"({"kind": "gpt"})");
    EXPECT_FALSE(gpt.supportsWorkspaces);
    EXPECT_EQ(gpt.mode, AgentAdapterMode::codexExec);
    EXPECT_TRUE(decode(R"({"kind": "gpt", "supportsWorkspaces": true})").supportsWorkspaces);

    // null means missing; present values are used unchanged, empty or false included.
    AgentProfile nulls = decode(R"({"kind": null, "mode": null, "autoApprove": null, "id": null, "x": 1})");
    // A null kind falls back before the other defaults are taken, and the unknown key "x" does not
    // make decoding fail.
    EXPECT_EQ(nulls.kind, AgentKind::customAgent);
    EXPECT_TRUE(nulls.autoApprove);
    EXPECT_FALSE(nulls.id.empty());
    // An empty id is a present value, so no new one is generated. "hermesProxy" replaces the
    // kind's usual hermesCLI, while the tagline, which is missing, still comes from the kind.
    AgentProfile given = decode(R"({"id": "", "kind": "hermes", "displayName": "", "autoApprove": false,
                                    "mode": "hermesProxy"})");
    EXPECT_EQ(given.id, "");
    EXPECT_EQ(given.displayName, "");
    EXPECT_FALSE(given.autoApprove);
    EXPECT_EQ(given.mode, AgentAdapterMode::hermesProxy);
    EXPECT_EQ(given.tagline, "Hermes Agent 终端与工作区");
}

// A wrong value is never swapped for a default, since that would quietly change a stored profile.
// Faults inside a remote target name the inner key: a target without a source must mention
// "source", not just "remoteTargets".
TEST(AgentProfileDecoding, WrongValuesFailTheWholeProfile) {
    struct Case {
        const char* json;
        const char* key; // named in the error
    } cases[] = {
        {R"({"kind": "claude"})", "kind"},
        {R"({"kind": "ClaudeCode"})", "kind"},
        {R"({"mode": "CodexExec"})", "mode"},
        {R"({"mode": 3})", "mode"},
        {R"({"enabled": "true"})", "enabled"},
        {R"({"enabled": 1})", "enabled"},
        {R"({"id": 7})", "id"},
        {R"({"availableModels": ["a", 1]})", "availableModels"},
        {R"({"availableModels": "a"})", "availableModels"},
        {R"({"runtimeSettings": {"effort": 2}})", "runtimeSettings"},
        {R"({"lastCheckedAt": "2024-01-01T00:00:00Z"})", "lastCheckedAt"},
        {R"({"customEnv": []})", "customEnv"},
        {R"({"remoteTargets": [{"id": "x", "label": "x", "transport": "ssh", "endpoint": ""}]})", "source"},
        {R"({"remoteTargets": [{"id": "x", "label": "x", "transport": "tcp", "endpoint": "", "source": ""}]})",
         "transport"},
        {R"({"remoteTargets": {}})", "remoteTargets"},
    };
    for (const auto& c : cases) {
        try {
            decode(c.json);
            // Reached only when decode returned normally. An exception of another type passes the
            // catch below and fails the test as well.
            ADD_FAILURE() << c.json << " decoded";
        } catch (const DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.json << ": " << e.what();
        }
    }
    // An array at the top is refused, not read as an object with no keys, which would decode to a
    // customAgent profile.
    EXPECT_THROW(Json::array().get<AgentProfile>(), DecodeError);
}

TEST(AgentProfileDisk, RoundTripTable) {
    AgentProfile minimal("m", AgentKind::gemini);

    // Values are moved away from what codex would get by default, such as acpJSONRPC for the mode
    // and false for autoApprove. A key lost on writing would come back as its default and break
    // the equality.
    AgentProfile full("full", AgentKind::codex);
    full.enabled = true;
    full.detected = true;
    full.binaryPath = "/usr/local/bin/codex";
    full.version = "0.9";
    full.defaultModel = "gpt-5";
    full.availableModels = {"gpt-5", "o3"};
    full.mode = AgentAdapterMode::acpJSONRPC;
    full.endpointURL = "http://127.0.0.1:1/v1";
    full.apiKey = "sk-test";
    full.customCommandTemplate = "run {prompt}";
    full.autoApprove = false;
    full.supportsWorkspaces = false;
    full.statusNote = "已就绪";
    full.lastError = "退出码 1";
    // The fractions .25 and .5 are exact in binary, so the dates can be compared for equality; the
    // negative one lies before the reference date.
    full.lastCheckedAt = Dates::fromReferenceSeconds(760000000.25);
    full.modelsRefreshedAt = Dates::fromReferenceSeconds(-12.5);
    full.runtimeSettings = {{"sandbox", "read-only"}, {"extra", ""}};
    full.remoteTargets = {target("a", "A"), RemoteTargetProfile::localTarget("Desk")};
    full.activeRemoteTargetID = "a";
    full.manifestID = "my-agent";
    full.customArgsTemplate = std::vector<std::string>{"-p", "{prompt}"};
    full.customEnv = std::map<std::string, std::string>{{"FOO", "bar"}};

    // Empty is not the same as absent: an empty list, map or error text must come back set, not as
    // nullopt.
    AgentProfile emptyOptionals = minimal;
    emptyOptionals.customArgsTemplate = std::vector<std::string>{};
    emptyOptionals.customEnv = std::map<std::string, std::string>{};
    emptyOptionals.lastError = "";

    for (const auto& p : {minimal, full, emptyOptionals}) {
        Json j = p;
        EXPECT_EQ(j.get<AgentProfile>(), p) << j.dump();
        // The second trip goes through text, so escaping, number formatting and the Chinese
        // strings are covered as well as the in-memory tree.
        EXPECT_EQ(Json::parse(j.dump()).get<AgentProfile>(), p) << j.dump();
    }

    Json m = minimal;
    for (const char* absent :
         {"lastError", "lastCheckedAt", "modelsRefreshedAt", "manifestID", "customArgsTemplate", "customEnv"})
        EXPECT_FALSE(m.contains(absent)) << absent;
    // The 20 keys are written even when their values are empty. The six optionals checked above
    // are added only when set, which gives the 26 of the full profile below.
    EXPECT_EQ(m.size(), 20u);
    EXPECT_EQ(m["kind"], "gemini");
    EXPECT_EQ(m["mode"], "agyStreamJSON");
    EXPECT_EQ(m["supportsWorkspaces"], false);
    Json f = full;
    EXPECT_EQ(f.size(), 26u);
    // Profile dates are stored as numbers of reference seconds, which is why the ISO string in the
    // table of wrong values is refused.
    EXPECT_DOUBLE_EQ(f["lastCheckedAt"].get<double>(), 760000000.25);
    // Targets are written in their stored order; the local one is moved to the front only by
    // resolvedRemoteTargets.
    EXPECT_EQ(f["remoteTargets"][1]["id"], "local");

    // Saved credentials are not written, so they do not come back.
    AgentProfile withToken = full;
    // Only this copy has the token, so reading back something equal to full shows both that the
    // token was dropped and that nothing else was.
    withToken.remoteTargets[0].savedToken = "tok";
    EXPECT_EQ(Json(withToken).get<AgentProfile>(), full);
}

TEST(AgentProfileSettings, SchemaStartsWithAutoApproveForWorkspaces) {
    AgentProfile codex("codex", AgentKind::codex);
    codex.autoApprove = false;
    auto schema = codex.settingsSchema();
    ASSERT_EQ(schema.size(), 5u);
    const auto& toggle = schema.front();
    EXPECT_EQ(toggle.key, "auto_approve");
    EXPECT_EQ(toggle.label, "自动审批工具调用");
    EXPECT_EQ(toggle.description, "开启后自动放行命令与文件改动；关闭后高风险操作需审批确认");
    EXPECT_EQ(toggle.icon, "checkmark.shield");
    EXPECT_EQ(toggle.control, AgentSettingSpec::ControlKind::toggle);
    // The toggle's default mirrors the profile's current autoApprove as text, so the schema has to
    // be asked for again after the flag changes, as is done below.
    EXPECT_EQ(toggle.defaultValue, "false");
    EXPECT_EQ(toggle.options,
              (std::vector<AgentSettingOption>{{"true", "自动放行", {}}, {"false", "需审批", {}}}));
    EXPECT_TRUE(toggle.showInComposer);
    EXPECT_EQ(schema[1].key, "reasoning_effort");
    codex.autoApprove = true;
    EXPECT_EQ(codex.settingsSchema().front().defaultValue, "true");

    AgentProfile gemini("gemini", AgentKind::gemini);
    // Without workspaces the profile adds no toggle and passes on the catalog's schema as it is.
    EXPECT_EQ(gemini.settingsSchema(), AgentCapabilityCatalog::settingsSchema(AgentKind::gemini));
    gemini.supportsWorkspaces = true; // chosen by the profile's flag, not its kind
    EXPECT_EQ(gemini.settingsSchema().front().key, "auto_approve");
    EXPECT_EQ(gemini.interactionMode(), "workspace");
    EXPECT_EQ(gemini.shortModeBadge(), "工作区");
    AgentProfile gptChat("gpt", AgentKind::gpt);
    EXPECT_EQ(gptChat.interactionModeLabel(), "纯对话 AI");
    AgentProfile opencode("oc", AgentKind::opencode);
    // opencode is an agent kind, so passing false to the catalog shows that the profile's own flag
    // is used and not the kind's.
    opencode.supportsWorkspaces = false;
    EXPECT_EQ(opencode.capabilities(), AgentCapabilityCatalog::capabilities(AgentKind::opencode, false));
}

// Known settings start from defaults and take the stored value, trimmed, unless it is blank. For
// workspace profiles auto_approve always comes from the autoApprove flag, and for Claude Code the
// flag also picks the fallback for permission_mode: "default" when off, "bypassPermissions" when
// on.
TEST(AgentProfileSettings, EffectiveSettings) {
    using Map = std::map<std::string, std::string>;
    AgentProfile claude("claude-code", AgentKind::claudeCode);
    claude.autoApprove = false;
    EXPECT_EQ(claude.effectiveSettings(), (Map{{"auto_approve", "false"},
                                               {"permission_mode", "default"},
                                               {"effort", "default"},
                                               {"max_turns", "default"}}));
    claude.autoApprove = true;
    EXPECT_EQ(claude.effectiveSettings()["permission_mode"], "bypassPermissions");
    // One value per rule: "  plan \n" is trimmed to "plan" and beats the flag's bypassPermissions,
    // the blank effort falls back to "default", the extra key custom keeps its two spaces, and the
    // stored auto_approve "false" loses to the flag, which is true.
    claude.runtimeSettings = {
        {"permission_mode", "  plan \n"}, {"effort", " \t"}, {"custom", "  "}, {"auto_approve", "false"}};
    EXPECT_EQ(claude.effectiveSettings(), (Map{{"auto_approve", "true"},
                                               {"permission_mode", "plan"},
                                               {"effort", "default"},
                                               {"max_turns", "default"},
                                               {"custom", "  "}}));
    // A blank permission_mode counts as not set, so the fallback chosen by the flag applies again.
    claude.runtimeSettings = {{"permission_mode", "   "}};
    claude.autoApprove = false;
    EXPECT_EQ(claude.effectiveSettings()["permission_mode"], "default");

    AgentProfile codex("codex", AgentKind::codex);
    codex.autoApprove = false;
    codex.runtimeSettings = {{"auto_approve", "true"}, {"sandbox", " read-only "}};
    auto r = codex.effectiveSettings();
    EXPECT_EQ(r["auto_approve"], "false");
    EXPECT_EQ(r["sandbox"], "read-only");
    // Uses count because operator[] would insert the key it is looking for. Only some kinds have
    // permission_mode, and codex must not gain one.
    EXPECT_EQ(r.count("permission_mode"), 0u);

    // Chat profiles leave a stored auto_approve alone and add none.
    AgentProfile gemini("gemini", AgentKind::gemini);
    EXPECT_EQ(gemini.effectiveSettings(),
              (Map{{"effort", "default"}, {"web_search", "true"}, {"image_aspect_ratio", "auto"}}));
    gemini.runtimeSettings = {{"auto_approve", " x "}};
    EXPECT_EQ(gemini.effectiveSettings()["auto_approve"], " x ");
}

TEST(AgentProfileTargets, ResolvedAndActiveTargets) {
    // localPrime has the id "local" but its own label, so a stored local target can be told from a
    // generated one.
    RemoteTargetProfile a = target("a", "A"), b = target("b", "B"), localPrime = target("local", "Mine");
    RemoteTargetProfile aAgain = target("a", "A again");
    AgentProfile p("p", AgentKind::codex);
    p.remoteTargets = {a, localPrime, b, aAgain};
    // The stored local target moves to the front, the others keep their order, and the first of
    // two equal ids wins, so "A again" is dropped and four entries become three.
    EXPECT_EQ(p.resolvedRemoteTargets(), (std::vector<RemoteTargetProfile>{localPrime, a, b}));

    p.remoteTargets = {a, b};
    auto resolved = p.resolvedRemoteTargets();
    ASSERT_EQ(resolved.size(), 3u);
    // With no stored "local", one labelled with the machine's name is put in front, making three
    // out of two.
    EXPECT_EQ(resolved[0], RemoteTargetProfile::localTarget(defaultMachineName()));
    EXPECT_EQ(resolved[1], a);
    EXPECT_EQ(resolved[2], b);

    p.remoteTargets = {target("A", "upper"), target("a ", "spaced")}; // ids compare exactly
    EXPECT_EQ(p.resolvedRemoteTargets().size(), 3u);

    p.remoteTargets = {a, b};
    p.activeRemoteTargetID = "b";
    EXPECT_EQ(p.activeRemoteTarget(), b);
    // An active id that matches no target falls back to the local one, so a profile whose target
    // was removed still resolves to something usable.
    p.activeRemoteTargetID = "gone";
    EXPECT_EQ(p.activeRemoteTarget().id, "local");
    p.remoteTargets.clear();
    // Even an empty list resolves to the local target, so the result has at least one entry.
    EXPECT_EQ(p.resolvedRemoteTargets().size(), 1u);
}
