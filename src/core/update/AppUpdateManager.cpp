/*
 * Looks for a newer release in an appcast feed, and fetches and verifies its package. The item
 * that checkForUpdates returns is what downloadAndVerify takes: it checks the scheme, prepares a
 * private folder, downloads into it, verifies digest and signature, and only then reveals the
 * folder. Each step ends the run on failure, and failures are returned as values. The methods are
 * const and work from the settings and dependencies fixed at construction.
 */
#include "core/update/AppUpdateManager.hpp"

#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Crypto.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Set by the build; empty when it names none.
#ifndef ZERVA_UPDATE_FEED_URL
#define ZERVA_UPDATE_FEED_URL ""
#endif
#ifndef ZERVA_UPDATE_PUBLIC_KEY
#define ZERVA_UPDATE_PUBLIC_KEY ""
#endif
#ifndef ZERVA_VERSION
#define ZERVA_VERSION "1.0.0"
#endif

namespace zerva {

namespace {

// This and the package timeout each serve as both connect and idle limit, so they bound a stall,
// not the total time of a transfer that keeps moving.
constexpr auto kFeedTimeout = std::chrono::seconds(15);
constexpr auto kPackageTimeout = std::chrono::seconds(60);
// The feed body is held in memory and parsed whole, hence a cap far below the package's.
constexpr size_t kMaxFeedBytes = 16u << 20;
// The ceiling of a package whose feed announces no length.
constexpr uint64_t kMaxPackageBytes = uint64_t(4) << 30;

// For refusals decided here, each with its own code. Errors passed up from the file system, HTTP
// or crypto layers carry that layer's name as domain and code 0.
UpdateError ownError(int code, std::string description) {
    return {AppUpdateManager::kDomain, code, std::move(description)};
}

// Text that does not parse as a URL counts as not HTTPS.
bool isHttps(const std::string& url) {
    std::optional<URLParts> parts = URLParts::parse(url);
    return parts && parts->scheme == "https";
}

// The name is appended to the download folder: a slash or ".." would lead out of it, and a NUL
// would cut the name short in system calls.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An unset, empty or relative XDG_CACHE_HOME falls back to .cache in the home folder, so the
// result does not depend on the working directory.
Path defaultDownloadFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    Path root = cache && *cache && Path(cache).is_absolute() ? Path(cache) : Paths::homeDirectory() / ".cache";
    return root / "Zerva" / "updates";
}

} // namespace

// The values go by position and are all text, so a swapped pair would still compile.
AppUpdateSettings AppUpdateSettings::builtIn() {
    return {ZERVA_UPDATE_FEED_URL, ZERVA_UPDATE_PUBLIC_KEY, ZERVA_VERSION, "1"};
}

// A dependency left empty gets the real one: the curl client, the cache folder, the xdg-open
// launcher.
AppUpdateManager::AppUpdateManager(AppUpdateSettings settings, Dependencies dependencies)
    : settings_(std::move(settings)),
      http_(dependencies.http ? std::move(dependencies.http) : makeCurlHttpClient()),
      downloadFolder_(dependencies.downloadFolder.empty() ? defaultDownloadFolder()
                                                          : std::move(dependencies.downloadFolder)),
      reveal_(dependencies.reveal ? std::move(dependencies.reveal) : xdgOpenPackageFolder()) {}

// A configured address that is not HTTPS is replaced by the default feed without an error.
std::string AppUpdateManager::configuredFeedURL() const {
    const std::string configured = Text::trim(settings_.feedURL);
    return isHttps(configured) ? configured : kDefaultFeedURL;
}

// A blank key becomes nullopt, and without a key verifyDownloadedFile refuses every package.
std::optional<std::string> AppUpdateManager::configuredPublicKeyBase64() const {
    std::string key = Text::trim(settings_.publicKeyBase64);
    if (key.empty()) return std::nullopt;
    return key;
}

