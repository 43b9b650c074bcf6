// The chat page loaded offscreen over a fake view model: its item tree shows the sidebar, top bar,
// transcript, cards, queue dock and composer for the state it is given, and every control calls the view
// model's operation with the arguments the page owes it.
#include "app/presenters/PlaygroundPagePresenter.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/support/QmlScene.hpp"
#include "app/support/AppTest.hpp"

#include <QDir>
#include <algorithm>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace zerva {
namespace {

// The view model as the chat page sees it: plain state and a record of every operation called.
class ChatFake : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap config MEMBER config NOTIFY changed)
    Q_PROPERTY(QVariantList sessions MEMBER sessions NOTIFY changed)
    Q_PROPERTY(QString playgroundSessionID MEMBER sessionID NOTIFY changed)
    Q_PROPERTY(QString playgroundAgentID MEMBER agentID NOTIFY changed)
    Q_PROPERTY(QString playgroundCwd MEMBER cwd NOTIFY cwdChanged)
    Q_PROPERTY(QVariant playgroundWorkspaceGit MEMBER git NOTIFY changed)
    Q_PROPERTY(QString chatSubmode MEMBER submode NOTIFY changed)
    Q_PROPERTY(QVariantList playgroundMessages MEMBER messages NOTIFY changed)
    Q_PROPERTY(QString playgroundStreamingText MEMBER streaming NOTIFY streamingChanged)
    Q_PROPERTY(QString playgroundReasoningText MEMBER reasoning NOTIFY changed)
    Q_PROPERTY(bool isPlaygroundRunning MEMBER running NOTIFY changed)
    Q_PROPERTY(QVariant playgroundError MEMBER error NOTIFY changed)
    Q_PROPERTY(QVariantList playgroundPendingApprovals MEMBER approvals NOTIFY changed)
    Q_PROPERTY(QVariantList playgroundPendingQuestions MEMBER questions NOTIFY changed)
    Q_PROPERTY(QString playgroundInput MEMBER input NOTIFY changed)
    Q_PROPERTY(QStringList currentPlaygroundQueue MEMBER queue NOTIFY changed)

public:
    // These fields are the page's whole input. A direct write emits nothing, so the tests write
    // them that way before the window exists; afterwards they go through set(), or follow the
    // direct write with a set() whose signal makes the page read again.
    QVariantMap config;
    QVariantList sessions;
    QString sessionID, agentID, cwd;
    QVariant git;
    // The tests leave this at its initial value, so the page is loaded in this one submode
    // throughout.
    QString submode = QStringLiteral("单聊");
    QVariantList messages;
    QString streaming, reasoning;
    bool running = false;
    QVariant error;
    QVariantList approvals, questions;
    QString input;
    QStringList queue;
    // One entry per operation in call order: the method name, then its arguments separated by
    // spaces. Comparing the whole list therefore checks the order and the absence of extra calls
    // as well as the arguments.
    QStringList calls;

    // Sets a property so that it notifies, as the view model's setters do.
    void set(const char* name, const QVariant& value) { setProperty(name, value); }

    // The operations below record the call and change no state. After a click the session, agent,
    // input, queue and cards stay as they were, so a test that needs the outcome must set it
    // itself, and one that presses two buttons of the same card can do so.
    Q_INVOKABLE void startNewPlaygroundSession() { calls << "startNewPlaygroundSession"; }
    Q_INVOKABLE void openSessionInPlayground(const QString& id) { calls << "openSessionInPlayground " + id; }
    Q_INVOKABLE void refreshPlaygroundGitSummary() { calls << "refreshPlaygroundGitSummary"; }
    Q_INVOKABLE void choosePlaygroundAgent(const QString& id) { calls << "choosePlaygroundAgent " + id; }
    Q_INVOKABLE void sendPlaygroundPrompt() { calls << "sendPlaygroundPrompt " + input; }
    Q_INVOKABLE void interruptPlayground() { calls << "interruptPlayground"; }
    Q_INVOKABLE void removeQueuedPlaygroundPrompt(int index) {
        calls << "removeQueuedPlaygroundPrompt " + QString::number(index);
    }
    Q_INVOKABLE void clearQueuedPlaygroundPrompts() { calls << "clearQueuedPlaygroundPrompts"; }
    Q_INVOKABLE void resolvePlaygroundApproval(const QString& id, bool approved, const QString& message) {
        calls << QString("resolvePlaygroundApproval %1 %2 %3").arg(id, approved ? "true" : "false", shown(message));
    }
    Q_INVOKABLE void resolvePlaygroundQuestion(const QString& id, const QStringList& selected,
                                               const QString& freeText) {
        calls << QString("resolvePlaygroundQuestion %1 [%2] %3").arg(id, selected.join(","), shown(freeText));
    }
    // Matches whole entries, so a call with arguments is found only when they are part of the
    // string, as in "openSessionInPlayground s2".
    int count(const QString& call) const { return static_cast<int>(calls.count(call)); }

signals:
    // Shared by most properties, so setting one of them also makes bindings on the others read
    // their values again. The long answer test relies on this: it appends to messages directly and
    // then sets isPlaygroundRunning.
    void changed();
    // Their own signals, as the page tells these changes apart.
    void cwdChanged();
    void streamingChanged();

