/*
 * Sets up and drives a git repository for tests, with each command going through GitRunner. Setup,
 * commits and HEAD lookups use the checked path, which records a test failure and carries on,
 * while run() leaves the outcome to the caller.
 */
#include "support/GitRepo.hpp"

#include "platform/Text.hpp"

#include <gtest/gtest.h>

namespace zerva::testing {

using namespace std::chrono_literals;

std::string runGitOk(const std::string& dir, const std::vector<std::string>& args) {
    GitRun r = GitRunner().userCommand(dir, args, 30s);
    if (!r.succeeded())
        ADD_FAILURE() << "git " << Text::join(args, " ") << " in " << dir << " failed (" << r.exitCode
                      << "): " << r.err;
    // Reached after a failure too, since ADD_FAILURE does not stop the test, so callers may get
    // empty or partial output.
    return r.out;
}

GitRepo::GitRepo(const std::filesystem::path& parent, const std::string& name, bool bare)
    : path_(parent / name) {
    std::filesystem::create_directories(path_);
    if (bare) {
        git({"init", "-q", "--bare", "-b", "main"});
        return;
    }
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.invalid"});
    // Repository config overrides the user's global setting, so commits here never need a signing
    // key.
    git({"config", "commit.gpgsign", "false"});
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
    return runGitOk(str(), args);
}

GitRun GitRepo::run(const std::vector<std::string>& args) const {
    return GitRunner().userCommand(str(), args, 30s);
}

void GitRepo::write(const std::string& relative, const std::string& text) const {
    writeText(path_ / relative, text);
}

std::string GitRepo::read(const std::string& relative) const {
    return readText(path_ / relative);
}

bool GitRepo::exists(const std::string& relative) const {
    std::error_code ec;
    // Does not follow links, so a dangling symlink still counts as existing.
    return std::filesystem::symlink_status(path_ / relative, ec).type() !=
           std::filesystem::file_type::not_found;
}

std::string GitRepo::commitAll(const std::string& message) const {
    git({"add", "-A"});
    // With nothing staged git exits 1, which fails the test.
    git({"commit", "-q", "-m", message});
    return head();
}

std::string GitRepo::head() const {
    return Text::trim(git({"rev-parse", "HEAD"}));
}

} // namespace zerva::testing
