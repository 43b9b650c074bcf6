/*
 * Describes the agent's tools to the model and decides which calls need the user's approval.
 * buildToolCatalog merges the built-in tools with those of enabled MCP servers and records where
 * each MCP name leads. assessRisk takes a requested call, resolves its path to canonical form and
 * tests it against the protected folders and the workspace, or tests a command against the shell
 * patterns. Path comparisons are plain text prefixes, so both sides must have passed through
 * canonicalPath first. The shell choice and the compiled patterns are made once and then shared;
 * the rest is computed anew on each call.
 */
#include "core/runtime/ZervaNativeTools.hpp"

#include "core/safety/CredentialPaths.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/Paths.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace zerva::ZervaNativeTools {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxCatalogName = 64;

ZervaNativeToolSpec builtIn(std::string name, std::string description, std::string schema) {
    return {std::move(name), std::move(description), std::move(schema)};
}

// The names here are the strings assessRisk compares against. Renaming a tool in one place only
// would let its calls slip past its branch there. The schemas are JSON text and must stay parsable
// by hand, as nothing here checks them.
std::vector<ZervaNativeToolSpec> builtInTools() {
    return {
        builtIn(
            "read_file",
            "Read file contents with optional line range (path relative to workspace or absolute inside "
            "workspace).",
            R"({"type":"object","properties":{"path":{"type":"string"},"start_line":{"type":"integer"},"end_line":{"type":"integer"}},"required":["path"]})"),
        builtIn(
            "write_file",
            "Create or overwrite a file in the workspace. Paths outside the workspace trigger user approval.",
            R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})"),
        builtIn(
            "apply_patch",
            "Replace an exact target snippet inside an existing file with a replacement snippet.",
            R"({"type":"object","properties":{"path":{"type":"string"},"target":{"type":"string"},"replacement":{"type":"string"}},"required":["path","target","replacement"]})"),
        builtIn("delete_file",
                "Delete a file on disk. Always suspends for explicit user approval before deletion.",
                R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"),
        builtIn("list_files", "List files and directories inside a directory (defaults to workspace root).",
                R"({"type":"object","properties":{"path":{"type":"string"}}})"),
        builtIn(
            "search_code", "Search source code matching a pattern (uses ripgrep or grep) in workspace.",
            R"({"type":"object","properties":{"query":{"type":"string"},"path":{"type":"string"}},"required":["query"]})"),
        builtIn("git_status", "Inspect current Git branch, modified files, and untracked files.",
                R"({"type":"object","properties":{}})"),
        builtIn("git_diff", "Inspect current unified git diff inside the workspace.",
                R"({"type":"object","properties":{}})"),
        builtIn(
            "git_commit",
            "Stage changes and create a git commit (suspends for approval before altering commit history).",
            R"({"type":"object","properties":{"message":{"type":"string"},"add_all":{"type":"boolean"}},"required":["message"]})"),
        builtIn("run_shell",
                "Execute a shell command in the workspace via " + shellPath() +
                    ". Destructive/high-risk commands suspend for user approval.",
                R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})"),
        builtIn(
            "http_request",
            "Perform an HTTP request. Non-GET requests (POST/PUT/DELETE/PATCH) suspend for user approval.",
            R"({"type":"object","properties":{"url":{"type":"string"},"method":{"type":"string"},"body":{"type":"string"}},"required":["url"]})"),
    };
}

// Long names keep their start and get a hash of the whole raw name, so two long names stay apart.
std::string catalogName(const ZervaMCPServerConfig& server, const std::string& toolName) {
    // The prefix keeps MCP tools apart from the built-in names, none of which starts with "mcp__".
    std::string name = "mcp__" + sanitizeIdentifier(server.id) + "__" + sanitizeIdentifier(toolName);
    if (name.size() <= kMaxCatalogName) return name;
    // The hash takes the raw id and tool name, before sanitizing. Ten hex digits and one
    // underscore leave 53 characters of the readable name: 53 + 1 + 10 = 64. The cut cannot split
    // a character, because the sanitized name is pure ASCII.
    std::string hash = Crypto::toHex(Crypto::sha256(server.id + '\n' + toolName)).substr(0, 10);
    return name.substr(0, kMaxCatalogName - hash.size() - 1) + "_" + hash;
}

