// The activity page's phone-started rooms section.
#include "app/presenters/ActivityRooms.hpp"
#include "app/presenters/ActivityLiveRuns.hpp"

#include <algorithm>

namespace zerva::ActivityRooms {

namespace {

// The first profile with the id wins. An unknown id and a profile without a kind both give an
// empty string, which the caller takes as no icon.
QString kindOfAgent(const QVariantList& agents, const QString& id) {
    for (const QVariant& agent : agents) {
        const QVariantMap profile = agent.toMap();
        if (profile.value(QStringLiteral("id")).toString() == id) return profile.value(QStringLiteral("kind")).toString();
    }
    return {};
}

} // namespace

QString phaseLabel(const QString& phase) {
    if (phase == QStringLiteral("idle")) return QStringLiteral("就绪");
    if (phase == QStringLiteral("reading")) return QStringLiteral("分析中");
    if (phase == QStringLiteral("writing")) return QStringLiteral("施工中");
    if (phase == QStringLiteral("queued")) return QStringLiteral("排队中");
    return phase;
}

// Works in two passes: the first filters the rooms in their given order and builds a row for each,
// the second sets the separators. Live agents are looked up by room id, member icons by matching
// member ids against the configured agents.
QVariantMap present(const QVariantList& spaceRooms, const QVariantMap& allSpaceLiveAgents, const QVariantMap& config) {
    const QVariantList agents = config.value(QStringLiteral("agents")).toList();
    QVariantList kept;
    for (const QVariant& entry : spaceRooms) {
        const QVariantMap room = entry.toMap();
        const QString id = room.value(QStringLiteral("id")).toString();
        const QVariantList live = allSpaceLiveAgents.value(id).toList();
        const QVariantList messages = room.value(QStringLiteral("messages")).toList();
        // A room with neither live agents nor messages is skipped and does not use up one of the
        // shown places.
        if (live.isEmpty() && messages.isEmpty()) continue;

        QStringList memberKinds;
        const QStringList members = room.value(QStringLiteral("memberAgentIDs")).toStringList();
        // The limit applies to the members looked at, not to the icons found: if one of the first
        // four has no known kind, three icons show and the fifth member does not move up.
        for (qsizetype i = 0; i < std::min<qsizetype>(members.size(), kShownMembers); ++i)
            if (const QString kind = kindOfAgent(agents, members.at(i)); !kind.isEmpty()) memberKinds.append(kind);

        QVariantList liveAgents;
        for (const QVariant& agent : live) {
            const QVariantMap state = agent.toMap();
            liveAgents.append(QVariantMap{
                {QStringLiteral("agentID"), state.value(QStringLiteral("agentID"))},
                {QStringLiteral("text"), state.value(QStringLiteral("displayName")).toString() + QStringLiteral(" · ") +
                                             phaseLabel(state.value(QStringLiteral("phase")).toString())}});
        }

        QVariantList shownMessages;
        // Starts at the last three and keeps their order: 5 messages start at index 2, while 2
        // messages give -1, raised to 0. The sizes are signed, which this subtraction needs.
        for (qsizetype i = std::max<qsizetype>(0, messages.size() - kShownMessages); i < messages.size(); ++i) {
            const QVariantMap message = messages.at(i).toMap();
            QString content = message.value(QStringLiteral("content")).toString();
            // Line feeds become spaces so that a message of several lines reads as one; this
            // changes the local copy, not the room's message.
            content.replace(QLatin1Char('\n'), QLatin1Char(' '));
            shownMessages.append(QVariantMap{{QStringLiteral("id"), message.value(QStringLiteral("id"))},
                                             {QStringLiteral("senderName"), message.value(QStringLiteral("senderName"))},
                                             {QStringLiteral("content"), content}});
        }

        const QString cwd = room.value(QStringLiteral("cwd")).toString();
        kept.append(QVariantMap{{QStringLiteral("id"), id},
                                {QStringLiteral("name"), room.value(QStringLiteral("name"))},
                                {QStringLiteral("folder"), cwd.isEmpty() ? QString() : ActivityLiveRuns::lastPathComponent(cwd)},
                                {QStringLiteral("live"), !live.isEmpty()},
                                {QStringLiteral("memberKinds"), memberKinds},
                                {QStringLiteral("liveAgents"), liveAgents},
                                {QStringLiteral("messages"), shownMessages}});
        // Checked after each append, so the list stops exactly at the limit and later rooms are
        // not examined.
        if (kept.size() == kShownRooms) break;
    }
    // Which row is last is known only after the filtering, so separators wait until now. toMap
    // gives a copy, which has to be written back into the list for the change to stick.
    for (qsizetype i = 0; i < kept.size(); ++i) {
        QVariantMap row = kept.at(i).toMap();
        row.insert(QStringLiteral("showsSeparator"), i < kept.size() - 1);
        kept[i] = row;
    }
    return QVariantMap{{QStringLiteral("visible"), !kept.isEmpty()}, {QStringLiteral("rows"), kept}};
}

} // namespace zerva::ActivityRooms
