#pragma once
// What the chat page derives from the view model's records (agents, sessions, pending approvals and
// questions, in their QML form: maps or gadgets read through fieldOf), as pure functions computed afresh
// from their inputs.
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace zerva::PlaygroundRules {

// The enabled agents in configuration order; all of them when none is enabled.
QVariantList enabledAgents(const QVariantList& agents);
// The configured agent with exactly that id; invalid when there is none.
QVariant agentWithID(const QVariantList& agents, const QString& id);
// The agent of `agentID`, else the first enabled agent; invalid only without agents.
QVariant activeAgent(const QVariantList& agents, const QString& agentID);
// The agent of the listed current session when it is still configured, else the active agent.
QVariant currentSessionAgent(const QVariantList& agents, const QVariantList& sessions, const QString& sessionID,
                             const QString& agentID);
// "web · 12 条", "Reviewer · 12 条", "Reviewer · web" or "Reviewer".
QString sessionSubtitle(const QVariant& session, const QVariantList& agents);
// The last component of a path, trailing "/" ignored ("/" stays "/").
QString lastPathComponent(const QString& path);
// The text holds something besides white space and line breaks.
bool hasText(const QString& text);

// The cards of the current session (none without one), in list order, as rows for the view:
// approvals {id, title, detail, summary}; questions {id, title, question, options [{id, label}],
// allowFreeText}.
QVariantList approvalCards(const QVariantList& approvals, const QString& sessionID);
QVariantList questionCards(const QVariantList& questions, const QString& sessionID);

} // namespace zerva::PlaygroundRules