// A value of another type counts as absent: {"path": 5} gives nullopt just as {} does. The type
// check also keeps get() from throwing.
std::optional<std::string> stringArgument(const Json& arguments, const char* key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool isExecutableFile(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Prefers zsh at two fixed places, then the user's login shell, then bash. The login shell must be
// an absolute, executable path; "nologin" and "false" are turned down because they run no
// commands. The bash fallback is returned without checking that it exists.
std::string chooseShell() {
    for (const char* zsh : {"/bin/zsh", "/usr/bin/zsh"})
        if (isExecutableFile(zsh)) return zsh;
    // getpwuid returns null when the user has no entry, and its result lives in storage that a
    // later call may overwrite, so the shell is copied into a string.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) {
        std::string login = pw->pw_shell;
        if (login.front() == '/' && isExecutableFile(login) && !Text::endsWith(login, "/nologin") &&
            !Text::endsWith(login, "/false"))
            return login;
    }
    return "/bin/bash";
}

struct DangerousPattern {
    Regex regex;
    const char* reason;
};

const std::vector<DangerousPattern>& dangerousPatterns() {
    static const std::vector<DangerousPattern> patterns = [] {
        // The patterns are written in lower case because the command is lower-cased before
        // matching: "curl -X POST" is met as "curl -x post", and "chmod -R" as "chmod -r". Order
        // decides which reason is shown: "sudo rm x" fits the first two rows and reports the rm
        // one.
        const std::pair<const char*, const char*> table[] = {
            {R"((^|\s|;|&|\|)rm\s+)", "Shell 包含 rm 删除指令"},
            {R"((^|\s|;|&|\|)sudo\s+)", "Shell 包含提权指令 sudo"},
            {R"((^|\s|;|&|\|)mkfs|dd\s+if=)", "Shell 包含磁盘底层写操作"},
            {R"(\bgit\s+(push|reset\s+--hard|clean\s+-[a-z]*f))", "Shell 会强制变更或推送 Git 历史"},
            {R"(\|\s*(sh|zsh|bash)\b)", "Shell 通过管道直接执行远端脚本"},
            {R"(\bcurl\b.*\s-x\s*(post|put|delete|patch)\b)", "Shell 发出非 GET 网络修改请求"},
            {R"(\bchmod\s+-r\b)", "Shell 递归修改目录权限"},
        };
        std::vector<DangerousPattern> out;
        // value() throws if a pattern does not compile, so a broken entry shows up on first use
        // instead of being skipped.
        for (const auto& [pattern, reason] : table)
            out.push_back({Regex::compile(pattern, Regex::unicodeProperties).value(), reason});
        return out;
    }();
    return patterns;
}

} // namespace

const std::string& shellPath() {
    // Chosen on first call and then fixed, so the shell named in the run_shell description stays
    // the one returned here.
    static const std::string shell = chooseShell();
    return shell;
}

// Works by user-visible character, not by byte: "my-tool" becomes "my_tool", and a two-byte "é"
// becomes one underscore, not two. Only ASCII letters, digits and underscores survive, and the
// result is never longer than the input.
std::string sanitizeIdentifier(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    Text::GraphemeCursor cursor(text);
    while (std::optional<std::string_view> g = cursor.next()) {
        char c = g->size() == 1 ? (*g)[0] : '\0';
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out.push_back(keep ? c : '_');
    }
    return out;
}

ToolCatalog buildToolCatalog(const std::vector<ZervaMCPServerConfig>& mcpServers) {
    ToolCatalog catalog;
    catalog.specs = builtInTools();
    // Maps a catalog name to its index in specs, for MCP tools only.
    std::map<std::string, size_t> positions;
    for (const auto& server : mcpServers) {
        if (!server.enabled) continue;
        for (const auto& tool : server.cachedTools) {
            ZervaNativeToolSpec spec{catalogName(server, tool.name),
                                     "[" + server.name + " MCP] " + tool.description, tool.inputSchemaJSON};
            // A repeated name overwrites the earlier entry in place, so the list offers each MCP
            // name once. Ids "a-b" and "a_b" with a tool "run" both give "mcp__a_b__run"; the
            // later server then owns the spec and, through the assignment below, the lookup too.
            // Both must be replaced together, or the model would see one tool's schema and reach
            // another.
            if (auto it = positions.find(spec.name); it != positions.end()) {
                catalog.specs[it->second] = spec;
            } else {
                positions.emplace(spec.name, catalog.specs.size());
                catalog.specs.push_back(spec);
            }
            // The target holds the server's own tool name, since the sanitized or shortened one
            // cannot be turned back into it.
            catalog.mcpLookup[spec.name] = MCPToolTarget{server, tool.name};
        }
    }
    return catalog;
}

