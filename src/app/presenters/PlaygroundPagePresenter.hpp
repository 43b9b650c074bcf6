#pragma once
// The chat page's state and what it does, for the QML page to bind to: the sessions sidebar, the top bar
// (agent picker, folder menu, model label, workspace button and inspector), the transcript, the approval
// and question cards with their unsent replies, the queue dock and the composer. The chat itself (agent,
// folder, session, messages, the running turn, queues and pending items) lives in the view model, reached
// by property and operation names (ViewModelAccess) so the real one and a test's fake both serve; this
// object keeps only the page's own fields, which start afresh with each page.
//
// Each part of the page has its own change signal, and the transcript is a list model fed row by row, so
// a streamed delta re-evaluates nothing but the one transcript row that shows it; deltas that arrive in one
// pass of the event loop reach it as one change. Main thread only.
#include "app/presenters/KeyedRowModel.hpp"
#include "app/presenters/TranscriptModel.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace zerva {

class PlaygroundPagePresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    // ---- sessions sidebar ----
    Q_PROPERTY(QString submode READ submode NOTIFY sidebarChanged)
    Q_PROPERTY(QVariantList sessionRows READ sessionRows NOTIFY sidebarChanged)
    // ---- top bar ----
    Q_PROPERTY(bool hasActiveAgent READ hasActiveAgent NOTIFY topBarChanged)
    Q_PROPERTY(QString activeAgentKind READ activeAgentKind NOTIFY topBarChanged)
    Q_PROPERTY(QVariantList agentItems READ agentItems NOTIFY topBarChanged)
    Q_PROPERTY(QString pickerTitle READ pickerTitle NOTIFY topBarChanged)
    Q_PROPERTY(bool showFolderMenu READ showFolderMenu NOTIFY topBarChanged)
    Q_PROPERTY(QString folderLabel READ folderLabel NOTIFY topBarChanged)
    Q_PROPERTY(QVariantList folderItems READ folderItems NOTIFY topBarChanged)
    Q_PROPERTY(QString modelLabel READ modelLabel NOTIFY topBarChanged)
    Q_PROPERTY(bool showWorkspaceButton READ showWorkspaceButton NOTIFY topBarChanged)
    Q_PROPERTY(QString workspaceButtonTitle READ workspaceButtonTitle NOTIFY topBarChanged)
    Q_PROPERTY(QString workspaceButtonIcon READ workspaceButtonIcon NOTIFY topBarChanged)
    Q_PROPERTY(bool workspaceButtonAccented READ workspaceButtonAccented NOTIFY topBarChanged)
    Q_PROPERTY(bool showWorkspaceInspector READ showWorkspaceInspector NOTIFY topBarChanged)
    Q_PROPERTY(bool inspectorVisible READ inspectorVisible NOTIFY topBarChanged)
    Q_PROPERTY(QString inspectorRoot READ inspectorRoot NOTIFY topBarChanged)
    // ---- transcript ----
    Q_PROPERTY(zerva::TranscriptModel* transcript READ transcript CONSTANT)
    // The store holds older messages than the transcript shows; loadOlderMessages() asks for them.
    Q_PROPERTY(bool hasOlderMessages READ hasOlderMessages NOTIFY olderMessagesChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY topBarChanged)
    Q_PROPERTY(QString headerName READ headerName NOTIFY headerChanged)
    Q_PROPERTY(QString headerKind READ headerKind NOTIFY headerChanged)
    // ---- approvals and questions ----
    Q_PROPERTY(zerva::KeyedRowModel* approvalCards READ approvalCards CONSTANT)
    Q_PROPERTY(zerva::KeyedRowModel* questionCards READ questionCards CONSTANT)
    Q_PROPERTY(bool hasCards READ hasCards NOTIFY cardsChanged)
    // ---- queue dock and composer ----
    Q_PROPERTY(QString input READ input WRITE setInput NOTIFY composerChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY composerChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY composerChanged)
    Q_PROPERTY(bool showQueueButton READ showQueueButton NOTIFY composerChanged)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY composerChanged)
    Q_PROPERTY(QStringList queue READ queue NOTIFY composerChanged)
    Q_PROPERTY(QString queueTitle READ queueTitle NOTIFY composerChanged)

