// The activity page's header and live runs section.
#include "app/presenters/ActivityLiveRuns.hpp"

#include <cmath>

namespace zerva::ActivityLiveRuns {

// Iterating the map yields its values, the agent lists. Two live runs and rooms with 1 and 3
// agents give 6; a value that is not a list adds 0.
int runningCount(const QVariantList& liveActiveRuns, const QVariantMap& allSpaceLiveAgents) {
    qsizetype count = liveActiveRuns.size();
    for (const QVariant& agents : allSpaceLiveAgents)
        count += agents.toList().size();
    return static_cast<int>(count);
}

// The count covers runs and room agents, but the rows come from the runs alone. With no run and
// two room agents, the subtitle says 2 and the stop buttons show above an empty list, while the
// hint stays hidden.
QVariantMap present(const QVariantList& liveActiveRuns, const QVariantMap& allSpaceLiveAgents, double now) {
    const int n = runningCount(liveActiveRuns, allSpaceLiveAgents);
    QVariantList rows;
    for (qsizetype i = 0; i < liveActiveRuns.size(); ++i) {
        const QVariantMap run = liveActiveRuns.at(i).toMap();
        rows.append(QVariantMap{
            {QStringLiteral("sessionID"), run.value(QStringLiteral("sessionID")).toString()},
            {QStringLiteral("agentName"), run.value(QStringLiteral("agentName")).toString()},
            {QStringLiteral("agentKind"), run.value(QStringLiteral("agentKind")).toString()},
            {QStringLiteral("folder"), lastPathComponent(run.value(QStringLiteral("cwd")).toString())},
            {QStringLiteral("elapsed"),
             QStringLiteral("· ") + elapsedText(run.value(QStringLiteral("startedAt")).toDouble(), now)},
            {QStringLiteral("promptPreview"), run.value(QStringLiteral("promptPreview")).toString()},
            {QStringLiteral("showsSeparator"), i < liveActiveRuns.size() - 1}});
    }
    return QVariantMap{
        {QStringLiteral("count"), n},
        {QStringLiteral("subtitle"), n == 0 ? QStringLiteral("安静守护中 · 当前无活跃任务")
                                            : QString::number(n) + QStringLiteral(" 个远程任务正在执行")},
        {QStringLiteral("statusRole"), n >= 1 ? QStringLiteral("statusPositive") : QStringLiteral("inkSoft")},
        {QStringLiteral("statusOpacity"), n >= 1 ? 1.0 : 0.45},
        {QStringLiteral("showsStop"), n >= 1},
        {QStringLiteral("showsHint"), liveActiveRuns.isEmpty() && n == 0},
        {QStringLiteral("rows"), rows}};
}

QString lastPathComponent(const QString& path) {
    QString trimmed = path;
    // Trailing slashes must go first, or the last section of "/a/b/" would be empty. One character
    // is always left, so "/" and "//" both end as "/" and are returned by the check below.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == QStringLiteral("/")) return trimmed;
    return trimmed.section(QLatin1Char('/'), -1);
}

// Both values are in seconds. The difference is rounded down, so 59.9 reads as 59 seconds and 90
// as 1 minute; less than one second, or a start later than `now`, gives the first text. Days are
// the largest unit, with no switch to a date.
QString elapsedText(double startedAt, double now) {
    const auto seconds = static_cast<int64_t>(std::floor(now - startedAt));
    if (seconds < 1) return QStringLiteral("刚刚");
    if (seconds < 60) return QString::number(seconds) + QStringLiteral(" 秒前");
    if (seconds < 3600) return QString::number(seconds / 60) + QStringLiteral(" 分钟前");
    if (seconds < 86400) return QString::number(seconds / 3600) + QStringLiteral(" 小时前");
    return QString::number(seconds / 86400) + QStringLiteral(" 天前");
}

} // namespace zerva::ActivityLiveRuns
