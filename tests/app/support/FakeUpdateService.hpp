#pragma once
// The update manager as the settings sheet sees it, held by the test: it keeps the callbacks, so the test
// decides when and how a check or a download ends, and records what was downloaded and opened.
#include "app/services/UpdateService.hpp"

#include <QStringList>

namespace zerva::test {

class FakeUpdateService final : public UpdateService {
public:
    std::function<void(UpdateCheckResult)> pendingCheck;
    std::function<void(UpdateDownloadResult)> pendingDownload;
    QString downloaded;
    QStringList opened;
    void check(std::function<void(UpdateCheckResult)> done) override { pendingCheck = std::move(done); }
    void download(const QString& version, std::function<void(UpdateDownloadResult)> done) override {
        downloaded = version;
        pendingDownload = std::move(done);
    }
    void open(const QString& file) override { opened << file; }
    QString currentShortVersion() const override { return QStringLiteral("1.0.0"); }
    QString currentBuildVersion() const override { return QStringLiteral("7"); }
};

} // namespace zerva::test