namespace {

// /proc/self, /proc/thread-self, /proc/<our pid> and /proc/<one of our threads>, or below: our own
// descriptors (standard output may be a log holding the pairing token), memory and environment.
bool isOwnProcessPath(const fs::path& path) {
    // Walks the path by component: "/proc/self/fd/1" yields "/", "proc", "self" and so on. A
    // relative path or a bare "/proc" stops here. The path must already be normalized, as ".." is
    // not interpreted.
    auto part = path.begin();
    if (part == path.end() || *part != "/" || ++part == path.end() || *part != "proc" || ++part == path.end())
        return false;
    const std::string entry = part->string();
    if (entry == "self" || entry == "thread-self") return true;
    // Entries such as "/proc/cpuinfo" are not process ids and belong to no process.
    if (entry.empty() ||
        !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (entry == std::to_string(::getpid())) return true;
    std::error_code ec;
    // Linux also answers /proc/<thread id>, even though a directory listing leaves those out. A
    // number found among our own tasks is therefore ours too; a failed lookup counts as not ours.
    return fs::exists(fs::path("/proc/self/task") / entry, ec);
}

// The first path of our own process's that `path` is or that its symbolic links lead through on the way to
// the file: resolved one link at a time, since the end of such a chain (a log file, a pipe) no longer says
// where it came from.
std::optional<fs::path> ownProcessPathOnTheWay(fs::path path) {
    constexpr int kMaxLinks = 40;
    for (int links = 0; links <= kMaxLinks; ++links) {
        // Tested before a link is followed, because /proc/self is itself a link. If "/tmp/x"
        // points to "/proc/self/fd/1", the second pass returns that /proc path and not the file or
        // pipe behind it.
        if (isOwnProcessPath(path)) return path;
        fs::path prefix;
        bool followed = false;
        for (auto part = path.begin(); part != path.end(); ++part) {
            prefix /= *part;
            std::error_code ec;
            // A component that is missing or cannot be inspected is treated as no link, so a path
            // to a file not yet created is still walked to its end.
            if (!fs::is_symlink(fs::symlink_status(prefix, ec)) || ec) continue;
            fs::path target = fs::read_symlink(prefix, ec);
            if (ec) return std::nullopt;
            fs::path rest;
            for (auto after = std::next(part); after != path.end(); ++after)
                rest /= *after;
            // A relative target counts from the link's own folder: for "/a/l/f" with l pointing to
            // "../b", the new path is "/a/../b/f", normalized to "/b/f". The walk then restarts
            // from the root, since the target may contain further links.
            path =
                ((target.is_absolute() ? target : prefix.parent_path() / target) / rest).lexically_normal();
            followed = true;
            break;
        }
        if (!followed) return std::nullopt;
    }
    return std::nullopt; // a loop: weakly_canonical stops there too
}

} // namespace

// Gives the one spelling of a path that the workspace and protection checks compare: tilde
// expanded, absolute, links resolved, no trailing slash.
std::string canonicalPath(const std::string& path) {
    fs::path p = SessionStore::expandTilde(path);
    if (p.is_relative()) {
        std::error_code ec;
        p = fs::current_path(ec) / p;
    }
    std::error_code ec;
    // Our own /proc entries keep their name, so the protection sees them.
    std::optional<fs::path> own = ownProcessPathOnTheWay(p.lexically_normal());
    // weakly_canonical resolves the part that exists and keeps the rest, so a file about to be
    // written gets a usable path. If it fails, the next line falls back to the merely normalized
    // text.
    fs::path resolved = own ? *own : fs::weakly_canonical(p.lexically_normal(), ec);
    std::string out = (ec ? p.lexically_normal() : resolved).string();
    // A trailing slash would break the equality and prefix tests: "/w/src/" becomes "/w/src". The
    // root "/" is left as it is.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Relative paths count from the root, not from the process's working directory: "src/a.c" under
// "/w" gives "/w/src/a.c". "../x" gives "/x", so the result may lie outside the workspace and
// callers have to test it. An empty path resolves to the root itself.
std::string resolvePath(const std::string& path, const std::string& root) {
    std::string expanded = SessionStore::expandTilde(Text::trim(path));
    if (!Text::startsWith(expanded, "/")) expanded = root + "/" + expanded;
    return canonicalPath(expanded);
}

bool isInsideWorkspace(const std::string& path, const std::string& workspaceRoot) {
    std::string p = canonicalPath(path), root = canonicalPath(workspaceRoot);
    if (p == root) return true;
    // The added slash keeps "/work2/a" from counting as inside "/work". For the root "/" it is
    // left out, because no canonical path starts with "//".
    return Text::startsWith(p, root == "/" ? root : root + "/");
}

std::vector<std::string> protectedFolders() {
    // Home is made canonical because the tested paths are; a home reached through a link would
    // otherwise never match.
    std::string home = canonicalPath(Paths::homeDirectory().string());
    std::vector<std::string> folders;
    // The same credential paths the file routes deny: the tools must not read what a phone may not download.
    for (std::string_view below : CredentialPaths::kBelowHome)
        folders.push_back(home + std::string(below));
    // These stay literal. Where /bin is a link into /usr, a canonical path lands under "/usr", and
    // on macOS /etc resolves to "/private/etc", which is why both are listed.
    for (const char* system :
         {"/etc", "/private/etc", "/System", "/usr", "/bin", "/sbin", "/boot", "/lib", "/lib64"})
        folders.push_back(system);
    folders.push_back(canonicalPath(Paths::dataRoot().string()));
    return folders;
}

// Expects a canonical path. A folder matches itself and what lies below it: "/etc" and
// "/etc/hosts" do, "/etcetera" does not, since the character after the prefix must be a slash. The
// folder list comes from the caller, so one list can serve many paths.
bool isProtectedAmong(std::string_view path, const std::vector<std::string>& folders) {
    for (const auto& folder : folders)
        if (path == folder ||
            (Text::startsWith(path, folder) && path.size() > folder.size() && path[folder.size()] == '/'))
            return true;
    // Any process's environment; everything of the gateway's own process.
    return Text::startsWith(path, "/proc/") &&
           (Text::endsWith(path, "/environ") || isOwnProcessPath(fs::path(std::string(path))));
}

bool isProtectedSystemOrSecretPath(const std::string& path) {
    return isProtectedAmong(path, protectedFolders());
}

std::optional<std::string> dangerousShellReason(const std::string& command) {
    std::string lower = Text::lowercase(command);
    for (const auto& pattern : dangerousPatterns())
        if (pattern.regex.matches(lower)) return std::string(pattern.reason);
    return std::nullopt;
}

// Returns nullopt when the call needs no question, otherwise the texts for the approval. It only
// judges and performs nothing; nullopt does not mean the tool will accept the call, as a protected
// read shows. Branches go by built-in name first, and what remains is handled as an MCP tool.
std::optional<NativeToolRiskAssessment> assessRisk(const std::string& toolName, const Json& arguments,
                                                   const std::string& workspaceRoot,
                                                   const MCPToolTarget* mcpTarget, bool autoApprove,
                                                   bool highRiskRequiresApproval) {
    // Without a workspace, relative paths and the inside test both use the home directory.
    const std::string root =
        canonicalPath(workspaceRoot.empty() ? Paths::homeDirectory().string() : workspaceRoot);
    auto arg = [&](const char* key) { return stringArgument(arguments, key).value_or(""); };

    if (toolName == "read_file") {
        // A browser's cookies, a history or a client's password goes to the model only when the user says so.
        std::string target = resolvePath(arg("path"), root);
        // A protected path is refused without asking.
        if (!CredentialPaths::kindOfName(target) || isProtectedSystemOrSecretPath(target))
            return std::nullopt;
        return NativeToolRiskAssessment{toolName, "请求读取凭据文件",
                                        "该文件可能含有密码、Cookie、登录信息或命令历史，发送给模型前需确认",
                                        target};
    }
    // Neither autoApprove nor highRiskRequiresApproval is consulted here, so a deletion is always
    // put to the user.
    if (toolName == "delete_file") {
        return NativeToolRiskAssessment{toolName, "请求删除文件", "删除文件属于高风险不可逆操作",
                                        "rm " + resolvePath(arg("path"), root)};
    }
    if (toolName == "write_file" || toolName == "apply_patch") {
        std::string target = resolvePath(arg("path"), root);
        // Comes before the workspace test: with "/" as workspace, "/etc/hosts" lies inside it, yet
        // still asks even under autoApprove.
        if (isProtectedSystemOrSecretPath(target))
            return NativeToolRiskAssessment{toolName, "请求写入敏感系统/凭据路径",
                                            "目标路径涉及凭据或系统目录", target};
        // autoApprove covers only targets inside the workspace; one outside falls through to the
        // question below whatever the setting.
        if (isInsideWorkspace(target, root)) {
            if (autoApprove) return std::nullopt;
            return NativeToolRiskAssessment{
                toolName, toolName == "write_file" ? "确认写入工作区文件" : "确认应用代码 Patch",
                "当前会话开启了「需审批」模式", target};
        }
        return NativeToolRiskAssessment{toolName, "请求跨出工作区写入文件", "目标路径位于当前工作区外",
                                        "目标：" + target + "\n工作区：" + root};
    }
    if (toolName == "git_commit") {
        // The question is dropped only when highRiskRequiresApproval is off and autoApprove is on;
        // the other three combinations ask.
        if (!highRiskRequiresApproval && autoApprove) return std::nullopt;
        return NativeToolRiskAssessment{toolName, "请求创建 Git Commit", "修改 Git 提交历史前需用户确认",
                                        "git commit -m \"" + arg("message") + "\""};
    }
    if (toolName == "run_shell") {
        std::string command = Text::trim(arg("command"));
        // Checked ahead of autoApprove, so "sudo ls" asks even in a session that approves by
        // itself, and the matched pattern supplies the reason shown.
        if (auto reason = dangerousShellReason(command))
            return NativeToolRiskAssessment{toolName, "请求执行高风险终端命令", *reason, command};
        if (autoApprove) return std::nullopt;
        return NativeToolRiskAssessment{toolName, "确认执行 Shell 命令", "当前会话开启了「需审批」模式",
                                        command};
    }
    if (toolName == "http_request") {
        // A missing method counts as GET and " get " is read as "GET". A method given as an empty
        // string stays empty, matches neither GET nor HEAD, and so asks.
        std::string method =
            Text::asciiUpper(Text::trim(stringArgument(arguments, "method").value_or("GET")));
        if (method == "GET" || method == "HEAD") return std::nullopt;
        return NativeToolRiskAssessment{toolName, "请求发送非 GET 网络请求 (" + method + ")",
                                        "非 GET 请求可能修改远端状态", method + " " + arg("url")};
    }
    // Built-in tools without a branch above, such as list_files or git_status, end here when no
    // MCP target is passed. An MCP tool asks only if its server demands approval, with the same
    // two-flag exception as git_commit.
    if (!mcpTarget || !mcpTarget->server.requiresApproval || (!highRiskRequiresApproval && autoApprove))
        return std::nullopt;
    std::string json = "{}";
    try {
        // The replace handler swaps invalid UTF-8 for a replacement character, where the default
        // would throw; the approval text can then still be built.
        if (arguments.is_object()) json = arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception&) {
        json = "{}";
    }
    // Shows the server's own tool name instead of the catalog name. Empty arguments show that name
    // as the detail too; longer ones are cut after 240 user-visible characters, so no character is
    // split.
    return NativeToolRiskAssessment{mcpTarget->toolName, "请求调用 MCP 工具：" + mcpTarget->toolName,
                                    "来自 MCP 服务「" + mcpTarget->server.name + "」的工具已开启审批保护",
                                    json == "{}" ? mcpTarget->toolName : Text::graphemePrefix(json, 240)};
}

} // namespace zerva::ZervaNativeTools
