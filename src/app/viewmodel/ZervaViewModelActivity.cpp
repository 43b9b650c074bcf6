// The activity page's operations: safety limits and bucket resumes, the sleep-prevention switch, stopping
// one room, the hand-added workspaces, an agent's default model and emptying the run log.
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/safety/PowerGuardManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "platform/Text.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace zerva {
namespace {

// A page's value in the JSON form the engine records decode from.
Json jsonOf(const QVariant& value) {
    const QByteArray text = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return Json::parse(text.toStdString()).at(0);
}

} // namespace

void ZervaViewModel::updateSafetyBudget(double dailyBudgetUSD, qint64 maxToolSteps) {
    // A negative amount means no limit, stored as 0; so is one that is not a finite number, which the
    // configuration file could not hold.
    const double budget = std::isfinite(dailyBudgetUSD) && dailyBudgetUSD > 0 ? dailyBudgetUSD : 0.0;
    const int64_t steps = std::max<int64_t>(0, maxToolSteps);
    updateSafetyPolicy([&](SafetyPolicy& policy) {
        policy.dailyBudgetUSD = budget;
        policy.maxToolStepsPerTurn = steps;
    });
    // The values now in force, so the log never contradicts the stored policy.
    const SafetyPolicy& stored = config_.safetyPolicy;
    appendLog(PylonLogEntry::Level::info, "Budget",
              QString::asprintf("已更新护盾：日预算 $%.2f / 步数上限 %lld", stored.dailyBudgetUSD,
                                static_cast<long long>(stored.maxToolStepsPerTurn))
                  .toStdString());
}

void ZervaViewModel::updateSafetyPolicy(const std::function<void(SafetyPolicy&)>& change) {
    setConfig(configStore_->update([&](ZervaConfig& config) { change(config.safetyPolicy); }));
    setSafetyStatuses(coordinator_->safetyGuard().snapshot());
}

void ZervaViewModel::updateSafetyPolicy(const QVariantMap& change) {
    Json stored = config_.safetyPolicy;
    for (auto it = change.cbegin(); it != change.cend(); ++it) {
        const std::string key = it.key().toStdString();
        if (!stored.contains(key)) return;
        stored[key] = jsonOf(it.value());
    }
    SafetyPolicy policy;
    try {
        policy = stored.get<SafetyPolicy>();
    } catch (const std::exception&) {
        return;
    }
    updateSafetyPolicy([&](SafetyPolicy& current) { current = policy; });
}

void ZervaViewModel::resetSafetyBucket(const QString& bucket) {
    const std::optional<AccountBucket> parsed = accountBucketFromRaw(bucket.toStdString());
    if (!parsed) return;
    coordinator_->safetyGuard().resetBucket(*parsed);
    setSafetyStatuses(coordinator_->safetyGuard().snapshot());
    appendLog(PylonLogEntry::Level::info, "Safety", "已手动恢复调用：" + std::string(displayName(*parsed)));
}

void ZervaViewModel::setPreventSleepEnabled(bool enabled) {
    // The guard reports its new snapshot through its callback; the page redraws from that.
    powerGuard_->setPreventSleepEnabled(enabled);
}

void ZervaViewModel::stopActivityRoom(const QString& roomID) {
    // A room that is gone or has nothing running is no error here.
    spaceOrchestrator().stopRoom(roomID.toStdString(), true);
    reloadSpaces();
    appendLog(PylonLogEntry::Level::warning, "Guard", "已停止协作空间运行中任务");
}

bool ZervaViewModel::canListFolder(const std::string& folder) {
    if (::access(folder.c_str(), R_OK) != 0) return false;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    ::closedir(dir);
    return true;
}

void ZervaViewModel::addWorkspace(const QString& path) {
    const std::string folder = NativeSessionReader::normalizePath(path.toStdString());
    if (folder.empty()) return;
    if (!WorkspaceFilter::isValidUserWorkspace(folder)) {
        appendLog(PylonLogEntry::Level::warning, "Workspace", "已忽略无效或 Agent 临时目录：" + folder);
        return;
    }
    setConfig(configStore_->update([&](ZervaConfig& config) {
        if (std::find(config.workspaces.begin(), config.workspaces.end(), folder) == config.workspaces.end())
            config.workspaces.insert(config.workspaces.begin(), folder);
    }));
    refreshWorkspaceMatrix();
    const bool listable = workspaceListable_ ? workspaceListable_(folder) : canListFolder(folder);
    if (listable) return;
    // Kept all the same: the user grants access and the folder works from then on.
    setPermissionPromptReason(QString::fromStdString("无法读取工作区目录「" + folder +
                                                     "」，请授予文件夹或完全磁盘访问权限。"));
    refreshPermissions(false, true);
    setShowPermissionsGuide(true);
}

void ZervaViewModel::removeWorkspace(const QString& path) {
    const std::string folder = NativeSessionReader::normalizePath(path.toStdString());
    setConfig(configStore_->update([&](ZervaConfig& config) {
        std::erase_if(config.workspaces,
                      [&](const std::string& stored) { return NativeSessionReader::normalizePath(stored) == folder; });
    }));
    refreshWorkspaceMatrix();
}

void ZervaViewModel::clearLogs() {
    setLogs({});
}

} // namespace zerva
