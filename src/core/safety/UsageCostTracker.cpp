#include "core/safety/UsageCostTracker.hpp"

#include "platform/Paths.hpp"

namespace zerva {

UsageCostTracker::UsageCostTracker(std::optional<Path> baseDirectory)
    : baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()) {}

} // namespace zerva
