#pragma once
// What the settings sheet asks of the update manager: a check of the configured feed, the download and
// verification of the release that check found, and opening a verified package again. The manager's work
// runs off the main thread; results arrive on the main thread through the callbacks, and are dropped when
// the service is gone by then.
#include <QString>
#include <functional>
#include <memory>

namespace zerva {

class AppUpdateManager;

struct UpdateCheckResult {
    enum class Kind { upToDate, updateAvailable, failed };
    Kind kind = Kind::failed;
    QString text; // the current version, the available short version, or the failure message
};

struct UpdateDownloadResult {
    bool ok = false;
    QString file;    // the verified package (ok)
    QString message; // the failure's description (not ok)
};

class UpdateService {
public:
    virtual ~UpdateService() = default;
    virtual void check(std::function<void(UpdateCheckResult)> done) = 0;
    // `shortVersion`: the release the last check offered.
    virtual void download(const QString& shortVersion, std::function<void(UpdateDownloadResult)> done) = 0;
    // Checks the package again and shows it; a package that fails is not shown.
    virtual void open(const QString& file) = 0;
    // The running app's version and build, as the about card shows them.
    virtual QString currentShortVersion() const = 0;
    virtual QString currentBuildVersion() const = 0;
};

// The service over the update manager; its worker threads are stopped and joined when it goes. Main
// thread only.
std::shared_ptr<UpdateService> makeAppUpdateService(std::shared_ptr<const AppUpdateManager> manager);

} // namespace zerva
