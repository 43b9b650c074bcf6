#pragma once
// A real git repository in a temporary folder for the workspace git tests: repo-local identity, branch
// "main", helpers that run git (through the same runner the gateway uses) and write files.
#include "core/spaces/GitRunner.hpp"
#include "support/TempHome.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zerva::testing {

class GitRepo {
public:
    // Creates `parent`/`name` and runs `git init -b main` there (with `bare`, a bare repository).
    GitRepo(const std::filesystem::path& parent, const std::string& name, bool bare = false);

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

    // Runs git in the repository; fails the test (ADD_FAILURE) when it does not exit 0. Returns stdout.
    std::string git(const std::vector<std::string>& args) const;
    // Runs git and returns the whole outcome without judging it.
    GitRun run(const std::vector<std::string>& args) const;

    void write(const std::string& relative, const std::string& text) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    // `git add -A` and a commit with `message`; returns the new HEAD.
    std::string commitAll(const std::string& message) const;
    std::string head() const;

private:
    std::filesystem::path path_;
};

// `git` with "-C" `dir` through the gateway's runner; ADD_FAILURE unless it exits 0.
std::string runGitOk(const std::string& dir, const std::vector<std::string>& args);

} // namespace zerva::testing
