/*
 * Checks the manifest that describes a command-line agent: how its argument templates are filled
 * in, how it is written to and read from JSON, and how it becomes an agent profile. Nothing is
 * started and no file is touched; each test begins from the small manifest of manifestWith and
 * changes the fields it is about. Much of the testing concerns the difference between a value that
 * is absent and one that is present but empty.
 */
#include "core/adapters/AgentAdapterManifest.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

using Args = std::vector<std::string>;

// Sets just enough for a valid manifest and leaves the rest at the type's defaults. An omitted
// resume template and an empty one are different inputs, and RenderChoosesTheResumeTemplate
// depends on that.
AgentAdapterManifest manifestWith(Args args, std::optional<Args> resume = std::nullopt) {
    AgentAdapterManifest m;
    m.id = "tool";
    m.name = "Tool";
    m.binaries = {"tool"};
    m.versionArgs = {"--version"};
    m.argsTemplate = std::move(args);
    m.resumeArgsTemplate = std::move(resume);
    m.streamFormat = "plain";
    m.source = "user";
    return m;
}

} // namespace

TEST(AgentDriverKind, RawValuesAndLabels) {
    // The loop below pairs the kinds with three strings by index, so an added or dropped kind must
    // stop the test here.
    ASSERT_EQ(kAllAgentDriverKinds.size(), 3u);
    const char* raws[] = {"cli-stream", "acp-jsonrpc", "pty-generic"};
    for (size_t i = 0; i < 3; ++i) {
        AgentDriverKind k = kAllAgentDriverKinds[i];
        EXPECT_EQ(rawValue(k), raws[i]);
        EXPECT_EQ(agentDriverKindFrom(raws[i]), k);
    }
    EXPECT_EQ(label(AgentDriverKind::ptyGeneric), "通用命令行驱动 (pty-generic)");
    // Parsing is exact: neither other letter case nor the enumerator's own name is accepted.
    EXPECT_EQ(agentDriverKindFrom("CLI-stream"), std::nullopt);
    EXPECT_EQ(agentDriverKindFrom("cliStream"), std::nullopt);
    EXPECT_EQ(adapterMode(AgentDriverKind::cliStream), AgentAdapterMode::genericAgentCLI);
    EXPECT_EQ(adapterMode(AgentDriverKind::acpJSONRPC), AgentAdapterMode::acpJSONRPC);
    EXPECT_EQ(adapterMode(AgentDriverKind::ptyGeneric), AgentAdapterMode::customCommand);
}

