#pragma once
// A temporary folder that stands in for $HOME for one test; $XDG_CONFIG_HOME is unset meanwhile.
// Removes the folder and restores the environment on destruction.
#include "support/ScopedEnv.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zerva::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path dataRoot() const { return path_ / ".config" / "Zerva"; }

private:
    std::filesystem::path path_;
    std::optional<std::string> oldHome_, oldXdg_;
};

// A fresh empty temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readText(const std::filesystem::path& p);
void writeText(const std::filesystem::path& p, const std::string& text);

} // namespace zerva::testing