public:
    explicit PlaygroundPagePresenter(QObject* parent = nullptr);

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);

    QString submode() const;
    QVariantList sessionRows() const { return sessionRows_; }

    bool hasActiveAgent() const { return activeAgent_.isValid(); }
    QString activeAgentKind() const;
    QVariantList agentItems() const;
    QString pickerTitle() const;
    bool showFolderMenu() const;
    QString folderLabel() const;
    QVariantList folderItems() const;
    QString modelLabel() const;
    bool showWorkspaceButton() const;
    QString workspaceButtonTitle() const;
    QString workspaceButtonIcon() const;
    bool workspaceButtonAccented() const;
    bool showWorkspaceInspector() const { return showWorkspaceInspector_; }
    bool inspectorVisible() const { return showWorkspaceInspector_ && !cwd().isEmpty(); }
    QString inspectorRoot() const { return cwd(); }

    TranscriptModel* transcript() const { return transcript_; }
    bool hasOlderMessages() const;
    Q_INVOKABLE void loadOlderMessages();
    QString emptyTitle() const;
    QString headerName() const;
    QString headerKind() const;

    KeyedRowModel* approvalCards() const { return approvals_; }
    KeyedRowModel* questionCards() const { return questions_; }
    bool hasCards() const { return approvals_->count() + questions_->count() > 0; }

    QString input() const;
    void setInput(const QString& text);
    bool isRunning() const;
    QString placeholder() const;
    bool showQueueButton() const;
    bool sendEnabled() const;
    QStringList queue() const;
    QString queueTitle() const;

    // ---- page ----
    Q_INVOKABLE void shown();
    // ---- sidebar ----
    Q_INVOKABLE void chooseSubmode(const QString& value);
    Q_INVOKABLE void newChat();
    Q_INVOKABLE void openSession(const QString& sessionID);
    // ---- top bar ----
    Q_INVOKABLE void chooseAgent(const QString& agentID);
    Q_INVOKABLE void chooseFolder(const QString& path);
    Q_INVOKABLE void toggleWorkspaceInspector();
    // ---- approvals and questions ----
    Q_INVOKABLE void approve(const QString& approvalID);
    Q_INVOKABLE void deny(const QString& approvalID);
    Q_INVOKABLE void chooseOption(const QString& questionID, const QString& optionID);
    // The unsent reply of a question; every edit stores the whole text.
    Q_INVOKABLE QString replyFor(const QString& questionID) const { return replies_.value(questionID); }
    Q_INVOKABLE void setReply(const QString& questionID, const QString& text);
    Q_INVOKABLE void sendReply(const QString& questionID);
    // ---- composer and queue ----
    Q_INVOKABLE void send();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void removeQueued(int index);
    Q_INVOKABLE void clearQueue();

signals:
    void vmChanged();
    void olderMessagesChanged();
    void sidebarChanged();
    void topBarChanged();
    void headerChanged();
    void cardsChanged();
    void composerChanged();

private:
    QVariantList agents() const;
    QString cwd() const;
    QString agentID() const;
    QString sessionID() const;
    void readAgents();
    void readSessions();
    void readCards();
    void refreshGit();
    void streamingTextChanged();
    // Shows a streamed text that is still waiting for its turn; before any other transcript change. The
    // end of the stream (its text emptied) waits for the messages, with `evenItsEnd` false.
    void flushStreamingText(bool evenItsEnd = true);
    // Hands the view model's streamed text to the transcript: only what was added since the last time
    // while the view model's revision of it stays the same, so a long answer is not copied or cut again.
    void showStreamingText();

    ViewModelAccess vm_{nullptr};
    QObject* watchScope_ = nullptr; // owns the watches of the current view model
    TranscriptModel* transcript_;
    KeyedRowModel* approvals_;
    KeyedRowModel* questions_;

    // What the view model's records give, read when they notify.
    QVariantList sessionRows_;
    QVariant activeAgent_;
    QVariant sessionAgent_;

    bool streamingPending_ = false;
    QVariant shownStreamingRevision_; // invalid: the view model has none, every text is shown whole
    qsizetype shownStreamingLength_ = 0;
    bool streamingFlushQueued_ = false;
    bool shown_ = false;
    bool showWorkspaceInspector_ = false;
    QHash<QString, QString> replies_;
};

} // namespace zerva
