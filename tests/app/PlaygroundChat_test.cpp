// The chat page's presenter over the real view model, with turns played by scripted agents on the real
// coordinator and a phone on the real router: a burst of streamed deltas from the turn's thread reaches
// the transcript as changes of its one streaming row, and approval and question cards stay in step with
// the phone whichever side answers.
#include "app/presenters/PlaygroundPagePresenter.hpp"
#include "app/support/ChatTurnScripts.hpp"

#include <QSignalSpy>

#include <memory>

namespace zerva::test {
namespace {

using E = AgentTurnEvent;

class PlaygroundChat : public ChatTest {
protected:
    PlaygroundChat() { page.setVm(t->vm.get()); }
    ~PlaygroundChat() override { page.setVm(nullptr); }

    QStringList kinds() const {
        QStringList out;
        for (const TranscriptModel::Row& row : page.transcript()->rows())
            out << row.kind;
        return out;
    }
    std::vector<Json> phoneEventsOf(const std::string& type, const std::string& key, const std::string& id) const {
        std::vector<Json> out;
        for (const Json& payload : phoneEvents(type))
            if (payload.value(key, "") == id) out.push_back(payload);
        return out;
    }

    PlaygroundPagePresenter page;
};

TEST_F(PlaygroundChat, TenThousandDeltasFromTheTurnThreadChangeOnlyTheStreamingRowsAtTheEnd) {
    constexpr int kDeltas = 10000;
    scripts.set([](AgentTurn& turn) {
        for (int i = 0; i < kDeltas; ++i)
            turn.onEvent(E::textDelta(std::to_string(i) + ","));
        turn.onEvent(E::completed(std::nullopt));
    });
    std::string expected;
    for (int i = 0; i < kDeltas; ++i)
        expected += std::to_string(i) + ",";

    TranscriptModel& transcript = *page.transcript();
    QSignalSpy reset(&transcript, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&transcript, &QAbstractItemModel::rowsInserted);
    int rowChanges = 0, wideChanges = 0, insertsBefore = 0;
    const auto scope = std::make_unique<QObject>(); // the counting ends with the test's body
    // One line of 49,000 characters: a change of text touches the streaming rows at the end (the last, or
    // the one before when a block is cut off it), and rows come after them only.
    QObject::connect(&transcript, &QAbstractItemModel::dataChanged, scope.get(),
                     [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                         if (!roles.contains(TranscriptModel::ContentRole)) return;
                         ++rowChanges;
                         if (from.row() != to.row() || from.row() < transcript.rowCount() - 2 || from.row() < 1)
                             ++wideChanges;
                     });
    QObject::connect(&transcript, &QAbstractItemModel::rowsInserted, scope.get(),
                     [&](const QModelIndex&, int, int last) {
                         const QString& kind = transcript.rows()[static_cast<size_t>(last)].kind;
                         if (kind == QLatin1String("streaming") && last != transcript.rowCount() - 1) ++insertsBefore;
                     });

    send("count");
    EXPECT_EQ(kinds(), (QStringList{"user", "waiting"}));
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));

    // The first delta brings the streaming row in; the rest change the rows at the end, those of one pass
    // of the event loop together.
    EXPECT_GE(rowChanges, 1);
    EXPECT_LE(rowChanges, 2 * kDeltas);
    EXPECT_EQ(wideChanges, 0);
    EXPECT_EQ(insertsBefore, 0);
    EXPECT_EQ(reset.count(), 0);
    // The reply takes over the streaming rows: all of them are the reply's, after the prompt.
    const std::vector<MessageBlock> blocks = messageBlocks(QString::fromStdString(expected));
    ASSERT_GT(blocks.size(), 20u);
    QStringList wanted{"user"};
    for (size_t i = 0; i < blocks.size(); ++i)
        wanted << "assistant";
    ASSERT_EQ(kinds(), wanted);
    QString shown;
    for (size_t i = 1; i < transcript.rows().size(); ++i)
        shown += transcript.rows()[i].content;
    EXPECT_EQ(shown.toStdString(), expected);
    EXPECT_EQ(page.transcript()->rows()[0].content, "count");
}

// The streaming rows' blocks, as messageBlocks gives them.
std::vector<MessageBlock> streamedBlocks(const TranscriptModel& transcript) {
    std::vector<MessageBlock> out;
    for (const TranscriptModel::Row& row : transcript.rows())
        if (row.kind == QLatin1String("streaming"))
            out.push_back({row.picture ? MessageSegment::Kind::image : MessageSegment::Kind::text, row.content,
                           row.startsSegment});
    return out;
}

