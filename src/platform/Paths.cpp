#include "platform/Paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace zerva::Paths {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::filesystem::path configHome() {
    // A relative path is invalid there and ignored: it would follow whatever folder the process runs in.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && *xdg == '/') return xdg;
    return homeDirectory() / ".config";
}

std::filesystem::path dataRoot() {
    return configHome() / "Zerva";
}

} // namespace zerva::Paths
