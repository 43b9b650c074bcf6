#pragma once
// The activity page's shared workspaces section, from the view model's QML forms (workspaceMatrix, config)
// and the page's state (search text, chosen agent per folder): the filtered rows, the empty-state wording,
// each row's agent chips, model picker, shown path and remove button. Pure.
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace zerva::ActivityWorkspaces {

inline constexpr int kSearchFieldFrom = 5;

// The entries whose lower-cased name, or else path, contains the trimmed, lower-cased query.
QVariantList filteredEntries(const QVariantList& matrix, const QString& searchQuery);

// {count, showsSearch, isEmpty, emptyTitle, emptyDetail, rows}; each row {path, name, sessionsText,
// shownPath, agents ({agentID, kind, displayName, selected}), selectedAgentID, showsPicker, modelOptions,
// currentModel, modelIndex, showsChat, handAdded, showsSeparator}.
QVariantMap present(const QVariantList& matrix, const QString& searchQuery, const QVariantMap& selectedAgentByWorkspace,
                    const QVariantMap& config, const QString& home);

// The picker's options: the model list when it holds the current model, else the current model first.
QStringList modelOptions(const QString& currentModel, const QStringList& models);

} // namespace zerva::ActivityWorkspaces
