#pragma once
// Finds, downloads and checks updates of the desktop app: reads the appcast feed, decides whether its
// first release is newer than the running app, downloads the package over https only (redirects too)
// into a folder private to the user, checks its SHA-256 digest and its Ed25519 signature, and only then
// shows it in its folder. A package is never run.
//
// The manager keeps nothing between calls: every operation blocks its calling thread (the desktop runs
// it off the GUI thread) and may overlap with others. Thread rule: const after construction; any thread.
#include "core/update/AppcastFeed.hpp"
#include "platform/FileSystem.hpp"
#include "platform/HttpClient.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace zerva {

// What the app was built with: the feed address and the signing key of the build, and its version.
struct AppUpdateSettings {
    std::string feedURL;         // used only when it is an https address
    std::string publicKeyBase64; // Ed25519, base64 of the 32 raw bytes; empty: every package is refused
    std::string shortVersion = "1.0.0";
    std::string buildVersion = "1";

    // The values configured at build time (CMake: ZERVA_UPDATE_FEED_URL, ZERVA_UPDATE_PUBLIC_KEY and
    // the project version).
    static AppUpdateSettings builtIn();
};

namespace UpdateStates {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Checking {
    bool operator==(const Checking&) const = default;
};
struct UpToDate {
    std::string currentVersion;
    bool operator==(const UpToDate&) const = default;
};
struct UpdateAvailable {
    AppcastReleaseItem item;
    bool operator==(const UpdateAvailable&) const = default;
};
struct Downloading {
    std::string progress;
    bool operator==(const Downloading&) const = default;
};
struct ReadyToInstall {
    Path fileURL;
    std::string version;
    bool operator==(const ReadyToInstall&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
} // namespace UpdateStates

using UpdateState = std::variant<UpdateStates::Idle, UpdateStates::Checking, UpdateStates::UpToDate,
                                 UpdateStates::UpdateAvailable, UpdateStates::Downloading,
                                 UpdateStates::ReadyToInstall, UpdateStates::Failed>;

// A refused or failed download. The manager's own refusals have the domain "AppUpdateManager" and a code
// from 1001; transport, file and key errors passed through have their own domain and code 0.
struct UpdateError {
    std::string domain;
    int code = 0;
    std::string description;
    bool operator==(const UpdateError&) const = default;
};

class AppUpdateManager {
public:
    static constexpr const char* kDomain = "AppUpdateManager";
    static constexpr int kDigestMismatch = 1001;
    static constexpr int kMissingSignature = 1002;
    static constexpr int kBadSignature = 1003;
    static constexpr int kNotHttps = 1004;
    static constexpr int kDownloadFailed = 1005;
    static constexpr int kLargerThanAnnounced = 1006;
    // The feed used when the build names no https feed.
    static constexpr const char* kDefaultFeedURL = "https://zerva.invalid/appcast.xml";

    // Shows a checked package to the user; never runs it. Called on the thread of downloadAndVerify.
    using RevealPackage = std::function<void(const Path& package)>;

    struct Dependencies {
        std::shared_ptr<HttpClient> http;
        // The private folder for packages (made 0700 when missing); empty: $XDG_CACHE_HOME/Zerva/updates
        // (~/.cache/Zerva/updates when that variable is unset or not absolute).
        Path downloadFolder;
        // Empty: xdg-open on the package's folder.
        RevealPackage reveal;
    };

    AppUpdateManager(AppUpdateSettings settings, Dependencies dependencies);

    std::string configuredFeedURL() const;
    std::optional<std::string> configuredPublicKeyBase64() const;
    const std::string& currentShortVersion() const { return settings_.shortVersion; }
    const std::string& currentBuildVersion() const { return settings_.buildVersion; }
    const Path& downloadFolder() const { return downloadFolder_; }

    // upToDate, updateAvailable or failed; never anything else. `feedURL` absent: configuredFeedURL().
    UpdateState checkForUpdates(std::optional<std::string> feedURL = std::nullopt, std::stop_token stop = {}) const;

    // Downloads, checks and shows the package; its path, or why it was refused. A package that fails a
    // check stays where it is, unshown.
    std::variant<Path, UpdateError> downloadAndVerify(const AppcastReleaseItem& item,
                                                      const std::optional<std::string>& publicKeyBase64,
                                                      std::stop_token stop = {}) const;

    // The digest (when one is expected) and always the signature of the whole file.
    static std::optional<UpdateError> verifyDownloadedFile(const Path& file,
                                                           const std::optional<std::string>& expectedSHA256,
                                                           const std::optional<std::string>& edSignatureBase64,
                                                           const std::optional<std::string>& publicKeyBase64);

    // The file name a package is stored under: the download address's last path component, decoded, when
    // it is a plain name (not empty, ".", "..", nor holding "/" or NUL); else "Zerva-<version>.tar.gz".
    static std::string packageFileName(const std::string& downloadURL, const std::string& shortVersion);

private:
    // The download folder, made or repaired to a directory of this user with mode 0700.
    std::optional<UpdateError> preparePrivateFolder() const;

    AppUpdateSettings settings_;
    std::shared_ptr<HttpClient> http_;
    Path downloadFolder_;
    RevealPackage reveal_;
};

// The RevealPackage that opens the package's folder with xdg-open (found on PATH), bounded in time.
AppUpdateManager::RevealPackage xdgOpenPackageFolder();

} // namespace zerva