private:
    // The quotes make surrounding spaces visible in a record: " ok " becomes ' ok '.
    static QString shown(const QString& text) { return text.isNull() ? "<none>" : "'" + text + "'"; }
};

// An agent entry with the keys the tests need. The kind is the same for each agent made here, and
// without a model the defaultModel is a null string.
QVariantMap agent(const QString& id, const QString& name, bool enabled, bool workspaces = true,
                  const QString& model = {}) {
    return {{"id", id},       {"displayName", name},           {"kind", "codex"},
            {"enabled", enabled}, {"supportsWorkspaces", workspaces}, {"defaultModel", model}};
}

// The messages matter by their number, which the sidebar subtitle shows; their ids are the session
// id plus an index, so session "s1" with two messages holds "s10" and "s11".
QVariantMap session(const QString& id, const QString& agentID, const QString& title, const QString& cwd,
                    int messages) {
    QVariantList list;
    for (int i = 0; i < messages; ++i)
        list << QVariantMap{{"id", id + QString::number(i)}, {"role", "user"}, {"content", "x"}};
    return {{"id", id}, {"agentID", agentID}, {"title", title}, {"cwd", cwd}, {"messages", list}};
}

// The page on the paper background, in a window of its own.
class PageWindow : public test::QmlScene {
public:
    // The view model is handed to the root item as a required property and from there to the page.
    // The window keeps a plain pointer, so the object must outlive it; the tests get this by
    // keeping the fake in the fixture and the window as a local variable.
    PageWindow(QObject& vm, bool dark = false, QSize size = QSize(1160, 760))
        : QmlScene("Item {\n required property var vm\n"
                   " ZervaPaperBackground { anchors.fill: parent }\n"
                   " PlaygroundPage { objectName: \"page\"; anchors.fill: parent; vm: parent.vm }\n}\n",
                   {{"vm", QVariant::fromValue<QObject*>(&vm)}}, size, dark) {}

    // Found by type among the root's descendants; null if the page made none, which is why the
    // picker test asserts it before use.
    PlaygroundPagePresenter* presenter() const { return root()->findChild<PlaygroundPagePresenter*>(); }
    // The first shown item of that name, depth first.
    QQuickItem* item(const char* name, QQuickItem* within = nullptr) const { return shownItem(name, within); }
    // Top to bottom as shown: a list view makes its rows in the order they scroll into view.
    std::vector<QQuickItem*> items(const char* name, QQuickItem* within = nullptr) const {
        std::vector<QQuickItem*> found = shownItems(name, within);
        // Sorted by the scene position of the top edge. The sort is stable, so items at the same
        // height, such as buttons side by side, keep the order in which they were found. Indexes
        // like rows[1] depend on the layout being up to date, hence the settle() calls before most
        // uses.
        std::stable_sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) {
            return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
        });
        return found;
    }
    void click(QQuickItem* item, Qt::KeyboardModifiers modifiers = {}) { QmlScene::click(item, modifiers); }
    // Types ASCII text into the focused item.
    void type(const char* text) {
        // The keys go to the window and from there to whichever item has the focus, so the caller
        // must focus the field first.
        for (const char* c = text; *c != 0; ++c)
            QTest::keyClick(&window(), *c);
    }
    // Lets bindings and the list views settle.
    void settle() {
        // Several rounds, because handling one batch of events can post more: a changed binding
        // can resize a list view, which then makes rows in a later pass.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(5);
        }
    }
};

QString textOf(QQuickItem* item) {
    return item ? item->property("text").toString() : QString("<none>");
}

// Holds the state the tests start from: agent "a" chosen, session "s1" open and its folder
// selected. The fake is filled before a window exists, so a test can still change fields directly
// before making its PageWindow.
class PlaygroundPage : public test::AppTest {
protected:
    PlaygroundPage() {
        // Alpha has a default model, Beta has none and Gamma is disabled, which gives the picker
        // an entry to leave out.
        fake.config = {{"agents", QVariantList{agent("a", "Alpha", true, true, "gpt-5"), agent("b", "Beta", true),
                                               agent("c", "Gamma", false)}},
                       {"workspaces", QStringList{"~/web", "/srv/api"}}};
        // The first session has an empty title and a folder; the second has a title but no folder,
        // no messages and an agent id that the config does not list. Between them they reach the
        // fallbacks of the sidebar row.
        fake.sessions = {session("s1", "a", "", "/home/me/web", 2), session("s2", "deleted", "旧对话", "", 0)};
        fake.sessionID = "s1";
        fake.agentID = "a";
        // The same folder as the configured "~/web", but written absolute and with a trailing
        // slash. A plain string comparison would not match the two, so the check mark in the
        // folder menu depends on normalising both paths.
        fake.cwd = QDir::homePath() + "/web/";
    }
    ChatFake fake;
};

