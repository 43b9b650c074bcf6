/*
 * Turns stored messages and live agent states into the maps that QML draws, leaving the choice of
 * row kind and the hand-off label to SpaceRoomRules. Both functions depend on their argument alone
 * and keep no state.
 */
#include "app/presenters/SpaceMessageRows.hpp"

#include "app/presenters/SpaceRoomRules.hpp"

namespace zerva::SpaceMessageRows {

namespace {
// Passes the size explicitly because a string_view need not end in a null character.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

QVariantMap messageRow(const SpaceMessage& message) {
    const std::string kind = SpaceRoomRules::messageRowKind(message);
    // Optional fields are flattened for QML: a missing sender kind gives the custom agent's icon,
    // missing reasoning an empty string.
    QVariantMap row{{"id", qs(message.id)},
                    {"kind", qs(kind)},
                    {"content", qs(message.content)},
                    {"senderName", qs(message.senderName)},
                    {"iconKind", qs(rawValue(message.senderKind.value_or(AgentKind::customAgent)))},
                    {"model", qs(message.model)},
                    {"handoff", qs(SpaceRoomRules::handoffLabel(message.triggeredBySenderName, message.hopDepth))},
                    {"reasoning", qs(message.reasoning.value_or(std::string()))},
                    {"isError", message.isError}};
    // Other kinds have no title key at all. Without a triggering name the card reads "工作区变更 ·
    // Agent".
    if (kind == "change")
        row.insert("title", qs("工作区变更 · " + message.triggeredBySenderName.value_or(std::string("Agent"))));
    return row;
}

QVariantMap liveRow(const SpaceLiveAgentState& state) {
    // Phases other than queued all get the working placeholder.
    const bool queued = state.phase == SpaceAgentPhase::queued;
    return {{"id", qs(state.agentID)},
            {"kind", QStringLiteral("live")},
            {"iconKind", qs(rawValue(state.kind))},
            {"displayName", qs(state.displayName)},
            {"queued", queued},
            {"handoff", qs(SpaceRoomRules::handoffLabel(state.triggeredBy, state.hopDepth))},
            {"reasoning", qs(state.partialReasoning)},
            {"text", qs(state.partialText)},
            {"placeholder", queued ? QStringLiteral("已进入串行施工队列，前一位成员完成后自动接力…")
                                   : QStringLiteral("正在施工中…")}};
}

} // namespace zerva::SpaceMessageRows
