// The rooms page: the active room's detail, git state, composer and settings.
#include "app/presenters/SpaceRoomRules.hpp"
#include "app/presenters/SpacesPagePresenter.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

#include <QStringList>
#include <algorithm>

namespace zerva {

namespace {
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

QString SpacesPagePresenter::roomName() const {
    const SpaceRoom* room = activeRoom();
    return room ? qs(room->name) : QString();
}

QString SpacesPagePresenter::roomCwd() const {
    const SpaceRoom* room = activeRoom();
    return room ? qs(room->cwd) : QString();
}

// No active room and an unbound room both give an empty folder, so both show the isolated
// workspace caption; workspaceIcon() treats them alike in the same way.
QString SpacesPagePresenter::workspaceCaption() const {
    return qs(SpaceRoomRules::workspaceCaption(roomCwd().toStdString()));
}

QString SpacesPagePresenter::workspaceIcon() const {
    return roomCwd().isEmpty() ? QStringLiteral("shield.lefthalf.filled") : QStringLiteral("folder");
}

// Puts the isolated entry first, its empty path standing for no folder, then the view model's
// workspaces. The checkmark replaces the usual icon where the path equals the room's folder
// exactly, so a room bound to a folder outside the matrix shows no checkmark.
QVariantList SpacesPagePresenter::workspaceItems() const {
    const QString cwd = roomCwd();
    QVariantList items{QVariantMap{{"title", QStringLiteral("隔离工作区（默认）")},
                                   {"path", QString()},
                                   {"icon", cwd.isEmpty() ? QStringLiteral("checkmark") : QStringLiteral("shield.lefthalf.filled")},
                                   {"divider", false}}};
    if (!vm_) return items;
    // Only the first workspace carries the divider flag, which sets the isolated entry apart from
    // the rest.
    bool divider = true;
    for (const WorkspaceMatrixEntry& entry : vm_->workspaceMatrix()) {
        items.push_back(QVariantMap{{"title", qs(entry.name)},
                                    {"path", qs(entry.path)},
                                    {"icon", qs(entry.path) == cwd ? QStringLiteral("checkmark") : QStringLiteral("folder")},
                                    {"divider", divider}});
        divider = false;
    }
    return items;
}

void SpacesPagePresenter::chooseWorkspace(const QString& path) {
    const SpaceRoom* room = activeRoom();
    // A non-null room also proves that vm_ is set, since activeRoom() returns null without it. The
    // other methods that use vm_ after this test rely on the same rule.
    if (room == nullptr) return;
    // nullopt stands for a setting this call does not supply. An empty path is still a supplied
    // value, so choosing the isolated entry differs from passing nullopt.
    vm_->updateSpaceSettings(qs(room->id), path.toStdString(), std::nullopt, std::nullopt, std::nullopt);
}

QVariantList SpacesPagePresenter::members() const {
    QVariantList list;
    const SpaceRoom* room = activeRoom();
    if (room == nullptr) return list;
    // With no targets selected every chip is unflagged; allTargets() reports that state instead.
    for (const AgentProfile& agent : SpaceRoomRules::visibleMembers(vm_->config().agents, *room))
        list.push_back(QVariantMap{{"id", qs(agent.id)},
                                   {"kind", qs(rawValue(agent.kind))},
                                   {"displayName", qs(agent.displayName)},
                                   {"chipTitle", "@" + qs(agent.displayName)},
                                   {"targeted", selectedTargets_.count(agent.id) > 0}});
    return list;
}

// Takes the kinds from members(), so the icons follow configuration order and leave out disabled
// agents. Six visible members give four icons here, while memberCountText() still says 6.
QStringList SpacesPagePresenter::memberIconKinds() const {
    QStringList kinds;
    for (const QVariant& member : members()) {
        if (kinds.size() == 4) break;
        kinds.push_back(member.toMap().value("kind").toString());
    }
    return kinds;
}

QString SpacesPagePresenter::memberCountText() const {
    return QString::number(members().size()) + QStringLiteral(" 成员");
}

// Tests only whether there are live agents, so a turn that is still queued counts as running too.
bool SpacesPagePresenter::isRunning() const {
    return vm_ && !vm_->spaceLiveAgents().empty();
}

bool SpacesPagePresenter::showEmptyConversation() const {
    const SpaceRoom* room = activeRoom();
    return room != nullptr && room->messages.empty() && !isRunning();
}

int SpacesPagePresenter::messageCount() const {
    const SpaceRoom* room = activeRoom();
    return room ? static_cast<int>(room->messages.size()) : 0;
}

// Adds up the UTF-16 lengths of the partial texts, so the value can grow while the number of live
// rows stays the same. Partial reasoning is not counted.
int SpacesPagePresenter::liveTextLength() const {
    int total = 0;
    if (vm_)
        for (const SpaceLiveAgentState& state : vm_->spaceLiveAgents())
            total += static_cast<int>(qs(state.partialText).size());
    return total;
}

void SpacesPagePresenter::stop() {
    if (vm_) vm_->stopSpace();
}

void SpacesPagePresenter::clearHistory() {
    if (vm_) vm_->clearSpace();
    // Reset even without a view model, so the confirmation closes either way.
    setConfirmClearRoom(false);
}

// ---- git ----

bool SpacesPagePresenter::showGitButton() const {
    // Both tests are needed: the loader keeps its previous snapshot during a load, and
    // followRoom() leaves it alone when no room is active, so a snapshot can outlast the folder it
    // was read from.
    return !roomCwd().isEmpty() && git_->snapshot().has_value();
}

QString SpacesPagePresenter::gitBranch() const {
    const auto& snapshot = git_->snapshot();
    if (!snapshot) return {};
    // A snapshot without a branch name still gets the label "git"; only a missing snapshot gives
    // an empty text.
    return snapshot->branch.empty() ? QStringLiteral("git") : qs(snapshot->branch);
}

QString SpacesPagePresenter::gitChangeText() const {
    const auto& snapshot = git_->snapshot();
    // A missing snapshot counts as no changes, and no changes give an empty text. Three non-empty
    // status lines give "· 3 变更".
    const int count = snapshot ? SpaceRoomRules::changeCount(snapshot->statusShort) : 0;
    return count > 0 ? QStringLiteral("· ") + QString::number(count) + QStringLiteral(" 变更") : QString();
}

QString SpacesPagePresenter::gitPromptContext() const {
    const auto& snapshot = git_->snapshot();
    return snapshot ? qs(snapshot->promptContext()) : QString();
}

QString SpacesPagePresenter::gitDiffStat() const {
    const auto& snapshot = git_->snapshot();
    return snapshot ? qs(snapshot->diffStat) : QString();
}

void SpacesPagePresenter::refreshGitSnapshot() {
    // Asks for a read unconditionally, whereas followRoom() does so only when the message count or
    // folder changed. For an unbound room the empty folder clears the snapshot.
    git_->refresh(roomCwd().toStdString());
}

// ---- composer ----

void SpacesPagePresenter::chooseAllTargets() {
    // An empty set already means everyone, so there is no change to announce.
    if (selectedTargets_.empty()) return;
    selectedTargets_.clear();
    emit changed();
}

void SpacesPagePresenter::toggleTarget(const QString& agentID) {
    // The set is moved into the by-value parameter and the returned set assigned back, so the ids
    // are not copied.
    selectedTargets_ = SpaceRoomRules::toggledTarget(std::move(selectedTargets_), agentID.toStdString());
    emit changed();
}

void SpacesPagePresenter::sendCurrent() {
    const QString text = composerText_.trimmed();
    if (text.isEmpty()) return;
    // The trimmed text has to be taken before this empties the composer. selectedTargets_ is left
    // as it is, so the next message goes to the same agents; an empty set is sent as an empty
    // list.
    setComposerText(QString());
    QStringList targets;
    for (const std::string& id : selectedTargets_)
        targets.push_back(qs(id));
    if (vm_) vm_->sendSpaceMessage(text, targets);
}

// ---- room settings ----

QVariantList SpacesPagePresenter::settingsMembers() const {
    QVariantList list;
    const SpaceRoom* room = activeRoom();
    if (room == nullptr) return list;
    const auto& ids = room->memberAgentIDs;
    // Unlike members(), this also lists enabled agents outside the room, so toggleMember() can add
    // them. A disabled member is not listed, though its id stays in the room.
    for (const AgentProfile& agent : vm_->config().agents)
        if (agent.enabled)
            list.push_back(QVariantMap{{"id", qs(agent.id)},
                                       {"kind", qs(rawValue(agent.kind))},
                                       {"displayName", qs(agent.displayName)},
                                       {"isMember", std::find(ids.begin(), ids.end(), agent.id) != ids.end()}});
    return list;
}

bool SpacesPagePresenter::allowHandoff() const {
    const SpaceRoom* room = activeRoom();
    return room != nullptr && room->allowAgentHandoff;
}

QString SpacesPagePresenter::hopsLabel() const {
    const SpaceRoom* room = activeRoom();
    return room ? QStringLiteral("最大接力 ") + QString::number(room->maxAutoHops) + QStringLiteral(" 轮") : QString();
}

void SpacesPagePresenter::toggleMember(const QString& agentID) {
    const SpaceRoom* room = activeRoom();
    if (room == nullptr) return;
    // The room is read-only here, so the complete new member list goes to the view model, whose
    // change signals then update the page.
    vm_->updateSpaceSettings(qs(room->id), std::nullopt,
                             SpaceRoomRules::toggledMember(room->memberAgentIDs, agentID.toStdString()),
                             std::nullopt, std::nullopt);
}

void SpacesPagePresenter::setAllowHandoff(bool allowed) {
    const SpaceRoom* room = activeRoom();
    if (room == nullptr) return;
    // false is a supplied value, distinct from the nullopt used for the other settings.
    vm_->updateSpaceSettings(qs(room->id), std::nullopt, std::nullopt, allowed, std::nullopt);
}

void SpacesPagePresenter::stepHops(int step) {
    const SpaceRoom* room = activeRoom();
    if (room == nullptr) return;
    // The step is relative to the stored limit: at 20, a step of 1 sends 20 again.
    vm_->updateSpaceSettings(qs(room->id), std::nullopt, std::nullopt, std::nullopt,
                             SpaceRoomRules::steppedHops(room->maxAutoHops, step));
}

} // namespace zerva
