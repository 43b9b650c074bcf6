// The activity page's shared workspaces section.
#include "app/presenters/ActivityWorkspaces.hpp"
#include "app/presenters/WorkspaceConsoleFiles.hpp"
#include "core/storage/NativeSessionReader.hpp"

namespace zerva::ActivityWorkspaces {

namespace {

// The first profile with this id wins. An unknown id gives an empty map rather than an error, and
// present() relies on that: each lookup in an empty map yields an empty value, which sends it to
// the matrix entry's own data.
QVariantMap profileOf(const QVariantList& agents, const QString& id) {
    for (const QVariant& agent : agents) {
        QVariantMap profile = agent.toMap();
        if (profile.value(QStringLiteral("id")).toString() == id) return profile;
    }
    return {};
}

// Only the configured folders are normalized here. The path is compared as given, so it has to be
// in normalizePath's form already, or a folder the config does list is reported as not hand added.
bool isHandAdded(const QVariantMap& config, const QString& path) {
    for (const QString& folder : config.value(QStringLiteral("workspaces")).toStringList())
        if (QString::fromStdString(NativeSessionReader::normalizePath(folder.toStdString())) == path) return true;
    return false;
}

} // namespace

// A query of nothing but spaces trims to empty and returns the matrix whole, without a copy row by
// row. Kept entries stay in matrix order.
QVariantList filteredEntries(const QVariantList& matrix, const QString& searchQuery) {
    const QString q = searchQuery.trimmed().toLower();
    if (q.isEmpty()) return matrix;
    QVariantList kept;
    for (const QVariant& entry : matrix) {
        const QVariantMap map = entry.toMap();
        if (map.value(QStringLiteral("name")).toString().toLower().contains(q) ||
            map.value(QStringLiteral("path")).toString().toLower().contains(q))
            kept.append(entry);
    }
    return kept;
}

// The result always holds currentModel, so indexOf in present() never gives -1. With models [a,
// b], current "b" keeps the list and has index 1, while current "x" gives [x, a, b] and index 0.
// An empty current model that the list lacks becomes an empty first option.
QStringList modelOptions(const QString& currentModel, const QStringList& models) {
    if (models.contains(currentModel)) return models;
    return QStringList{currentModel} + models;
}

QVariantMap present(const QVariantList& matrix, const QString& searchQuery, const QVariantMap& selectedAgentByWorkspace,
                    const QVariantMap& config, const QString& home) {
    const QVariantList filtered = filteredEntries(matrix, searchQuery);
    const QVariantList profiles = config.value(QStringLiteral("agents")).toList();
    const bool chat = config.value(QStringLiteral("enableBuiltInAgentAndChatUI")).toBool();
    QVariantList rows;
    for (qsizetype i = 0; i < filtered.size(); ++i) {
        const QVariantMap entry = filtered.at(i).toMap();
        const QString path = entry.value(QStringLiteral("path")).toString();
        const QVariantList agents = entry.value(QStringLiteral("agents")).toList();

        // The chosen agent, or the first one when none was chosen or the choice is not in the row.
        QVariantMap selected = agents.isEmpty() ? QVariantMap() : agents.front().toMap();
        // A folder with no stored choice reads as an empty string, which matches no agent that has
        // an id, so the first agent stays selected. The same happens when the stored agent has
        // since left the row.
        const QString stored = selectedAgentByWorkspace.value(path).toString();
        for (const QVariant& agent : agents)
            if (agent.toMap().value(QStringLiteral("agentID")).toString() == stored) selected = agent.toMap();
        // Taken from the agent actually selected, not from the stored choice, so the chip marked
        // as selected and selectedAgentID agree even after the fallback.
        const QString selectedID = selected.value(QStringLiteral("agentID")).toString();

        QVariantList chips;
        for (const QVariant& agent : agents) {
            const QVariantMap summary = agent.toMap();
            const QString id = summary.value(QStringLiteral("agentID")).toString();
            chips.append(QVariantMap{{QStringLiteral("agentID"), id},
                                     {QStringLiteral("kind"), summary.value(QStringLiteral("kind"))},
                                     {QStringLiteral("displayName"), summary.value(QStringLiteral("displayName"))},
                                     {QStringLiteral("selected"), id == selectedID}});
        }

        // The configured profile outranks the summary in the matrix, and the model and the model
        // list fall back separately: a profile with a default model but no list keeps its own
        // model and takes the summary's list.
        const QVariantMap profile = profileOf(profiles, selectedID);
        QString current = profile.value(QStringLiteral("defaultModel")).toString();
        if (current.isEmpty()) current = selected.value(QStringLiteral("defaultModel")).toString();
        QStringList models = profile.value(QStringLiteral("availableModels")).toStringList();
        if (models.isEmpty()) models = selected.value(QStringLiteral("availableModels")).toStringList();
        const QStringList options = modelOptions(current, models);
        const qint64 sessions = entry.value(QStringLiteral("totalSessions")).toLongLong();

        // The picker needs an agent and at least a model or a list, which hides it when
        // modelOptions would be one empty string. The separator goes by position among the
        // filtered rows: with three rows left, the first two have one and the last has none.
        rows.append(QVariantMap{
            {QStringLiteral("path"), path},
            {QStringLiteral("name"), entry.value(QStringLiteral("name"))},
            {QStringLiteral("sessionsText"),
             sessions >= 1 ? QStringLiteral("· ") + QString::number(sessions) + QStringLiteral(" 会话") : QString()},
            {QStringLiteral("shownPath"),
             QString::fromStdString(WorkspaceConsoleFiles::abbreviateHome(path.toStdString(), home.toStdString()))},
            {QStringLiteral("agents"), chips},
            {QStringLiteral("selectedAgentID"), selectedID},
            {QStringLiteral("showsPicker"), !agents.isEmpty() && (!models.isEmpty() || !current.isEmpty())},
            {QStringLiteral("modelOptions"), options},
            {QStringLiteral("currentModel"), current},
            {QStringLiteral("modelIndex"), options.indexOf(current)},
            {QStringLiteral("showsChat"), !agents.isEmpty() && chat},
            {QStringLiteral("handAdded"), isHandAdded(config, path)},
            {QStringLiteral("showsSeparator"), i < filtered.size() - 1}});
    }
    const bool typed = !searchQuery.isEmpty();
    // The count and the search field go by the whole matrix, not the filtered rows. With six
    // folders and a query that leaves one, the count stays 6 and the field stays visible, so the
    // user can still clear the query.
    return QVariantMap{
        {QStringLiteral("count"), static_cast<int>(matrix.size())},
        {QStringLiteral("showsSearch"), matrix.size() >= kSearchFieldFrom},
        {QStringLiteral("isEmpty"), filtered.isEmpty()},
        {QStringLiteral("emptyTitle"), typed ? QStringLiteral("没有匹配的工作区") : QStringLiteral("暂未发现用户工作区")},
        {QStringLiteral("emptyDetail"), typed ? QStringLiteral("请尝试其他关键词或清空搜索。")
                                              : QStringLiteral("点击右上角「添加目录」选择项目文件夹，手机端即可直接访问与审查变更。")},
        {QStringLiteral("rows"), rows}};
}

} // namespace zerva::ActivityWorkspaces
