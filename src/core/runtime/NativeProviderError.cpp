/*
 * Builds the failure of one model call and words it for the user. Each factory fixes the kind and
 * puts its detail in the one payload_ string, so what payload() means depends on kind();
 * errorDescription() then chooses the wording by kind. The status is filled in for HTTP errors
 * alone, and the HTTP layer's error for transport failures alone.
 */
#include "core/runtime/NativeProviderError.hpp"

#include "platform/Text.hpp"

namespace zerva {

namespace {
// Applied on display only; payload() still returns the full stored text.
constexpr size_t kShownBodyCharacters = 300;
} // namespace

NativeProviderError NativeProviderError::invalidEndpoint(std::string endpoint) {
    return NativeProviderError(Kind::invalidEndpoint, std::move(endpoint));
}

NativeProviderError NativeProviderError::invalidModel(std::string model) {
    return NativeProviderError(Kind::invalidModel, std::move(model));
}

NativeProviderError NativeProviderError::missingAPIKey(std::string presetLabel) {
    return NativeProviderError(Kind::missingAPIKey, std::move(presetLabel));
}

NativeProviderError NativeProviderError::httpError(long status, std::string body) {
    NativeProviderError e(Kind::httpError, std::move(body));
    e.status_ = status;
    return e;
}

NativeProviderError NativeProviderError::emptyResponse() {
    return NativeProviderError(Kind::emptyResponse, "");
}

NativeProviderError NativeProviderError::providerError(std::string text) {
    return NativeProviderError(Kind::providerError, std::move(text));
}

NativeProviderError NativeProviderError::transport(HttpError error) {
    NativeProviderError e(Kind::transport, "");
    e.transport_ = std::move(error);
    return e;
}

std::string NativeProviderError::errorDescription() const {
    // With no default case, compilers can warn here when a Kind is added without a text.
    switch (kind_) {
    case Kind::invalidEndpoint:
        return "模型接口地址无效：" + payload_;
    case Kind::invalidModel:
        return "模型名称无效：" + payload_;
    case Kind::missingAPIKey:
        // The desktop app's way, then the daemon's (the route the phone's settings use).
        return payload_ + " 尚未填写 API Key，请在「PYLON 原生引擎」设置中填入您的 Key，或切换为本机 Ollama "
                          "/ MLX；只用 zervad "
                          "时，带配对令牌 POST /api/agent/settings {\"agent_id\": \"pylon-agent\", "
                          "\"settings\": {\"api_key\": \"…\"}}";
    case Kind::httpError: {
        std::string body = Text::trim(payload_);
        // A body of white space alone would leave nothing after the colon, so the status stands by
        // itself.
        if (body.empty()) return "上游模型服务返回 HTTP " + std::to_string(status_);
        return "模型接口 HTTP " + std::to_string(status_) + "：" +
               Text::graphemePrefix(body, kShownBodyCharacters);
    }
    case Kind::emptyResponse:
        return "模型返回空响应";
    case Kind::providerError:
        return "模型服务返回错误：" + Text::graphemePrefix(Text::trim(payload_), kShownBodyCharacters);
    case Kind::transport:
        // transport() fills transport_, so the empty string is a mere fallback.
        return transport_ ? transport_->message : std::string();
    }
    return {};
}

} // namespace zerva
