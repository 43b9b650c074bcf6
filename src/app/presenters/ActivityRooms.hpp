#pragma once
// The activity page's phone-started rooms section, from the view model's QML forms (spaceRooms,
// allSpaceLiveAgents, config): which rooms are listed (live or holding a message, the first four), and for
// each its dot, folder label, member icons, live line and last three messages. Pure.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace zerva::ActivityRooms {

inline constexpr int kShownRooms = 4;
inline constexpr int kShownMembers = 4;
inline constexpr int kShownMessages = 3;

// {visible, rows}; each row {id, name, folder, live, memberKinds, liveAgents ({agentID, text}), messages
// ({id, senderName, content}), showsSeparator}.
QVariantMap present(const QVariantList& spaceRooms, const QVariantMap& allSpaceLiveAgents, const QVariantMap& config);

// "就绪", "分析中", "施工中", "排队中" for idle, reading, writing, queued; the raw value otherwise.
QString phaseLabel(const QString& phase);

} // namespace zerva::ActivityRooms
