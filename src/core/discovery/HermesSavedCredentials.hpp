#pragma once
// Tokens saved for Hermes HTTP gateways, keyed by "hermes:<connection id>" or by the gateway address
// (without leading and trailing "/", lower-cased). The Hermes app's files are not read yet, so the map
// is always empty. Tokens are secrets: they live in memory only and are never logged or shown.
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
