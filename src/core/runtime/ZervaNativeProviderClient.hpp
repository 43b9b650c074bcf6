#pragma once
// The built-in agent's provider client: which preset, endpoint and key a profile stands for, and the one
// entry point of a model call, which checks endpoint, key and model and hands the call to the preset's wire.
// No state: every function may be called from any thread at once; each call owns its connection.
#include "core/models/AgentProfile.hpp"
#include "core/runtime/NativeModelCall.hpp"
#include "core/runtime/ZervaNativeProviderPreset.hpp"
#include "platform/HttpClient.hpp"

#include <stop_token>
#include <string>

namespace zerva::ZervaNativeProviderClient {

// The "provider_preset" setting (else "provider"), trimmed and lower-cased, when it names a preset; else
// inferred from the profile's endpoint (never `custom`). Never fails.
ZervaNativeProviderPreset resolvePreset(const AgentProfile& agent);

struct ResolvedEndpoint {
    ZervaNativeProviderPreset preset;
    std::string endpoint; // the profile's, trimmed, else the preset's default
    std::string apiKey;   // the "api_key" setting trimmed, else the profile's key trimmed; may be empty
};
ResolvedEndpoint resolveEndpointAndKey(const AgentProfile& agent);

// True when the URL's host is "127.0.0.1", "localhost" or "::1" (any case).
bool isLocalLoopbackURL(const std::string& url);

// One model call. Fails with invalidEndpoint for a blank or unparsable endpoint and with missingAPIKey when
// a hosted preset has no key and the endpoint is not loopback, both before any traffic; a blank model
// becomes the preset's default. Otherwise the wire's outcome, unchanged. Blocks the calling thread; the
// callbacks run on it. `stop` aborts the transfer at once.
NativeProviderOutcome streamTurn(ZervaNativeProviderPreset preset, NativeModelCall call, HttpClient& http,
                                 std::stop_token stop = {});

} // namespace zerva::ZervaNativeProviderClient
