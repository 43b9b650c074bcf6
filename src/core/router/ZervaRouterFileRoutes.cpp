// Workspace file routes: listing, download, upload, folder creation and deletion on this machine under
// one path policy, and listing and download on an SSH target (answered later, from the blocking-work
// runner). Every local operation acts on the path the policy checked, never on the text the phone sent;
// answers name the path as the phone reached it, links kept, so that its "parent" climbs back the way
// the phone came.
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/SSHFileCommand.hpp"
#include "core/router/WorkspacePathPolicy.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/Dates.hpp"
#include "platform/FileSystem.hpp"
#include "platform/OpenFile.hpp"
#include "platform/PathBeneath.hpp"
#include "platform/Text.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {

namespace {

namespace fs = std::filesystem;

const char* const kAccessDenied = "Access denied: path outside allowed workspace roots";

std::string parentOf(const std::string& folder) {
    auto slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return folder.substr(0, slash);
}

std::string contentTypeFor(const std::string& requestedPath) {
    std::string ext = Text::asciiLower(fs::path(requestedPath).extension().string());
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".gif") return "image/gif";
    return "application/octet-stream";
}

HTTPHeaderMap fileHeaders(const std::string& requestedPath) {
    return {{"Content-Type", contentTypeFor(requestedPath)}, {"Access-Control-Allow-Origin", "*"}};
}

HTTPResponseKind fileAnswer(std::string bytes, const std::string& requestedPath) {
    HTTPHeaderMap headers = fileHeaders(requestedPath);
    headers["Content-Length"] = std::to_string(bytes.size());
    return HTTPResponseKind::buffered(200, "OK", std::move(headers), std::move(bytes));
}

// The Base64 alphabet and padding only; everything else in the payload is skipped.
std::optional<std::string> decodeLenientBase64(std::string_view payload) {
    std::string kept;
    kept.reserve(payload.size());
    for (char c : payload) {
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
        if (alphabet) kept.push_back(c);
    }
    return Crypto::base64Decode(kept);
}

// The body's string under `key`; none when the body is not a JSON object or the value is not a string.
std::optional<std::string> bodyString(const std::optional<Json>& body, std::string_view key) {
    if (!body || !body->is_object()) return std::nullopt;
    return loose::string(*body, key);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The path to show for `asked` (tilde expanded) whose checked form is `resolved`: the asked path made
// absolute and standardised, unless that text leads elsewhere (a ".." after a link climbs from the link's
// target), where only the resolved path is true.
std::string shownPath(const std::string& asked, const std::string& resolved) {
    std::string lexical = WorkspacePathPolicy::lexicalPath(asked);
    if (lexical == resolved) return lexical;
    std::optional<std::string> again = WorkspacePathPolicy::resolve(lexical);
    return again && *again == resolved ? lexical : resolved;
}

// One item of a listing: named under the folder as shown, its attributes read in the opened folder.
Json localEntry(const std::string& shownFolder, int folder, const std::string& name) {
    Json entry = {{"name", name}, {"path", joined(shownFolder, name)}, {"is_directory", false}};
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry["is_directory"] = S_ISDIR(st.st_mode);
        entry["size"] = static_cast<int64_t>(st.st_size);
        entry["modified_at"] =
            Dates::toIso8601(Dates::fromUnixSeconds(static_cast<double>(st.st_mtim.tv_sec)));
    }
    return entry;
}

