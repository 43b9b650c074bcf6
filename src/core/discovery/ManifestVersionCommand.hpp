#pragma once
// What enabling a manifest's agent runs to read its version: the program it would find (the typed
// `preferredBinary` when it resolves, else the first of the manifest's `binaries` on the enriched PATH) and
// the manifest's `versionArgs`. The scanner resolves its programs this same way (LocalAgentScanner.cpp).
#include "core/adapters/AgentAdapterManifest.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

// "" when no program is found.
std::string manifestProgram(const AgentAdapterManifest& manifest, std::string_view preferredBinary);
// The program and its arguments; nothing when no program is found or the manifest names no version command.
std::optional<std::vector<std::string>> manifestVersionCommand(const AgentAdapterManifest& manifest,
                                                               std::string_view preferredBinary);

} // namespace zerva
