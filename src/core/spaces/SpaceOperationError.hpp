#pragma once
// The refusal of a playbook or arena operation of the room engine: a domain ("SpacePlaybook", "SpaceArena",
// or "Worktree" for a lane merge that failed), a code within it and the text shown to the user. Plain value.
#include "core/spaces/GitOutcome.hpp"

#include <string>

namespace zerva {

struct SpaceOperationError {
    std::string domain;
    int code = 0;
    std::string description;
    bool operator==(const SpaceOperationError&) const = default;
};

template <typename T> using SpaceOutcome = GitOutcome<T, SpaceOperationError>;

} // namespace zerva