// The names in an opened folder ("." and ".." left out); none when it cannot be read.
std::optional<std::vector<std::string>> namesInFolder(int folder) {
    int listed = ::dup(folder);
    if (listed < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

// A descriptor operation's refusal or failure as an answer: the rules' refusal (or a link met on the way)
// is 403 as before the open, a name the file system cannot hold 400, anything else 500.
HTTPResponseKind refusedFileAnswer(const Status& status) {
    switch (status.code()) {
    case Status::Code::permissionDenied:
        return ZervaRouter::errorResponse(403, kAccessDenied);
    case Status::Code::invalidArgument:
        return ZervaRouter::errorResponse(400, status.description());
    case Status::Code::notFound:
        return ZervaRouter::errorResponse(404, status.description());
    default:
        return ZervaRouter::errorResponse(500, status.description());
    }
}

} // namespace

WorkspacePathPolicy ZervaRouter::filePolicy() const {
    return WorkspacePathPolicy::forCurrentUser(configStore_->current().workspaces,
                                               configStore_->baseDirectory().string());
}

std::optional<HTTPResponseKind> ZervaRouter::handleFileRoutes(const RouteTarget& route,
                                                              const HTTPRequestData& request) {
    const std::string& method = request.method;
    const std::string& path = route.path;
    enum class Op { none, list, download, upload, mkdir, remove } op = Op::none;
    if (method == "GET" && path == "/api/files")
        op = Op::list;
    else if (method == "GET" && path == "/api/files/download")
        op = Op::download;
    else if (method == "POST" && path == "/api/files/upload")
        op = Op::upload;
    else if (method == "POST" && path == "/api/files/mkdir")
        op = Op::mkdir;
    else if (method == "DELETE" && path == "/api/files")
        op = Op::remove;
    if (op == Op::none) return std::nullopt;

    std::optional<RemoteTargetProfile> sshTarget;
    RemoteTargetProfile target = resolveEffectiveAgent(route.agentID, route.targetID).activeRemoteTarget();
    if (target.transport == RemoteTargetProfile::TransportKind::ssh) sshTarget = std::move(target);

    switch (op) {
    case Op::list:
        return handleListFiles(request.query("path").value_or("~"), sshTarget);
    case Op::download:
        return handleDownloadFile(request.query("path").value_or(""), sshTarget);
    case Op::upload:
        if (sshTarget) return errorResponse(501, "SSH 远程目标暂不支持直接上传文件");
        return handleUploadFile(request.body);
    case Op::mkdir:
        if (sshTarget) return errorResponse(501, "SSH 远程目标暂不支持直接新建目录");
        return handleMkdir(request.body);
    case Op::remove:
        if (sshTarget) return errorResponse(501, "SSH 远程目标暂不支持直接删除文件");
        return handleDeleteFile(request.body);
    case Op::none:
        break;
    }
    return std::nullopt;
}

HTTPResponseKind ZervaRouter::handleListFiles(const std::string& path,
                                              const std::optional<RemoteTargetProfile>& sshTarget) {
    if (sshTarget) {
        std::string folder = path;
        if (folder == "~" || folder.empty())
            folder =
                sshTarget->defaultCwd && !sshTarget->defaultCwd->empty() ? *sshTarget->defaultCwd : "$HOME";
        return blockingWork_->run([target = *sshTarget, folder](std::stop_token stop) {
            auto launcher = makePosixProcessLauncher();
            auto output = SSHFileCommand::run(*launcher, target, SSHFileCommand::listCommand(folder),
                                              SSHFileCommand::kListingCap, {}, stop);
            std::optional<Json> listing = output ? SSHFileCommand::listingJSON(*output) : std::nullopt;
            if (!listing) return errorResponse(502, "SSH 远程目录读取失败：" + folder);
            return jsonResponse(200, *listing);
        });
    }

    const std::string expanded = SessionStore::expandTilde(path);
    const WorkspacePathPolicy policy = filePolicy();
    auto checked = policy.checkedPath(expanded, false, false);
    if (!checked) return errorResponse(403, kAccessDenied);
    const std::string folder = shownPath(expanded, *checked);
    auto opened = policy.openChecked(expanded, false, false, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.status().code() == Status::Code::notFound)
            return errorResponse(404, "Directory not found: " + folder);
        return refusedFileAnswer(opened.status());
    }
    auto names = namesInFolder(opened->fd.get());
    if (!names) return errorResponse(403, "Cannot read directory");
    Json entries = Json::array();
    for (const auto& name : *names)
        entries.push_back(localEntry(folder, opened->fd.get(), name));
    Json answer = {{"path", folder}, {"entries", entries}};
    if (folder != "/") answer["parent"] = parentOf(folder);
    return jsonResponse(200, answer);
}

