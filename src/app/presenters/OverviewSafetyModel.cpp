/*
 * Derives the safety card from the list of statuses the view model publishes, and animates
 * cool-downs between publications. When new statuses arrive, their time is noted and `changed` is
 * emitted, which also runs `reschedule`. While the card is open and something cools down, the
 * timer emits `tilesChanged` each second, and `tiles` subtracts the time passed from the published
 * remainder. The view model is thus not asked to publish every second. Resets and the guard switch
 * are passed on by name.
 */
#include "app/presenters/OverviewSafetyModel.hpp"

#include "core/safety/SafetyPolicy.hpp"

#include <QDateTime>
#include <cmath>
#include <limits>

namespace zerva {
namespace {

// The order here is the order of the tiles. Each string must equal the "bucket" field of its
// status, or the tile shows as normal.
const char* const kTileBuckets[] = {"googleAgy", "openaiCodex", "anthropicClaude", "hermes"};

bool isAlertState(const QString& state) {
    return state == QLatin1String("cooling_down") || state == QLatin1String("circuit_open");
}

} // namespace

OverviewSafetyModel::OverviewSafetyModel(QObject* parent) : OverviewSafetyModel(nullptr, {}, parent) {}

OverviewSafetyModel::OverviewSafetyModel(QObject* vm, Clock clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); })) {
    // Both connections come before `setVm`, so its first `changed` can already start the timer for
    // a cool-down in progress.
    connect(&ticker_, &QTimer::timeout, this, &OverviewSafetyModel::tick);
    connect(this, &OverviewSafetyModel::changed, this, &OverviewSafetyModel::reschedule);
    setVm(vm);
}

void OverviewSafetyModel::reschedule() {
    // Only a cool-down counts down on its own; every other change of the tiles comes with new statuses.
    if (!expanded() || refreshIntervalMs() != 1000) {
        ticker_.stop();
        return;
    }
    // A new schedule from now, as the statuses or the choice changed.
    ticker_.start(refreshIntervalMs());
}

void OverviewSafetyModel::setVm(QObject* vm) {
    if (vm == vm_.object()) return;
    vm_ = ViewModelAccess(vm);
    snapshotAt_ = clock_();
    vm_.watch({"safetyStatuses"}, this, [this] {
        // Set before the signals, because `tiles` measures elapsed time from it as soon as a view
        // reads again.
        snapshotAt_ = clock_();
        emit changed();
        emit tilesChanged();
    });
    // A configuration change must not renew `snapshotAt_`. With 30 s published and 12 s passed,
    // the tile shows 18; renewing would send it back to 30.
    vm_.watch({"config"}, this, [this] { emit changed(); });
    emit vmChanged();
    emit changed();
    emit tilesChanged();
}

bool OverviewSafetyModel::alert() const {
    for (const QVariant& status : itemsOf(vm_.read("safetyStatuses")))
        if (isAlertState(fieldOf(status, "state").toString())) return true;
    return false;
}

QString OverviewSafetyModel::statusText() const {
    if (alert()) return QStringLiteral("存在冷却或熔断");
    const double interval = fieldOf(vm_.readKey("config", "safetyPolicy"), "minIntervalSeconds").toDouble();
    // A value that is no whole number of seconds in range shows no figure at all.
    if (!std::isfinite(interval) || std::fabs(interval) > std::numeric_limits<int>::max()) return QStringLiteral("正常");
    // The cast drops the fraction, so 2.9 shows as "2s". It relies on the range check above, since
    // converting a double that does not fit an int is undefined.
    return QStringLiteral("正常 · 最小间隔 ") + QString::number(static_cast<int>(interval)) + QStringLiteral("s");
}

bool OverviewSafetyModel::guardEnabled() const {
    return fieldOf(vm_.readKey("config", "safetyPolicy"), "enabled").toBool();
}

// One cooling bucket is enough for the one-second pace. `reschedule` compares with this same 1000,
// so the two must change together.
int OverviewSafetyModel::refreshIntervalMs() const {
    for (const QVariant& status : itemsOf(vm_.read("safetyStatuses")))
        if (fieldOf(status, "state").toString() == QLatin1String("cooling_down")) return 1000;
    return 60000;
}

// The first match wins. Without one the map is empty, its state reads as an empty string, and the
// tile keeps its normal label.
QVariantMap OverviewSafetyModel::statusOf(const QString& bucket) const {
    for (const QVariant& status : itemsOf(vm_.read("safetyStatuses")))
        if (fieldOf(status, "bucket").toString() == bucket) return status.toMap();
    return {};
}

QVariantList OverviewSafetyModel::tiles() const {
    const double elapsed = static_cast<double>(clock_() - snapshotAt_) / 1000.0;
    QVariantList tiles;
    for (const char* raw : kTileBuckets) {
        const QString bucket = QString::fromLatin1(raw);
        const QVariantMap status = statusOf(bucket);
        const QString state = status.value("state").toString();
        QString label = QStringLiteral("正常");
        QString role = QStringLiteral("statusPositive");
        bool canReset = false;
        if (state == QLatin1String("running")) {
            label = QStringLiteral("运行中");
            role = QStringLiteral("accent");
        } else if (state == QLatin1String("circuit_open")) {
            label = QStringLiteral("已熔断");
            role = QStringLiteral("statusDanger");
            canReset = true;
        } else if (state == QLatin1String("cooling_down")) {
            // Rounded up so that the last part of a second still counts: 30 s published and 12.4 s
            // passed leave 17.6, shown as 18. Once the result reaches 0 the tile turns normal by
            // itself, without new statuses.
            const double left = std::ceil(status.value("cooldown_remaining_seconds").toDouble() - elapsed);
            if (left > 0) {
                label = QStringLiteral("冷却中 (") + QString::number(static_cast<qint64>(left)) + QStringLiteral("s)");
                role = QStringLiteral("statusWarning");
                canReset = true;
            }
        }
        // A bucket name the policy code does not know is shown as it stands.
        const std::optional<AccountBucket> known = accountBucketFromRaw(raw);
        tiles << QVariantMap{{"bucket", bucket},
                             {"displayName", known ? QString::fromUtf8(displayName(*known).data(),
                                                                       static_cast<int>(displayName(*known).size()))
                                                   : bucket},
                             {"label", label},
                             {"role", role},
                             {"canReset", canReset}};
    }
    return tiles;
}

// During an alert this changes only the stored choice; the card stays open and follows the choice
// once the alert ends.
void OverviewSafetyModel::toggleExpanded() {
    userExpanded_ = !userExpanded_;
    emit changed();
}

void OverviewSafetyModel::setGuardEnabled(bool enabled) {
    // Carries only the field that changes, not the whole policy.
    const QVariantMap change{{"enabled", enabled}};
    vm_.call("updateSafetyPolicy", Q_ARG(QVariantMap, change));
}

void OverviewSafetyModel::resetBucket(const QString& bucket) {
    vm_.call("resetSafetyBucket", Q_ARG(QString, bucket));
}

} // namespace zerva
