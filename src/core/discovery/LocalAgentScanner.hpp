#pragma once
// Finds the agents installed on this machine and what is known about them. A family of static functions;
// none keeps state, and each is safe from any thread. Probes never fail: an unreadable file or a missing
// program yields an empty result.
#include "core/models/AgentKind.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

class LocalAgentScanner {
public:
    // Fixed data of one generic command-line agent kind.
    struct GenericAgentSpec {
        std::vector<std::string> binaries;         // program names to look up, in priority order
        std::vector<std::string> appPaths;         // app bundles whose presence counts as installed
        std::vector<std::string> defaultModels;    // offered when the profile has none; never empty
        std::optional<std::string> installCommand; // one shell line, or absent
        std::string downloadURL;
        bool operator==(const GenericAgentSpec&) const = default;
    };

    struct HermesConfig {
        std::vector<std::string> providers; // custom provider names, file order, each once
        std::vector<std::string> models;    // model ids of all custom providers, file order, each once
        bool operator==(const HermesConfig&) const = default;
    };

    // Reads "config.yaml" in the Hermes home folder line by line (no YAML library: only the
    // "custom_providers:" list shape is understood). Missing, unreadable or non-UTF-8 file: both lists empty.
    static HermesConfig readHermesConfig(const std::filesystem::path& hermesHome);

    // The fixed row of a generic kind; every other kind gets the fallback row (no programs, model "default").
    static GenericAgentSpec genericAgentSpec(AgentKind kind);
};

} // namespace zerva