HTTPResponseKind ZervaRouter::handleDownloadFile(const std::string& path,
                                                 const std::optional<RemoteTargetProfile>& sshTarget) {
    if (sshTarget) {
        if (path.empty()) return errorResponse(400, "Missing file path");
        return blockingWork_->run([target = *sshTarget, path](std::stop_token stop) {
            auto launcher = makePosixProcessLauncher();
            auto bytes = SSHFileCommand::run(*launcher, target, SSHFileCommand::downloadCommand(path),
                                             SSHFileCommand::kDownloadCap, {}, stop);
            if (!bytes) return errorResponse(404, "File not found");
            return fileAnswer(std::move(*bytes), path);
        });
    }
    if (Text::trim(path).empty()) return errorResponse(400, "Missing file path");
    // Non-blocking, so that opening a FIFO never waits for a writer.
    auto item =
        filePolicy().openChecked(SessionStore::expandTilde(path), false, false, O_RDONLY | O_NONBLOCK);
    if (!item) {
        if (item.status().code() == Status::Code::notFound) return errorResponse(404, "File not found");
        return refusedFileAnswer(item.status());
    }
    // Sent from disk by whoever answers: a regular file only (a FIFO or device would block or never end).
    auto opened = OpenFile::adoptRegular(std::move(item.value().fd), item->path);
    if (!opened) return errorResponse(404, "File not found");
    return HTTPResponseKind::file(200, "OK", fileHeaders(path), std::move(opened).value());
}

HTTPResponseKind ZervaRouter::handleUploadFile(const std::string& body) {
    std::optional<Json> parsed = loose::parse(body);
    auto path = bodyString(parsed, "path");
    auto dataURL = bodyString(parsed, "data_url");
    if (!path || !dataURL) return errorResponse(400, "Missing path or data_url");
    const std::string expanded = SessionStore::expandTilde(*path);
    const WorkspacePathPolicy policy = filePolicy();
    auto file = policy.checkedPath(expanded, true, true);
    if (!file) return errorResponse(403, kAccessDenied);
    auto comma = dataURL->find(',');
    if (comma == std::string::npos) return errorResponse(400, "Invalid data_url");
    auto bytes = decodeLenientBase64(std::string_view(*dataURL).substr(comma + 1));
    if (!bytes) return errorResponse(400, "Invalid base64 payload");

    auto entry = policy.openForWriting(expanded);
    if (!entry) return refusedFileAnswer(entry.status());
    const int folder = entry->folder.get();
    // A replaced file keeps its permissions; a folder stays.
    mode_t mode = 0644;
    struct stat st {};
    if (::fstatat(folder, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return errorResponse(409, "A folder already has this name: " + shownPath(expanded, *file));
        if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    Status written = PathBeneath::replaceFile(folder, entry->name, *bytes, mode);
    if (!written) return refusedFileAnswer(written);
    return jsonResponse(200, {{"ok", true}, {"path", shownPath(expanded, *file)}});
}

HTTPResponseKind ZervaRouter::handleMkdir(const std::string& body) {
    auto path = bodyString(loose::parse(body), "path");
    if (!path) return errorResponse(400, "Missing path");
    const std::string expanded = SessionStore::expandTilde(*path);
    const WorkspacePathPolicy policy = filePolicy();
    auto folder = policy.checkedPath(expanded, true, true);
    if (!folder) return errorResponse(403, kAccessDenied);
    const std::string shown = shownPath(expanded, *folder);
    auto made = policy.makeFolders(expanded);
    if (!made) {
        const Status::Code code = made.status().code();
        if (code == Status::Code::permissionDenied || code == Status::Code::invalidArgument)
            return refusedFileAnswer(made.status());
        return errorResponse(500, "mkdir " + shown + ": " + made.status().description());
    }
    return jsonResponse(200, {{"ok", true}, {"path", shown}});
}

HTTPResponseKind ZervaRouter::handleDeleteFile(const std::string& body) {
    auto path = bodyString(loose::parse(body), "path");
    if (!path) return errorResponse(400, "Missing path");
    // The item itself is removed: a link goes, never what it points to.
    auto item = filePolicy().openForRemoval(SessionStore::expandTilde(*path));
    if (!item) {
        const Status::Code code = item.status().code();
        if (code == Status::Code::permissionDenied || code == Status::Code::invalidArgument)
            return refusedFileAnswer(item.status());
        return errorResponse(500, item.status().description());
    }
    struct stat st {};
    if (::fstatat(item->folder.get(), item->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errorResponse(500, Status::fromErrno(errno, "remove " + item->path).description());
    Status removed = PathBeneath::removeEntry(item->folder.get(), item->name);
    if (!removed) return errorResponse(500, "remove " + item->path + ": " + removed.description());
    return jsonResponse(200, {{"ok", true}});
}

} // namespace zerva
