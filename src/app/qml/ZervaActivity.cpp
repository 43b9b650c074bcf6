/*
 * Gives QML the activity presenters' answers as variant maps and builds the console and log
 * models. The only state is a one-second timer. liveRuns starts or stops it according to the runs
 * it is given, and each tick emits nowChanged, so a binding that passes `now` to liveRuns is
 * evaluated again with the new time. The other queries leave the timer alone.
 */
#include "app/qml/ZervaActivity.hpp"
#include "app/presenters/ActivityLiveRuns.hpp"
#include "app/presenters/ActivityRooms.hpp"
#include "app/presenters/ActivityStrips.hpp"
#include "app/presenters/ActivityWorkspaces.hpp"
#include "platform/Paths.hpp"

#include <QDateTime>
#include <QFileDialog>
#include <QQmlEngine>

namespace zerva {

namespace {
// Both menu choices are returned in this form, so the result carries both limits and not just the
// one picked.
QVariantMap limitsMap(const ActivityStrips::Limits& limits) {
    return QVariantMap{{QStringLiteral("dailyBudgetUSD"), limits.dailyBudgetUSD},
                       {QStringLiteral("maxToolSteps"), limits.maxToolSteps}};
}
} // namespace

ZervaActivity::ZervaActivity(QObject* parent) : QObject(parent), clock_(new QTimer(this)) {
    // The timer is only configured here; it stays idle until liveRuns sees something running.
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &ZervaActivity::nowChanged);
}

double ZervaActivity::now() const {
    // Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5 s.
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

QString ZervaActivity::home() {
    return QString::fromStdString(Paths::homeDirectory().string());
}

QVariantMap ZervaActivity::liveRuns(const QVariantList& liveActiveRuns, const QVariantMap& allSpaceLiveAgents,
                                    double now) const {
    // The elapsed times need the clock only while something runs; the binding asks again when the runs
    // change, which starts or stops it.
    bool running = !liveActiveRuns.isEmpty();
    // A space whose list is empty does not count as running, so the values are examined and not
    // just the map's size. The loop ends at the first list with an entry.
    for (auto it = allSpaceLiveAgents.begin(); !running && it != allSpaceLiveAgents.end(); ++it)
        running = !it.value().toList().isEmpty();
    // start() on an active timer begins its interval anew, so without this check calls arriving
    // faster than once a second would keep putting off the tick.
    if (running && !clock_->isActive())
        clock_->start();
    else if (!running && clock_->isActive())
        clock_->stop();
    // Uses the caller's `now` and not the clock, so the result follows from the arguments alone.
    return ActivityLiveRuns::present(liveActiveRuns, allSpaceLiveAgents, now);
}

QVariantMap ZervaActivity::powerStrip(const QVariantMap& powerSnapshot) const {
    return ActivityStrips::power(powerSnapshot);
}

QVariantMap ZervaActivity::safetyStrip(const QVariantMap& config, const QVariantMap& usageSnapshot,
                                       const QVariantList& safetyStatuses) const {
    return ActivityStrips::safety(config, usageSnapshot, safetyStatuses);
}

QVariantMap ZervaActivity::budgetChoice(const QVariantMap& config, double budget) const {
    return limitsMap(ActivityStrips::forBudgetChoice(config, budget));
}

QVariantMap ZervaActivity::stepChoice(const QVariantMap& config, qint64 steps) const {
    return limitsMap(ActivityStrips::forStepChoice(config, steps));
}

QVariantMap ZervaActivity::rooms(const QVariantList& spaceRooms, const QVariantMap& allSpaceLiveAgents,
                                 const QVariantMap& config) const {
    return ActivityRooms::present(spaceRooms, allSpaceLiveAgents, config);
}

QVariantMap ZervaActivity::workspaces(const QVariantList& matrix, const QString& searchQuery,
                                      const QVariantMap& selectedAgentByWorkspace, const QVariantMap& config,
                                      const QString& home) const {
    return ActivityWorkspaces::present(matrix, searchQuery, selectedAgentByWorkspace, config, home);
}

} // namespace zerva

namespace zerva {

QString ZervaActivity::chooseFolder() const {
    return QFileDialog::getExistingDirectory(nullptr, QStringLiteral("添加目录"), QString(),
                                             QFileDialog::ShowDirsOnly);
}

} // namespace zerva

namespace zerva {

QObject* ZervaActivity::workspaceConsole(QObject* owner) const {
    // `owner` must not be null: without a parent, and with C++ ownership set below, nothing would
    // delete the model.
    auto* console = new WorkspaceConsoleModel(owner);
    // Its owner item deletes it; the JavaScript heap must not.
    QQmlEngine::setObjectOwnership(console, QQmlEngine::CppOwnership);
    return console;
}

QObject* ZervaActivity::runLog(QObject* vm, QObject* owner) const {
    auto* log = new RunLogModel(owner);
    // Set before the log is returned, so QML never sees one without its `vm` assigned.
    log->setVm(vm);
    QQmlEngine::setObjectOwnership(log, QQmlEngine::CppOwnership);
    return log;
}

} // namespace zerva
