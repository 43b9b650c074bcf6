#include "core/adapters/AgentAdapterManifest.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

using Args = std::vector<std::string>;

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
    ASSERT_EQ(AgentDriverKinds::allCases().size(), 3u);
    const char* raws[] = {"cli-stream", "acp-jsonrpc", "pty-generic"};
    for (size_t i = 0; i < 3; ++i) {
        AgentDriverKind k = AgentDriverKinds::allCases()[i];
        EXPECT_EQ(AgentDriverKinds::rawValue(k), raws[i]);
        EXPECT_EQ(AgentDriverKinds::fromRawValue(raws[i]), k);
    }
    EXPECT_EQ(AgentDriverKinds::label(AgentDriverKind::ptyGeneric), "通用命令行驱动 (pty-generic)");
    EXPECT_EQ(AgentDriverKinds::fromRawValue("CLI-stream"), std::nullopt);
    EXPECT_EQ(AgentDriverKinds::fromRawValue("cliStream"), std::nullopt);
}

TEST(AgentAdapterManifest, RenderDropsDefaultModelFlag) {
    const Args tmpl = {"-p", "{{prompt}}", "--model", "{{model}}"};
    for (const char* model : {"", "   ", "default", "DEFAULT", " Default\n"})
        EXPECT_EQ(manifestWith(tmpl).renderArguments("hi", model, "/w", std::nullopt), (Args{"-p", "hi"}))
            << "[" << model << "]";
    EXPECT_EQ(manifestWith(tmpl).renderArguments("hi", "opus", "/w", std::nullopt),
              (Args{"-p", "hi", "--model", "opus"}));
    EXPECT_EQ(manifestWith({"-m", "{{model}}"}).renderArguments("hi", "default", "/w", std::nullopt), Args{});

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
    const std::string prompt = "say {{cwd}} {prompt} {{model}} {{session_id}}\nand \"quote\" 'single'";
    Args out = m.renderArguments(prompt, "gpt", "/work dir", std::nullopt);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], prompt + "|" + prompt); // placeholders inside the prompt stay as the user wrote them
    EXPECT_EQ(out[1], "--cwd=/work dir");
    EXPECT_EQ(out[2], "");
    EXPECT_EQ(out[3], "{{unknown}}");
    EXPECT_EQ(out[4], "{" + prompt + "}");
    // A model name or folder that looks like a placeholder is not expanded either.
    EXPECT_EQ(manifestWith({"{{model}}:{{cwd}}"}).renderArguments("p", "{{cwd}}", "{{prompt}}", std::nullopt),
              (Args{"{{cwd}}:{{prompt}}"}));
}

TEST(AgentAdapterManifest, RenderChoosesTheResumeTemplate) {
    const Args fresh = {"new", "{{session_id}}"};
    const Args resume = {"resume", "{{session_id}}", "{{prompt}}"};
    EXPECT_EQ(manifestWith(fresh, resume).renderArguments("p", "m", "/", std::string("s1")),
              (Args{"resume", "s1", "p"}));
    EXPECT_EQ(manifestWith(fresh, resume).renderArguments("p", "m", "/", std::string("")), (Args{"new", ""}));
    EXPECT_EQ(manifestWith(fresh, resume).renderArguments("p", "m", "/", std::nullopt), (Args{"new", ""}));
    EXPECT_EQ(manifestWith(fresh).renderArguments("p", "m", "/", std::string("s1")), (Args{"new", "s1"}));
    EXPECT_EQ(manifestWith(fresh, Args{}).renderArguments("p", "m", "/", std::string("s1")), Args{});
}

TEST(AgentAdapterManifest, StoredAndDictionaryForms) {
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

    Json dict = m.jsonDict();
    EXPECT_EQ(dict["driver_label"], "ACP 标准协议 (acp-jsonrpc)");
    EXPECT_EQ(dict["auth_hint_command"], "");
    EXPECT_EQ(dict["resume_args_template"], Json::array());
    EXPECT_EQ(dict["args_template"], (Json{"-p", "{{prompt}}"}));
    EXPECT_EQ(dict["env"]["TOKEN_DIR"], "/t");
    EXPECT_EQ(dict["supports_workspaces"], true);
    EXPECT_FALSE(dict.contains("homepage_url"));
    EXPECT_FALSE(dict.contains("acp_command_args"));
    EXPECT_EQ(dict.size(), 15u); // thirteen fixed keys and the two present optionals
    m.authHintCommand.reset();
    EXPECT_FALSE(m.jsonDict().contains("auth_hint_command"));
}

TEST(AgentAdapterManifest, StrictDecoding) {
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
    for (const auto& c : cases) {
        Json j = good;
        c.damage(j);
        EXPECT_THROW(j.get<AgentAdapterManifest>(), DecodeError) << c.what;
    }
    Json lenient = good;
    lenient["homepageURL"] = nullptr;
    lenient["extra"] = 1;
    EXPECT_EQ(lenient.get<AgentAdapterManifest>(), manifestWith({"{{prompt}}"}));
}
