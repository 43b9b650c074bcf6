#include "core/discovery/LocalAgentEnvironment.hpp"

#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zerva::LocalAgentEnvironment {

std::vector<std::string> wellKnownProgramFolders() {
    std::string home = Paths::homeDirectory().string();
    return {home + "/.local/bin",
            home + "/.local/nodejs/bin",
            home + "/.opencode/bin",
            home + "/.bun/bin",
            home + "/bin",
            "/opt/homebrew/bin",
            "/usr/local/bin",
            "/Applications/Gemini.app/Contents/Helpers",
            "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin"};
}

Environment enrichedEnvironment(const Environment& extra) {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    std::vector<std::string> candidates = wellKnownProgramFolders();
    auto inherited = env.find("PATH");
    for (auto& piece :
         Text::split(inherited != env.end() ? inherited->second : "/usr/bin:/bin:/usr/sbin:/sbin", ':'))
        candidates.push_back(std::move(piece));
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& folder : candidates)
        if (!folder.empty() && seen.insert(folder).second) kept.push_back(std::move(folder));
    env["PATH"] = Text::join(kept, ":");
    for (const auto& [k, v] : extra)
        env[k] = v;
    return env;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> findExecutable(std::string_view name) {
    Environment env = enrichedEnvironment();
    auto path = env.find("PATH");
    if (path == env.end()) return std::nullopt;
    for (const auto& folder : Text::split(path->second, ':')) {
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> findClaudeBinary() {
    return findExecutable("claude");
}

} // namespace zerva::LocalAgentEnvironment
