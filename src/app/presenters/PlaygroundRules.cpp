/*
 * Turns loosely typed records into what the chat page shows: the agent in charge, a session's
 * one-line subtitle and the cards for pending requests. Fields are looked up by name, and a value
 * that does not convert reads as empty, false or zero, so the code tests for empty values instead
 * of handling errors. Agent selection is a chain: currentSessionAgent falls back to activeAgent,
 * which falls back to enabledAgents. Both card builders take their items through ofSession.
 */
#include "app/presenters/PlaygroundRules.hpp"

#include "app/services/ViewModelAccess.hpp"

namespace zerva::PlaygroundRules {

namespace {
QString text(const QVariant& record, const char* key) {
    return fieldOf(record, QLatin1String(key)).toString();
}

// The items of `list` whose sessionID is exactly `sessionID`; none without a session.
QVariantList ofSession(const QVariantList& list, const QString& sessionID) {
    QVariantList out;
    // Without this guard an empty sessionID would match the items that have no sessionID of their
    // own.
    if (sessionID.isEmpty()) return out;
    for (const QVariant& item : list)
        if (text(item, "sessionID") == sessionID) out.append(item);
    return out;
}
} // namespace

QVariantList enabledAgents(const QVariantList& agents) {
    QVariantList enabled;
    for (const QVariant& agent : agents)
        if (fieldOf(agent, QStringLiteral("enabled")).toBool()) enabled.append(agent);
    // With A off and B on the result is B; with both off it is A and B. A non-empty input thus
    // never gives an empty list, which activeAgent relies on.
    return enabled.isEmpty() ? agents : enabled;
}

QVariant agentWithID(const QVariantList& agents, const QString& id) {
    for (const QVariant& agent : agents)
        if (text(agent, "id") == id) return agent;
    return {};
}

// A match by id wins even when that agent is disabled; only the fallback looks at the enabled
// flag.
QVariant activeAgent(const QVariantList& agents, const QString& agentID) {
    if (QVariant agent = agentWithID(agents, agentID); agent.isValid()) return agent;
    const QVariantList enabled = enabledAgents(agents);
    return enabled.isEmpty() ? QVariant() : enabled.front();
}

QVariant currentSessionAgent(const QVariantList& agents, const QVariantList& sessions, const QString& sessionID,
                             const QString& agentID) {
    if (!sessionID.isEmpty())
        for (const QVariant& session : sessions)
            if (text(session, "id") == sessionID) {
                if (QVariant agent = agentWithID(agents, text(session, "agentID")); agent.isValid())
                    return agent;
                // The first session with the id decides. If its agent is no longer configured, the
                // search stops and agentID takes over.
                break;
            }
    return activeAgent(agents, agentID);
}

// "/home/web//" is cut to "/home/web" and gives "web". The size check keeps the last character, so
// "///" ends as "/".
QString lastPathComponent(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == QLatin1String("/")) return trimmed;
    // Without a slash lastIndexOf gives -1, so the text is taken from 0, that is, whole.
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

// With 12 messages in "/src/web" the result is "web · 12 条": the folder displaces the agent's
// name, which leads only without a folder or without messages. An agent that is no longer
// configured appears by its raw id.
QString sessionSubtitle(const QVariant& session, const QVariantList& agents) {
    const QString agentID = text(session, "agentID");
    const QVariant agent = agentWithID(agents, agentID);
    const QString name = agent.isValid() ? text(agent, "displayName") : agentID;
    const QString cwd = text(session, "cwd");
    const QString folder = cwd.isEmpty() ? QString() : lastPathComponent(cwd);
    // A listed summary counts its messages without carrying them.
    const QVariant counted = fieldOf(session, QStringLiteral("messageCount"));
    // A count of 0 that is present stays 0; the messages list is measured only when the count is
    // absent or null.
    const qint64 messages = counted.isValid() && !counted.isNull()
                                ? counted.toLongLong()
                                : itemsOf(fieldOf(session, QStringLiteral("messages"))).size();
    const QString separator = QStringLiteral(" · ");
    if (messages >= 1)
        return (folder.isEmpty() ? name : folder) + separator + QString::number(messages) + QStringLiteral(" 条");
    return folder.isEmpty() ? name : name + separator + folder;
}

bool hasText(const QString& value) {
    return !value.trimmed().isEmpty();
}

QVariantList approvalCards(const QVariantList& approvals, const QString& sessionID) {
    QVariantList cards;
    for (const QVariant& approval : ofSession(approvals, sessionID)) {
        const QString title = text(approval, "title");
        const QString reason = text(approval, "reason");
        // Tool "shell" with reason "cleanup" reads "工具：shell · cleanup"; an empty reason leaves
        // out the separator too.
        QString detail = QStringLiteral("工具：") + text(approval, "toolName");
        if (!reason.isEmpty()) detail += QStringLiteral(" · ") + reason;
        cards.append(QVariantMap{{"id", text(approval, "id")},
                                 {"title", title.isEmpty() ? QStringLiteral("需要授权高风险操作") : title},
                                 {"detail", detail},
                                 {"summary", text(approval, "summary")}});
    }
    return cards;
}

QVariantList questionCards(const QVariantList& questions, const QString& sessionID) {
    QVariantList cards;
    for (const QVariant& question : ofSession(questions, sessionID)) {
        QVariantList options;
        // Options are rebuilt with just id and label, so other fields of an option do not reach
        // the view.
        for (const QVariant& option : itemsOf(fieldOf(question, QStringLiteral("options"))))
            options.append(QVariantMap{{"id", text(option, "id")}, {"label", text(option, "label")}});
        const QString title = text(question, "title");
        cards.append(QVariantMap{{"id", text(question, "id")},
                                 {"title", title.isEmpty() ? QStringLiteral("Agent 等待确认") : title},
                                 {"question", text(question, "question")},
                                 {"options", options},
                                 {"allowFreeText", fieldOf(question, QStringLiteral("allowFreeText")).toBool()}});
    }
    return cards;
}

} // namespace zerva::PlaygroundRules
