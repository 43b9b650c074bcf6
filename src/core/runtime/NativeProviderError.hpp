#pragma once
// Why one model call of the built-in agent failed. `errorDescription()` is the text the user sees when the
// turn fails; transport failures (time-outs, refused connections, cancellation) keep the HTTP layer's own.
#include "platform/HttpClient.hpp"

#include <optional>
#include <string>

namespace zerva {

class NativeProviderError {
public:
    enum class Kind {
        invalidEndpoint,
        invalidModel,
        missingAPIKey,
        httpError,
        emptyResponse,
        providerError,
        transport
    };

    static NativeProviderError invalidEndpoint(std::string endpoint);
    // A model name that would change the request path (".." in it).
    static NativeProviderError invalidModel(std::string model);
    static NativeProviderError missingAPIKey(std::string presetLabel);
    // `body`: the start of the error answer, already cut and with the call's key masked.
    static NativeProviderError httpError(long status, std::string body);
    static NativeProviderError emptyResponse();
    // An error the provider sent inside a successful answer (an overload, a rate limit, a quota); `text`
    // already cut and with the call's key masked.
    static NativeProviderError providerError(std::string text);
    static NativeProviderError transport(HttpError error);

    Kind kind() const { return kind_; }
    long status() const { return status_; }
    // The endpoint, model, label or body the error carries.
    const std::string& payload() const { return payload_; }
    const std::optional<HttpError>& transportError() const { return transport_; }
    bool isCancelled() const { return transport_ && transport_->kind == HttpError::Kind::cancelled; }

    std::string errorDescription() const;
    std::string description() const { return errorDescription(); }

private:
    NativeProviderError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
    long status_ = 0;
    std::optional<HttpError> transport_;
};

} // namespace zerva
