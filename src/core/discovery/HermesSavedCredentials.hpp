#pragma once
// The Hermes app's remote gateways and the tokens saved for them. Tokens saved for Hermes HTTP gateways, read
// from the Hermes app's ".hermes/gateway-connection-tokens.json"
// ("bearer") and ".hermes/gateway-connections.json" (a connection's own token: "session_token"), keyed by
// "hermes:<connection id>" and by the gateway address (without leading and trailing "/", lower-cased).
// Tokens are secrets: they live in memory only and are never logged or written; only the answers that
// authorised clients use to reach a gateway carry them.
#include "core/models/RemoteTargetProfile.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zerva {

// Key → (token, header mode "bearer" or "session_token").
using HermesSavedCredentials = std::map<std::string, std::pair<std::string, std::string>>;

// Any thread; never fails (nothing found gives an empty map).
HermesSavedCredentials loadHermesSavedCredentials(const std::filesystem::path& homeDirectory);

// One hermesHTTP target per remote connection of ".hermes/gateway-connections.json", in file order, the
// first of several whose addresses differ only in case or surrounding "/" kept: id "hermes:<connection id>",
// source "Hermes 远程网关", with its saved token and header mode (memory only: the file form of a target
// never holds them). Any thread; never fails (a missing or malformed file gives no targets).
std::vector<RemoteTargetProfile> discoverHermesRemoteGateways(const std::filesystem::path& homeDirectory);

} // namespace zerva