// A transport error or a status outside 200 to 299 gives Failed. A feed that yields no items
// counts as up to date.
UpdateState AppUpdateManager::checkForUpdates(std::optional<std::string> feedURL, std::stop_token stop) const {
    HttpRequest request;
    request.url = feedURL ? *feedURL : configuredFeedURL();
    request.connectTimeout = kFeedTimeout;
    request.idleTimeout = kFeedTimeout;
    request.followRedirects = true;
    request.redirectProtocols = "https";
    request.maxBodyBytes = kMaxFeedBytes;
    HttpOutcome outcome = http_->send(request, stop);
    if (!outcome.ok()) return UpdateStates::Failed{"检查更新失败：" + outcome.error->description()};
    if (outcome.response.status < 200 || outcome.response.status > 299)
        return UpdateStates::Failed{"更新检查失败：服务器未返回有效的 Appcast"};
    std::vector<AppcastReleaseItem> items = parseAppcastXML(outcome.response.body);
    // Only the first item counts, whatever the later ones offer.
    if (!items.empty() && isNewer(items.front(), settings_.shortVersion, settings_.buildVersion))
        return UpdateStates::UpdateAvailable{std::move(items.front())};
    return UpdateStates::UpToDate{settings_.shortVersion};
}

// Takes the last path segment, percent-decoded: "/dl/app%201.tar.gz" gives "app 1.tar.gz". A path
// without a slash is taken whole, since npos + 1 wraps to 0.
std::string AppUpdateManager::packageFileName(const std::string& downloadURL, const std::string& shortVersion) {
    std::optional<URLParts> parts = URLParts::parse(downloadURL);
    if (parts) {
        const std::string& path = parts->path;
        // A malformed escape gives no name, so the fallback.
        std::optional<std::string> name = percentDecoded(std::string_view(path).substr(path.rfind('/') + 1));
        // Checked after decoding, because "a%2Fb" gains its slash only then; such a name gets the
        // fallback.
        if (name && isPlainFileName(*name)) return *name;
    }
    std::string version = shortVersion;
    // The version comes from the feed too, so "1/2" becomes "Zerva-1_2.tar.gz" and stays one file
    // name.
    for (char& c : version)
        if (c == '/' || c == '\0') c = '_';
    return "Zerva-" + version + ".tar.gz";
}

// The parents get default permissions; the last folder is made separately so that it starts out as
// 0700. An error creating the parents is not reported here, since mkdir then fails and names the
// cause.
std::optional<UpdateError> AppUpdateManager::preparePrivateFolder() const {
    std::error_code ec;
    std::filesystem::create_directories(downloadFolder_.parent_path(), ec);
    if (::mkdir(downloadFolder_.c_str(), 0700) != 0 && errno != EEXIST)
        return UpdateError{"FileSystem", 0, "mkdir " + downloadFolder_.string() + ": " + std::strerror(errno)};
    // lstat: a link planted in place of the folder must not redirect the package.
    struct stat st {};
    if (::lstat(downloadFolder_.c_str(), &st) != 0)
        return UpdateError{"FileSystem", 0, "stat " + downloadFolder_.string() + ": " + std::strerror(errno)};
    // EEXIST was let through above, so what exists may be a file, a link or another user's folder.
    // An owner can change a folder's contents and mode at will, so the mode alone would prove
    // nothing.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return UpdateError{"FileSystem", 0, downloadFolder_.string() + ": not a folder of this user"};
    // Narrows a folder that already existed, say from 0755.
    if ((st.st_mode & 0777) != 0700 && ::chmod(downloadFolder_.c_str(), 0700) != 0)
        return UpdateError{"FileSystem", 0, "chmod " + downloadFolder_.string() + ": " + std::strerror(errno)};
    return std::nullopt;
}

