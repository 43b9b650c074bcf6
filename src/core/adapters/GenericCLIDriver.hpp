#pragma once
// Runs one turn of a `genericAgentCLI` profile: an outside coding agent with a one-shot command line
// (Cursor, Gemini CLI, Aider, Goose, Copilot CLI, Amp, Qwen Code, Kimi, Droid, OpenHands, Kiro and others).
// Its arguments come from the user's own template, else the profile's manifest (customAgent profiles),
// else a built-in table per kind; its standard output is the answer, streamed line by line.
// Thread rule: run() blocks the turn's thread. Arguments go to the program as a vector, never through a
// shell.
#include "core/adapters/AgentAdapterManifest.hpp"
#include "core/adapters/AgentDriver.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zerva {

// Fills an argument template: "--model"/"-m" followed by exactly "{{model}}" is dropped as a pair when the
// trimmed model is empty, "default" or "auto" (any case); every other element stays one argument, with
// its placeholders replaced in one pass (a missing session id becomes "").
std::vector<std::string> renderCLIArgsTemplate(const std::vector<std::string>& tmpl,
                                               const std::string& prompt, const std::string& model,
                                               const std::string& cwd,
                                               const std::optional<std::string>& sessionID);

class GenericCLIDriver final : public AgentDriver {
public:
    // The session's model when it is not blank, else the profile's default, trimmed.
    static std::string turnModel(const PylonSession& session, const AgentProfile& agent);
    // Program names to look for: the manifest's binaries, then those of the kind's generic spec.
    static std::vector<std::string> candidates(const AgentProfile& agent,
                                               const std::optional<AgentAdapterManifest>& manifest);
    // The command line. No built-in one lets the prompt be taken for an option: it follows the end of the
    // options ("--"), is the value of an option's "=" form, or goes to standard input (promptOnStdin).
    static std::vector<std::string> arguments(const AgentProfile& agent, const PylonSession& session,
                                              const std::string& prompt,
                                              const std::optional<AgentAdapterManifest>& manifest);
    // Whether the built-in command line has the program read the prompt from standard input (Gemini CLI
    // and Qwen Code add what they read there to an empty "--prompt="), out of every other user's sight.
    static bool promptOnStdin(const AgentProfile& agent, const std::optional<AgentAdapterManifest>& manifest);
    // The profile's manifest by manifestID, read afresh from `manifestsDirectory`; none without an id.
    static std::optional<AgentAdapterManifest> manifestFor(const AgentProfile& agent,
                                                           const Path& manifestsDirectory);

    void run(AgentTurn& turn) override;
};

std::unique_ptr<AgentDriver> makeGenericCLIDriver();

} // namespace zerva
