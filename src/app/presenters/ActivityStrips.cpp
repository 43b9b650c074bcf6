// The activity page's power guard and safety strips.
#include "app/presenters/ActivityStrips.hpp"

namespace zerva::ActivityStrips {

namespace {

struct Option {
    const char* label;
    double value;
};
// In both tables 0 stands for no limit and comes first. A missing setting also reads as 0, so a
// config without a safety policy selects the first entry.
constexpr Option kBudgets[] = {{"不限预算", 0}, {"日上限 $5", 5}, {"日上限 $15", 15}, {"日上限 $30", 30}, {"日上限 $50", 50}};
constexpr Option kSteps[] = {{"步数不限", 0}, {"25 步熔断", 25}, {"50 步熔断", 50}, {"100 步熔断", 100}};

template <size_t N> QVariantList optionList(const Option (&options)[N]) {
    QVariantList list;
    for (const Option& option : options)
        list.append(QVariantMap{{QStringLiteral("label"), QString::fromUtf8(option.label)},
                                {QStringLiteral("value"), option.value}});
    return list;
}

// Positions match those of optionList, as both walk the same table. The exact comparison works
// because the table holds small whole numbers, which a double represents exactly. A value that is
// not offered, such as a budget of 20, gives -1: no entry is selected.
template <size_t N> int indexOf(const Option (&options)[N], double value) {
    for (size_t i = 0; i < N; ++i)
        if (options[i].value == value) return static_cast<int>(i);
    return -1;
}

// A missing policy gives an empty map, from which the two readers below get 0.
QVariantMap policyOf(const QVariantMap& config) {
    return config.value(QStringLiteral("safetyPolicy")).toMap();
}

double budgetOf(const QVariantMap& config) {
    return policyOf(config).value(QStringLiteral("dailyBudgetUSD")).toDouble();
}

qint64 stepsOf(const QVariantMap& config) {
    return policyOf(config).value(QStringLiteral("maxToolStepsPerTurn")).toLongLong();
}

} // namespace

// Active outranks enabled for the dot: preventing sleep right now shows positive, switched on but
// not active shows the accent colour, and neither shows a faded dot.
QVariantMap power(const QVariantMap& powerSnapshot) {
    const bool active = powerSnapshot.value(QStringLiteral("prevent_sleep_active")).toBool();
    const bool enabled = powerSnapshot.value(QStringLiteral("prevent_sleep_enabled")).toBool();
    return QVariantMap{
        {QStringLiteral("dotRole"), active    ? QStringLiteral("statusPositive")
                                    : enabled ? QStringLiteral("accent")
                                              : QStringLiteral("inkSoft")},
        {QStringLiteral("dotOpacity"), active || enabled ? 1.0 : 0.4},
        {QStringLiteral("label"), powerSnapshot.value(QStringLiteral("compact_label")).toString()},
        {QStringLiteral("enabled"), enabled}};
}

QString usageSummary(double todayUSD, double dailyBudgetUSD, double sevenDayUSD, qint64 todayTurns) {
    // QString::asprintf formats as the C locale does.
    if (dailyBudgetUSD > 0)
        return QString::asprintf("今日估算 $%.2f / 上限 $%.0f · %lld 轮", todayUSD, dailyBudgetUSD,
                                 static_cast<long long>(todayTurns));
    return QString::asprintf("今日估算 $%.2f · 7 日 $%.2f · %lld 轮", todayUSD, sevenDayUSD,
                             static_cast<long long>(todayTurns));
}

// Joins three sources: the config supplies the selected limits, the usage snapshot the sums, and
// the statuses the warnings. One abnormal status is enough to turn the dot to the warning colour.
QVariantMap safety(const QVariantMap& config, const QVariantMap& usageSnapshot, const QVariantList& safetyStatuses) {
    QVariantList abnormal;
    for (const QVariant& entry : safetyStatuses) {
        const QVariantMap status = entry.toMap();
        const QString state = status.value(QStringLiteral("state")).toString();
        // Just these two states count as abnormal; a status in another state is left out of the
        // list.
        if (state != QStringLiteral("cooling_down") && state != QStringLiteral("circuit_open")) continue;
        abnormal.append(QVariantMap{{QStringLiteral("bucket"), status.value(QStringLiteral("bucket"))},
                                    {QStringLiteral("displayName"), status.value(QStringLiteral("display_name"))}});
    }
    const double budget = budgetOf(config);
    return QVariantMap{
        {QStringLiteral("dotRole"), abnormal.isEmpty() ? QStringLiteral("statusPositive") : QStringLiteral("statusWarning")},
        {QStringLiteral("summary"),
         usageSummary(usageSnapshot.value(QStringLiteral("today_estimated_usd")).toDouble(), budget,
                      usageSnapshot.value(QStringLiteral("seven_day_estimated_usd")).toDouble(),
                      usageSnapshot.value(QStringLiteral("today_turns")).toLongLong())},
        {QStringLiteral("budgetOptions"), optionList(kBudgets)},
        {QStringLiteral("budgetIndex"), indexOf(kBudgets, budget)},
        {QStringLiteral("stepOptions"), optionList(kSteps)},
        {QStringLiteral("stepIndex"), indexOf(kSteps, static_cast<double>(stepsOf(config)))},
        {QStringLiteral("abnormal"), abnormal}};
}

// A choice in one menu yields both limits, with the other read from the current config. Picking
// $15 while the config holds 50 steps gives {15, 50}, so the step limit is carried along and not
// reset.
Limits forBudgetChoice(const QVariantMap& config, double budget) {
    return Limits{budget, stepsOf(config)};
}

// The mirror case: the new step limit goes with the budget already configured.
Limits forStepChoice(const QVariantMap& config, qint64 steps) {
    return Limits{budgetOf(config), steps};
}

} // namespace zerva::ActivityStrips
