#include "core/runtime/NativeStreamExchange.hpp"
#include "core/runtime/ProviderTestSupport.hpp"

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
    EXPECT_EQ(
        NativeProviderError::missingAPIKey("DeepSeek API").errorDescription(),
        "DeepSeek API 尚未填写 API Key，请在「PYLON 原生引擎」设置中填入您的 Key，或切换为本机 Ollama / MLX");
    EXPECT_EQ(NativeProviderError::httpError(429, " \n\t").errorDescription(), "上游模型服务返回 HTTP 429");
    EXPECT_EQ(NativeProviderError::httpError(500, std::string(1000, 'z')).errorDescription(),
              "模型接口 HTTP 500：" + std::string(300, 'z'));
    EXPECT_EQ(NativeProviderError::emptyResponse().errorDescription(), "模型返回空响应");
    EXPECT_EQ(NativeProviderError::invalidModel("../x").errorDescription(), "模型名称无效：../x");
}

} // namespace
} // namespace zerva
