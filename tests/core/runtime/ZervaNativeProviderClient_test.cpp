/*
 * Checks how an agent profile becomes a model call: a preset is chosen from the settings or the
 * endpoint, endpoint and key are resolved for it, and the call then goes out in that preset's wire
 * format. The early tests call the lookup functions directly. The dispatch tests run whole calls,
 * either against a local test server whose received request is then examined, or with a client
 * that counts attempts, to show that a refusal comes before traffic. The profile test joins both
 * halves by feeding resolved values into a call.
 */
#include "core/runtime/ProviderTestSupport.hpp"
#include "core/runtime/ZervaNativeProviderClient.hpp"

namespace zerva {
namespace {

namespace Client = ZervaNativeProviderClient;
using Preset = ZervaNativeProviderPreset;

// The blank defaults let a test state just the setting, endpoint or key it is about; whatever is
// left out must then come from the preset.
AgentProfile nativeAgent(std::map<std::string, std::string> settings = {}, std::string endpoint = "",
                         std::string key = "") {
    AgentProfile agent("pylon-agent", AgentKind::pylonNative);
    agent.runtimeSettings = std::move(settings);
    agent.endpointURL = std::move(endpoint);
    agent.apiKey = std::move(key);
    return agent;
}

// The rows follow the order of kAllZervaNativeProviderPresets, because the loop compares the two
// by index. A new preset needs its row at the same position.
TEST(ZervaNativeProviderPreset, TableHoldsEachPresetsWireModelsAndKeyRule) {
    struct Row {
        Preset preset;
        const char* raw;
        ZervaNativeProviderWire wire;
        const char* firstModel;
        bool needsKey;
    } rows[] = {
        {Preset::openai, "openai", ZervaNativeProviderWire::openAI, "gpt-4o", true},
        {Preset::anthropic, "anthropic", ZervaNativeProviderWire::anthropic, "claude-sonnet-4-5", true},
        {Preset::gemini, "gemini", ZervaNativeProviderWire::gemini, "gemini-2.5-pro", true},
        {Preset::deepseek, "deepseek", ZervaNativeProviderWire::openAI, "deepseek-chat", true},
        {Preset::openrouter, "openrouter", ZervaNativeProviderWire::openAI, "anthropic/claude-sonnet-4.5",
         true},
        {Preset::ollama, "ollama", ZervaNativeProviderWire::openAI, "qwen2.5-coder:14b", false},
        {Preset::mlx, "mlx", ZervaNativeProviderWire::openAI, "mlx-community/Qwen2.5-Coder-7B-Instruct-4bit",
         false},
        {Preset::custom, "custom", ZervaNativeProviderWire::openAI, "default", true},
    };
    // Fatal on purpose: with unequal sizes the loop below could index past the end of the preset
    // list.
    ASSERT_EQ(std::size(rows), kAllZervaNativeProviderPresets.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(kAllZervaNativeProviderPresets[i], r.preset);
        EXPECT_EQ(rawValue(r.preset), r.raw);
        EXPECT_EQ(wire(r.preset), r.wire) << r.raw;
        // The front model matters because a call with a blank model name falls back to it.
        EXPECT_EQ(defaultModels(r.preset).front(), r.firstModel);
        EXPECT_EQ(requiresAPIKey(r.preset), r.needsKey) << r.raw;
        EXPECT_TRUE(isHttpURL(std::string(defaultEndpoint(r.preset)))) << r.raw;
    }
    EXPECT_EQ(defaultEndpoint(Preset::custom), defaultEndpoint(Preset::openai));
    EXPECT_EQ(defaultEndpoint(Preset::ollama), "http://127.0.0.1:11434/v1");
    EXPECT_EQ(defaultEndpoint(Preset::mlx), "http://127.0.0.1:8080/v1");
    for (auto w : {ZervaNativeProviderWire::openAI, ZervaNativeProviderWire::anthropic,
                   ZervaNativeProviderWire::gemini})
        EXPECT_EQ(zervaNativeProviderWireFrom(rawValue(w)), w);
    // Wire names are matched with their case: "openAI" parses back, while "openai", which is a
    // preset's raw value, is no wire name and gives nullopt.
    EXPECT_EQ(rawValue(ZervaNativeProviderWire::openAI), "openAI");
    EXPECT_EQ(zervaNativeProviderWireFrom("openai"), std::nullopt);
}

// Setting values are trimmed and compared without case, so " Gemini " selects gemini. An unknown
// value such as "nonsense" does not fail; the endpoint decides instead, and an endpoint that
// matches nothing ends at openai.
TEST(ZervaNativeProviderClient, ResolvesThePresetFromTheSettingThenTheEndpoint) {
    struct Case {
        std::map<std::string, std::string> settings;
        std::string endpoint;
        Preset expected;
    } cases[] = {
        {{{"provider_preset", " Gemini "}}, "", Preset::gemini},
        {{{"provider", "DEEPSEEK"}}, "", Preset::deepseek},
        {{{"provider_preset", "custom"}}, "", Preset::custom},
        // An empty preset setting still wins over "provider": the endpoint decides.
        {{{"provider_preset", ""}, {"provider", "anthropic"}}, "http://127.0.0.1:8080/v1", Preset::mlx},
        {{{"provider_preset", "nonsense"}}, "https://api.deepseek.com/v1", Preset::deepseek},
        {{}, "http://localhost:11434/v1", Preset::ollama},
        {{}, "https://openrouter.ai/anthropic", Preset::anthropic},
        {{}, "https://OpenRouter.ai/api/v1", Preset::openrouter},
        {{}, "https://generativelanguage.googleapis.com/v1beta", Preset::gemini},
        {{}, "https://example.com/gemini/v1", Preset::gemini},
        {{}, "https://example.com/v1", Preset::openai},
        {{}, "", Preset::openai},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Client::resolvePreset(nativeAgent(c.settings, c.endpoint)), c.expected) << c.endpoint;
}

TEST(ZervaNativeProviderClient, ResolvesEndpointAndKey) {
    auto plain = Client::resolveEndpointAndKey(nativeAgent());
    EXPECT_EQ(plain.preset, Preset::openai);
    EXPECT_EQ(plain.endpoint, defaultEndpoint(Preset::openai));
    EXPECT_EQ(plain.apiKey, "");

    // An endpoint of nothing but whitespace counts as blank, so the custom preset falls back to
    // its default, which is the same as openai's.
    auto custom = Client::resolveEndpointAndKey(nativeAgent({{"provider_preset", "custom"}}, "  \n"));
    EXPECT_EQ(custom.endpoint, defaultEndpoint(Preset::openai));

    // A blank api_key setting must not hide the profile's key. The setting here trims to nothing,
    // so " profile-key\n" is used, itself trimmed, as is the endpoint.
    auto spacesKey = Client::resolveEndpointAndKey(
        nativeAgent({{"api_key", "   "}}, " http://127.0.0.1:9/v1 ", " profile-key\n"));
    EXPECT_EQ(spacesKey.apiKey, "profile-key");
    EXPECT_EQ(spacesKey.endpoint, "http://127.0.0.1:9/v1");

    // With both present, the setting beats the profile's key.
    auto settingKey =
        Client::resolveEndpointAndKey(nativeAgent({{"api_key", " set-key "}}, "", "profile-key"));
    EXPECT_EQ(settingKey.apiKey, "set-key");
}

TEST(ZervaNativeProviderClient, RecognisesLoopbackURLs) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:11434/v1", true},
        {"http://LOCALHOST/v1", true},
        {"http://[::1]:9/", true},
        {"https://localhost.example.com/", false},
        {"http://127.0.0.2/", false},
        {"localhost:11434", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [url, loopback] : cases)
        EXPECT_EQ(Client::isLocalLoopbackURL(url), loopback) << url;
}

// A name of its own for the dispatch tests; the server and the call helpers come from the base
// fixture.
class ModelCallDispatchTest : public testing::ProviderWireTest {};

TEST_F(ModelCallDispatchTest, RefusesABlankOrInvalidEndpointWithoutTraffic) {
    testing::NoTrafficHttpClient http;
    // Ollama needs no key, so a refusal here can come from the endpoint alone. The description
    // repeats the endpoint as given, with the three blanks of the first case untrimmed.
    for (const char* endpoint : {"   ", "", "ftp://127.0.0.1/x", "127.0.0.1:9"}) {
        auto r = run(Preset::ollama, callTo(endpoint), &http);
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_EQ(r.error().kind(), NativeProviderError::Kind::invalidEndpoint);
        EXPECT_EQ(r.error().description(), std::string("模型接口地址无效：") + endpoint);
    }
    EXPECT_EQ(http.attempts, 0);
}

TEST_F(ModelCallDispatchTest, NeedsAKeyForHostedPresetsOffLoopback) {
    testing::NoTrafficHttpClient http;
    for (Preset preset : kAllZervaNativeProviderPresets) {
        // The key " \t" must count as missing, since whitespace would otherwise pass for a key.
        NativeModelCall call = callTo(std::string(defaultEndpoint(preset)), "m", " \t");
        // Presets without a key rule default to fixed local ports where nothing need be listening,
        // so their call is pointed at the test server and has to succeed.
        if (!requiresAPIKey(preset)) call.endpointURL = base("text", "v1");
        auto r = run(preset, call, requiresAPIKey(preset) ? &http : nullptr);
        if (requiresAPIKey(preset)) {
            ASSERT_FALSE(r.outcome.ok()) << rawValue(preset);
            EXPECT_EQ(r.error().kind(), NativeProviderError::Kind::missingAPIKey);
            EXPECT_EQ(r.error().description(),
                      NativeProviderError::missingAPIKey(std::string(label(preset))).description());
        } else {
            EXPECT_TRUE(r.outcome.ok()) << rawValue(preset) << ": " << r.error().description();
        }
    }
    EXPECT_EQ(http.attempts, 0);
}

// The key rule looks at the endpoint as well as the preset: openai requires a key, yet a loopback
// address lifts that.
TEST_F(ModelCallDispatchTest, ALoopbackEndpointNeedsNoKeyUnderAHostedPreset) {
    auto r = run(Preset::openai, callTo(base("text")));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    EXPECT_EQ(r.outcome.output.text, "你好，世界");
    // The IPv6 loopback passes the key rule too; nothing listens there, so the transport fails instead.
    auto v6 = run(Preset::openai, callTo("http://[::1]:9/v1"));
    ASSERT_FALSE(v6.outcome.ok());
    // A transport error, not missingAPIKey, shows that the call got beyond the key check.
    EXPECT_EQ(v6.error().kind(), NativeProviderError::Kind::transport) << v6.error().description();
}

TEST_F(ModelCallDispatchTest, DispatchesByWireWithThePresetsDefaultModel) {
    for (Preset preset : kAllZervaNativeProviderPresets) {
        // Gemini's base path ends in v1beta where the other wires use v1, so the test server's
        // address depends on the wire.
        const bool gemini = wire(preset) == ZervaNativeProviderWire::gemini;
        auto r =
            run(preset, callTo("  " + base("text", gemini ? "v1beta" : "v1") + " \n", "  ", "key-12345678"));
        ASSERT_TRUE(r.outcome.ok()) << rawValue(preset) << ": " << r.error().description();
        // Reading the single recorded request inside the loop ties it to the current preset.
        Json req = onlyRequest();
        const std::string path = req["path"];
        const std::string model(defaultModels(preset).front());
        // The padded endpoint and the blank model "  " must both be cleaned up before the URL is
        // built. OpenAI and Anthropic wires carry the model in the JSON body, while Gemini's
        // stands in the path, as in "/models/gemini-2.5-pro:streamGenerateContent?alt=sse".
        switch (wire(preset)) {
        case ZervaNativeProviderWire::openAI:
            EXPECT_TRUE(Text::endsWith(path, "/v1/chat/completions")) << path;
            EXPECT_EQ(req["json"]["model"], model);
            break;
        case ZervaNativeProviderWire::anthropic:
            EXPECT_TRUE(Text::endsWith(path, "/v1/messages")) << path;
            EXPECT_EQ(req["json"]["model"], model);
            break;
        case ZervaNativeProviderWire::gemini:
            EXPECT_TRUE(Text::endsWith(path, "/models/" + model + ":streamGenerateContent?alt=sse")) << path;
            break;
        }
    }
}

// A profile as the user leaves it: the preset, endpoint and key it resolves to drive the call.
TEST_F(ModelCallDispatchTest, AResolvedProfileDrivesTheCall) {
    auto withKey = Client::resolveEndpointAndKey(
        nativeAgent({{"provider_preset", " Gemini "}, {"api_key", " g-key-12345 "}}, base("text", "v1beta")));
    ASSERT_EQ(withKey.preset, Preset::gemini);
    // The empty model name leaves the choice to the preset, hence gemini-2.5-pro in the path
    // below.
    auto r = run(withKey.preset, callTo(withKey.endpoint, "", withKey.apiKey));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    Json req = onlyRequest();
    // The Gemini wire sends its key in this header, and the blanks around the setting's value must
    // be gone by then.
    EXPECT_EQ(req["headers"]["x-goog-api-key"], "g-key-12345");
    EXPECT_TRUE(
        Text::contains(req["path"].get<std::string>(), "/models/gemini-2.5-pro:streamGenerateContent"));

    testing::NoTrafficHttpClient http;
    // With neither endpoint nor key set, the profile resolves to Anthropic's hosted address, where
    // the loopback exemption does not apply.
    auto noKey = Client::resolveEndpointAndKey(nativeAgent({{"provider_preset", "anthropic"}}));
    auto refused = run(noKey.preset, callTo(noKey.endpoint, "", noKey.apiKey), &http);
    ASSERT_FALSE(refused.outcome.ok());
    EXPECT_EQ(refused.error().description(), "Anthropic Claude API 尚未填写 API Key，请在「PYLON "
                                             "原生引擎」设置中填入您的 Key，或切换为本机 Ollama / "
                                             "MLX；只用 zervad 时，带配对令牌 POST /api/agent/settings "
                                             "{\"agent_id\": \"pylon-agent\", \"settings\": "
                                             "{\"api_key\": \"…\"}}");
    EXPECT_EQ(http.attempts, 0);
}

} // namespace
} // namespace zerva
