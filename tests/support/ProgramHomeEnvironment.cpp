// The engine's test program runs in a home of its own (support/ProgramHome.hpp); the app's test program
// makes its own before its Qt application.
#include "support/ProgramHome.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace zerva::testing {
namespace {

class ProgramHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { home_.emplace(); }
    void TearDown() override { home_.reset(); }

private:
    std::optional<ProgramHome> home_;
};

[[maybe_unused]] ::testing::Environment* const programHomeEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramHomeEnvironment);

} // namespace
} // namespace zerva::testing
