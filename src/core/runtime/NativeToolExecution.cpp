// The built-in agent's tools at work. Every problem becomes a result text with the failure flag set.
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/mcp/ZervaMCPClient.hpp"
#include "core/router/PathInput.hpp"
#include "core/runtime/ZervaNativeTools.hpp"
#include "core/safety/CredentialPaths.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "platform/FileSystem.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva::ZervaNativeTools {

namespace {

namespace fs = std::filesystem;

// Applies when end_line is missing; a given end_line may ask for more.
constexpr int kReadDefaultLines = 300;
constexpr size_t kListEntries = 160;
// Lines over all files together; rg's own --max-count 80 is a limit per file.
constexpr size_t kSearchLines = 80;
constexpr int kDiffLines = 220;
constexpr size_t kShellChars = 16000;
constexpr size_t kHttpBodyBytes = 12000;

// A value of another type counts as missing, so the tools answer with their "Missing ..." text. An
// empty string is returned as it is; callers test for blank themselves.
std::optional<std::string> text(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> whole(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    // A whole number may also arrive as 3.0, which gives 3; 3.5 gives nullopt.
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Only a JSON boolean counts: the string "false" gives nullopt and leaves the caller's default in
// force.
std::optional<bool> flag(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

ToolResult fail(std::string output) {
    return {std::move(output), true};
}
ToolResult ok(std::string output) {
    return {std::move(output), false};
}

// Every character of the newline set (U+000A-U+000D, U+0085, U+2028, U+2029) is a break of its own.
std::vector<std::string> splitLines(std::string_view content) {
    // There is at least one item, even for empty content, and a final break adds an empty one:
    // "a\nb\n" gives "a", "b", "". "a\r\nb" gives "a", "", "b", as each of the two characters ends
    // a line.
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < content.size()) {
        unsigned char c = static_cast<unsigned char>(content[i]);
        size_t width = 0;
        // Single bytes can be compared because UTF-8 never uses these values inside a longer
        // character. The longer breaks check the remaining length first, since search output may
        // stop in the middle of a character.
        if (c >= 0x0A && c <= 0x0D)
            width = 1;
        else if (c == 0xC2 && i + 1 < content.size() && static_cast<unsigned char>(content[i + 1]) == 0x85)
            width = 2;
        else if (c == 0xE2 && i + 2 < content.size() && static_cast<unsigned char>(content[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(content[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(content[i + 2]) == 0xA9))
            width = 3;
        if (width == 0) {
            ++i;
            continue;
        }
        lines.emplace_back(content.substr(start, i - start));
        i += width;
        start = i;
    }
    lines.emplace_back(content.substr(start));
    return lines;
}

// A file the model names may be anything: a device that never ends (/dev/zero), a FIFO that blocks for
// ever, a socket, a file of gigabytes. Only regular files are read, opened without blocking, and only up
// to this size.
constexpr size_t kMaxReadBytes = 4u << 20;

// Callers test whether `text` is set, not its length: an empty file has the text "" and no
// problem.
struct FileText {
    std::optional<std::string> text; // the content, valid UTF-8
    std::string problem;             // otherwise: the result text for the model
};

FileText readUtf8(const std::string& path, const std::string& unreadable) {
    const std::string notRegular = "Not a regular file (device, FIFO, socket or folder): " + path;
    const std::string tooLarge =
        "File too large to read (limit " + std::to_string(kMaxReadBytes >> 20) + " MiB): " + path;
    struct stat st {};
    // Checked before open(), because opening some devices already has an effect. A failed stat()
    // is left for open() to report.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {std::nullopt, notRegular};
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of the programs
    // other tools start.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // open() on a socket fails with ENXIO.
    if (fd < 0) return {std::nullopt, errno == ENXIO ? notRegular : unreadable};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return {std::nullopt, unreadable};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, notRegular}; // replaced since the first look
    if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes) return {std::nullopt, tooLarge};
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {std::nullopt, unreadable};
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // Files under /proc say they are empty; a file may also grow while it is read.
        if (data.size() > kMaxReadBytes) return {std::nullopt, tooLarge};
    }
    // The text ends up in JSON and, for a patch, back in the file, so bytes that are not UTF-8 are
    // refused instead of altered.
    if (!Text::isValidUtf8(data)) return {std::nullopt, unreadable};
    return {std::move(data), {}};
}

// A replaced file keeps its mode; a new one gets the usual 0644.
Status writeKeepingMode(const std::string& path, const std::string& content) {
    struct stat st {};
    // 07777 keeps set-id and sticky bits besides the permissions. stat() follows links, so a link
    // gives its target's mode.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    return makePosixFileSystem()->writeFileAtomic(path, content, mode);
}

// "/", the home folder and every folder that holds the workspace root are never deleted.
bool isUndeletable(const std::string& target, const std::string& root) {
    // "/" needs its own test: the prefix built for it below would be "//", which matches no
    // canonical root.
    if (target == "/" || target == canonicalPath(Paths::homeDirectory().string())) return true;
    if (isProtectedSystemOrSecretPath(target)) return true;
    // The added slash keeps whole names apart: with the root /work/app2, /work is refused but
    // /work/app is not.
    return target == root || Text::startsWith(root, target + "/");
}

// A record of the search program (one line it printed, up to its line feed) that names a protected path:
// a match ("path:line:text"), or the program's complaint about such a file ("grep: path: ...").
bool revealsProtected(std::string_view record, const std::vector<std::string>& folders) {
    // A complaint puts the program's name before the path; with it left in, the tests below would
    // start at the wrong text.
    for (std::string_view prefix : {"grep: ", "rg: "})
        if (Text::startsWith(record, prefix)) record.remove_prefix(prefix.size());
    // A search reads every file below its folder without asking: the credential kinds are left out of it.
    auto named = [&](std::string_view path) {
        return isProtectedAmong(path, folders) || CredentialPaths::kindOfName(path).has_value();
    };
    if (named(record)) return true;
    // A path may itself contain colons, so each part up to a colon is tried: "a:b.txt:12:x" tests
    // "a", "a:b.txt" and "a:b.txt:12". One protected hit drops the record.
    for (size_t colon = record.find(':'); colon != std::string_view::npos;
         colon = record.find(':', colon + 1))
        if (named(record.substr(0, colon))) return true;
    return false;
}

// 20000 ms reads "20 s", 1500 ms stays "1500 ms".
std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

ToolResult readFileTool(const Json& args, const std::string& root) {
    auto path = text(args, "path");
    if (!path || Text::isBlank(*path)) return fail("Missing path argument");
    std::string resolved = resolvePath(*path, root);
    if (isProtectedSystemOrSecretPath(resolved))
        return fail("Access denied to protected credential/system path: " + resolved);
    FileText file = readUtf8(resolved, "Unable to read UTF-8 file at " + resolved);
    if (!file.text) return fail(file.problem);
    std::vector<std::string> lines = splitLines(*file.text);
    const int64_t count = static_cast<int64_t>(lines.size());
    // A start_line below 1 counts as 1. Without end_line, start 250 in a file of 1000 lines ends
    // at 549.
    int64_t start = std::max<int64_t>(whole(args, "start_line").value_or(1), 1);
    int64_t end = whole(args, "end_line").value_or(std::min(start + kReadDefaultLines - 1, count));
    // Has to come before the clamp: only with start <= count does the clamp give an end that is
    // not before the start. It is an answer, not a failure.
    if (count < start) return ok("File has only " + std::to_string(count) + " lines");
    end = std::min(std::max(start, end), count);
    std::string out;
    for (int64_t i = start; i <= end; ++i) {
        if (i > start) out += "\n";
        out += std::to_string(i) + ": " + lines[static_cast<size_t>(i - 1)];
    }
    return ok(std::move(out));
}

ToolResult writeFileTool(const Json& args, const std::string& root) {
    auto path = text(args, "path");
    auto content = text(args, "content");
    // Empty content is allowed and makes an empty file; only a missing one is refused.
    if (!path || Text::isBlank(*path) || !content) return fail("Missing path or content argument");
    std::string resolved = resolvePath(*path, root);
    if (isProtectedSystemOrSecretPath(resolved)) return fail("Refused write to protected path: " + resolved);
    std::error_code ec;
    // Missing parent folders are made first, but only after the protection check, as this already
    // changes the disk.
    fs::create_directories(fs::path(resolved).parent_path(), ec);
    if (ec) return fail("Write failed: " + ec.message() + ": " + fs::path(resolved).parent_path().string());
    Status written = writeKeepingMode(resolved, *content);
    if (!written.ok()) return fail("Write failed: " + written.description());
    return ok("Written " + std::to_string(content->size()) + " bytes to " + resolved);
}

ToolResult applyPatchTool(const Json& args, const std::string& root) {
    auto path = text(args, "path");
    auto target = text(args, "target");
    auto replacement = text(args, "replacement");
    // An empty target would match everywhere. An empty replacement is accepted and removes the
    // snippet.
    if (!path || Text::isBlank(*path) || !target || target->empty() || !replacement)
        return fail("Missing path, target, or replacement argument");
    std::string resolved = resolvePath(*path, root);
    if (isProtectedSystemOrSecretPath(resolved)) return fail("Refused patch on protected path: " + resolved);
    FileText file = readUtf8(resolved, "File not found or unreadable: " + resolved);
    if (!file.text) return fail(file.problem);
    if (!Text::contains(*file.text, *target)) return fail("Target snippet not found verbatim in " + resolved);
    // Each occurrence is replaced, so a target that is meant for one place must hold enough text
    // around it to be unique.
    Status written = writeKeepingMode(resolved, Text::replaceAll(*file.text, *target, *replacement));
    if (!written.ok()) return fail("Patch write failed: " + written.description());
    return ok("Applied patch cleanly to " + resolved);
}

ToolResult deleteFileTool(const Json& args, const std::string& root) {
    auto path = text(args, "path");
    if (!path || Text::isBlank(*path)) return fail("Missing path argument");
    std::string resolved = resolvePath(*path, root);
    if (isUndeletable(resolved, root))
        return fail("Refused deletion of protected or workspace root path: " + resolved);
    std::error_code ec;
    // symlink_status() looks at the link itself, so a link to nothing still counts as there.
    if (!fs::exists(fs::symlink_status(resolved, ec)))
        return fail("Delete failed: No such file or directory: " + resolved);
    // Takes a folder with all it holds; links inside are removed, not followed.
    fs::remove_all(resolved, ec);
    if (ec) return fail("Delete failed: " + ec.message() + ": " + resolved);
    return ok("Deleted " + resolved);
}

ToolResult listFilesTool(const Json& args, const std::string& root) {
    std::string given = Text::trim(text(args, "path").value_or(""));
    std::string folder = given.empty() ? root : resolvePath(given, root);
    if (isProtectedSystemOrSecretPath(folder))
        return fail("Access denied to protected credential/system path: " + folder);
    struct Entry {
        std::string name;
        bool directory;
        uintmax_t size;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return fail("Directory not found or unreadable: " + folder);
    for (; it != end; it.increment(ec)) {
        if (ec) return fail("Directory not found or unreadable: " + folder);
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code kindError;
        // Links are not followed: a link to a folder is listed as [FILE] with 0B.
        fs::file_status status = it->symlink_status(kindError);
        bool directory = !kindError && fs::is_directory(status);
        uintmax_t size = 0;
        if (!kindError && fs::is_regular_file(status)) {
            std::error_code sizeError;
            size = it->file_size(sizeError);
            // On error file_size() returns the largest uintmax_t, which must not be shown.
            if (sizeError) size = 0;
        }
        entries.push_back({std::move(name), directory, size});
    }
    // Directory order is unspecified; sorting before the cut makes the 160 entries shown the first
    // by name. Comparison is by byte, so "B" comes before "a".
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (entries.empty()) return ok("(empty directory)");
    if (entries.size() > kListEntries) entries.resize(kListEntries);
    std::vector<std::string> lines;
    for (const auto& e : entries)
        lines.push_back(e.directory ? "[DIR]  " + e.name + "/"
                                    : "[FILE] " + e.name + " (" + std::to_string(e.size) + "B)");
    return ok(Text::join(lines, "\n"));
}

ToolResult searchCodeTool(const Json& args, const std::string& root, std::stop_token stop,
                          ProcessLauncher* launcher, std::chrono::milliseconds limit) {
    auto query = text(args, "query");
    if (!query || Text::isBlank(*query)) return fail("Missing query argument");
    std::string given = Text::trim(text(args, "path").value_or(""));
    std::string folder = given.empty() ? root : resolvePath(given, root);
    if (isProtectedSystemOrSecretPath(folder))
        return fail("Access denied to protected credential/system path: " + folder);
    std::string program;
    std::vector<std::string> argv;
    // Both programs read the query as a regular expression, but not in the same dialect: in `a+`
    // the plus repeats for rg and is a plain character for grep. "--" keeps a query that begins
    // with "-" from being taken as an option.
    if (auto rg = LocalAgentEnvironment::findExecutable("rg")) {
        program = *rg;
        // Line-buffered, so that matches found before the time limit are not lost in the buffer.
        argv = {"-n", "--no-heading", "--line-buffered", "--max-count", "80", "--", *query, folder};
    } else {
        program = "/usr/bin/grep";
        argv = {"-r",
                "-n",
                "--line-buffered",
                "--exclude-dir=.git",
                "--exclude-dir=DerivedData",
                "--exclude-dir=node_modules",
                "--",
                *query,
                folder};
    }
    // exitCode is not looked at, since both programs also exit with 1 when nothing matches.
    ProcessCapture run = runProcessCapture(program, argv, root, limit, stop, launcher);
    const std::vector<std::string> folders = protectedFolders();
    // The filter looks at the program's own records: a carriage return inside a protected file's line
    // must not turn the rest of that line into a record of its own that no longer names the file.
    std::vector<std::string> kept;
    for (std::string_view record : Text::split(run.output, '\n')) {
        if (kept.size() == kSearchLines) break;
        if (revealsProtected(record, folders)) continue;
        for (auto& line : splitLines(record)) {
            if (kept.size() == kSearchLines) break;
            kept.push_back(std::move(line));
        }
    }
    std::string out = Text::join(kept, "\n");
    // splitLines() gives an item even for an empty record, so blank lines alone must count as
    // nothing found.
    const bool none = Text::trim(out).empty();
    // Reaching the time limit is no failure: the partial result is returned with a note, so the
    // model knows that matches may be missing.
    if (run.timedOut) {
        const std::string stopped = "the search stopped at its time limit of " + limitText(limit);
        if (none) return ok("No matches found for '" + *query + "' before " + stopped + ".");
        return ok(std::move(out) + "\n[" + stopped + "; these are the matches found until then]");
    }
    if (none) return ok("No matches found for '" + *query + "'.");
    return ok(std::move(out));
}

ToolResult gitCommitTool(const Json& args, const std::string& root, std::stop_token stop,
                         ProcessLauncher* launcher) {
    auto message = text(args, "message");
    if (!message || Text::isBlank(*message)) return fail("Missing commit message");
    // Stages everything unless add_all is false; then only what is already staged is committed.
    if (flag(args, "add_all").value_or(true)) {
        ProcessCapture add =
            runProcessCapture("/usr/bin/git", {"-C", root, "add", "-A"}, root, 15, stop, launcher);
        if (add.exitCode != 0) return fail("git add failed: " + add.output);
    }
    ProcessCapture commit =
        runProcessCapture("/usr/bin/git", {"-C", root, "commit", "-m", *message}, root, 20, stop, launcher);
    std::string out =
        commit.output.empty() ? "git commit exited " + std::to_string(commit.exitCode) : commit.output;
    // git exits with 1 when there is nothing to commit, so that case is flagged as a failure too.
    return {std::move(out), commit.exitCode != 0};
}

ToolResult runShellTool(const Json& args, const std::string& root, std::stop_token stop,
                        ProcessLauncher* launcher) {
    auto command = text(args, "command");
    if (!command || Text::isBlank(*command)) return fail("Missing command argument");
    // -l makes it a login shell, so the user's profile is read.
    ProcessCapture run = runProcessCapture(shellPath(), {"-lc", *command}, root, 60, stop, launcher);
    std::string out = Text::graphemePrefix(run.output, kShellChars);
    // The exit code is written out only when there is no output; otherwise just the failure flag
    // tells of it.
    if (out.empty()) out = "(exit code " + std::to_string(run.exitCode) + ")";
    return {std::move(out), run.exitCode != 0};
}

ToolResult httpRequestTool(const Json& args, std::stop_token stop, HttpClient* http) {
    std::string url = Text::trim(text(args, "url").value_or(""));
    if (url.empty() || !isHttpURL(url)) return fail("Invalid http/https URL");
    HttpRequest request;
    request.method = Text::asciiUpper(Text::trim(text(args, "method").value_or("GET")));
    if (request.method.empty()) request.method = "GET";
    request.url = url;
    request.totalTimeout = std::chrono::seconds(20);
    request.followRedirects = true;
    request.maxBodyBytes = 16u << 20;
    std::string body = text(args, "body").value_or("");
    // A body given with GET or HEAD is left out without a message. Any other body is labelled as
    // JSON, whatever it holds.
    if (!body.empty() && request.method != "GET" && request.method != "HEAD") {
        request.body = body;
        request.headers.emplace_back("Content-Type", "application/json");
    }
    // Declared outside the `if` so that a client made here lives until the request is done; a
    // client passed in stays the caller's.
    std::shared_ptr<HttpClient> owned;
    if (!http) {
        owned = makeCurlHttpClient();
        http = owned.get();
    }
    HttpOutcome outcome = http->send(request, stop);
    // A transport failure ends here; an HTTP error status is handled below and keeps its body.
    if (!outcome.ok()) return fail("HTTP request failed: " + outcome.error->description());
    long status = outcome.response.status;
    // The cut at 12000 bytes can split a character, so the text is sanitized after it.
    std::string shown = Text::sanitizeUtf8(std::string_view(outcome.response.body).substr(0, kHttpBodyBytes));
    // 204 is a success and 404 a failure, but both return the status and the body.
    return {"HTTP " + std::to_string(status) + "\n" + shown, status < 200 || status > 399};
}

ToolResult mcpTool(const MCPToolTarget& target, const Json& args, std::stop_token stop, const Seams& seams) {
    // Arguments that are not an object, null for example, become {}.
    Json arguments = args.is_object() ? args : Json::object();
    ZervaMCPClient::Seams mcpSeams{seams.launcher, seams.http};
    auto result = ZervaMCPClient::callTool(target.server, target.toolName, arguments, 45, stop, mcpSeams);
    // Here the call itself failed; below, the tool answered and its own isError decides.
    if (!result.ok()) return fail("MCP tool failed: " + result.error().description());
    return {result.value().text, result.value().isError};
}

} // namespace

std::optional<std::string> refusedPathArgument(const Json& arguments) {
    if (auto field = PathInput::refusedMember(arguments)) return PathInput::refusalMessage(*field);
    return std::nullopt;
}

ToolResult execute(const std::string& toolName, const Json& arguments, const std::string& workspaceRoot,
                   const MCPLookup& mcpLookup, std::stop_token stop, const Seams& seams) {
    // Comes before the dispatch, so it holds for the MCP tools as well as the built-in ones.
    if (auto refused = refusedPathArgument(arguments)) return fail(*refused);
    // Without a workspace the home folder is the root. isUndeletable() compares whole paths with
    // it, hence the canonical form.
    const std::string root =
        canonicalPath(workspaceRoot.empty() ? Paths::homeDirectory().string() : workspaceRoot);
    ProcessLauncher* launcher = seams.launcher.get();
    // Built-in names are matched before mcpLookup, so an MCP tool with the same name is never
    // reached.
    if (toolName == "read_file") return readFileTool(arguments, root);
    if (toolName == "write_file") return writeFileTool(arguments, root);
    if (toolName == "apply_patch") return applyPatchTool(arguments, root);
    if (toolName == "delete_file") return deleteFileTool(arguments, root);
    if (toolName == "list_files") return listFilesTool(arguments, root);
    if (toolName == "search_code")
        return searchCodeTool(arguments, root, stop, launcher, seams.searchTimeLimit);
    if (toolName == "git_status") {
        auto snapshot = SpaceWorkspaceGit::snapshot(root);
        // A folder without a repository is an ordinary answer, not a failure.
        return ok(snapshot ? snapshot->promptContext() : "Not a git repository: " + root);
    }
    if (toolName == "git_diff") {
        auto diff = SpaceWorkspaceGit::diffPatch(root, kDiffLines);
        return ok(diff && !diff->empty() ? *diff : "Working tree has no unstaged diffs.");
    }
    if (toolName == "git_commit") return gitCommitTool(arguments, root, stop, launcher);
    if (toolName == "run_shell") return runShellTool(arguments, root, stop, launcher);
    if (toolName == "http_request") return httpRequestTool(arguments, stop, seams.http.get());
    if (auto it = mcpLookup.find(toolName); it != mcpLookup.end())
        return mcpTool(it->second, arguments, stop, seams);
    return fail("Unknown native tool: " + toolName);
}

} // namespace zerva::ZervaNativeTools
