#pragma once
// The activity page's header and live runs section, from the view model's QML forms: the running count
// (live runs plus every live room agent), the subtitle and status colour, whether the stop buttons and the
// hint show, and one row per run with its folder label and elapsed time. Pure.
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>

namespace zerva::ActivityLiveRuns {

// Live runs plus the entries of every list of `allSpaceLiveAgents`.
int runningCount(const QVariantList& liveActiveRuns, const QVariantMap& allSpaceLiveAgents);

// {count, subtitle, statusRole, statusOpacity, showsStop, showsHint, rows}; each row {sessionID, agentName,
// agentKind, folder, elapsed, promptPreview, showsSeparator}. `now` in Unix seconds.
QVariantMap present(const QVariantList& liveActiveRuns, const QVariantMap& allSpaceLiveAgents, double now);

// The last path component as stored ("" for an empty path; "/a/b/" gives "b").
QString lastPathComponent(const QString& path);

// A past moment relative to now: "刚刚", "N 秒前", "N 分钟前", "N 小时前", "N 天前".
QString elapsedText(double startedAt, double now);

} // namespace zerva::ActivityLiveRuns
