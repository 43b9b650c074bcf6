#include "core/runtime/NativeStreamExchange.hpp"
#include "core/runtime/ProviderTestSupport.hpp"
#include "core/safety/ProviderSafetyGuard.hpp"

namespace zerva {
namespace {

class NativeStreamExchangeTest : public testing::ProviderWireTest {};

const std::string kKey = "sk-test-0123456789";

TEST_F(NativeStreamExchangeTest, ErrorAnswersBecomeHttpErrorsWithoutTheKey) {
    struct Case {
        const char* scenario;
        ZervaNativeProviderPreset preset;
        std::string version;
        long status;
    } cases[] = {
        {"http401", ZervaNativeProviderPreset::openai, "v1", 401},
        {"http401", ZervaNativeProviderPreset::anthropic, "v1", 401},
        {"http401", ZervaNativeProviderPreset::gemini, "v1beta", 401},
        {"http429", ZervaNativeProviderPreset::gemini, "v1beta", 429},
        {"http500", ZervaNativeProviderPreset::deepseek, "v1", 500},
    };
    for (const auto& c : cases) {
        auto r = run(c.preset, callTo(base(c.scenario, c.version), "m", kKey));
        ASSERT_FALSE(r.outcome.ok()) << c.scenario;
        const NativeProviderError& e = r.error();
        ASSERT_EQ(e.kind(), NativeProviderError::Kind::httpError) << e.description();
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.description().find(kKey), std::string::npos) << e.description();
        EXPECT_TRUE(r.text.empty());
        if (c.status == 401) {
            // The echoed key is masked, the body cut at 1024 bytes with U+FFFD where a character was split,
            // and the shown text holds 300 characters of it.
            const std::string start = R"({"error": "bad key: *** ; )";
            EXPECT_TRUE(Text::startsWith(e.payload(), start)) << e.payload().substr(0, 60);
            EXPECT_TRUE(Text::isValidUtf8(e.payload()));
            EXPECT_TRUE(Text::endsWith(e.payload(), "\xEF\xBF\xBD"));
            const size_t whole = (1024 - start.size()) / 3 * 3;
            EXPECT_EQ(e.payload().substr(0, start.size() + whole),
                      start + Text::replaceAll(std::string(whole / 3, 'x'), "x", "错"));
            EXPECT_EQ(e.description(), "模型接口 HTTP 401：" + Text::graphemePrefix(e.payload(), 300));
        } else if (c.status == 429) {
            EXPECT_EQ(e.description(), "上游模型服务返回 HTTP 429");
        } else {
            EXPECT_EQ(e.description(), "模型接口 HTTP 500：" + std::string(300, 'E'));
            EXPECT_EQ(e.payload(), std::string(1024, 'E'));
        }
    }
}

TEST_F(NativeStreamExchangeTest, ARedirectIsAnErrorAndIsNotFollowed) {
    for (auto [preset, version] : {std::pair{ZervaNativeProviderPreset::anthropic, "v1"},
                                   std::pair{ZervaNativeProviderPreset::gemini, "v1beta"}}) {
        auto r = run(preset, callTo(base("redirect", version), "m", kKey));
        ASSERT_FALSE(r.outcome.ok());
        EXPECT_EQ(r.error().kind(), NativeProviderError::Kind::httpError);
        EXPECT_EQ(r.error().status(), 307);
        for (const Json& logged : server_->requests())
            EXPECT_FALSE(Text::startsWith(logged["path"].get<std::string>(), "/leak")) << logged["path"];
    }
}

struct Wire {
    ZervaNativeProviderPreset preset;
    const char* version;
};
const Wire kWires[] = {{ZervaNativeProviderPreset::openai, "v1"},
                       {ZervaNativeProviderPreset::anthropic, "v1"},
                       {ZervaNativeProviderPreset::gemini, "v1beta"}};

TEST_F(NativeStreamExchangeTest, AnErrorInsideTheStreamFailsTheCallWithTheProvidersWords) {
    const std::string said[] = {"rate_limit_exceeded: Rate limit reached for key ***, try again in 20s",
                                "overloaded_error: Overloaded ***",
                                "RESOURCE_EXHAUSTED: Quota of *** used up"};
    for (size_t w = 0; w < std::size(kWires); ++w) {
        for (const char* scenario : {"streamerror", "firsterror"}) {
            auto r = run(kWires[w].preset, callTo(base(scenario, kWires[w].version), "m", kKey));
            ASSERT_FALSE(r.outcome.ok()) << scenario << " " << w;
            EXPECT_EQ(r.error().kind(), NativeProviderError::Kind::providerError);
            EXPECT_EQ(r.error().description(), "模型服务返回错误：" + said[w]) << scenario;
            // Each wire's words are a rate limit to the safety guard: the account cools down.
            ProviderSafetyGuard guard;
            guard.classifyAndRecordFailure(r.error().description(), std::nullopt, AccountBucket::localCustom,
                                           SafetyPolicy{});
            EXPECT_EQ(guard.snapshot()[static_cast<size_t>(AccountBucket::localCustom)].state.kind,
                      BucketHealthState::Kind::coolingDown)
                << said[w];
            // What came before the error was shown; nothing after it is read.
            EXPECT_EQ(r.text, std::string(scenario) == "streamerror" ? std::vector<std::string>{"半句"}
                                                                     : std::vector<std::string>{});
        }
    }
    auto plain = run(ZervaNativeProviderPreset::custom, callTo(base("plainerror"), "m", kKey));
    ASSERT_FALSE(plain.outcome.ok());
    EXPECT_EQ(plain.error().description(),
              "模型服务返回错误：insufficient_quota: You exceeded your current quota");
}

