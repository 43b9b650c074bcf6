/*
 * Turns the path macros set by the build into strings at run time.
 */
#include "support/BuildPaths.hpp"

namespace zerva::testing {

std::string fixturesDir() { return ZERVA_FIXTURES_DIR; }
std::string fakeMCPServer() { return ZERVA_FAKE_MCP_SERVER; }
std::string testTmpDir() { return ZERVA_TEST_TMPDIR; }

} // namespace zerva::testing