// An answer of many lines, pictures and characters of up to four bytes, streamed in pieces that cut its
// characters: the view model shows only whole characters of what came so far, and the transcript's rows
// are the blocks of the whole text.
TEST_F(PlaygroundChat, AnAnswerStreamedInPiecesThatCutCharactersIsShownWhole) {
    std::string answer;
    for (int line = 0; line < 400; ++line) {
        answer += "第" + std::to_string(line) + "行 ünïcödé 🙂 text";
        answer += line % 37 == 0 ? "\n@image: <图 " + std::to_string(line) + ".png>\n" : line % 9 == 0 ? "\n\n" : "\n";
    }
    auto gate = std::make_shared<DriverAnswers>();
    scripts.set([answer, gate](AgentTurn& turn) {
        for (size_t at = 0, piece = 1; at < answer.size(); at += piece, piece = piece % 5 + 1)
            turn.onEvent(E::textDelta(answer.substr(at, piece)));
        if (gate->waitForAnswer(turn)) turn.onEvent(E::completed(std::nullopt));
    });
    const QString whole = QString::fromStdString(answer);
    int revision = -1, replaced = 0, notPrefix = 0;
    QObject::connect(&vm(), &ZervaViewModel::playgroundStreamingTextChanged, [&] {
        const QString shown = vm().playgroundStreamingText();
        if (shown.isEmpty()) return;
        if (!whole.startsWith(shown)) ++notPrefix;
        if (revision >= 0 && vm().playgroundStreamingRevision() != revision) ++replaced;
        revision = vm().playgroundStreamingRevision();
    });

    send("long");
    ASSERT_TRUE(waitFor([&] { return vm().playgroundStreamingText().size() == whole.size(); }));
    EXPECT_EQ(vm().playgroundStreamingText(), whole);
    EXPECT_EQ(notPrefix, 0);
    EXPECT_EQ(replaced, 0); // every piece was added at the end
    const std::vector<MessageBlock> expected = messageBlocks(whole);
    ASSERT_GT(expected.size(), 50u);
    ASSERT_TRUE(waitFor([&] { return streamedBlocks(*page.transcript()) == expected; }));

    gate->approval(true, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_EQ(stored().back().content, answer);
    EXPECT_EQ(page.transcript()->streamingRow(), -1);
}

// An answer of lines of 2,000 characters, Chinese and emoji among them, streamed from the turn's thread: at
// the turn's end the stored reply takes over the streamed rows, none of them removed or cut again, and its
// rows are the blocks of the whole text.
TEST_F(PlaygroundChat, TheReplyThatEndsATurnKeepsTheStreamedBlocks) {
    std::string answer;
    for (int line = 0; line < 24; ++line) {
        const size_t start = answer.size();
        while (answer.size() - start < 2000)
            answer += line % 3 == 1 ? "流式输出的每一个片段都会立即显示 👍🏽。" : "Each field is read in turn and the rest handed on. ";
        answer += "\n";
    }
    scripts.set([answer](AgentTurn& turn) {
        for (size_t at = 0; at < answer.size(); at += 499)
            turn.onEvent(E::textDelta(answer.substr(at, 499)));
        turn.onEvent(E::completed(std::nullopt));
    });
    TranscriptModel& transcript = *page.transcript();
    QSignalSpy reset(&transcript, &QAbstractItemModel::modelReset);
    int answerRowsRemoved = 0, answerRowsRecut = 0;
    const auto scope = std::make_unique<QObject>(); // the counting ends with the test's body
    // Rows of text that go (the empty line that ended the text so far goes when a line follows it).
    QObject::connect(&transcript, &QAbstractItemModel::rowsAboutToBeRemoved, scope.get(),
                     [&](const QModelIndex&, int first, int last) {
                         for (int i = first; i <= last; ++i)
                             if (!transcript.rows()[static_cast<size_t>(i)].content.isEmpty()) ++answerRowsRemoved;
                     });
    QObject::connect(&transcript, &QAbstractItemModel::dataChanged, scope.get(),
                     [&](const QModelIndex& from, const QModelIndex&, const QList<int>& roles) {
                         if (transcript.rows()[static_cast<size_t>(from.row())].kind == QLatin1String("assistant") &&
                             roles.contains(TranscriptModel::ContentRole))
                             ++answerRowsRecut;
                     });

    send("long");
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_EQ(answerRowsRemoved, 0);
    EXPECT_LE(answerRowsRecut, 1); // the last block, when the end brought text not shown yet
    EXPECT_EQ(reset.count(), 0);
    const std::vector<MessageBlock> expected = messageBlocks(QString::fromStdString(answer));
    ASSERT_GT(expected.size(), 24u);
    std::vector<QString> shown, wanted;
    for (const TranscriptModel::Row& row : transcript.rows())
        if (row.kind == QLatin1String("assistant")) shown.push_back(row.content);
    for (const MessageBlock& block : expected)
        wanted.push_back(block.value);
    EXPECT_EQ(shown, wanted);
    EXPECT_EQ(stored().back().content, answer);
}

// An agent that asks once, waits for the answer and reports it as its reply.
ScriptedDriver::Script askingScript(const std::shared_ptr<DriverAnswers>& answers) {
    return [answers](AgentTurn& turn) {
        turn.coordinator->registerPendingApproval(
            "req-1", turn.session.id, turn.agent.id, "Bash", "", "", "rm -rf build",
            [answers](bool approved, const std::optional<std::string>& message) {
                answers->approval(approved, message);
            },
            turn.run);
        turn.onEvent(E::ApprovalRequest{"req-1", "Bash", "", "", "rm -rf build", "{}"});
        if (!answers->waitForAnswer(turn)) return;
        turn.onEvent(E::approvalResolved("req-1"));
        turn.onEvent(E::completed(answers->approved ? "ran" : "skipped"));
    };
}

TEST_F(PlaygroundChat, AnApprovalDeniedOnTheCardReachesTheAgentAndThePhone) {
    auto answers = std::make_shared<DriverAnswers>();
    scripts.set(askingScript(answers));
    send("clean");
    const std::string session = *vm().playgroundSessionID();
    ASSERT_TRUE(waitFor([&] { return page.approvalCards()->count() == 1; }));
    const QVariantMap card = page.approvalCards()->rows()[0].toMap();
    EXPECT_EQ(card.value("title"), "需要授权高风险操作");
    EXPECT_EQ(card.value("detail"), "工具：Bash");
    EXPECT_TRUE(page.hasCards());

    page.deny("req-1");
    EXPECT_EQ(page.approvalCards()->count(), 0); // at once, before the agent has heard
    EXPECT_EQ(phoneEventsOf("approval.resolved", "approval_id", "req-1"),
              (std::vector<Json>{{{"approval_id", "req-1"}, {"request_id", "req-1"}, {"session_id", session}}}));
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_EQ(answers->answers(), 1);
    EXPECT_FALSE(answers->approved);
    EXPECT_EQ(answers->message, "用户拒绝执行此高风险操作");
    EXPECT_EQ(page.transcript()->rows().back().content, "skipped");
}

TEST_F(PlaygroundChat, AnApprovalAnsweredOnThePhoneRemovesTheCard) {
    auto answers = std::make_shared<DriverAnswers>();
    scripts.set(askingScript(answers));
    send("clean");
    ASSERT_TRUE(waitFor([&] { return page.approvalCards()->count() == 1; }));
    QSignalSpy cards(&page, &PlaygroundPagePresenter::cardsChanged);

    const Json answer{{"jsonrpc", "2.0"},
                      {"id", 3},
                      {"method", "approval.resolve"},
                      {"params", {{"approval_id", "req-1"}, {"approved", true}}}};
    vm().router()->handleWebSocketText(answer.dump(), phone->connectionID());
    ASSERT_TRUE(waitFor([&] { return page.approvalCards()->count() == 0; }));
    EXPECT_FALSE(page.hasCards());
    EXPECT_GE(cards.count(), 1);
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_TRUE(answers->approved);
    EXPECT_EQ(answers->answers(), 1);

    // A late click on the stale card answers nothing twice.
    page.approve("req-1");
    EXPECT_EQ(answers->answers(), 1);
}

TEST_F(PlaygroundChat, AQuestionOptionAnswersWithThatOneValue) {
    auto answers = std::make_shared<DriverAnswers>();
    const std::vector<AgentPromptOption> options{{"a", "方案 A", ""}, {"b", "方案 B", ""}};
    scripts.set([&, answers](AgentTurn& turn) {
        turn.coordinator->registerPendingQuestion(
            "q-1", turn.session.id, turn.agent.id, "", "用哪个？", options, true, true,
            [answers](const std::vector<std::string>& selected, const std::optional<std::string>& text) {
                answers->question(selected, text);
            },
            turn.run);
        turn.onEvent(E::QuestionPrompt{"q-1", "", "用哪个？", options, true, true, "{}"});
        if (!answers->waitForAnswer(turn)) return;
        turn.onEvent(E::questionResolved("q-1"));
        turn.onEvent(E::completed("ok"));
    });
    send("plan");
    ASSERT_TRUE(waitFor([&] { return page.questionCards()->count() == 1; }));
    EXPECT_EQ(page.questionCards()->rows()[0].toMap().value("title"), "Agent 等待确认");
    page.setReply("q-1", "draft");
    page.chooseOption("q-1", "b");
    EXPECT_EQ(page.questionCards()->count(), 0);
    ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }));
    EXPECT_EQ(answers->selected, std::vector<std::string>{"b"});
    EXPECT_EQ(answers->freeText, std::nullopt);
    EXPECT_EQ(page.replyFor("q-1"), "draft"); // an option leaves the typed reply where it was
    EXPECT_EQ(phoneEventsOf("question.resolved", "question_id", "q-1").size(), 2u); // desktop, then agent
}

