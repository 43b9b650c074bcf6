#pragma once
// Runs one turn of a `customCommand` profile. Shell mode: the user's own command template, its
// placeholders filled with single-quoted shell words, run by a login shell (zsh where installed, else
// bash, else sh). Direct mode: the profile's executable with an argument template, no shell at all.
// Standard output is the answer, streamed line by line.
// Thread rule: run() blocks the turn's thread.
#include "core/adapters/AgentDriver.hpp"
#include "core/adapters/DriverSupport.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class CustomCommandDriver final : public AgentDriver {
public:
    // The template with every placeholder replaced in one pass by its value as one literal shell word, so
    // the program receives the value byte for byte: a bare placeholder becomes a single-quoted word; one
    // inside the template's own single or double quotes closes them around that word and reopens them.
    // Without a prompt placeholder, a blank and the quoted prompt are appended.
    static std::string shellCommand(std::string_view commandTemplate,
                                    const DriverSupport::Placeholders& values);
    // "/bin/zsh", else "/bin/bash", else "/bin/sh": the first that is an executable file.
    static std::string loginShell();

    void run(AgentTurn& turn) override;
};

std::unique_ptr<AgentDriver> makeCustomCommandDriver();

} // namespace zerva