TEST_F(PlaygroundPage, SidebarTopBarAndEmptyTranscriptFollowTheViewModel) {
    PageWindow page(fake);
    page.settle();
    EXPECT_EQ(fake.count("refreshPlaygroundGitSummary"), 1); // once when shown

    const auto rows = page.items("sessionRow");
    ASSERT_EQ(rows.size(), 2u);
    // An empty title falls back to this text.
    EXPECT_EQ(textOf(page.item("sessionTitle", rows[0])), "新对话");
    // The last part of the session's folder, then its number of messages: "/home/me/web" with two
    // messages gives "web · 2 条".
    EXPECT_EQ(textOf(page.item("sessionSubtitle", rows[0])), "web · 2 条");
    EXPECT_NE(page.item("sessionIcon", rows[0]), nullptr);
    EXPECT_EQ(textOf(page.item("sessionTitle", rows[1])), "旧对话");
    EXPECT_EQ(textOf(page.item("sessionSubtitle", rows[1])), "deleted"); // a removed agent: its id, no icon
    EXPECT_EQ(page.item("sessionIcon", rows[1]), nullptr);
    EXPECT_TRUE(rows[0]->property("selected").toBool());
    EXPECT_FALSE(rows[1]->property("selected").toBool());
    // The click is recorded but the fake keeps "s1" as its session, so the page still shows the
    // first session in the checks that follow.
    page.click(rows[1]);
    EXPECT_EQ(fake.calls.last(), "openSessionInPlayground s2");

    EXPECT_EQ(textOf(page.item("pickerTitle")), "Alpha");
    // The trailing slash of the chat's folder does not leave the label empty.
    EXPECT_EQ(textOf(page.item("folderLabel")), "web");
    EXPECT_EQ(textOf(page.item("modelLabel")), "gpt-5");
    EXPECT_EQ(textOf(page.item("workspaceButtonTitle")), "文件与 Diff");
    // A non-empty statusShort is what turns the button from its neutral title to the one that
    // reports changes. The binding follows the signal directly, so no settle() is needed before
    // reading it.
    fake.set("playgroundWorkspaceGit", QVariantMap{{"statusShort", " M a.txt"}});
    EXPECT_EQ(textOf(page.item("workspaceButtonTitle")), "Git Diff · 有改动");
    EXPECT_EQ(textOf(page.item("emptyTitle")), "Alpha");

    // A later folder change refreshes the git summary again.
    fake.set("playgroundCwd", "/srv/api");
    // One call from loading and one from the folder change. The git summary set in between added
    // none, so a refreshed summary does not itself cause another refresh.
    EXPECT_EQ(fake.count("refreshPlaygroundGitSummary"), 2);

    // Nothing listed and no agent: the empty states.
    fake.set("sessions", QVariantList{});
    // The chosen agent id is still "a", but with an empty config it matches no agent, and the
    // parts that depend on the agent disappear.
    fake.set("config", QVariantMap{});
    page.settle();
    EXPECT_NE(page.item("noSessions"), nullptr);
    EXPECT_TRUE(page.items("sessionRow").empty());
    EXPECT_EQ(textOf(page.item("emptyTitle")), "开始对话");
    EXPECT_NE(page.item("emptyEmblem"), nullptr);
    EXPECT_EQ(page.item("folderMenuButton"), nullptr);
    EXPECT_EQ(page.item("workspaceButton"), nullptr);
    EXPECT_EQ(page.item("modelLabel"), nullptr);
}

TEST_F(PlaygroundPage, TheAgentPickerAndTheFolderMenuStartNewSessions) {
    PageWindow page(fake);
    PlaygroundPagePresenter* presenter = page.presenter();
    ASSERT_NE(presenter, nullptr);
    QStringList offered;
    for (const QVariant& item : presenter->agentItems())
        offered << item.toMap().value("title").toString();
    EXPECT_EQ(offered, (QStringList{"Alpha", "Beta"})); // the enabled agents only

    // Drops the refresh recorded while the page loaded, so that the list holds just what the next
    // steps cause.
    fake.calls.clear();
    // Choosing the current agent must do nothing; otherwise picking the same entry would start a
    // new session and leave the open one.
    presenter->chooseAgent("a"); // the agent already chosen
    EXPECT_TRUE(fake.calls.isEmpty());
    page.click(page.item("agentPicker"));
    const auto entries = page.items("menuItem", page.item("agentMenu"));
    ASSERT_EQ(entries.size(), 2u);
    page.click(entries[1]);
    // The order counts: the agent is chosen before the new session is started.
    EXPECT_EQ(fake.calls, (QStringList{"choosePlaygroundAgent b", "startNewPlaygroundSession"}));

    // The folder menu checks the folder whose normalised path is the chat's; choosing it, checked or not,
    // stores it as configured and starts a new session.
    const QVariantList folders = presenter->folderItems();
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[0].toMap().value("icon"), "checkmark");
    EXPECT_EQ(folders[1].toMap().value("icon"), "folder");
    fake.calls.clear();
    page.click(page.item("folderMenuButton"));
    page.click(page.items("menuItem", page.item("folderMenu")).at(0));
    // The entry is stored with its "~", not expanded, although the folder already selected is the
    // same one.
    EXPECT_EQ(fake.cwd, "~/web");
    // The stored text differs from the old one, so cwdChanged fires during the write and the
    // refresh is recorded before the session start that follows it.
    EXPECT_EQ(fake.calls, (QStringList{"refreshPlaygroundGitSummary", "startNewPlaygroundSession"}));

    // An agent without folders: no folder menu and no workspace button.
    fake.set("playgroundAgentID", "b");
    // A folder is still configured here; it is the agent's supportsWorkspaces being false that
    // hides both controls.
    fake.set("config", QVariantMap{{"agents", QVariantList{agent("b", "Beta", true, false)}},
                                   {"workspaces", QStringList{"~/web"}}});
    EXPECT_EQ(page.item("folderMenuButton"), nullptr);
    EXPECT_EQ(page.item("workspaceButton"), nullptr);
    // No agent enabled: the picker offers them all; a stale choice shows no selection.
    fake.set("playgroundAgentID", "ghost");
    fake.set("config", QVariantMap{{"agents", QVariantList{agent("a", "Alpha", false), agent("b", "Beta", false)}}});
    EXPECT_EQ(presenter->agentItems().size(), 2);
    EXPECT_EQ(textOf(page.item("pickerTitle")), "");
    EXPECT_EQ(presenter->activeAgentKind(), "codex"); // the first of them stands in
}

