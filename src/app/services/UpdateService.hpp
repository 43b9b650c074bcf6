#pragma once
// What the settings sheet asks of the update manager: a check of the configured feed and the download
// and verification of one release. Results arrive on the main thread through the callbacks.
#include <QString>
#include <functional>
#include <memory>

namespace zerva {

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
    virtual void download(const QString& shortVersion, std::function<void(UpdateDownloadResult)> done) = 0;
    virtual void open(const QString& file) = 0;
};

// Stand-in until the update manager is wired into the app: every check fails with a plain message.
std::shared_ptr<UpdateService> makeUnavailableUpdateService();

} // namespace zerva
