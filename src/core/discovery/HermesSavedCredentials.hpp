#pragma once
// Tokens saved for Hermes HTTP gateways, read from the Hermes app's ".hermes/gateway-connection-tokens.json"
// ("bearer") and ".hermes/gateway-connections.json" (a connection's own token: "session_token"), keyed by
// "hermes:<connection id>" and by the gateway address (without leading and trailing "/", lower-cased).
// Tokens are secrets: they live in memory only and are never logged or written; only the answers that
// authorised clients use to reach a gateway carry them.
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace zerva {

// Key → (token, header mode "bearer" or "session_token").
using HermesSavedCredentials = std::map<std::string, std::pair<std::string, std::string>>;

// Any thread; never fails (nothing found gives an empty map).
HermesSavedCredentials loadHermesSavedCredentials(const std::filesystem::path& homeDirectory);

} // namespace zerva