TEST_F(PlaygroundChat, TheComposerQueuesWhileATurnRunsAndTheDockFollowsTheSession) {
    // No script: every turn works until it is interrupted.
    page.setInput("first");
    page.send();
    EXPECT_TRUE(page.isRunning());
    EXPECT_EQ(page.placeholder(), "输入后续指令，自动排队执行…");
    EXPECT_EQ(page.input(), "");
    EXPECT_FALSE(page.showQueueButton());
    page.setInput("  second\nline  ");
    EXPECT_TRUE(page.showQueueButton());
    page.send();
    page.setInput("third");
    page.send();
    EXPECT_EQ(page.queue(), (QStringList{"second\nline", "third"}));
    EXPECT_EQ(page.queueTitle(), "待发送队列 (2)");
    page.removeQueued(0);
    EXPECT_EQ(page.queue(), QStringList{"third"});

    page.stop();
    EXPECT_FALSE(page.isRunning());
    EXPECT_EQ(page.placeholder(), "写一条消息…");
    EXPECT_EQ(page.queue(), QStringList{"third"}); // a stop starts nothing and keeps the queue
    page.newChat();
    EXPECT_TRUE(page.queue().isEmpty()); // the new session has none
    page.clearQueue();
}


TEST_F(PlaygroundChat, TheDemonstrationShowsTheChatIdleRunningAndWaiting) {
    vm().showPlaygroundDemoState("running"); // outside the demonstration: nothing
    EXPECT_FALSE(page.isRunning());

    vm().bootstrapDemoSnapshot();
    const bool chatShownBefore = vm().config().enableBuiltInAgentAndChatUI;
    ASSERT_FALSE(vm().playgroundSessionIDForQml().isEmpty());
    const size_t idleRows = page.transcript()->rows().size();
    EXPECT_TRUE(page.hasActiveAgent());
    EXPECT_FALSE(page.isRunning());

    vm().showPlaygroundDemoState("running");
    EXPECT_TRUE(vm().config().enableBuiltInAgentAndChatUI);
    EXPECT_TRUE(page.isRunning());
    EXPECT_EQ(page.queue().size(), 2);
    EXPECT_TRUE(page.showQueueButton());
    EXPECT_EQ(page.transcript()->rows().back().kind, "streaming");
    EXPECT_FALSE(page.hasCards());

    vm().showPlaygroundDemoState("approval");
    EXPECT_EQ(page.approvalCards()->count(), 1);
    EXPECT_EQ(page.questionCards()->count(), 1);
    EXPECT_TRUE(page.queue().isEmpty());
    // The streamed text's end waits for an answer in the same pass, then goes.
    EXPECT_TRUE(waitFor([&] { return page.transcript()->rows().back().kind == QLatin1String("waiting"); }));

    vm().showPlaygroundDemoState("");
    EXPECT_EQ(vm().config().enableBuiltInAgentAndChatUI, chatShownBefore);
    EXPECT_FALSE(page.isRunning());
    EXPECT_FALSE(page.hasCards());
    EXPECT_EQ(page.transcript()->rows().size(), idleRows);
    EXPECT_TRUE(vm().playgroundPendingApprovals().empty());
}

} // namespace
} // namespace zerva::test
