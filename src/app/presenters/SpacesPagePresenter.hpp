#pragma once
// The rooms page's state and what it does, for the QML page to bind to: the room list (create, select,
// rename, delete), the active room's detail (workspace binding, git state, members, conversation, live
// agents, stop and clear), the composer with its @-targets and the room settings (members, hand-offs, hop
// limit). Rooms, the selection and live agents stay in the view model, whose room operations and change
// signals drive everything here; the page's own fields live as long as the page. The room's run state
// follows the engine's change callback through the view model's reloads.
//
// The view model is any QObject; only the desktop view model (ZervaViewModel) has rooms, anything else
// shows the empty page. Main thread only.
#include "app/presenters/ConcatenatedRowModel.hpp"
#include "app/presenters/KeyedRowModel.hpp"
#include "app/presenters/SpaceGitSnapshotLoader.hpp"
#include "core/models/SpaceRoom.hpp"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <optional>
#include <set>
#include <string>

namespace zerva {

class ZervaViewModel;

class SpacesPagePresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vm WRITE setVm NOTIFY changed)
    // ---- room list ----
    Q_PROPERTY(bool spacesMode READ spacesMode NOTIFY changed)
    Q_PROPERTY(QVariantList roomRows READ roomRows NOTIFY changed)
    Q_PROPERTY(bool hasActiveRoom READ hasActiveRoom NOTIFY changed)
    // The rooms file is still being read (the page says so instead of "暂无协作空间").
    Q_PROPERTY(bool loadingRooms READ loadingRooms NOTIFY changed)
    Q_PROPERTY(QString activeRoomID READ activeRoomID NOTIFY changed)
    Q_PROPERTY(bool canDeleteRooms READ canDeleteRooms NOTIFY changed)
    Q_PROPERTY(bool showCreatePopover READ showCreatePopover WRITE setShowCreatePopover NOTIFY changed)
    Q_PROPERTY(QString newRoomName READ newRoomName WRITE setNewRoomName NOTIFY changed)
    Q_PROPERTY(QString newRoomCwd READ newRoomCwd WRITE setNewRoomCwd NOTIFY changed)
    Q_PROPERTY(QVariantList newRoomFolders READ newRoomFolders NOTIFY changed)
    Q_PROPERTY(QString newRoomHint READ newRoomHint NOTIFY changed)
    Q_PROPERTY(bool renaming READ renaming NOTIFY changed)
    Q_PROPERTY(QString renameDraft READ renameDraft WRITE setRenameDraft NOTIFY changed)
    Q_PROPERTY(bool deletePending READ deletePending NOTIFY changed)
    Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY changed)
    // ---- room detail ----
    Q_PROPERTY(QString roomName READ roomName NOTIFY changed)
    Q_PROPERTY(QString roomCwd READ roomCwd NOTIFY changed)
    Q_PROPERTY(QString workspaceCaption READ workspaceCaption NOTIFY changed)
    Q_PROPERTY(QString workspaceIcon READ workspaceIcon NOTIFY changed)
    Q_PROPERTY(QVariantList workspaceItems READ workspaceItems NOTIFY changed)
    Q_PROPERTY(QVariantList members READ members NOTIFY changed)
    Q_PROPERTY(QStringList memberIconKinds READ memberIconKinds NOTIFY changed)
    Q_PROPERTY(QString memberCountText READ memberCountText NOTIFY changed)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
    Q_PROPERTY(bool showEmptyConversation READ showEmptyConversation NOTIFY changed)
    Q_PROPERTY(int messageCount READ messageCount NOTIFY changed)
    Q_PROPERTY(int liveTextLength READ liveTextLength NOTIFY changed)
    Q_PROPERTY(zerva::KeyedRowModel* messageRows READ messageRows CONSTANT)
    Q_PROPERTY(zerva::KeyedRowModel* liveRows READ liveRows CONSTANT)
    // The stored messages, then the live turns: the one lazy list the conversation draws.
    Q_PROPERTY(zerva::ConcatenatedRowModel* conversationRows READ conversationRows CONSTANT)
    Q_PROPERTY(bool confirmClearRoom READ confirmClearRoom WRITE setConfirmClearRoom NOTIFY changed)
    // ---- git ----
    Q_PROPERTY(bool showGitButton READ showGitButton NOTIFY changed)
    Q_PROPERTY(bool showGitStatusPopover READ showGitStatusPopover WRITE setShowGitStatusPopover NOTIFY changed)
    Q_PROPERTY(QString gitBranch READ gitBranch NOTIFY changed)
    Q_PROPERTY(QString gitChangeText READ gitChangeText NOTIFY changed)
    Q_PROPERTY(QString gitPromptContext READ gitPromptContext NOTIFY changed)
    Q_PROPERTY(QString gitDiffStat READ gitDiffStat NOTIFY changed)
    // ---- composer ----
    Q_PROPERTY(QString composerText READ composerText WRITE setComposerText NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool allTargets READ allTargets NOTIFY changed)
    // ---- room settings ----
    Q_PROPERTY(bool showRoomSettingsPopover READ showRoomSettingsPopover WRITE setShowRoomSettingsPopover NOTIFY
                   changed)
    Q_PROPERTY(QVariantList settingsMembers READ settingsMembers NOTIFY changed)
    Q_PROPERTY(bool allowHandoff READ allowHandoff NOTIFY changed)
    Q_PROPERTY(QString hopsLabel READ hopsLabel NOTIFY changed)

