#pragma once
// The token and cost ledger ("usage_costs.json"). For now it holds only its folder: it records nothing,
// creates and reads no file and reports no budget violation.
// Thread rule: immutable after construction; any thread.
#include "platform/FileSystem.hpp"

#include <optional>

namespace zerva {

class UsageCostTracker {
public:
    // `baseDirectory` absent: the data root.
    explicit UsageCostTracker(std::optional<Path> baseDirectory = std::nullopt);
    UsageCostTracker(const UsageCostTracker&) = delete;
    UsageCostTracker& operator=(const UsageCostTracker&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }

private:
    Path baseDirectory_;
};

} // namespace zerva
