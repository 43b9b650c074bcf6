#pragma once
// A temporary folder that stands in for $HOME for one test; $XDG_CONFIG_HOME is unset meanwhile.
// Removes the folder and restores the environment on destruction.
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

// Sets an environment variable for its lifetime, then restores it (or unsets it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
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