TEST(AgentAdapterManifest, RenderDropsDefaultModelFlag) {
    // A flag followed by exactly {{model}} is dropped together with it when the model means "use
    // the default". That is so for blank text and for "default", whatever its letter case and
    // surrounding white space.
    const Args tmpl = {"-p", "{{prompt}}", "--model", "{{model}}"};
    for (const char* model : {"", "   ", "default", "DEFAULT", " Default\n"})
        EXPECT_EQ(manifestWith(tmpl).renderArguments("hi", model, "/w", std::nullopt), (Args{"-p", "hi"}))
            << "[" << model << "]";
    EXPECT_EQ(manifestWith(tmpl).renderArguments("hi", "opus", "/w", std::nullopt),
              (Args{"-p", "hi", "--model", "opus"}));
    // Dropping the pair may leave no arguments at all.
    EXPECT_EQ(manifestWith({"-m", "{{model}}"}).renderArguments("hi", "default", "/w", std::nullopt), Args{});

    // These fix the limits of the rule. With two flags before the placeholder, just the one
    // directly in front of it goes, so one "--model" stays. Where the placeholder is part of a
    // longer element, an empty model is filled in as empty text and nothing is dropped.
    struct Case {
        Args tmpl;
        const char* model;
        Args expected;
    } cases[] = {
        {{"--model", "x{{model}}"}, "", {"--model", "x"}}, // only an exact placeholder drops the pair
        {{"--model", "{{model}}y"}, "m", {"--model", "my"}},
        {{"run", "--model"}, "", {"run", "--model"}}, // a trailing flag stays
        {{"--model={{model}}"}, "", {"--model="}},    // one element stays one element
        {{"--model={{model}}"}, "opus", {"--model=opus"}},
        {{"--model", "--model", "{{model}}"}, "", {"--model"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifestWith(c.tmpl).renderArguments("p", c.model, "/w", std::nullopt), c.expected);
}

TEST(AgentAdapterManifest, RenderSubstitutesInOnePass) {
    auto m = manifestWith(
        {"{{prompt}}|{prompt}", "--cwd={{cwd}}", "{{session_id}}", "{{unknown}}", "{{{prompt}}}"});
    // The prompt contains placeholders itself. A second pass over the result, or one replacement
    // after another, would fill them in and change what the user wrote.
    const std::string prompt = "say {{cwd}} {prompt} {{model}} {{session_id}}\nand \"quote\" 'single'";
    Args out = m.renderArguments(prompt, "gpt", "/work dir", std::nullopt);
    // Five elements in, five out: the missing session id turns into an empty argument instead of
    // vanishing and shifting the others.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], prompt + "|" + prompt); // placeholders inside the prompt stay as the user wrote them
    EXPECT_EQ(out[1], "--cwd=/work dir");
    EXPECT_EQ(out[2], "");
    EXPECT_EQ(out[3], "{{unknown}}");
    // Of three braces on each side, the inner two belong to the placeholder and the outer one is
    // kept as plain text.
    EXPECT_EQ(out[4], "{" + prompt + "}");
    // A model name or folder that looks like a placeholder is not expanded either.
    EXPECT_EQ(manifestWith({"{{model}}:{{cwd}}"}).renderArguments("p", "{{cwd}}", "{{prompt}}", std::nullopt),
              (Args{"{{cwd}}:{{prompt}}"}));
}

TEST(AgentAdapterManifest, RenderChoosesTheResumeTemplate) {
    // The two templates start with different words, so the first argument tells which was taken.
    // The resume template needs both a non-empty session id and a template that is set.
    const Args fresh = {"new", "{{session_id}}"};
    const Args resume = {"resume", "{{session_id}}", "{{prompt}}"};
    EXPECT_EQ(manifestWith(fresh, resume).renderArguments("p", "m", "/", std::string("s1")),
              (Args{"resume", "s1", "p"}));
    EXPECT_EQ(manifestWith(fresh, resume).renderArguments("p", "m", "/", std::string("")), (Args{"new", ""}));
    EXPECT_EQ(manifestWith(fresh, resume).renderArguments("p", "m", "/", std::nullopt), (Args{"new", ""}));
    EXPECT_EQ(manifestWith(fresh).renderArguments("p", "m", "/", std::string("s1")), (Args{"new", "s1"}));
    // An empty resume template still counts as set. It is chosen and gives no arguments, with no
    // return to the fresh one.
    EXPECT_EQ(manifestWith(fresh, Args{}).renderArguments("p", "m", "/", std::string("s1")), Args{});
}

TEST(AgentAdapterManifest, StoredAndDictionaryForms) {
    // The empty resume template and the empty hint below are there to show that an empty optional
    // is written out, while an unset one leaves no key.
    AgentAdapterManifest m = manifestWith({"-p", "{{prompt}}"}, Args{});
    m.driver = AgentDriverKind::acpJSONRPC;
    m.authHintCommand = "";
    m.env = {{"TOKEN_DIR", "/t"}};
    Json stored = m;
    EXPECT_EQ(stored["driver"], "acp-jsonrpc");
    EXPECT_EQ(stored["resumeArgsTemplate"], Json::array());
    EXPECT_FALSE(stored.contains("acpCommandArgs"));
    EXPECT_FALSE(stored.contains("homepageURL"));
    EXPECT_EQ(stored.get<AgentAdapterManifest>(), m);

    // The second form uses keys with underscores and adds a label for the driver. Unlike the
    // stored form, it is not read back here.
    Json dict = m.jsonDict();
    EXPECT_EQ(dict["driver_label"], "ACP 标准协议 (acp-jsonrpc)");
    EXPECT_EQ(dict["auth_hint_command"], "");
    EXPECT_EQ(dict["resume_args_template"], Json::array());
    EXPECT_EQ(dict["args_template"], (Json{"-p", "{{prompt}}"}));
    EXPECT_EQ(dict["env"]["TOKEN_DIR"], "/t");
    EXPECT_EQ(dict["supports_workspaces"], true);
    EXPECT_FALSE(dict.contains("homepage_url"));
    EXPECT_FALSE(dict.contains("acp_command_args"));
    // The two optionals are the hint command and the resume template, both present though empty.
    EXPECT_EQ(dict.size(), 15u); // thirteen fixed keys and the two present optionals
    m.authHintCommand.reset();
    EXPECT_FALSE(m.jsonDict().contains("auth_hint_command"));
}

TEST(AgentAdapterManifest, StrictDecoding) {
    // A valid document to start from, so that each case fails for the one thing its function
    // damages.
    const Json good = manifestWith({"{{prompt}}"});
    struct Case {
        const char* what;
        std::function<void(Json&)> damage;
    } cases[] = {
        {"no env", [](Json& j) { j.erase("env"); }},
        {"no supportsWorkspaces", [](Json& j) { j.erase("supportsWorkspaces"); }},
        {"no source", [](Json& j) { j.erase("source"); }},
        {"no argsTemplate", [](Json& j) { j.erase("argsTemplate"); }},
        {"unknown driver", [](Json& j) { j["driver"] = "pty"; }},
        {"binaries not strings", [](Json& j) { j["binaries"] = Json{1}; }},
        {"env value not a string",
         [](Json& j) {
             j["env"] = Json{{"A", 1}};
         }},
        {"name as number", [](Json& j) { j["name"] = 5; }},
    };
    // The damage is done to a copy; otherwise the cases would add up and a later one could pass
    // because of an earlier one.
    for (const auto& c : cases) {
        Json j = good;
        c.damage(j);
        EXPECT_THROW(j.get<AgentAdapterManifest>(), DecodeError) << c.what;
    }
    // Reading is strict about required keys and types, but takes null for an optional as absent
    // and ignores keys it does not know.
    Json lenient = good;
    lenient["homepageURL"] = nullptr;
    lenient["extra"] = 1;
    EXPECT_EQ(lenient.get<AgentAdapterManifest>(), manifestWith({"{{prompt}}"}));
}

TEST(AgentAdapterManifest, ToAgentProfileModes) {
    // The stream format decides the mode only for the cli-stream driver. The last two rows give
    // the other drivers a format that would mean something else there, and it has no effect.
    struct Case {
        AgentDriverKind driver;
        const char* streamFormat;
        AgentAdapterMode mode;
    } cases[] = {
        {AgentDriverKind::cliStream, "plain", AgentAdapterMode::genericAgentCLI},
        {AgentDriverKind::cliStream, "codex-jsonl", AgentAdapterMode::codexExec},
        {AgentDriverKind::cliStream, "claude-stream-json", AgentAdapterMode::claudeStreamJSON},
        {AgentDriverKind::acpJSONRPC, "claude-stream-json", AgentAdapterMode::acpJSONRPC},
        {AgentDriverKind::ptyGeneric, "codex-jsonl", AgentAdapterMode::customCommand},
    };
    for (const auto& c : cases) {
        AgentAdapterManifest m = manifestWith({"{{prompt}}"});
        m.driver = c.driver;
        m.streamFormat = c.streamFormat;
        EXPECT_EQ(m.toAgentProfile("/bin/tool", true).mode, c.mode) << c.streamFormat;
    }
}

TEST(AgentAdapterManifest, ToAgentProfileFields) {
    AgentAdapterManifest m = manifestWith({"run", "{{prompt}}"});
    m.driver = AgentDriverKind::ptyGeneric;
    // Two names, to show that the first one is used in the command and in the note when no path
    // was found.
    m.binaries = {"N", "alt"};
    m.tagline = "line";
    m.supportsWorkspaces = false;
    m.env = {{"K", "V"}};

    AgentProfile p = m.toAgentProfile("", false);
    EXPECT_EQ(p.id, "tool");
    EXPECT_EQ(p.kind, AgentKind::customAgent);
    EXPECT_EQ(p.displayName, "Tool");
    EXPECT_EQ(p.tagline, "line");
    EXPECT_FALSE(p.enabled);
    EXPECT_FALSE(p.detected);
    // The command is the program, then the argument template joined by blanks with its placeholder
    // still unfilled. Further down, a known path takes the place of "N".
    EXPECT_EQ(p.customCommandTemplate, "N run {{prompt}}");
    EXPECT_EQ(p.statusNote, "未检测到 N");
    EXPECT_EQ(p.defaultModel, "default");
    EXPECT_TRUE(p.availableModels.empty());
    EXPECT_TRUE(p.autoApprove);
    EXPECT_FALSE(p.supportsWorkspaces);
    EXPECT_EQ(p.activeRemoteTargetID, "local");
    EXPECT_EQ(p.manifestID, "tool");
    EXPECT_EQ(p.customArgsTemplate, (Args{"run", "{{prompt}}"}));
    EXPECT_EQ(p.customEnv, (std::map<std::string, std::string>{{"K", "V"}}));
    EXPECT_EQ(p.lastError, std::nullopt);
    EXPECT_EQ(p.lastCheckedAt, std::nullopt);
    EXPECT_TRUE(p.remoteTargets.empty() && p.runtimeSettings.empty());

    EXPECT_EQ(m.toAgentProfile("/opt/n", true).customCommandTemplate, "/opt/n run {{prompt}}");
    // With no program name, the command falls back to the manifest's id, "tool", and the note to
    // its display name, "Tool".
    m.binaries.clear();
    m.argsTemplate.clear();
    EXPECT_EQ(m.toAgentProfile("", false).customCommandTemplate, "tool"); // trailing blank trimmed
    EXPECT_EQ(m.toAgentProfile("", false).statusNote, "未检测到 Tool");

    AgentAdapterManifest acp = manifestWith({"{{prompt}}"});
    acp.driver = AgentDriverKind::acpJSONRPC;
    acp.defaultModels = {"m1", "m2"};
    AgentProfile ap = acp.toAgentProfile("/bin/acp", true);
    EXPECT_TRUE(ap.enabled && ap.detected);
    EXPECT_EQ(ap.binaryPath, "/bin/acp");
    EXPECT_EQ(ap.statusNote, "已就绪（acp-jsonrpc）");
    // The first of the default models is taken; the earlier profile, which had none, got the word
    // "default".
    EXPECT_EQ(ap.defaultModel, "m1");
    EXPECT_EQ(ap.customCommandTemplate, "");
    // An ACP profile ignores the argument template: {{prompt}} does not appear, since the prompt
    // is sent as a message. Its arguments are the manifest's ACP arguments or, where those are
    // unset, the single word "acp".
    EXPECT_EQ(ap.customArgsTemplate, Args{"acp"});
    acp.acpCommandArgs = Args{"--acp", "--stdio"};
    EXPECT_EQ(acp.toAgentProfile("", true).customArgsTemplate, (Args{"--acp", "--stdio"}));
}
