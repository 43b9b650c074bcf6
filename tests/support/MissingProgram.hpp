#pragma once
// A test that needs a program which scripts/test installs skips without it and says which package has it;
// under CI (CI=true, or scripts/test --ci) every such program was installed, so its absence fails the test.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string_view>

namespace zerva::testing {

inline bool underCI() {
    const char* ci = std::getenv("CI");
    const char* zerva = std::getenv("ZERVA_CI");
    return (ci && std::string_view(ci) == "true") || (zerva && std::string_view(zerva) == "1");
}

} // namespace zerva::testing

// Ends the running test: skipped where `what` (a text saying what is missing) may be missing, failed under
// CI.
#define ZERVA_SKIP_FOR_MISSING(what)                                                                         \
    do {                                                                                                     \
        if (::zerva::testing::underCI())                                                                     \
            FAIL() << (what) << "; under CI, where scripts/test installs it, that is a fault";               \
        GTEST_SKIP() << (what);                                                                              \
    } while (0)
