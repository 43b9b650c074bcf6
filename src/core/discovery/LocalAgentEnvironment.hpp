#pragma once
// The environment of agent, MCP, tool and setup processes, program lookup on its PATH, installed desktop
// apps, and the short version commands of the scan. Static functions without state; safe from any thread
// (they read the process environment, which the gateway does not change while it runs). Nothing here
// reports an error: a missing program or an unreadable folder is an absent or empty result.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::LocalAgentEnvironment {

using Environment = std::map<std::string, std::string>;

// This process's environment with PATH rebuilt: the usual install folders of agent programs first, then
// the inherited PATH ("/usr/bin:/bin:/usr/sbin:/sbin" when unset), empty pieces and repeats dropped; then
// every `extra` entry set on top (an extra PATH replaces the enriched one). Removes nothing. Rebuilt on
// every call, so a program installed meanwhile is found.
Environment enrichedEnvironment(const Environment& extra = {});

// The install folders put in front of PATH, in order (the home folder ones follow $HOME).
std::vector<std::string> wellKnownProgramFolders();

// folder + "/" + name for the first folder of the enriched PATH where that is an executable file. The name
// is used as given (no "~" expansion).
std::optional<std::string> findExecutable(std::string_view name);

// The first of `candidates` that is an executable file: a name without "/" is looked up with
// findExecutable, a path is taken as it stands.
std::optional<std::string> findFirstExecutable(const std::vector<std::string>& candidates);

// Claude Code: `claude` on the enriched PATH, else the newest copy of its installer's
// "~/.local/share/claude/versions/<version>" (highest version first, digit runs by value).
std::optional<std::string> findClaudeBinary();

// A program path or name typed by a user: trimmed, "~" expanded; a path must be an executable file, a bare
// name is looked up on the enriched PATH. The empty string when nothing usable is named.
std::string resolveExplicitBinary(std::string_view typed);

// A regular file (after symlinks) that this user may execute.
bool isExecutableFile(const std::string& path);

// Whether the desktop app that a macOS bundle path such as "/Applications/Cursor.app" names is installed
// here: its ".desktop" entry in /usr/share/applications or ~/.local/share/applications, or its /opt
// folder. Apps that have no Linux version are never installed.
bool isAppInstalled(std::string_view bundlePath);
// The ".desktop" entry of that app (as isAppInstalled looks for it), or none.
std::optional<std::filesystem::path> desktopEntryFile(std::string_view bundlePath);

// Runs `program args` with the enriched environment and returns its standard output (at most the first
// 65536 bytes), trimmed; empty when it cannot start or the bytes are not UTF-8. At `timeout` its process
// group gets SIGTERM and, 0.5 s later, SIGKILL; output is given up 1 s after the child ended (a helper may
// hold the pipes), and what is left of the group is killed before the child is reaped. Blocks for at most
// timeout + 1.5 s plus start-up; a stop request ends the child early.
std::string runQuickVersion(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout, std::stop_token stop = {});
// The same with standard error after standard output (each capped alike): for status commands, which
// say some of their answers on one stream and some on the other.
std::string runQuickStatus(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout, std::stop_token stop = {});

} // namespace zerva::LocalAgentEnvironment
