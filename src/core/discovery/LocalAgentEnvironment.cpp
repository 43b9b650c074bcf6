#include "core/discovery/LocalAgentEnvironment.hpp"

#include "core/adapters/ChildOutputText.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace zerva::LocalAgentEnvironment {

namespace {

constexpr size_t kQuickOutputCap = 65536;

// The desktop apps that exist for Linux, by the bundle path their macOS build has: the ".desktop" entry
// names they install and their /opt folders. Gemini, ChatGPT, Claude and Hermes have no Linux app.
struct LinuxApp {
    std::string_view bundlePath;
    std::array<std::string_view, 2> desktopEntries;
    std::array<std::string_view, 2> optFolders;
};

constexpr std::array<LinuxApp, 7> kLinuxApps{{
    {"/Applications/Antigravity.app", {"antigravity.desktop"}, {"/opt/Antigravity", "/opt/antigravity"}},
    {"/Applications/Cursor.app", {"cursor.desktop"}, {"/opt/Cursor", "/opt/cursor"}},
    {"/Applications/Goose.app", {"goose.desktop"}, {"/opt/Goose", "/opt/goose"}},
    {"/Applications/Windsurf.app", {"windsurf.desktop"}, {"/opt/Windsurf", "/opt/windsurf"}},
    {"/Applications/Kiro.app", {"kiro.desktop"}, {"/opt/Kiro", "/opt/kiro"}},
    {"/Applications/Zed.app", {"dev.zed.Zed.desktop", "zed.desktop"}, {"/opt/zed"}},
    {"/Applications/OpenCode.app", {"opencode.desktop"}, {"/opt/OpenCode", "/opt/opencode"}},
}};

bool pathExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

} // namespace

std::vector<std::string> wellKnownProgramFolders() {
    std::string home = Paths::homeDirectory().string();
    return {
        home + "/.local/bin", home + "/.local/nodejs/bin",      home + "/.opencode/bin", home + "/.bun/bin",
        home + "/bin",        "/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"};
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

std::optional<std::string> findFirstExecutable(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        if (candidate.find('/') == std::string::npos) {
            if (auto found = findExecutable(candidate)) return found;
        } else if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> findClaudeBinary() {
    if (auto onPath = findExecutable("claude")) return onPath;
    const std::filesystem::path versions = Paths::homeDirectory() / ".local/share/claude/versions";
    std::vector<std::string> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path().filename().string());
    std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return Text::compareNatural(a, b) > 0;
    });
    for (const std::string& entry : entries) {
        std::string candidate = (versions / entry).string();
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string resolveExplicitBinary(std::string_view typed) {
    std::string text = Text::trim(typed);
    if (text.empty()) return {};
    std::string expanded = SessionStore::expandTilde(text);
    if (!Text::startsWith(expanded, "/")) return findExecutable(expanded).value_or("");
    return isExecutableFile(expanded) ? expanded : std::string();
}

std::optional<std::filesystem::path> desktopEntryFile(std::string_view bundlePath) {
    auto app = std::find_if(kLinuxApps.begin(), kLinuxApps.end(),
                            [&](const LinuxApp& a) { return a.bundlePath == bundlePath; });
    if (app == kLinuxApps.end()) return std::nullopt;
    const std::filesystem::path folders[] = {"/usr/share/applications",
                                             Paths::homeDirectory() / ".local/share/applications"};
    for (std::string_view entry : app->desktopEntries)
        for (const auto& folder : folders)
            if (!entry.empty() && pathExists(folder / entry)) return folder / entry;
    return std::nullopt;
}

bool isAppInstalled(std::string_view bundlePath) {
    auto app = std::find_if(kLinuxApps.begin(), kLinuxApps.end(),
                            [&](const LinuxApp& a) { return a.bundlePath == bundlePath; });
    if (app == kLinuxApps.end()) return false;
    if (desktopEntryFile(bundlePath)) return true;
    for (std::string_view folder : app->optFolders)
        if (!folder.empty() && pathExists(folder)) return true;
    return false;
}

namespace {

std::string runQuick(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout, std::stop_token stop, bool withStderr) {
    using std::chrono::milliseconds;
    ProcessSpec spec;
    spec.executable = program;
    spec.arguments = args;
    spec.environment = enrichedEnvironment();
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) return {};

    std::string out, err;
    ProcessWaitOptions options;
    options.timeout = std::max(timeout, milliseconds(1));
    options.timeoutSignals = {{milliseconds(0), SIGTERM}, {milliseconds(500), SIGKILL}};
    options.drainAfterExit = milliseconds(1000);
    options.killGroupOnExit = true;
    // Both pipes are read to the end so a chatty child never blocks; only the head of stdout is kept.
    options.onChunk = [&out, &err, withStderr](int stream, std::string_view bytes) {
        std::string& kept = stream == 1 ? out : err;
        if ((stream == 1 || withStderr) && kept.size() < kQuickOutputCap)
            kept.append(bytes.substr(0, kQuickOutputCap - kept.size()));
    };
    child.value()->wait(nullptr, options, stop);
    if (withStderr && !err.empty()) out += (out.empty() ? "" : "\n") + err;
    if (!Text::isValidUtf8(out)) return {};
    return Text::trim(ChildOutputText::withoutEscapes(out));
}

} // namespace

std::string runQuickVersion(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout, std::stop_token stop) {
    return runQuick(program, args, timeout, stop, false);
}

std::string runQuickStatus(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout, std::stop_token stop) {
    return runQuick(program, args, timeout, stop, true);
}

} // namespace zerva::LocalAgentEnvironment
