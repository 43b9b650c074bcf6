/*
 * Lists the shown agent's remote targets as rows for the card and marks the active one by id.
 * Choosing a row stores just its id in the profile through edit(), and a refresh asks the backend
 * to rescan local agents.
 */
#include "app/presenters/AgentTargetsModel.hpp"

namespace zerva {

QString AgentTargetsModel::badge(RemoteTargetProfile::TransportKind transport) {
    switch (transport) {
    case RemoteTargetProfile::TransportKind::local:
        return QStringLiteral("本机");
    case RemoteTargetProfile::TransportKind::ssh:
        return QStringLiteral("SSH");
    case RemoteTargetProfile::TransportKind::hermesHTTP:
        break;
    }
    return QStringLiteral("HTTPS");
}

QString AgentTargetsModel::detail(const RemoteTargetProfile& target) {
    // Without an endpoint the line is empty, even if a working directory is set. With both it
    // reads like "devbox · /srv/app".
    if (target.endpoint.empty()) return {};
    QString line = QString::fromStdString(target.endpoint);
    if (target.defaultCwd) line += QStringLiteral(" · ") + QString::fromStdString(*target.defaultCwd);
    return line;
}

bool AgentTargetsModel::visible() const {
    if (!shown()) return false;
    const AgentKind kind = shown()->kind;
    // These three kinds show the card even with a single target; other kinds need at least two, as
    // there is no choice before that.
    return shown()->resolvedRemoteTargets().size() >= 2 || kind == AgentKind::hermes ||
           kind == AgentKind::antigravity || kind == AgentKind::codex;
}

QVariantList AgentTargetsModel::rows() const {
    QVariantList rows;
    if (!shown()) return rows;
    const std::string activeID = shown()->activeRemoteTarget().id;
    for (const RemoteTargetProfile& target : shown()->resolvedRemoteTargets()) {
        QString problem;
        // The destination check concerns SSH alone, so other transports report an empty problem.
        if (target.transport == RemoteTargetProfile::TransportKind::ssh)
            problem = QString::fromStdString(target.sshDestinationProblem().value_or(""));
        rows.append(QVariantMap{{"id", QString::fromStdString(target.id)},
                                {"label", QString::fromStdString(target.label)},
                                {"badge", badge(target.transport)},
                                {"detail", detail(target)},
                                {"problem", problem},
                                {"active", target.id == activeID}});
    }
    return rows;
}

void AgentTargetsModel::choose(const QString& targetID) {
    edit([&](AgentProfile& profile) { profile.activeRemoteTargetID = targetID.toStdString(); });
}

void AgentTargetsModel::refreshTargets() {
    if (backend()) backend()->rescanLocalAgents(false);
}

} // namespace zerva
