#pragma once
// The activity page's power guard strip and safety and usage strip, from the view model's QML forms
// (powerSnapshot, usageSnapshot, config, safetyStatuses). Numbers are written in the C locale whatever the
// process locale says. Pure.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace zerva::ActivityStrips {

// {dotRole, dotOpacity, label, enabled}.
QVariantMap power(const QVariantMap& powerSnapshot);

// {dotRole, summary, budgetOptions, budgetIndex, stepOptions, stepIndex, abnormal}; options are
// {label, value}, an index is -1 for a stored value that no option has; abnormal rows are {bucket,
// displayName} for buckets cooling down or with an open circuit, in the statuses' order.
QVariantMap safety(const QVariantMap& config, const QVariantMap& usageSnapshot, const QVariantList& safetyStatuses);

// "今日估算 $%.2f / 上限 $%.0f · %d 轮" with a budget above 0, else "今日估算 $%.2f · 7 日 $%.2f · %d 轮".
QString usageSummary(double todayUSD, double dailyBudgetUSD, double sevenDayUSD, qint64 todayTurns);

// The two limits a menu choice sends: the chosen one, and the other as the policy holds it.
struct Limits {
    double dailyBudgetUSD = 0;
    qint64 maxToolSteps = 0;
    bool operator==(const Limits&) const = default;
};
Limits forBudgetChoice(const QVariantMap& config, double budget);
Limits forStepChoice(const QVariantMap& config, qint64 steps);

} // namespace zerva::ActivityStrips
