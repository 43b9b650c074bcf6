// The rooms page: wiring to the view model, the room list and its create, rename and delete flows.
#include "app/presenters/SpacesPagePresenter.hpp"

#include "app/presenters/SpaceMessageRows.hpp"
#include "app/presenters/SpaceRoomRules.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

#include <QStringList>
#include <algorithm>

namespace zerva {

namespace {
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
} // namespace

// The row models and the loader are children of this object and are deleted with it.
// conversationRows_ is built from messageRows_ and liveRows_, so both must stay declared before it
// in the class.
SpacesPagePresenter::SpacesPagePresenter(QObject* parent, SpaceGitSnapshotLoader::Reader git)
    : QObject(parent), messageRows_(new KeyedRowModel(this)), liveRows_(new KeyedRowModel(this)),
      conversationRows_(new ConcatenatedRowModel(messageRows_, liveRows_, this)),
      git_(new SpaceGitSnapshotLoader(std::move(git), this)) {
    // The git getters read the loader's snapshot on demand, so bindings need this signal to read
    // them again.
    connect(git_, &SpaceGitSnapshotLoader::snapshotChanged, this, &SpacesPagePresenter::changed);
}

SpacesPagePresenter::~SpacesPagePresenter() = default;

QObject* SpacesPagePresenter::vm() const {
    return vmObject_;
}

void SpacesPagePresenter::setVm(QObject* vm) {
    if (vmObject_ == vm) return;
    // Without this, signals from the previous object would go on rebuilding the rows.
    if (vmObject_) disconnect(vmObject_, nullptr, this, nullptr);
    vmObject_ = vm;
    // Null for any other kind of QObject, which leaves the page without rooms; vmObject_ still
    // holds the object, so vm() returns what was set.
    vm_ = qobject_cast<ZervaViewModel*>(vm);
    if (vm_) {
        // Each of these signals leads to a full rebuild through viewModelChanged().
        for (auto signal : {&ZervaViewModel::spaceRoomsChanged, &ZervaViewModel::spacesLoadingChanged,
                            &ZervaViewModel::selectedSpaceIDChanged,
                            &ZervaViewModel::configChanged, &ZervaViewModel::workspaceMatrixChanged,
                            &ZervaViewModel::chatSubmodeChanged})
            connect(vm_, signal, this, &SpacesPagePresenter::viewModelChanged);
        // A streamed delta changes the live rows only: the stored messages' rows are not read again.
        connect(vm_, &ZervaViewModel::spaceLiveAgentsChanged, this, [this] {
            readLiveRows();
            emit changed();
        });
    }
    // Called once directly, because the connections report later changes only. With no usable view
    // model it empties both row models.
    viewModelChanged();
}

// Rebuilds the stored rows, then the live rows, then checks the git state. changed comes last, so
// bindings read finished rows.
void SpacesPagePresenter::viewModelChanged() {
    QVariantList messages;
    if (const SpaceRoom* room = activeRoom())
        for (const SpaceMessage& message : room->messages)
            messages.push_back(SpaceMessageRows::messageRow(message));
    messageRows_->setRows(messages);
    readLiveRows();
    followRoom();
    emit changed();
}

void SpacesPagePresenter::readLiveRows() {
    QVariantList live;
    // An active room implies a view model, so vm_ needs no test of its own here.
    if (activeRoom() != nullptr)
        for (const SpaceLiveAgentState& state : vm_->spaceLiveAgents())
            live.push_back(SpaceMessageRows::liveRow(state));
    liveRows_->setRows(live);
}

void SpacesPagePresenter::followRoom() {
    const SpaceRoom* room = activeRoom();
    if (room == nullptr) {
        // Forgetting the room makes the next one count as first, so its folder is read even if its
        // message count and folder match the remembered ones.
        followedRoom_.reset();
        return;
    }
    const bool first = !followedRoom_.has_value();
    // A message count going from 5 to 6 triggers a read; streamed deltas do not, as they bypass
    // this method. The room id is not compared: two rooms with the same folder share its git
    // state, so switching between them at equal counts reads nothing.
    const bool moved = first || room->messages.size() != followedCount_ || room->cwd != followedCwd_;
    followedRoom_ = room->id;
    followedCount_ = room->messages.size();
    followedCwd_ = room->cwd;
    if (moved) git_->refresh(room->cwd);
}

// The pointer refers to an element of the view model's list, so it must not be kept across a
// change to that list; followRoom() copies the fields it needs. A selected id that matches no room
// falls back to the first one.
const SpaceRoom* SpacesPagePresenter::activeRoom() const {
    if (!vm_ || vm_->spaceRooms().empty()) return nullptr;
    const std::string selected = vm_->selectedSpaceID().toStdString();
    const auto& rooms = vm_->spaceRooms();
    auto it = std::find_if(rooms.begin(), rooms.end(), [&](const SpaceRoom& room) { return room.id == selected; });
    return it == rooms.end() ? &rooms.front() : &*it;
}

bool SpacesPagePresenter::spacesMode() const {
    // Without a view model the page counts as being in spaces mode.
    return !vm_ || ZervaViewModel::chatSubmodeFrom(vm_->chatSubmode()) != ZervaViewModel::ChatSubmode::direct;
}

void SpacesPagePresenter::chooseSubmode(const QString& key) {
    if (!vm_) return;
    // Only the exact key "direct" selects direct mode; other text selects spaces.
    vm_->setChatSubmode(ZervaViewModel::rawValue(key == QLatin1String("direct")
                                                     ? ZervaViewModel::ChatSubmode::direct
                                                     : ZervaViewModel::ChatSubmode::spaces));
}

QString SpacesPagePresenter::activeRoomID() const {
    const SpaceRoom* room = activeRoom();
    return room ? qs(room->id) : QString();
}

QVariantList SpacesPagePresenter::roomRows() const {
    QVariantList rows;
    if (!vm_) return rows;
    // Compares with the room actually shown, not the raw selection, so the first row is marked
    // when the selected id matches no room.
    const QString active = activeRoomID();
    for (const SpaceRoom& room : vm_->spaceRooms())
        rows.push_back(QVariantMap{{"id", qs(room.id)},
                                   {"name", qs(room.name)},
                                   {"subtitle", qs(SpaceRoomRules::workspaceCaption(room.cwd))},
                                   {"memberCount", static_cast<int>(room.memberAgentIDs.size())},
                                   {"selected", qs(room.id) == active}});
    return rows;
}

bool SpacesPagePresenter::loadingRooms() const {
    return vm_ && vm_->spacesLoading();
}

bool SpacesPagePresenter::canDeleteRooms() const {
    // Two rooms allow a deletion, one does not, which keeps the last room from being offered for
    // it.
    return vm_ && vm_->spaceRooms().size() >= 2;
}

void SpacesPagePresenter::shown() {
    if (vm_) vm_->reloadSpaces();
}

void SpacesPagePresenter::selectRoom(const QString& id) {
    if (!vm_) return;
    // Targets were picked among the members of the room being left, so they are dropped before the
    // switch and its signals find the set empty. Choosing the room that is already selected keeps
    // them.
    if (vm_->selectedSpaceID() != id && !selectedTargets_.empty()) {
        selectedTargets_.clear();
        emit changed();
    }
    vm_->selectSpace(id);
}

void SpacesPagePresenter::openCreatePopover() {
    newRoomName_.clear();
    // Preselects the first workspace; with none, the empty path means an isolated room. The fields
    // are written directly, so one changed covers them all.
    newRoomCwd_ = vm_ && !vm_->workspaceMatrix().empty() ? qs(vm_->workspaceMatrix().front().path) : QString();
    showCreatePopover_ = true;
    emit changed();
}

QVariantList SpacesPagePresenter::newRoomFolders() const {
    QVariantList folders;
    if (vm_)
        for (const WorkspaceMatrixEntry& entry : vm_->workspaceMatrix())
            folders.push_back(QVariantMap{{"title", qs(entry.name)}, {"path", qs(entry.path)}});
    // Added with or without a view model, so the list has at least this entry.
    folders.push_back(QVariantMap{{"title", QStringLiteral("PYLON 隔离工作区（不改代码）")}, {"path", QString()}});
    return folders;
}

QString SpacesPagePresenter::newRoomHint() const {
    return newRoomCwd_.isEmpty() ? QStringLiteral("纯讨论模式，各 Agent 独立隔离目录")
                                 : QStringLiteral("同工作区串行施工锁，自动生成 Git 变更卡片");
}

void SpacesPagePresenter::createRoom() {
    if (vm_) {
        const std::string cwd = newRoomCwd_.toStdString();
        QStringList members;
        for (const std::string& id : SpaceRoomRules::newRoomMembers(vm_->config().agents))
            members.push_back(qs(id));
        // newRoomName() replaces a blank name: for the folder "/src/app" the room is called "app
        // 协作群".
        vm_->createSpace(qs(SpaceRoomRules::newRoomName(newRoomName_.toStdString(), cwd)), newRoomCwd_, members);
    }
    setShowCreatePopover(false);
}

void SpacesPagePresenter::beginRename(const QString& id) {
    if (!vm_) return;
    for (const SpaceRoom& room : vm_->spaceRooms())
        if (qs(room.id) == id) {
            // Draft and id are both set before changed is emitted, so the editor opens with the
            // room's current name. An unknown id changes nothing.
            renameDraft_ = qs(room.name);
            renamingRoomID_ = room.id;
            emit changed();
        }
}

void SpacesPagePresenter::saveRename() {
    if (renamingRoomID_ && vm_) vm_->renameSpace(qs(*renamingRoomID_), renameDraft_);
    // Ends the edit whether or not a rename was sent. The draft keeps its text until it is next
    // set.
    cancelRename();
}

void SpacesPagePresenter::cancelRename() {
    if (!renamingRoomID_) return;
    renamingRoomID_.reset();
    emit changed();
}

void SpacesPagePresenter::beginDelete(const QString& id) {
    if (!vm_) return;
    for (const SpaceRoom& room : vm_->spaceRooms())
        if (qs(room.id) == id) {
            // Keeps a copy of the room, not a pointer, so the confirmation still has its name and
            // id if the room list is reloaded meanwhile.
            pendingDeleteRoom_ = room;
            emit changed();
        }
}

QString SpacesPagePresenter::deleteMessage() const {
    return qs(SpaceRoomRules::deleteMessage(pendingDeleteRoom_ ? pendingDeleteRoom_->name : std::string()));
}

void SpacesPagePresenter::confirmDelete() {
    if (pendingDeleteRoom_ && vm_) vm_->deleteSpace(qs(pendingDeleteRoom_->id));
    // Must follow the deletion, which still needs the id held in pendingDeleteRoom_.
    cancelDelete();
}

void SpacesPagePresenter::cancelDelete() {
    // A second cancel finds nothing pending and emits no signal.
    if (!pendingDeleteRoom_) return;
    pendingDeleteRoom_.reset();
    emit changed();
}

} // namespace zerva
