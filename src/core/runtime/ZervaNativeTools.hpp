#pragma once
// The built-in agent's tools: the catalog offered to the model (eleven tools of its own plus those of the
// enabled MCP servers), the risk test that decides which calls wait for the user, the path guards shared by
// that test and the executor, the executor itself and the runner of its short child processes.
// Thread rule: no state; every function may run on any thread at once. execute() and runProcessCapture()
// block their caller for the tool's work, each bounded by its own time limit.
#include "core/mcp/ZervaMCPModels.hpp"
#include "core/runtime/NativeConversation.hpp"
#include "platform/Json.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zerva {

class HttpClient;
class ProcessLauncher;

// The texts of one approval request.
struct NativeToolRiskAssessment {
    std::string toolName; // the called name, or an MCP tool's name on its server
    std::string title;
    std::string reason;
    std::string summary;
    bool operator==(const NativeToolRiskAssessment&) const = default;
};

namespace ZervaNativeTools {

struct MCPToolTarget {
    ZervaMCPServerConfig server;
    std::string toolName; // the name on the server, unchanged
};
using MCPLookup = std::map<std::string, MCPToolTarget>;

struct ToolCatalog {
    std::vector<ZervaNativeToolSpec> specs; // built-in tools first, then MCP tools; one entry per name
    MCPLookup mcpLookup;                    // MCP tools only, by catalog name
};

// The program run_shell uses: zsh when installed, else the login shell, else /bin/bash.
const std::string& shellPath();

// A duplicate catalog name keeps the later declaration (in the earlier one's place), which is also what
// the lookup calls. Catalog names match ^[A-Za-z0-9_-]{1,64}$.
ToolCatalog buildToolCatalog(const std::vector<ZervaMCPServerConfig>& mcpServers);

// ASCII letters, digits and "_" kept, every other character becomes one "_".
std::string sanitizeIdentifier(const std::string& text);

// Expanded ("~"), absolute, ".." folded, links resolved, no trailing "/".
std::string canonicalPath(const std::string& path);
// The path trimmed and expanded, taken relative to `root` unless absolute, in canonical form.
std::string resolvePath(const std::string& path, const std::string& root);
bool isInsideWorkspace(const std::string& path, const std::string& workspaceRoot);
// Credential and system folders, the agents' and CLIs' credential files, the gateway's own data root,
// with all below them, and every process's environment under /proc. `path` must be canonical.
bool isProtectedSystemOrSecretPath(const std::string& path);
// The protected folders and files in canonical form.
std::vector<std::string> protectedFolders();
// isProtectedSystemOrSecretPath() against the list protectedFolders() gave.
bool isProtectedAmong(std::string_view path, const std::vector<std::string>& folders);
// The reason of the first dangerous pattern the lower-cased command matches.
std::optional<std::string> dangerousShellReason(const std::string& command);

// Nothing: run at once. An assessment: ask the user first.
std::optional<NativeToolRiskAssessment> assessRisk(const std::string& toolName, const Json& arguments,
                                                   const std::string& workspaceRoot,
                                                   const MCPToolTarget* mcpTarget, bool autoApprove,
                                                   bool highRiskRequiresApproval);

struct ToolResult {
    std::string output;
    bool isError = false;
};

// Seams for tests and the engine; empty members take the real launcher and HTTP client.
struct Seams {
    std::shared_ptr<ProcessLauncher> launcher;
    std::shared_ptr<HttpClient> http;
    // How long search_code may search; what it found until then is its answer, marked as cut short.
    std::chrono::milliseconds searchTimeLimit{20000};
};

// The refusal of a tool call whose path argument holds a control byte, given before its risk is assessed;
// none when the call may go on.
std::optional<std::string> refusedPathArgument(const Json& arguments);

// Runs one tool call; never fails outward. A call refusedPathArgument() refuses fails with its text. A stop
// request ends a running child (SIGTERM to its group, SIGKILL 2 s later) and abandons an HTTP or MCP call;
// the result then tells what happened.
ToolResult execute(const std::string& toolName, const Json& arguments, const std::string& workspaceRoot,
                   const MCPLookup& mcpLookup, std::stop_token stop = {}, const Seams& seams = {});

struct ProcessCapture {
    int exitCode = 0; // the exit code, or the signal number that ended the child; 1 when it never started
    // Standard output and standard error, each trimmed, joined by "\n" when both set. A stream keeps at
    // most its first 8 MiB, cut after a whole character and followed by "\n[output cut at 8 MiB]".
    std::string output;
    bool timedOut = false; // the time limit ended it
};
// One child with the enriched environment, standard input on /dev/null, in a process group of its own; at
// max(timeoutSeconds, 2) s (or on a stop request) the group gets SIGTERM and SIGKILL 2 s later; its pipes
// are given up 1 s after it exits and it is always reaped. `cwd` is used only when it exists.
ProcessCapture runProcessCapture(const std::string& executable, const std::vector<std::string>& args,
                                 const std::string& cwd, int timeoutSeconds, std::stop_token stop = {},
                                 ProcessLauncher* launcher = nullptr);
// The same with a time limit of `timeout` exactly.
ProcessCapture runProcessCapture(const std::string& executable, const std::vector<std::string>& args,
                                 const std::string& cwd, std::chrono::milliseconds timeout,
                                 std::stop_token stop = {}, ProcessLauncher* launcher = nullptr);

} // namespace ZervaNativeTools
} // namespace zerva
