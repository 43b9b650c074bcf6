/*
 * Answers the header's bindings from the profile that shown() gives, with empty text or false
 * while there is none, and passes the switch and the deletion on to the backend. Deletion takes
 * two steps that share pendingDelete_: requestDelete puts the shown profile there, then
 * confirmDelete or cancelDelete empties it, each announcing the change.
 */
#include "app/presenters/AgentHeaderModel.hpp"

namespace zerva {

QString AgentHeaderModel::kind() const {
    return shown() ? qText(rawValue(shown()->kind)) : QString();
}

QString AgentHeaderModel::displayName() const {
    return shown() ? QString::fromStdString(shown()->displayName) : QString();
}

QString AgentHeaderModel::kindLine() const {
    return shown() ? qText(interactionModeLabelFor(shown()->supportsWorkspaces)) : QString();
}

QString AgentHeaderModel::versionText() const {
    if (!shown() || shown()->version.empty()) return {};
    // The row holds one line: a program that prints several lines for its version shows the first.
    const QString version = QString::fromStdString(shown()->version).section(QLatin1Char('\n'), 0, 0).trimmed();
    // A blank first line yields no text even if later lines hold some; "1.4.2\nbuild 7" gives "·
    // v1.4.2".
    return version.isEmpty() ? QString() : QStringLiteral("· v") + version;
}

QString AgentHeaderModel::taglineText() const {
    if (!shown() || shown()->tagline.empty()) return {};
    return QStringLiteral("· ") + QString::fromStdString(shown()->tagline);
}

bool AgentHeaderModel::enabled() const {
    return shown() && shown()->enabled;
}

bool AgentHeaderModel::canDelete() const {
    return shown() && (shown()->kind == AgentKind::customAgent || shown()->kind == AgentKind::customAI);
}

QString AgentHeaderModel::deleteMessage() const {
    const QString name = pendingDelete_ ? QString::fromStdString(pendingDelete_->displayName) : QString();
    return QStringLiteral("将从 Zerva 配置中移除「") + name + QStringLiteral("」。");
}

void AgentHeaderModel::setEnabled(bool enabled) {
    if (shown() && backend()) backend()->setAgentEnabled(shown()->id, enabled);
}

void AgentHeaderModel::requestDelete() {
    if (!canDelete()) return;
    pendingDelete_ = shown();
    emit changed();
}

void AgentHeaderModel::confirmDelete() {
    std::optional<AgentProfile> pending = std::move(pendingDelete_);
    // A moved-from optional still holds a value, so without this reset deletePending would stay
    // true. Clearing before the backend call also means a second confirm finds nothing to delete.
    pendingDelete_.reset();
    emit changed();
    if (pending && backend()) backend()->deleteCustomAgent(pending->id);
}

void AgentHeaderModel::cancelDelete() {
    if (!pendingDelete_) return;
    pendingDelete_.reset();
    emit changed();
}

} // namespace zerva
