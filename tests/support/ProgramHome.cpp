/*
 * Picks a root folder, makes a uniquely named home below it and points the process's environment
 * there. Each changed variable gets a ScopedEnv in env_, which keeps the old value until the
 * destructor pops it; path_ is the folder deleted after that.
 */
#include "support/ProgramHome.hpp"

#include "support/BuildPaths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zerva::testing {

ProgramHome::ProgramHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path root = tmp != nullptr && *tmp != '\0' ? tmp : testTmpDir();
    std::filesystem::create_directories(root);
    if (tmp == nullptr || *tmp == '\0') env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", root.string()));
    // The build folder may sit in a checkout that git must not find above a test folder.
    if (std::getenv("GIT_CEILING_DIRECTORIES") == nullptr)
        env_.push_back(std::make_unique<ScopedEnv>("GIT_CEILING_DIRECTORIES", root.string()));
    std::string pattern = (root / "zerva-program-home-XXXXXX").string();
    // mkdtemp replaces the six X in pattern's own buffer, so pattern names the real folder only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a home below " + root.string());
    path_ = pattern;
    const std::filesystem::path runtime = path_ / "run";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    env_.push_back(std::make_unique<ScopedEnv>("HOME", path_.string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.string()));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

// The variables go back, last set first, before the folder goes, so HOME does not name a deleted
// folder in between.
ProgramHome::~ProgramHome() {
    while (!env_.empty()) env_.pop_back();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace zerva::testing