public:
    // `git`: how the folder's state is read (none: the engine's git).
    explicit SpacesPagePresenter(QObject* parent = nullptr, SpaceGitSnapshotLoader::Reader git = {});
    ~SpacesPagePresenter() override;

    QObject* vm() const;
    void setVm(QObject* vm);

    bool spacesMode() const;
    QVariantList roomRows() const;
    bool hasActiveRoom() const { return activeRoom() != nullptr; }
    bool loadingRooms() const;
    QString activeRoomID() const;
    bool canDeleteRooms() const;
    bool showCreatePopover() const { return showCreatePopover_; }
    void setShowCreatePopover(bool value) { set(showCreatePopover_, value); }
    QString newRoomName() const { return newRoomName_; }
    void setNewRoomName(const QString& value) { set(newRoomName_, value); }
    QString newRoomCwd() const { return newRoomCwd_; }
    void setNewRoomCwd(const QString& value) { set(newRoomCwd_, value); }
    QVariantList newRoomFolders() const;
    QString newRoomHint() const;
    bool renaming() const { return renamingRoomID_.has_value(); }
    QString renameDraft() const { return renameDraft_; }
    void setRenameDraft(const QString& value) { set(renameDraft_, value); }
    bool deletePending() const { return pendingDeleteRoom_.has_value(); }
    QString deleteMessage() const;

    QString roomName() const;
    QString roomCwd() const;
    QString workspaceCaption() const;
    QString workspaceIcon() const;
    QVariantList workspaceItems() const;
    QVariantList members() const;
    QStringList memberIconKinds() const;
    QString memberCountText() const;
    bool isRunning() const;
    bool showEmptyConversation() const;
    int messageCount() const;
    int liveTextLength() const;
    KeyedRowModel* messageRows() const { return messageRows_; }
    KeyedRowModel* liveRows() const { return liveRows_; }
    ConcatenatedRowModel* conversationRows() const { return conversationRows_; }
    bool confirmClearRoom() const { return confirmClearRoom_; }
    void setConfirmClearRoom(bool value) { set(confirmClearRoom_, value); }

    bool showGitButton() const;
    bool showGitStatusPopover() const { return showGitStatusPopover_; }
    void setShowGitStatusPopover(bool value) { set(showGitStatusPopover_, value); }
    QString gitBranch() const;
    QString gitChangeText() const;
    QString gitPromptContext() const;
    QString gitDiffStat() const;
    const std::optional<SpaceWorkspaceGit::Snapshot>& gitSnapshot() const { return git_->snapshot(); }

    QString composerText() const { return composerText_; }
    void setComposerText(const QString& value) { set(composerText_, value); }
    bool canSend() const { return !composerText_.trimmed().isEmpty(); }
    bool allTargets() const { return selectedTargets_.empty(); }
    const std::set<std::string>& selectedTargets() const { return selectedTargets_; }

    bool showRoomSettingsPopover() const { return showRoomSettingsPopover_; }
    void setShowRoomSettingsPopover(bool value) { set(showRoomSettingsPopover_, value); }
    QVariantList settingsMembers() const;
    bool allowHandoff() const;
    QString hopsLabel() const;

    // The room the detail shows: the selected one, else the first; null without rooms.
    const SpaceRoom* activeRoom() const;

    // ---- room list ----
    Q_INVOKABLE void shown();
    Q_INVOKABLE void chooseSubmode(const QString& key);
    Q_INVOKABLE void selectRoom(const QString& id);
    Q_INVOKABLE void openCreatePopover();
    Q_INVOKABLE void createRoom();
    Q_INVOKABLE void beginRename(const QString& id);
    Q_INVOKABLE void saveRename();
    Q_INVOKABLE void cancelRename();
    Q_INVOKABLE void beginDelete(const QString& id);
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();
    // ---- room detail ----
    Q_INVOKABLE void chooseWorkspace(const QString& path);
    Q_INVOKABLE void stop();
    Q_INVOKABLE void clearHistory();
    Q_INVOKABLE void refreshGitSnapshot();
    // ---- composer ----
    Q_INVOKABLE void chooseAllTargets();
    Q_INVOKABLE void toggleTarget(const QString& agentID);
    Q_INVOKABLE void sendCurrent();
    // ---- room settings ----
    Q_INVOKABLE void toggleMember(const QString& agentID);
    Q_INVOKABLE void setAllowHandoff(bool allowed);
    Q_INVOKABLE void stepHops(int step);

signals:
    void changed();

private:
    template <typename T> void set(T& field, const T& value) {
        if (field == value) return;
        field = value;
        emit changed();
    }
    void viewModelChanged();
    void readLiveRows();
    // Refreshes the git state when the shown room's message count or folder changed.
    void followRoom();

    QPointer<ZervaViewModel> vm_;
    QPointer<QObject> vmObject_;
    KeyedRowModel* messageRows_;
    KeyedRowModel* liveRows_;
    ConcatenatedRowModel* conversationRows_;
    SpaceGitSnapshotLoader* git_;

    QString composerText_;
    std::set<std::string> selectedTargets_;
    bool showCreatePopover_ = false;
    bool showRoomSettingsPopover_ = false;
    bool showGitStatusPopover_ = false;
    QString newRoomName_;
    QString newRoomCwd_;
    std::optional<std::string> renamingRoomID_;
    QString renameDraft_;
    std::optional<SpaceRoom> pendingDeleteRoom_;
    bool confirmClearRoom_ = false;

    // What followRoom() last saw.
    std::optional<std::string> followedRoom_;
    size_t followedCount_ = 0;
    std::string followedCwd_;
};

} // namespace zerva
