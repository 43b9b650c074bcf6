#include "app/services/UpdateService.hpp"

namespace zerva {
namespace {

class UnavailableUpdateService final : public UpdateService {
public:
    void check(std::function<void(UpdateCheckResult)> done) override {
        done({UpdateCheckResult::Kind::failed, QStringLiteral("检查更新失败：此版本未配置更新源")});
    }
    void download(const QString&, std::function<void(UpdateDownloadResult)> done) override {
        done({false, {}, QStringLiteral("此版本未配置更新源")});
    }
    void open(const QString&) override {}
};

} // namespace

std::shared_ptr<UpdateService> makeUnavailableUpdateService() {
    return std::make_shared<UnavailableUpdateService>();
}

} // namespace zerva