TEST_F(PlaygroundPage, TheInspectorOpensOnTheFolderAndRefreshesOnlyWhenOpening) {
    // A real folder for the inspector to open on. It is declared before the window, so it is
    // removed after the window has gone.
    QTemporaryDir folder;
    fake.cwd = folder.path();
    PageWindow page(fake);
    page.settle();
    // Loading the page has already refreshed once; clearing here makes the comparisons below count
    // from the first click.
    fake.calls.clear();
    EXPECT_EQ(page.item("workspaceInspector"), nullptr);
    page.click(page.item("workspaceButton"));
    page.settle();
    EXPECT_NE(page.item("workspaceInspector"), nullptr);
    EXPECT_TRUE(page.presenter()->workspaceButtonAccented());
    EXPECT_EQ(fake.calls, QStringList{"refreshPlaygroundGitSummary"});
    page.click(page.item("workspaceButton"));
    page.settle();
    EXPECT_EQ(page.item("workspaceInspector"), nullptr);
    // The same single call as after opening, so closing added none.
    EXPECT_EQ(fake.calls, QStringList{"refreshPlaygroundGitSummary"});
}

TEST_F(PlaygroundPage, TheComposerSendsQueuesAndStops) {
    PageWindow page(fake);
    QQuickItem* field = page.item("composerField");
    // The same field item is used through the whole test, including after the page switches to the
    // running state.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(textOf(page.item("composerPlaceholder")), "写一条消息…");
    EXPECT_EQ(page.item("queueButton"), nullptr);
    EXPECT_EQ(page.item("stopButton"), nullptr);
    fake.calls.clear();
    page.click(page.item("sendButton")); // blank: the button does nothing
    EXPECT_TRUE(fake.calls.isEmpty());

    field->forceActiveFocus();
    page.type(" hi");
    // Typing reaches the view model at once, with the leading space kept.
    EXPECT_EQ(fake.input, " hi");
    EXPECT_TRUE(page.presenter()->sendEnabled());
    page.click(page.item("sendButton"));
    // Two spaces: one separates the method name from its argument, the other is the one typed.
    EXPECT_EQ(fake.calls, QStringList{"sendPlaygroundPrompt  hi"});
    fake.set("playgroundInput", ""); // the view model takes the text
    // The field follows the view model even after the user has typed in it, so typing must not
    // break the link from playgroundInput back to the field.
    EXPECT_EQ(textOf(field), "");

    // Running: the stop button, the follow-up placeholder, and the queue button once there is text.
    fake.set("isPlaygroundRunning", true);
    // While a turn runs, the stop button stands in for the send button.
    EXPECT_EQ(page.item("sendButton"), nullptr);
    EXPECT_NE(page.item("stopButton"), nullptr);
    EXPECT_EQ(textOf(page.item("composerPlaceholder")), "输入后续指令，自动排队执行…");
    EXPECT_EQ(page.item("queueButton"), nullptr);
    field->forceActiveFocus();
    // The key without modifiers types a lower case "x".
    QTest::keyClick(&page.window(), Qt::Key_X);
    ASSERT_NE(page.item("queueButton"), nullptr);
    // Shift+Return breaks the line; Return sends (here: queues), the text as it stands.
    QTest::keyClick(&page.window(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(&page.window(), Qt::Key_Y);
    fake.calls.clear();
    QTest::keyClick(&page.window(), Qt::Key_Return);
    EXPECT_EQ(fake.calls, QStringList{"sendPlaygroundPrompt x\ny"});
    // The fake did not take the text on Return, so the button sends the same two lines once more.
    page.click(page.item("queueButton"));
    page.click(page.item("stopButton"));
    // Skips the entry that Return recorded above.
    EXPECT_EQ(fake.calls.mid(1), (QStringList{"sendPlaygroundPrompt x\ny", "interruptPlayground"}));
    fake.set("playgroundInput", "  \n ");
    EXPECT_EQ(page.item("queueButton"), nullptr); // white space only is no text
}

TEST_F(PlaygroundPage, TheQueueDockListsRemovesAndClears) {
    PageWindow page(fake);
    EXPECT_EQ(page.item("queueDock"), nullptr);
    fake.set("currentPlaygroundQueue", QStringList{"one", "two", "three"});
    page.settle();
    // The number in the title is the length of the queue.
    EXPECT_EQ(textOf(page.item("queueTitle")), "待发送队列 (3)");
    const auto rows = page.items("queueRow");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(textOf(page.item("queueText", rows[1])), "two");
    fake.calls.clear();
    // Rows are reported by their index from zero, so the second row sends 1. The fake keeps its
    // queue, which is why the clear button is still there for the next click.
    page.click(page.item("removeQueuedButton", rows[1]));
    page.click(page.item("clearQueueButton"));
    EXPECT_EQ(fake.calls, (QStringList{"removeQueuedPlaygroundPrompt 1", "clearQueuedPlaygroundPrompts"}));
    fake.set("currentPlaygroundQueue", QStringList{});
    EXPECT_EQ(page.item("queueDock"), nullptr);
}

TEST_F(PlaygroundPage, CardsOfTheCurrentSessionAnswerThroughTheViewModel) {
    // The empty title makes the card show its standard one, and the question allows several
    // choices as well as free text.
    fake.questions = {QVariantMap{{"id", "q1"},
                                  {"sessionID", "s1"},
                                  {"title", ""},
                                  {"question", "哪个？"},
                                  {"options", QVariantList{QVariantMap{{"id", "o1"}, {"label", "一"}},
                                                           QVariantMap{{"id", "o2"}, {"label", "二"}}}},
                                  {"allowMultiple", true},
                                  {"allowFreeText", true}}};
    // One approval belongs to another session and must not show a card here. The second has an
    // empty title but a reason and a summary, so its card shows the standard title, a two-part
    // detail and the summary.
    fake.approvals = {
        QVariantMap{{"id", "other"}, {"sessionID", "s2"}, {"toolName", "Bash"}, {"title", "x"}},
        QVariantMap{{"id", "p1"}, {"sessionID", "s1"}, {"toolName", "Bash"}, {"title", ""}, {"reason", "删文件"},
                    {"summary", "rm -rf build"}}};
    PageWindow page(fake);
    page.settle();
    const auto approvals = page.items("approvalCard");
    const auto questions = page.items("questionCard");
    ASSERT_EQ(approvals.size(), 1u);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_LT(approvals[0]->mapToScene({0, 0}).y(), questions[0]->mapToScene({0, 0}).y()); // approvals first
    EXPECT_EQ(textOf(page.item("approvalTitle")), "需要授权高风险操作");
    // The tool and the reason are joined by a dot; further down, the approval without a reason
    // shows the tool alone.
    EXPECT_EQ(textOf(page.item("approvalDetail")), "工具：Bash · 删文件");
    EXPECT_NE(page.item("approvalSummary"), nullptr);
    EXPECT_EQ(textOf(page.item("questionTitle")), "Agent 等待确认");
    EXPECT_EQ(page.items("optionButton").size(), 2u);

    fake.calls.clear();
    // The card stays after the denial, as the fake does not drop it, so both answers can be tried
    // on it.
    page.click(page.item("denyButton"));
    page.click(page.item("allowButton"));
    page.click(page.items("optionButton").at(1)); // one value even where several may be chosen
    QQuickItem* reply = page.item("fieldInput", page.item("replyField"));
    ASSERT_NE(reply, nullptr);
    reply->forceActiveFocus();
    page.type(" ok ");
    // The presenter keeps the draft under the question's id, spaces included.
    EXPECT_EQ(page.presenter()->replyFor("q1"), " ok ");
    page.click(page.item("replySendButton"));
    page.click(page.item("replySendButton")); // nothing typed: an empty answer
    // A denial carries a standard message and an approval carries none. Picking an option sends a
    // null text, while the reply button sends the text and no options. The second press sends ''
    // because the first one cleared the draft.
    EXPECT_EQ(fake.calls, (QStringList{"resolvePlaygroundApproval p1 false '用户拒绝执行此高风险操作'",
                                       "resolvePlaygroundApproval p1 true <none>",
                                       "resolvePlaygroundQuestion q1 [o2] <none>",
                                       "resolvePlaygroundQuestion q1 [] ' ok '",
                                       "resolvePlaygroundQuestion q1 [] ''"}));
    EXPECT_EQ(page.presenter()->replyFor("q1"), "");

    // The view model drops the items (answered here or on a phone): the cards go.
    fake.set("playgroundPendingApprovals", QVariantList{fake.approvals[0]});
    fake.set("playgroundPendingQuestions", QVariantList{});
    page.settle();
    // An approval for "s2" is still pending, but the area for cards follows the open session and
    // goes when that has none.
    EXPECT_EQ(page.item("pendingCards"), nullptr);
    // Another session shows its own.
    fake.set("playgroundSessionID", "s2");
    page.settle();
    EXPECT_EQ(page.items("approvalCard").size(), 1u);
    EXPECT_EQ(textOf(page.item("approvalTitle")), "x");
    EXPECT_EQ(textOf(page.item("approvalDetail")), "工具：Bash");
    // This approval has no summary, so its card has no summary part.
    EXPECT_EQ(page.item("approvalSummary"), nullptr);
}

// Without the mouse: Tab to each card's buttons and the reply field, Space, Return and Enter press them; the
// arrows walk the session list; the agent picker opens with Return and closes with Esc.
TEST_F(PlaygroundPage, TheKeyboardAloneApprovesDeniesAnswersAndOpensASession) {
    fake.questions = {QVariantMap{{"id", "q1"},
                                  {"sessionID", "s1"},
                                  {"question", "哪个？"},
                                  {"options", QVariantList{QVariantMap{{"id", "o1"}, {"label", "一"}},
                                                           QVariantMap{{"id", "o2"}, {"label", "二"}}}},
                                  {"allowMultiple", false},
                                  {"allowFreeText", true}}};
    fake.approvals = {QVariantMap{{"id", "p1"}, {"sessionID", "s1"}, {"toolName", "Bash"}, {"title", ""}}};
    PageWindow page(fake);
    page.settle();
    // Gives the Tab walk a known starting point in the page.
    page.root()->forceActiveFocus();
    fake.calls.clear();

    ASSERT_TRUE(page.tabTo(page.item("denyButton")));
    // The focus ring marks just the button that has the focus, so the user can see which answer a
    // key press would give.
    EXPECT_TRUE(test::QmlScene::ringShown(page.item("denyButton")));
    EXPECT_FALSE(test::QmlScene::ringShown(page.item("allowButton")));
    page.press(Qt::Key_Space);
    ASSERT_TRUE(page.tabTo(page.item("allowButton"), 1));
    page.press(Qt::Key_Return);
    ASSERT_TRUE(page.tabTo(page.items("optionButton").at(1)));
    // Qt has separate codes for the main Return key and the keypad's Enter, so each of them is
    // tried on a button.
    page.press(Qt::Key_Enter);
    ASSERT_TRUE(page.tabTo(page.item("fieldInput", page.item("replyField"))));
    page.type(" ok ");
    ASSERT_TRUE(page.tabTo(page.item("replySendButton"), 1));
    page.press(Qt::Key_Space);
    // The same records as with the mouse: a key press goes to the view model with the same
    // arguments as a click.
    EXPECT_EQ(fake.calls, (QStringList{"resolvePlaygroundApproval p1 false '用户拒绝执行此高风险操作'",
                                       "resolvePlaygroundApproval p1 true <none>",
                                       "resolvePlaygroundQuestion q1 [o2] <none>",
                                       "resolvePlaygroundQuestion q1 [] ' ok '"}));

    const auto rows = page.items("sessionRow");
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_TRUE(page.tabTo(rows[0]));
    page.press(Qt::Key_Down);
    ASSERT_TRUE(page.tabTo(rows[1], 0)) << "Down walks to the next session";
    fake.calls.clear();
    page.press(Qt::Key_Return);
    page.settle();
    ASSERT_EQ(fake.calls.size(), 1);
    EXPECT_TRUE(fake.calls[0].startsWith("openSessionInPlayground ")) << fake.calls[0].toStdString();

    // The composer takes the keys too, and grows with its lines.
    QQuickItem* field = page.item("composerField");
    ASSERT_TRUE(page.tabTo(field));
    // Measured while the field is empty. If one line were 20 high, two lines would have to be more
    // than 36.
    const qreal oneLine = field->implicitHeight();
    page.type("a");
    page.press(Qt::Key_Return, Qt::ShiftModifier);
    page.type("b");
    EXPECT_EQ(fake.input, "a\nb");
    EXPECT_GT(field->implicitHeight(), 1.8 * oneLine) << "two lines are twice as tall";

    ASSERT_TRUE(page.tabTo(page.item("agentPicker")));
    page.press(Qt::Key_Return);
    ASSERT_NE(page.item("agentMenu"), nullptr);
    page.press(Qt::Key_Down);
    ASSERT_TRUE(page.tabTo(page.item("menuItem", page.item("agentMenu")), 0)) << "Down enters the menu";
    page.press(Qt::Key_Escape);
    EXPECT_EQ(page.item("agentMenu"), nullptr) << "Esc closes it";
    EXPECT_TRUE(page.tabTo(page.item("agentPicker"), 0)) << "and the focus is back on the picker";
}

TEST_F(PlaygroundPage, TranscriptRowsDrawEachRoleAndFetchNothingRemote) {
    // Stands in for a remote image host, on a port the system picks. If drawing the transcript
    // fetched the image, a connection would arrive here.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString remote = QString("![x](http://127.0.0.1:%1/md.png)").arg(listener.serverPort());
    // One message for each kind of row, plus a system message that must show no row. The first
    // reply has both a reasoning and a remote image; the second has an empty reasoning.
    fake.messages = {
        QVariantMap{{"id", "u"}, {"role", "user"}, {"content", "**x**"}},
        QVariantMap{{"id", "t1"}, {"role", "tool"}, {"content", "Bash\nl1\nl2\nl3"}, {"toolStatus", "done"}},
        QVariantMap{{"id", "t2"}, {"role", "tool"}, {"content", "Edit"}, {"toolStatus", "running"}},
        QVariantMap{{"id", "s"}, {"role", "system"}, {"content", "hidden"}},
        QVariantMap{{"id", "a1"}, {"role", "assistant"}, {"content", "`code` " + remote}, {"reasoning", "why"}},
        QVariantMap{{"id", "a2"}, {"role", "assistant"}, {"content", "plain"}, {"reasoning", ""}}};
    // Running with no streaming text yet is the state that shows the waiting indicator.
    fake.running = true;
    fake.reasoning = "thinking";
    fake.error = QString("出错了");
    PageWindow page(fake);
    page.settle();

    EXPECT_EQ(page.items("userRow").size(), 1u);
    EXPECT_EQ(textOf(page.item("userText")), "**x**"); // plain text, no Markdown
    const auto tools = page.items("toolRow");
    ASSERT_EQ(tools.size(), 2u);
    // The icon follows toolStatus: a check mark when done, a gear while running.
    EXPECT_EQ(page.item("toolIcon", tools[0])->property("symbol").toString(), "checkmark.circle.fill");
    EXPECT_EQ(page.item("toolIcon", tools[1])->property("symbol").toString(), "gearshape");
    // The tool message has four lines, but the row shows at most two.
    EXPECT_EQ(page.item("toolText", tools[0])->property("maximumLineCount").toInt(), 2);
    const auto replies = page.items("assistantRow");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NE(page.item("reasoning", replies[0]), nullptr);
    EXPECT_EQ(page.item("reasoning", replies[1]), nullptr); // an empty reasoning has no section
    // Assistant messages carry no agent name, so the header takes it from the chat's chosen agent.
    EXPECT_EQ(textOf(page.item("agentHeaderName", replies[0])), "Alpha");
    EXPECT_NE(page.item("liveReasoning"), nullptr);
    EXPECT_NE(page.item("waitingIndicator"), nullptr);
    EXPECT_EQ(textOf(page.item("errorText")), "出错了");

    // The answer streams: the streaming block takes the waiting indicator's place, the error stays last.
    fake.set("playgroundError", QVariant());
    fake.set("playgroundStreamingText", "Par");
    fake.set("playgroundStreamingText", "Partial");
    // The later text comes with the next frame.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page.presenter()->transcript()->rows().back().content == "Partial"; }, 10000));
    page.settle();
    EXPECT_EQ(page.item("waitingIndicator"), nullptr);
    ASSERT_NE(page.item("streamingBlock"), nullptr);
    EXPECT_EQ(page.item("errorBox"), nullptr);
    EXPECT_EQ(page.presenter()->transcript()->scrollRequests(), 2);
    EXPECT_EQ(page.presenter()->transcript()->rows().back().content, "Partial");

    // Images load in the background, so the absence of a connection means something only after the
    // event loop has had time to start a request.
    QTest::qWait(50);
    EXPECT_FALSE(listener.hasPendingConnections());
    EXPECT_FALSE(listener.waitForNewConnection(50));
}

TEST_F(PlaygroundPage, DeltasArrivingTogetherAreShownAsOneChangeInOrderWithTheRest) {
    fake.running = true;
    PageWindow page(fake);
    TranscriptModel& transcript = *page.presenter()->transcript();
    fake.set("playgroundStreamingText", "a"); // the streaming block comes at once
    // There are no messages, so the streaming block is the first row.
    ASSERT_EQ(transcript.streamingRow(), 0);
    // The spy is made after the first text, so the insertion of the block is not counted.
    QSignalSpy changed(&transcript, &QAbstractItemModel::dataChanged);
    for (const char* text : {"ab", "abc", "abcd"})
        fake.set("playgroundStreamingText", text);
    // The event loop has not run since the three texts were set, so nothing has been shown yet.
    EXPECT_EQ(changed.count(), 0);
    // Shown with the next frame, as one change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 10000));
    page.settle();
    // Checked after settle(), so a second, later change would be noticed too.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(transcript.rows()[0].content, "abcd");

    // A pending text is shown before a later change of the transcript, and an emptied one with the next
    // pass of the event loop (an answer that comes in this one takes over its rows).
    fake.set("playgroundStreamingText", "abcde");
    fake.set("playgroundMessages", QVariantList{QVariantMap{{"id", "u"}, {"role", "user"}, {"content", "q"}}});
    // No event loop pass has run here. The new user message alone brings the pending text into its
    // row, which has now moved from 0 to 1.
    ASSERT_EQ(transcript.rows().size(), 2u);
    EXPECT_EQ(transcript.rows()[1].content, "abcde");
    fake.set("playgroundStreamingText", "abcdef");
    fake.set("playgroundStreamingText", "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return transcript.streamingRow() == -1; }, 10000));
    page.settle();
    EXPECT_EQ(transcript.streamingRow(), -1);
    // The turn is still running without a text, so the waiting row comes back.
    EXPECT_EQ(transcript.rows().back().kind, "waiting");
}

// Every animation and timer under `item` that is running: each one keeps the window drawing frames.
QStringList runningAnimations(QQuickItem* item) {
    // The entries name the class of the animation and of its item, so a failed comparison with an
    // empty list shows what is still running.
    QStringList out;
    // Direct children only, as the recursion below visits the child items itself; a full search
    // here would list the same animation several times. The classes are matched by name, which
    // needs no private Qt headers.
    for (QObject* child : item->findChildren<QObject*>(Qt::FindDirectChildrenOnly))
        if ((child->inherits("QQuickAbstractAnimation") || child->inherits("QQmlTimer")) &&
            child->property("running").toBool())
            out << QString::fromLatin1(child->metaObject()->className()) + " in " +
                       QString::fromLatin1(item->metaObject()->className());
    for (QQuickItem* childItem : item->childItems())
        out += runningAnimations(childItem);
    return out;
}

// The items named `name` under `item` that are made but not shown.
int hiddenItems(QQuickItem* item, const char* name) {
    // isVisible() is also false when a parent is hidden, so an item inside a hidden part counts
    // too.
    int count = item->objectName() == QLatin1String(name) && !item->isVisible() ? 1 : 0;
    for (QQuickItem* child : item->childItems())
        count += hiddenItems(child, name);
    return count;
}

// A long answer, streamed and then stored, then another streamed below it: the transcript makes items for
// the blocks in sight only, a row only the parts of its own kind, and once the turn is over nothing keeps
// animating.
TEST_F(PlaygroundPage, ALongAnswerMakesItemsOnlyForTheBlocksInSightAndNothingAnimatesAfterIt) {
    fake.running = true;
    fake.messages = {QVariantMap{{"id", "u"}, {"role", "user"}, {"content", "go"}}};
    PageWindow page(fake);
    page.settle();
    EXPECT_FALSE(runningAnimations(page.root()).isEmpty()); // the waiting indicator turns

    QString answer;
    // Every fiftieth line starts with an empty line and so a new paragraph. With about 24
    // characters a line this makes some 4,200 lines and 84 paragraph breaks. The test then expects
    // more than 150 blocks, so long paragraphs must be divided as well.
    for (int line = 0; answer.size() < 100000; ++line)
        answer += line % 50 == 49 ? QString("\n\nline %1 of the answer").arg(line)
                                  : QString("\nline %1 of the answer").arg(line);
    TranscriptModel& transcript = *page.presenter()->transcript();
    // Sends the answer as four growing prefixes: the first quarter, half, three quarters and the
    // whole. After each it waits until the last row holds the last block of that prefix, since
    // later texts are shown with the next frame. A failed ASSERT leaves the lambda, not the test.
    auto stream = [&] {
        for (int step = 1; step <= 4; ++step) {
            const QString text = answer.left(answer.size() * step / 4);
            fake.set("playgroundStreamingText", text);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return transcript.rows().back().content == messageBlocks(text).back().value; }, 10000));
            page.settle();
        }
    };
    stream();
    const size_t blocks = messageBlocks(answer).size();
    ASSERT_GT(blocks, 150u);
    // The user's row plus one row per block: the model knows the whole answer, and only the items
    // on screen are limited.
    EXPECT_EQ(transcript.rowCount(), 1 + static_cast<int>(blocks));
    EXPECT_EQ(page.item("streamingBlock"), nullptr); // the view follows the end: the first block is not made
    EXPECT_LE(page.items("answerBlock").size(), 20u);
    // A hidden one would mean that rows make the parts of other kinds and merely hide them, which
    // costs items for each row.
    EXPECT_EQ(hiddenItems(page.root(), "markdownRun"), 0);

    // Appended without a signal; the set() calls below make the page read it. No event loop pass
    // may come between them, because an emptied streaming text takes effect in the next pass, and
    // the stored answer has to arrive before that to take over its rows.
    fake.messages << QVariantMap{{"id", "a"}, {"role", "assistant"}, {"content", answer}};
    fake.set("playgroundStreamingText", QString());
    fake.set("isPlaygroundRunning", false);
    page.settle();
    EXPECT_EQ(transcript.streamingRow(), -1);
    EXPECT_LE(page.items("answerBlock").size(), 20u);
    EXPECT_EQ(runningAnimations(page.root()), QStringList());

    fake.messages << QVariantMap{{"id", "u2"}, {"role", "user"}, {"content", "again"}};
    fake.set("isPlaygroundRunning", true);
    stream();
    // Two user rows and two answers of the same length, the first stored and the second still
    // streaming.
    EXPECT_EQ(transcript.rowCount(), 2 + 2 * static_cast<int>(blocks));
    EXPECT_EQ(page.item("assistantRow"), nullptr); // the first answer is above, out of sight
    EXPECT_LE(page.items("answerBlock").size(), 20u);
    EXPECT_EQ(hiddenItems(page.root(), "markdownRun"), 0);
}

TEST_F(PlaygroundPage, LoadsInBothSchemesWithEveryPartShown) {
    // Set directly, as no window exists yet; both windows then load from this same state with the
    // parts already present.
    fake.running = true;
    fake.streaming = "**streaming**";
    fake.queue = {"next"};
    fake.input = "more";
    fake.approvals = {QVariantMap{{"id", "p"}, {"sessionID", "s1"}, {"toolName", "Bash"}, {"title", "t"}}};
    // Each scheme gets its own window, which is destroyed before the next one is made.
    for (bool dark : {false, true}) {
        PageWindow page(fake, dark);
        page.settle();
        EXPECT_NE(page.item("streamingBlock"), nullptr);
        EXPECT_NE(page.item("queueDock"), nullptr);
        EXPECT_NE(page.item("approvalCard"), nullptr);
        // Grabbing the window makes it render a frame, so the parts are drawn and not just
        // created.
        EXPECT_FALSE(page.window().grabWindow().isNull());
    }
}

} // namespace
} // namespace zerva

#include "PlaygroundPage_test.moc"