std::variant<Path, UpdateError> AppUpdateManager::downloadAndVerify(const AppcastReleaseItem& item,
                                                                    const std::optional<std::string>& publicKeyBase64,
                                                                    std::stop_token stop) const {
    // Checked before anything is created on disk or sent.
    if (!isHttps(item.downloadURL)) return ownError(kNotHttps, "仅允许通过 HTTPS 下载更新包");
    if (auto error = preparePrivateFolder()) return *error;
    const Path destination = downloadFolder_ / packageFileName(item.downloadURL, item.shortVersion);

    HttpRequest request;
    request.url = item.downloadURL;
    request.connectTimeout = kPackageTimeout;
    request.idleTimeout = kPackageTimeout;
    request.followRedirects = true;
    // The check above saw only the first address; this holds redirect targets to the same scheme.
    request.redirectProtocols = "https";
    // A zero or negative length counts as not announced; cast to unsigned, -1 would become a limit
    // of nearly 2^64 bytes.
    const bool announced = item.byteLength && *item.byteLength > 0;
    request.maxDownloadBytes = announced ? static_cast<uint64_t>(*item.byteLength) : kMaxPackageBytes;
    // The body goes to a temporary file beside the destination and replaces it only when complete.
    HttpOutcome outcome = http_->download(request, destination, stop);
    if (!outcome.ok()) {
        // Only an announced length makes this the feed's mismatch; hitting the general ceiling is
        // reported as a plain HTTP error.
        if (outcome.error->kind == HttpError::Kind::tooLarge && announced)
            return ownError(kLargerThanAnnounced, "安装包大小超过更新源公布的长度（已拒绝）");
        return UpdateError{"HttpClient", 0, outcome.error->description()};
    }
    // A completed exchange can still carry a status such as 404, so this is tested apart from
    // ok().
    if (outcome.response.status < 200 || outcome.response.status > 299)
        return ownError(kDownloadFailed, "下载安装包失败");
    if (auto error = verifyDownloadedFile(destination, item.sha256, item.edSignature, publicKeyBase64))
        return *error;
    // Runs on the calling thread, so the return waits for it.
    reveal_(destination);
    return destination;
}

// The digest is optional, the signature is not. Both are checked over one read of the file, held
// in memory whole, so they judge the same bytes.
std::optional<UpdateError> AppUpdateManager::verifyDownloadedFile(const Path& file,
                                                                  const std::optional<std::string>& expectedSHA256,
                                                                  const std::optional<std::string>& edSignatureBase64,
                                                                  const std::optional<std::string>& publicKeyBase64) {
    Result<std::string> bytes = makePosixFileSystem()->readFile(file);
    if (!bytes) return UpdateError{"FileSystem", 0, bytes.status().description()};

    // The comparison is on hex text, so case and surrounding blanks are evened out first. A blank
    // digest counts as none.
    const std::string expected = expectedSHA256 ? Text::asciiLower(Text::trim(*expectedSHA256)) : std::string();
    if (!expected.empty() && !Crypto::constantTimeEquals(Crypto::toHex(Crypto::sha256(*bytes)), expected))
        return ownError(kDigestMismatch, "安装包 SHA-256 校验失败（已阻止运行）");

    const std::string keyText = publicKeyBase64 ? Text::trim(*publicKeyBase64) : std::string();
    std::optional<std::string> key = keyText.empty() ? std::nullopt : Crypto::base64Decode(keyText);
    std::optional<std::string> signature =
        edSignatureBase64 ? Crypto::base64Decode(Text::trim(*edSignatureBase64)) : std::nullopt;
    // A key or signature that is absent or does not decode ends here, even when the digest
    // matched.
    if (!key || !signature) return ownError(kMissingSignature, "安装包缺少有效的 Ed25519 签名");
    // Has three results: nullopt for a key that cannot be used, false for a signature that does
    // not match, true for a match. The nullopt test must come first, before the value is read.
    std::optional<bool> valid = Crypto::ed25519Verify(*key, *bytes, *signature);
    if (!valid)
        return UpdateError{"Crypto", 0,
                           "Ed25519 公钥无效：需要 32 字节，收到 " + std::to_string(key->size()) + " 字节"};
    if (!*valid) return ownError(kBadSignature, "安装包 Ed25519 签名验证未通过（已拒绝）");
    return std::nullopt;
}

// Opening the folder is a convenience: a missing xdg-open or a failed launch is passed over and
// leaves the download's result as it was.
AppUpdateManager::RevealPackage xdgOpenPackageFolder() {
    return [](const Path& package) {
        std::optional<std::string> program = LocalAgentEnvironment::findExecutable("xdg-open");
        if (!program) return;
        ProcessSpec spec;
        spec.executable = *program;
        spec.arguments = {package.parent_path().string()}; // the folder, so nothing opens the package itself
        spec.environment = LocalAgentEnvironment::enrichedEnvironment();
        Result<std::shared_ptr<Process>> child = makePosixProcessLauncher()->spawn(spec);
        if (!child) return;
        ProcessWaitOptions options;
        // Bounds how long the wait can hold up downloadAndVerify.
        options.timeout = std::chrono::seconds(10);
        (*child)->wait([](const std::string&) {}, options);
    };
}

} // namespace zerva
