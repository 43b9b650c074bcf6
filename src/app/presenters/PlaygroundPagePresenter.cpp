/*
 * Connects the chat page to the view model in both directions. Watched properties are pushed into
 * the transcript and card models, cached as session rows and agents, or merely signalled so that
 * getters read them on demand. User actions leave as named calls and writes, and their effects
 * come back through the watches. Streamed text is the one delayed path: it may wait for a frame,
 * so every other transcript change first flushes it to keep the order right.
 */
#include "app/presenters/PlaygroundPagePresenter.hpp"

#include "app/presenters/PlaygroundRules.hpp"
#include "core/storage/NativeSessionReader.hpp"

#include <QTimer>

namespace zerva {

namespace {
// One frame at 60 Hz.
constexpr int kStreamingFrameMs = 16;

QString textOf(const QVariant& record, const char* key) {
    return fieldOf(record, QLatin1String(key)).toString();
}
} // namespace

// The three models live as long as the presenter. setVm refills them and never replaces them,
// which is what lets their properties be CONSTANT.
PlaygroundPagePresenter::PlaygroundPagePresenter(QObject* parent)
    : QObject(parent), transcript_(new TranscriptModel(this)), approvals_(new KeyedRowModel(this)),
      questions_(new KeyedRowModel(this)) {}

// Installs the watches, then reads each part once by hand so the page shows the new view model's
// present state without waiting for a change.
void PlaygroundPagePresenter::setVm(QObject* vm) {
    if (vm == vm_.object()) return;
    // The watches of an earlier view model go with their scope.
    delete watchScope_;
    watchScope_ = new QObject(this);
    QObject* scope = watchScope_;
    vm_ = ViewModelAccess(vm);
    // Agents come from the configuration, and readAgents goes on to rebuild the session rows,
    // whose subtitles and kinds depend on them.
    vm_.watch({"config"}, scope, [this] { readAgents(); });
    vm_.watch({"sessions", "playgroundSessionID"}, scope, [this] { readSessions(); });
    vm_.watch({"playgroundAgentID"}, scope, [this] { readAgents(); });
    vm_.watch({"playgroundWorkspaceGit"}, scope, [this] { emit topBarChanged(); });
    // Until the page has been shown, a folder change only updates labels; shown() makes the first
    // git request.
    vm_.watch({"playgroundCwd"}, scope, [this] {
        emit topBarChanged();
        if (shown_) refreshGit();
    });
    vm_.watch({"chatSubmode"}, scope, [this] { emit sidebarChanged(); });
    // The first flush delivers waiting text but leaves an emptied one pending, so the streaming
    // row still stands when the messages arrive. The second flush then applies the end of the
    // stream. With a full flush first, the row would go before the answer could take it over.
    vm_.watch({"playgroundMessages"}, scope, [this] {
        // The answer that ends a stream comes with its end: it takes over the streamed rows.
        flushStreamingText(false);
        transcript_->setMessages(itemsOf(vm_.read("playgroundMessages")));
        flushStreamingText();
        emit olderMessagesChanged();
    });
    vm_.watch({"playgroundStreamingText"}, scope, [this] { streamingTextChanged(); });
    // An emptied stream stays pending here too, since its answer may still be on the way.
    vm_.watch({"playgroundReasoningText"}, scope, [this] {
        flushStreamingText(false);
        transcript_->setReasoningText(vm_.read("playgroundReasoningText").toString());
    });
    // Running state and errors do not replace the streamed rows, so everything pending is applied
    // first, the end of the stream included.
    vm_.watch({"isPlaygroundRunning"}, scope, [this] {
        flushStreamingText();
        transcript_->setRunning(isRunning());
        emit composerChanged();
    });
    vm_.watch({"playgroundError"}, scope, [this] {
        flushStreamingText();
        transcript_->setError(vm_.read("playgroundError"));
    });
    // Cards are filtered by session, so switching sessions must rebuild them even when the pending
    // lists stay the same.
    vm_.watch({"playgroundPendingApprovals", "playgroundPendingQuestions", "playgroundSessionID"}, scope,
              [this] { readCards(); });
    vm_.watch({"playgroundInput", "currentPlaygroundQueue", "playgroundSessionID"}, scope,
              [this] { emit composerChanged(); });

    readAgents();
    readCards();
    transcript_->setMessages(itemsOf(vm_.read("playgroundMessages")));
    transcript_->setReasoningText(vm_.read("playgroundReasoningText").toString());
    // Another view model may use the same revision value for a different text. An invalid revision
    // matches none, so the next call sets the text whole instead of appending its tail to the old
    // one.
    shownStreamingRevision_ = QVariant();
    showStreamingText();
    transcript_->setRunning(isRunning());
    transcript_->setError(vm_.read("playgroundError"));
    // The top bar and header were already signalled through readAgents.
    emit vmChanged();
    emit sidebarChanged();
    emit composerChanged();
}

// ---- reads ----

QVariantList PlaygroundPagePresenter::agents() const {
    return itemsOf(vm_.readKey("config", QStringLiteral("agents")));
}
QString PlaygroundPagePresenter::cwd() const {
    return vm_.read("playgroundCwd").toString();
}
QString PlaygroundPagePresenter::agentID() const {
    return vm_.read("playgroundAgentID").toString();
}
QString PlaygroundPagePresenter::sessionID() const {
    return vm_.read("playgroundSessionID").toString();
}

// The active agent is stored before topBarChanged, because the getters bound to that signal read
// the stored copy.
void PlaygroundPagePresenter::readAgents() {
    activeAgent_ = PlaygroundRules::activeAgent(agents(), agentID());
    readSessions();
    emit topBarChanged();
}

// Rebuilds all rows. A session whose agent is no longer configured keeps its row with an empty
// kind, and one without a title is shown as 新对话.
void PlaygroundPagePresenter::readSessions() {
    const QVariantList configured = agents();
    const QVariantList sessions = itemsOf(vm_.read("sessions"));
    const QString current = sessionID();
    QVariantList rows;
    for (const QVariant& session : sessions) {
        const QVariant agent = PlaygroundRules::agentWithID(configured, textOf(session, "agentID"));
        const QString title = textOf(session, "title");
        const QString id = textOf(session, "id");
        // The check for an empty current ID keeps a row from being selected when no session is
        // open.
        rows.append(QVariantMap{{"id", id},
                                {"title", title.isEmpty() ? QStringLiteral("新对话") : title},
                                {"subtitle", PlaygroundRules::sessionSubtitle(session, configured)},
                                {"kind", agent.isValid() ? textOf(agent, "kind") : QString()},
                                {"selected", !current.isEmpty() && id == current}});
    }
    // Both stored results are replaced before either signal, since bindings may read them as soon
    // as it is emitted.
    sessionRows_ = rows;
    sessionAgent_ = PlaygroundRules::currentSessionAgent(configured, sessions, current, agentID());
    emit sidebarChanged();
    emit headerChanged();
}

// The presence of cards is taken before the rows change, so going from one card to none still
// signals and the page can hide the area. None to none stays silent.
void PlaygroundPagePresenter::readCards() {
    const QString current = sessionID();
    const bool had = hasCards();
    approvals_->setRows(PlaygroundRules::approvalCards(itemsOf(vm_.read("playgroundPendingApprovals")), current));
    questions_->setRows(PlaygroundRules::questionCards(itemsOf(vm_.read("playgroundPendingQuestions")), current));
    if (had || hasCards()) emit cardsChanged();
}

// Chooses when new text is shown: at once if there is no streaming row yet, on the next event loop
// pass if the text was emptied, otherwise with the next frame.
void PlaygroundPagePresenter::streamingTextChanged() {
    // The streaming block coming is applied at once, in order with the other transcript changes.
    if (transcript_->streamingRow() < 0) {
        // Nothing is left to flush, so a timer still running from before finds no work.
        streamingPending_ = false;
        showStreamingText();
        return;
    }
    streamingPending_ = true;
    // Its going waits for the answer that usually follows in the same pass, at most until the next one.
    if (vm_.read("playgroundStreamingText").toString().isEmpty()) {
        // If the messages arrive before this fires, their watch has already flushed the end and
        // cleared the pending flag, and the timer does nothing.
        QTimer::singleShot(0, this, [this] { flushStreamingText(); });
        return;
    }
    // Deltas that arrive within one frame are shown as one change: the row is re-rendered at most once a
    // frame for the latest text, not once per delta, so a fast stream leaves the thread free for typing.
    if (streamingFlushQueued_) return;
    // Deltas at 0, 5 and 12 ms share the timer started by the first, and one update at about 16 ms
    // shows the text as it then stands. The flag is cleared before flushing so that the next delta
    // can start a new timer.
    streamingFlushQueued_ = true;
    QTimer::singleShot(kStreamingFrameMs, this, [this] {
        streamingFlushQueued_ = false;
        flushStreamingText();
    });
}

// Returning early for an emptied text leaves the pending flag set, so a later full flush still
// applies it.
void PlaygroundPagePresenter::flushStreamingText(bool evenItsEnd) {
    if (!streamingPending_) return;
    if (!evenItsEnd && vm_.read("playgroundStreamingText").toString().isEmpty()) return;
    streamingPending_ = false;
    showStreamingText();
}

// With 120 characters shown, the same revision and 150 now present, only the last 30 are appended.
// A new revision or a shorter text replaces the whole.
void PlaygroundPagePresenter::showStreamingText() {
    // Held only while it is handed over: the view model then adds to its text without copying it.
    const QString text = vm_.read("playgroundStreamingText").toString();
    const QVariant revision = vm_.read("playgroundStreamingRevision");
    // Length cannot reveal a rewrite, so this relies on the view model changing the revision for
    // anything but an addition. Text that follows an empty one is set whole.
    if (revision.isValid() && revision == shownStreamingRevision_ && shownStreamingLength_ > 0 &&
        text.size() >= shownStreamingLength_)
        transcript_->appendStreamingText(QStringView(text).sliced(shownStreamingLength_));
    else
        transcript_->setStreamingText(text);
    // Recorded after both branches, as the next call measures its addition from here.
    shownStreamingRevision_ = revision;
    shownStreamingLength_ = text.size();
}

// The answer comes back through the playgroundWorkspaceGit watch, which refreshes the top bar.
void PlaygroundPagePresenter::refreshGit() {
    vm_.call("refreshPlaygroundGitSummary");
}

// ---- sidebar ----

QString PlaygroundPagePresenter::submode() const {
    // The view model stores the Chinese label while the page uses fixed English keys; anything
    // other than 空间 counts as direct.
    return vm_.read("chatSubmode").toString() == QStringLiteral("空间") ? QStringLiteral("spaces")
                                                                       : QStringLiteral("direct");
}

// The reverse mapping of submode(); the two must keep the same labels or the choice will not read
// back.
void PlaygroundPagePresenter::chooseSubmode(const QString& value) {
    vm_.write("chatSubmode", value == QLatin1String("spaces") ? QStringLiteral("空间") : QStringLiteral("单聊"));
}

void PlaygroundPagePresenter::newChat() {
    vm_.call("startNewPlaygroundSession");
}

void PlaygroundPagePresenter::openSession(const QString& id) {
    vm_.call("openSessionInPlayground", Q_ARG(QString, id));
}

bool PlaygroundPagePresenter::hasOlderMessages() const {
    return vm_.read("hasOlderPlaygroundMessages").toBool();
}

// Checked again at the moment of the call, so a request made when nothing older remains is
// dropped.
void PlaygroundPagePresenter::loadOlderMessages() {
    if (hasOlderMessages()) vm_.call("loadOlderPlaygroundMessages");
}

// ---- top bar ----

QString PlaygroundPagePresenter::activeAgentKind() const {
    return textOf(activeAgent_, "kind");
}

// Only enabled agents are offered, and the chosen one is marked by its icon.
QVariantList PlaygroundPagePresenter::agentItems() const {
    QVariantList items;
    const QString chosen = agentID();
    for (const QVariant& agent : PlaygroundRules::enabledAgents(agents())) {
        const QString id = textOf(agent, "id");
        items.append(QVariantMap{{"id", id},
                                 {"title", textOf(agent, "displayName")},
                                 {"icon", id == chosen ? QStringLiteral("checkmark") : QString()}});
    }
    return items;
}

// Searches the offered items, so a chosen agent that is not among the enabled ones gives an empty
// title.
QString PlaygroundPagePresenter::pickerTitle() const {
    const QString chosen = agentID();
    for (const QVariant& item : agentItems())
        if (textOf(item, "id") == chosen) return textOf(item, "title");
    return {};
}

// Needs an active agent that supports workspaces and at least one configured folder.
bool PlaygroundPagePresenter::showFolderMenu() const {
    return hasActiveAgent() && fieldOf(activeAgent_, QStringLiteral("supportsWorkspaces")).toBool() &&
           !itemsOf(vm_.readKey("config", QStringLiteral("workspaces"))).isEmpty();
}

QString PlaygroundPagePresenter::folderLabel() const {
    const QString folder = cwd();
    return folder.isEmpty() ? QStringLiteral("选择目录") : PlaygroundRules::lastPathComponent(folder);
}

QVariantList PlaygroundPagePresenter::folderItems() const {
    QVariantList items;
    // Both sides are normalised before comparing, so different spellings that normalise alike
    // still get the checkmark. The item keeps the path as configured, and that is what
    // chooseFolder receives.
    const std::string current = NativeSessionReader::normalizePath(cwd().toStdString());
    for (const QVariant& entry : itemsOf(vm_.readKey("config", QStringLiteral("workspaces")))) {
        const QString path = entry.toString();
        const bool checked = NativeSessionReader::normalizePath(path.toStdString()) == current;
        items.append(QVariantMap{{"title", PlaygroundRules::lastPathComponent(path)},
                                 {"icon", checked ? QStringLiteral("checkmark") : QStringLiteral("folder")},
                                 {"path", path}});
    }
    return items;
}

QString PlaygroundPagePresenter::modelLabel() const {
    return hasActiveAgent() ? textOf(activeAgent_, "defaultModel") : QString();
}

// Unlike the folder menu, this needs a folder already chosen, not a configured list.
bool PlaygroundPagePresenter::showWorkspaceButton() const {
    return hasActiveAgent() && fieldOf(activeAgent_, QStringLiteral("supportsWorkspaces")).toBool() &&
           !cwd().isEmpty();
}

namespace {
// A missing or null git record counts as no changes, the same as an empty short status.
bool hasChanges(const ViewModelAccess& vm) {
    const QVariant git = vm.read("playgroundWorkspaceGit");
    return git.isValid() && !git.isNull() && !fieldOf(git, QStringLiteral("statusShort")).toString().isEmpty();
}
} // namespace

QString PlaygroundPagePresenter::workspaceButtonTitle() const {
    return hasChanges(vm_) ? QStringLiteral("Git Diff · 有改动") : QStringLiteral("文件与 Diff");
}

QString PlaygroundPagePresenter::workspaceButtonIcon() const {
    return hasChanges(vm_) ? QStringLiteral("point.topleft.down.curvedto.point.bottomright.up.fill")
                           : QStringLiteral("folder.badge.gearshape");
}

// An open inspector accents the button even when there are no changes.
bool PlaygroundPagePresenter::workspaceButtonAccented() const {
    return showWorkspaceInspector_ || hasChanges(vm_);
}

// From here on, folder changes also refresh the git summary.
void PlaygroundPagePresenter::shown() {
    shown_ = true;
    refreshGit();
}

// Picking the current agent again must not throw the user into a new chat. Otherwise the agent is
// switched first, so that the new session starts under it.
void PlaygroundPagePresenter::chooseAgent(const QString& id) {
    if (id == agentID()) return;
    vm_.call("choosePlaygroundAgent", Q_ARG(QString, id));
    vm_.call("startNewPlaygroundSession");
}

// There is no check for the same folder, so picking the current one also starts a new chat. The
// write comes first so that the session starts with the new folder.
void PlaygroundPagePresenter::chooseFolder(const QString& path) {
    vm_.write("playgroundCwd", path);
    vm_.call("startNewPlaygroundSession");
}

// Git is asked for on opening only; closing needs no fresh data.
void PlaygroundPagePresenter::toggleWorkspaceInspector() {
    showWorkspaceInspector_ = !showWorkspaceInspector_;
    emit topBarChanged();
    if (showWorkspaceInspector_) refreshGit();
}

// ---- transcript ----

QString PlaygroundPagePresenter::emptyTitle() const {
    return hasActiveAgent() ? textOf(activeAgent_, "displayName") : QStringLiteral("开始对话");
}

// Names the agent resolved for the open session, which may differ from the active one that
// emptyTitle uses.
QString PlaygroundPagePresenter::headerName() const {
    return sessionAgent_.isValid() ? textOf(sessionAgent_, "displayName") : QStringLiteral("Assistant");
}

QString PlaygroundPagePresenter::headerKind() const {
    return textOf(sessionAgent_, "kind");
}

// ---- approvals and questions ----

void PlaygroundPagePresenter::approve(const QString& approvalID) {
    vm_.call("resolvePlaygroundApproval", Q_ARG(QString, approvalID), Q_ARG(bool, true), Q_ARG(QString, QString()));
}

// Same operation as approve(), with false and a fixed reason text that goes along with the
// refusal.
void PlaygroundPagePresenter::deny(const QString& approvalID) {
    vm_.call("resolvePlaygroundApproval", Q_ARG(QString, approvalID), Q_ARG(bool, false),
             Q_ARG(QString, QStringLiteral("用户拒绝执行此高风险操作")));
}

// Answers with exactly one option and a null text, where sendReply sends no options and a text
// that is never null.
void PlaygroundPagePresenter::chooseOption(const QString& questionID, const QString& optionID) {
    vm_.call("resolvePlaygroundQuestion", Q_ARG(QString, questionID), Q_ARG(QStringList, QStringList{optionID}),
             Q_ARG(QString, QString()));
}

// Emits nothing: the draft is only kept so that replyFor can return it later.
void PlaygroundPagePresenter::setReply(const QString& questionID, const QString& text) {
    replies_.insert(questionID, text);
}

// Taking the draft also removes it, so a sent reply does not reappear. With no draft stored,
// take() gives a null string, which is replaced below.
void PlaygroundPagePresenter::sendReply(const QString& questionID) {
    QString text = replies_.take(questionID);
    if (text.isNull()) text = QStringLiteral(""); // an empty answer, not "no answer"
    vm_.call("resolvePlaygroundQuestion", Q_ARG(QString, questionID), Q_ARG(QStringList, QStringList()),
             Q_ARG(QString, text));
}

// ---- composer and queue ----

QString PlaygroundPagePresenter::input() const {
    return vm_.read("playgroundInput").toString();
}

// Writing only real differences stops the echo in which a write signals the composer and its field
// sets the same text again.
void PlaygroundPagePresenter::setInput(const QString& text) {
    if (text != input()) vm_.write("playgroundInput", text);
}

bool PlaygroundPagePresenter::isRunning() const {
    return vm_.read("isPlaygroundRunning").toBool();
}

QString PlaygroundPagePresenter::placeholder() const {
    return isRunning() ? QStringLiteral("输入后续指令，自动排队执行…") : QStringLiteral("写一条消息…");
}

bool PlaygroundPagePresenter::showQueueButton() const {
    return isRunning() && PlaygroundRules::hasText(input());
}

// Does not depend on isRunning, because text entered during a turn can be queued.
bool PlaygroundPagePresenter::sendEnabled() const {
    return PlaygroundRules::hasText(input());
}

QStringList PlaygroundPagePresenter::queue() const {
    return vm_.read("currentPlaygroundQueue").toStringList();
}

// Three waiting prompts give 待发送队列 (3).
QString PlaygroundPagePresenter::queueTitle() const {
    return QStringLiteral("待发送队列 (") + QString::number(queue().size()) + QStringLiteral(")");
}

// No text is passed along: setInput has already written it to the view model.
void PlaygroundPagePresenter::send() {
    vm_.call("sendPlaygroundPrompt");
}

void PlaygroundPagePresenter::stop() {
    vm_.call("interruptPlayground");
}

// The index is a position in queue() as last read. It is passed on without a range check, so the
// caller must take it from the current list.
void PlaygroundPagePresenter::removeQueued(int index) {
    vm_.call("removeQueuedPlaygroundPrompt", Q_ARG(int, index));
}

void PlaygroundPagePresenter::clearQueue() {
    vm_.call("clearQueuedPlaygroundPrompts");
}

} // namespace zerva
