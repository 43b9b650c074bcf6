#pragma once
// A small git repository for the tests that read a folder's git state: `folder` made, with one commit of
// "a.txt" on the branch "main", by a throw-away identity.
#include "core/spaces/GitRunner.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zerva::test {

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline bool fixtureGit(const std::string& folder, std::vector<std::string> args) {
    const std::vector<std::string> who{"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    args.insert(args.begin(), who.begin(), who.end());
    return GitRunner().git(folder, args, std::chrono::seconds(10)).succeeded();
}

// False when git refused a step.
inline bool makeFixtureRepo(const std::string& folder) {
    std::filesystem::create_directories(folder);
    if (!fixtureGit(folder, {"init", "-q", "-b", "main"})) return false;
    writeText(folder + "/a.txt", "one\n");
    return fixtureGit(folder, {"add", "a.txt"}) && fixtureGit(folder, {"commit", "-qm", "init"});
}

} // namespace zerva::test
