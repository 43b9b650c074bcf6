#pragma once
// The home a whole test program runs in, so that no test reads the user's settings or shell profile or
// writes into the user's home, whatever folder the program is started from: a fresh folder below TMPDIR
// with the XDG base folders unset and XDG_RUNTIME_DIR a private folder inside it. Where TMPDIR is not set
// (the program started by hand), it becomes the build's test folder, as ctest sets it, since the workspace
// filter rejects folders below /tmp. A test that needs an empty home makes its own on top (TempHome).
// Removes the folder and restores the environment on destruction.
#include "support/ScopedEnv.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace zerva::testing {

class ProgramHome {
public:
    ProgramHome();
    ~ProgramHome();
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::filesystem::path path_;
};

} // namespace zerva::testing
