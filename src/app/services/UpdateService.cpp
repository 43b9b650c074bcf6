/*
 * Runs update checks, downloads and re-verification on worker threads and brings the results of
 * checks and downloads back through hopTo. The three steps build on each other: a check records
 * the release it found in offered_, download accepts only versions recorded there and records the
 * verified file in downloaded_, and open accepts only files recorded there. Both maps are touched
 * only by the public methods and the hopped callbacks, not by the job bodies, so they carry no
 * lock.
 */
#include "app/services/UpdateService.hpp"

#include "app/services/MainThreadHop.hpp"
#include "app/viewmodel/BackgroundWork.hpp"
#include "core/update/AppUpdateManager.hpp"

#include <QObject>
#include <map>

namespace zerva {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

class AppUpdateService final : public UpdateService {
public:
    explicit AppUpdateService(std::shared_ptr<const AppUpdateManager> manager)
        : manager_(std::move(manager)) {}
    // The destructor body runs before any member is destroyed, so a job that is still finishing
    // can use context_.
    ~AppUpdateService() override { work_.stopAndJoin(); }

    void check(std::function<void(UpdateCheckResult)> done) override {
        // The job holds its own reference to the manager and its own copy of the callback.
        work_.start([this, manager = manager_, done = std::move(done)](std::stop_token stop) {
            UpdateState state = manager->checkForUpdates(std::nullopt, stop);
            hopTo(&context_, [this, state = std::move(state), done] {
                // A state that matches none of the branches leaves the default, Kind::failed with
                // empty text, and the callback still runs.
                UpdateCheckResult result;
                if (const auto* upToDate = std::get_if<UpdateStates::UpToDate>(&state)) {
                    result = {UpdateCheckResult::Kind::upToDate, qs(upToDate->currentVersion)};
                } else if (const auto* available = std::get_if<UpdateStates::UpdateAvailable>(&state)) {
                    // Kept by short version: finding the same version again replaces the item,
                    // while versions found earlier stay available for download.
                    offered_[qs(available->item.shortVersion)] = available->item;
                    result = {UpdateCheckResult::Kind::updateAvailable, qs(available->item.shortVersion)};
                } else if (const auto* failed = std::get_if<UpdateStates::Failed>(&state)) {
                    result = {UpdateCheckResult::Kind::failed, qs(failed->message)};
                }
                done(result);
            });
        });
    }

    void download(const QString& shortVersion, std::function<void(UpdateDownloadResult)> done) override {
        const auto offered = offered_.find(shortVersion);
        if (offered == offered_.end()) {
            // This answer comes synchronously, before download() returns, unlike the results that
            // arrive by a hop.
            done({false, {}, QStringLiteral("没有可下载的版本 v") + shortVersion});
            return;
        }
        // The release item is copied into the job, so a later check that replaces the map entry
        // does not affect a running download.
        work_.start(
            [this, manager = manager_, item = offered->second, done = std::move(done)](std::stop_token stop) {
                auto outcome = manager->downloadAndVerify(item, manager->configuredPublicKeyBase64(), stop);
                hopTo(&context_, [this, item, outcome = std::move(outcome), done] {
                    if (const auto* error = std::get_if<UpdateError>(&outcome)) {
                        done({false, {}, qs(error->description)});
                        return;
                    }
                    const QString file = QString::fromStdString(std::get<Path>(outcome).string());
                    // Reached only when the manager returned a path instead of an error. The path
                    // string is the key, so open() must be given exactly the text reported here.
                    downloaded_[file] = item;
                    done({true, file, {}});
                });
            });
    }

    void open(const QString& file) override {
        const auto downloaded = downloaded_.find(file);
        // A file that no download of this service produced is ignored without any report.
        if (downloaded == downloaded_.end()) return;
        // The package may have changed on disk since it was checked: it is checked again before it is shown.
        work_.start([manager = manager_, item = downloaded->second,
                     path = Path(file.toStdString())](std::stop_token) {
            // A result that tests true means verification failed, and the job ends without opening
            // the folder.
            if (AppUpdateManager::verifyDownloadedFile(path, item.sha256, item.edSignature,
                                                       manager->configuredPublicKeyBase64()))
                return;
            xdgOpenPackageFolder()(path);
        });
    }

    QString currentShortVersion() const override { return qs(manager_->currentShortVersion()); }
    QString currentBuildVersion() const override { return qs(manager_->currentBuildVersion()); }

private:
    std::shared_ptr<const AppUpdateManager> manager_;
    // The hops' receiver: results reach the service only while it exists.
    QObject context_;
    std::map<QString, AppcastReleaseItem> offered_;
    std::map<QString, AppcastReleaseItem> downloaded_;
    // Last: stopped and joined before anything the jobs use goes.
    BackgroundWork work_;
};

} // namespace

std::shared_ptr<UpdateService> makeAppUpdateService(std::shared_ptr<const AppUpdateManager> manager) {
    return std::make_shared<AppUpdateService>(std::move(manager));
}

} // namespace zerva
