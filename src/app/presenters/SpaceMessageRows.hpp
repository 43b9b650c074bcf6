#pragma once
// The rows of a room's conversation as the page draws them: one map per stored message and one per live
// agent turn, carrying only what the row shows (its kind, texts, icon kind, hand-off label).
#include "core/models/SpaceRoom.hpp"

#include <QVariantMap>

namespace zerva::SpaceMessageRows {

// id, kind ("user", "agent", "change", "notice"), content, senderName, iconKind, model, handoff, reasoning,
// isError, title (the change card's).
QVariantMap messageRow(const SpaceMessage& message);
// id (the agent's), kind "live", iconKind, displayName, queued, handoff, reasoning, text, placeholder.
QVariantMap liveRow(const SpaceLiveAgentState& state);

} // namespace zerva::SpaceMessageRows
