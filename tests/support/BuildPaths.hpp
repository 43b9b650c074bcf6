#pragma once
// Where the checkout and the build put what the tests need. Only BuildPaths.cpp is compiled with the paths,
// so every other test file compiles the same wherever the checkout and the build folder lie.
#include <string>

namespace zerva::testing {

std::string fixturesDir();   // tests/fixtures of the checkout
std::string fakeMCPServer(); // the built fake-mcp-server program
std::string testTmpDir();    // the folder test homes go in: never below /tmp or another system folder

} // namespace zerva::testing