TEST_F(NativeStreamExchangeTest, BareCarriageReturnsAndMultiLineEventsSentByteByByteKeepTheText) {
    const std::string expected[] = {"你好，世界", "答案", "答案"};
    for (size_t w = 0; w < std::size(kWires); ++w) {
        auto r = run(kWires[w].preset, callTo(base("split", kWires[w].version), "m", kKey));
        ASSERT_TRUE(r.outcome.ok()) << r.error().description();
        EXPECT_EQ(r.outcome.output.text, expected[w]) << w;
    }
}

TEST(NativeStreamFeed, EveryEventFormReachesTheReader) {
    struct Recorder final : NativeStreamReader {
        std::vector<SseEvent> events;
        std::vector<std::string> plain;
        bool readEvent(const SseEvent& event) override {
            events.push_back(event);
            return event.data != "stop";
        }
        void readPlainLine(std::string_view line) override { plain.emplace_back(line); }
        ProviderTurnOutput finish() override { return {}; }
    } reader;
    NativeStreamFeed feed(reader);
    for (const char* line :
         {"event: a\rdata: 1\r\rdata: 2", "data: 3", "", " {\"plain\": 1} ", ": note", "data: open"})
        EXPECT_TRUE(feed.line(line));
    feed.end();
    EXPECT_EQ(reader.events, (std::vector<SseEvent>{{"a", "1", ""}, {"", "2\n3", ""}, {"", "open", ""}}));
    EXPECT_EQ(reader.plain, std::vector<std::string>{"{\"plain\": 1}"});
    EXPECT_FALSE(feed.line("data: stop\r\rdata: never\r"));
    EXPECT_FALSE(feed.line("data: after"));
    EXPECT_EQ(reader.events.back().data, "stop");
    // A data text that is one object, or lines that are objects each.
    EXPECT_EQ(nativeEventObjects("{\"a\":\n1}"), (std::vector<Json>{{{"a", 1}}}));
    EXPECT_EQ(nativeEventObjects("{\"a\":1}\n[2]\n{\"b\":2}"), (std::vector<Json>{{{"a", 1}}, {{"b", 2}}}));
    EXPECT_TRUE(nativeEventObjects("[1]").empty());
}

TEST(NativeProviderErrorText, KindAndMessage) {
    EXPECT_EQ(nativeProviderErrorText(Json::parse(R"({"type":"t","message":"m"})")), "t: m");
    EXPECT_EQ(nativeProviderErrorText(Json::parse(R"({"code":503,"message":"busy"})")), "503: busy");
    EXPECT_EQ(nativeProviderErrorText(Json::parse(R"({"message":"only"})")), "only");
    EXPECT_EQ(nativeProviderErrorText(Json::parse(R"("plain words")")), "plain words");
    EXPECT_EQ(nativeProviderErrorText(Json::parse(R"({"detail":[1]})")), R"({"detail":[1]})");
}

TEST(NativeErrorBodyText, MasksTheKeyAlsoAcrossTheCut) {
    // The key begins 4 bytes before the cut: masking comes first, so no piece of it shows.
    std::string body = std::string(1020, 'a') + kKey + "tail";
    std::string text = nativeErrorBodyText(body, kKey);
    EXPECT_EQ(text, std::string(1020, 'a') + "***" + "t");
    // Short keys are ordinary words: left alone.
    EXPECT_EQ(nativeErrorBodyText("bad key abc", "abc"), "bad key abc");
    EXPECT_EQ(nativeErrorBodyText("x12345678y", "12345678"), "x***y");
}

TEST(NativeProviderError, DescribesEachCase) {
    EXPECT_EQ(NativeProviderError::invalidEndpoint(" x ").errorDescription(), "模型接口地址无效： x ");
    EXPECT_EQ(NativeProviderError::missingAPIKey("DeepSeek API").errorDescription(),
              "DeepSeek API 尚未填写 API Key，请在「PYLON 原生引擎」设置中填入您的 Key，或切换为本机 Ollama "
              "/ MLX；只用 "
              "zervad 时，带配对令牌 POST /api/agent/settings {\"agent_id\": \"pylon-agent\", \"settings\": "
              "{\"api_key\": "
              "\"…\"}}");
    EXPECT_EQ(NativeProviderError::httpError(429, " \n\t").errorDescription(), "上游模型服务返回 HTTP 429");
    EXPECT_EQ(NativeProviderError::httpError(500, std::string(1000, 'z')).errorDescription(),
              "模型接口 HTTP 500：" + std::string(300, 'z'));
    EXPECT_EQ(NativeProviderError::emptyResponse().errorDescription(), "模型返回空响应");
    EXPECT_EQ(NativeProviderError::invalidModel("../x").errorDescription(), "模型名称无效：../x");
}

} // namespace
} // namespace zerva
