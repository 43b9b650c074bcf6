// The chat transcript's rows: which rows the chat's state gives, in order, and that a change touches only
// the rows it changes (a streamed answer the one streaming row, a new message one inserted row).
#include "app/presenters/KeyedRowModel.hpp"
#include "app/presenters/MessageSegments.hpp"
#include "app/presenters/TranscriptModel.hpp"
#include "app/support/AppTest.hpp"

#include <QSignalSpy>

namespace zerva {
namespace {

using Transcript = test::AppTest;

QVariantMap message(const QString& id, const QString& role, const QString& content,
                    const QVariant& reasoning = {}, const QVariant& toolStatus = {}) {
    QVariantMap m{{"id", id}, {"role", role}, {"content", content}};
    if (reasoning.isValid()) m.insert("reasoning", reasoning);
    if (toolStatus.isValid()) m.insert("toolStatus", toolStatus);
    return m;
}

// `count` short messages, user and assistant in turn.
QVariantList conversation(int count) {
    QVariantList messages;
    for (int i = 0; i < count; ++i)
        messages << message(QString("m%1").arg(i), i % 2 ? "assistant" : "user", QString("text %1").arg(i));
    return messages;
}

QStringList kinds(const TranscriptModel& model) {
    QStringList out;
    for (const TranscriptModel::Row& row : model.rows())
        out << row.kind;
    return out;
}

// Everything the model reports, as the view sees it.
struct Changes {
    explicit Changes(TranscriptModel& model)
        : inserted(&model, &QAbstractItemModel::rowsInserted), removed(&model, &QAbstractItemModel::rowsRemoved),
          reset(&model, &QAbstractItemModel::modelReset), changed(&model, &QAbstractItemModel::dataChanged) {}
    QSignalSpy inserted, removed, reset, changed;
};

TEST_F(Transcript, RowsFollowTheChatsState) {
    const QVariantList someMessages{message("u1", "user", "hi"), message("s1", "system", "x"),
                                    message("r1", "reasoning", "y"), message("a1", "assistant", "ok")};
    struct Case {
        const char* name;
        QVariantList messages;
        QString reasoning, streaming;
        bool running;
        QVariant error;
        QStringList expected;
    };
    const std::vector<Case> cases{
        {"idle and empty", {}, "", "", false, {}, {"empty"}},
        {"running, nothing yet", {}, "", "", true, {}, {"waiting"}},
        {"reasoning before the answer", {}, "hm", "", true, {}, {"liveReasoning", "waiting"}},
        {"answer streaming", someMessages, "hm", "An", true, {}, {"user", "assistant", "liveReasoning", "streaming"}},
        {"error after everything", someMessages, "", "", false, QString("boom"), {"user", "assistant", "error"}},
        {"only hidden messages: no empty state", {message("s", "system", "x")}, "", "", false, {}, {}},
        {"a null error is none", {}, "", "", false, QVariant(QMetaType::fromType<QString>()), {"empty"}},
    };
    for (const Case& c : cases) {
        TranscriptModel model;
        model.setMessages(c.messages);
        model.setReasoningText(c.reasoning);
        model.setStreamingText(c.streaming);
        model.setRunning(c.running);
        model.setError(c.error);
        EXPECT_EQ(kinds(model), c.expected) << c.name;
        EXPECT_EQ(model.rowCount(), static_cast<int>(c.expected.size())) << c.name;
    }
}

TEST_F(Transcript, MessageRowsCarryWhatTheirKindShows) {
    using Row = TranscriptModel::Row;
    EXPECT_EQ(TranscriptModel::messageRow(message("t", "tool", "Bash", {}, "done")),
              (Row{"t", "tool", "Bash", "", true}));
    EXPECT_FALSE(TranscriptModel::messageRow(message("t", "tool", "Bash", {}, "running"))->toolDone);
    EXPECT_FALSE(TranscriptModel::messageRow(message("t", "tool", "Bash"))->toolDone);
    EXPECT_FALSE(TranscriptModel::messageRow(message("t", "tool", "Bash", {}, "Done"))->toolDone);
    EXPECT_EQ(TranscriptModel::messageRow(message("a", "assistant", "x", "why"))->reasoning, "why");
    EXPECT_EQ(TranscriptModel::messageRow(message("u", "user", "**x**"))->content, "**x**");
    EXPECT_FALSE(TranscriptModel::messageRow(message("r", "reasoning", "x")).has_value());
    EXPECT_FALSE(TranscriptModel::messageRow(message("s", "system", "x")).has_value());
}

TEST_F(Transcript, ABurstOfTenThousandDeltasChangesOnlyTheStreamingRow) {
    TranscriptModel model;
    QVariantList messages = conversation(40);
    model.setMessages(messages);
    model.setRunning(true);
    const int rowsBefore = model.rowCount(); // the messages and the waiting indicator
    ASSERT_EQ(rowsBefore, 41);

    Changes changes(model);
    QSignalSpy scrolls(&model, &TranscriptModel::streamingScrollRequested);
    QString streamed;
    for (int i = 0; i < 10000; ++i) {
        const QString more = QString::number(i) + ",";
        streamed += more;
        model.appendStreamingText(more);
    }

    // The first delta replaces the waiting indicator by the streaming block; every later one changes it.
    EXPECT_EQ(changes.removed.count(), 1);
    EXPECT_EQ(changes.inserted.count(), 1);
    EXPECT_EQ(changes.reset.count(), 0);
    EXPECT_EQ(changes.changed.count(), 9999);
    for (const QList<QVariant>& signal : changes.changed) {
        const QModelIndex from = signal[0].toModelIndex(), to = signal[1].toModelIndex();
        ASSERT_EQ(from.row(), 40);
        ASSERT_EQ(to.row(), 40);
        ASSERT_EQ(signal[2].value<QList<int>>(), QList<int>{TranscriptModel::ContentRole});
    }
    EXPECT_EQ(scrolls.count(), 10000);
    EXPECT_EQ(model.rowCount(), rowsBefore);
    EXPECT_EQ(model.streamingRow(), 40);
    EXPECT_EQ(model.data(model.index(40), TranscriptModel::ContentRole).toString(), streamed);
    EXPECT_EQ(model.data(model.index(39), TranscriptModel::ContentRole).toString(), "text 39");
}

TEST_F(Transcript, AnAnswerIsDrawnInRowsOfItsBlocksTheFirstWithItsHeader) {
    using Row = TranscriptModel::Row;
    TranscriptModel model;
    model.setMessages({message("u", "user", "q\n\nstill the question"),
                       message("a", "assistant", "a\n\nb\n@image: p.png\nc", "why"),
                       message("e", "assistant", "@image:", "")});
    const std::vector<Row> expected{
        {"u", "user", "q\n\nstill the question", "", false, 0, false, true},
        {"a", "assistant", "a", "why", false, 0, false, true},
        {"a\n1", "assistant", "\nb", "", false, 1, false, false},
        {"a\n2", "assistant", "p.png", "", false, 2, true, true},
        {"a\n3", "assistant", "c", "", false, 3, false, true},
        {"e", "assistant", "", "", false, 0, false, true}, // nothing to show but its header
    };
    EXPECT_EQ(model.rows(), expected);
    EXPECT_EQ(model.data(model.index(3), TranscriptModel::PictureRole).toBool(), true);
    EXPECT_EQ(model.data(model.index(2), TranscriptModel::PartRole).toInt(), 1);
}

// A long answer streams in deltas of a line: each delta changes the last block or adds one at the end, never
// a block before or a row before the answer; once stored, the answer keeps the same blocks.
TEST_F(Transcript, AStreamedAnswerChangesOnlyItsLastBlock) {
    TranscriptModel model;
    QVariantList messages = conversation(40);
    model.setMessages(messages);
    model.setRunning(true);
    model.setStreamingText("L");
    const int first = model.streamingRow();
    ASSERT_EQ(first, 40);

    Changes changes(model);
    QString streamed = "L";
    for (int line = 0; line < 3000; ++line) {
        const QString more = line % 50 == 49 ? QString("\n\nline %1").arg(line) : QString("\nline %1").arg(line);
        streamed += more;
        const int last = model.streamingRow();
        const qsizetype changedBefore = changes.changed.count(), insertedBefore = changes.inserted.count();
        model.appendStreamingText(more);
        for (qsizetype i = changedBefore; i < changes.changed.count(); ++i)
            ASSERT_EQ(changes.changed[i][0].toModelIndex().row(), last) << line;
        for (qsizetype i = insertedBefore; i < changes.inserted.count(); ++i)
            ASSERT_EQ(changes.inserted[i][1].toInt(), last + 1) << line;
    }
    EXPECT_EQ(changes.removed.count(), 0);
    EXPECT_EQ(changes.reset.count(), 0);
    const std::vector<MessageBlock> blocks = messageBlocks(streamed);
    ASSERT_GT(blocks.size(), 100u);
    ASSERT_EQ(model.rowCount(), first + static_cast<int>(blocks.size()));
    for (size_t i = 0; i < blocks.size(); ++i) {
        const TranscriptModel::Row& row = model.rows()[first + i];
        ASSERT_EQ(row.kind, "streaming");
        ASSERT_EQ(row.part, static_cast<int>(i));
        ASSERT_EQ(row.content, blocks[i].value);
    }
    EXPECT_EQ(model.streamingRow(), model.rowCount() - 1);

    messages << message("done", "assistant", streamed);
    model.setMessages(messages);
    model.setStreamingText("");
    model.setRunning(false);
    ASSERT_EQ(model.rowCount(), first + static_cast<int>(blocks.size()));
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(model.rows()[first + i].kind, "assistant");
        ASSERT_EQ(model.rows()[first + i].content, blocks[i].value);
    }
    EXPECT_EQ(model.streamingRow(), -1);
}

TEST_F(Transcript, AMessageListChangeTouchesOnlyTheRowsThatDiffer) {
    TranscriptModel model;
    QVariantList messages{message("u1", "user", "hi"), message("t1", "tool", "Bash", {}, "running")};
    model.setMessages(messages);
    model.setRunning(true);
    model.setStreamingText("partial");
    ASSERT_EQ(kinds(model), (QStringList{"user", "tool", "streaming"}));

    Changes changes(model);
    QSignalSpy scrolls(&model, &TranscriptModel::streamingScrollRequested);
    // The tool finishes: its one row changes in place.
    messages[1] = message("t1", "tool", "Bash\nok", {}, "done");
    model.setMessages(messages);
    EXPECT_EQ(changes.changed.count(), 1);
    EXPECT_EQ(changes.changed[0][0].toModelIndex().row(), 1);
    EXPECT_TRUE(model.rows()[1].toolDone);
    // The turn ends: the reply is stored and the live text goes (the waiting indicator stands in between
    // the two steps, within one pass of the event loop); no row but those changes.
    messages << message("a1", "assistant", "done", "because");
    model.setMessages(messages);
    model.setStreamingText("");
    model.setRunning(false);
    EXPECT_EQ(kinds(model), (QStringList{"user", "tool", "assistant"}));
    EXPECT_EQ(changes.inserted.count(), 2);
    EXPECT_EQ(changes.removed.count(), 2);
    EXPECT_EQ(changes.reset.count(), 0);
    EXPECT_EQ(scrolls.count(), 0); // appended messages and an emptied text do not scroll
    EXPECT_EQ(model.streamingRow(), -1);

    // Another session: the old rows go and the new ones come, the user rows never reset the view.
    model.setMessages({message("x1", "user", "other")});
    EXPECT_EQ(kinds(model), (QStringList{"user"}));
    EXPECT_EQ(model.rows()[0].content, "other");
    EXPECT_EQ(changes.reset.count(), 0);
}

TEST_F(Transcript, AnOlderPageComesInAboveAndOnlyAnotherSessionAsksForTheEnd) {
    TranscriptModel model;
    QSignalSpy ends(&model, &TranscriptModel::endRequested);
    QVariantList newest;
    for (int i = 50; i < 100; ++i)
        newest << message(QString("m%1").arg(i), "user", "x");
    model.setMessages(newest); // a session opens with its newest page
    EXPECT_EQ(ends.count(), 1);

    Changes changes(model);
    QVariantList both;
    for (int i = 0; i < 50; ++i)
        both << message(QString("m%1").arg(i), "user", "x");
    both += newest;
    model.setMessages(both);
    ASSERT_EQ(changes.inserted.count(), 1); // one run of 50 rows at the top
    EXPECT_EQ(changes.inserted[0][1].toInt(), 0);
    EXPECT_EQ(changes.inserted[0][2].toInt(), 49);
    EXPECT_EQ(changes.reset.count() + changes.removed.count() + changes.changed.count(), 0);
    EXPECT_EQ(ends.count(), 1); // the same session: the view stays where the user scrolled

    model.setMessages({message("other", "user", "y")});
    EXPECT_EQ(ends.count(), 2);
}

// The room's rows share the transcript's keyed changes.
TEST_F(Transcript, KeyedRowsChangeOnlyTheRowsThatCameWentOrDiffer) {
    KeyedRowModel model;
    auto row = [](const QString& id, const QString& text) { return QVariantMap{{"id", id}, {"content", text}}; };
    model.setRows({row("a", "1"), row("b", "2"), row("c", "3")});
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted), removed(&model, &QAbstractItemModel::rowsRemoved),
        reset(&model, &QAbstractItemModel::modelReset), changed(&model, &QAbstractItemModel::dataChanged);
    model.setRows({row("a", "1"), row("c", "3*"), row("d", "4")}); // b goes, c changes, d comes
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(reset.count(), 0);
    QStringList contents;
    for (const QVariant& r : model.rows())
        contents << r.toMap().value("content").toString();
    EXPECT_EQ(contents, (QStringList{"1", "3*", "4"}));
    model.setRows({row("d", "4"), row("a", "1")}); // the order of rows that stay changed: afresh
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.count(), 2);
}

TEST_F(Transcript, RepeatedIdsStillGiveOneRowEach) {
    TranscriptModel model;
    model.setMessages({message("same", "user", "a"), message("same", "assistant", "b")});
    ASSERT_EQ(kinds(model), (QStringList{"user", "assistant"}));
    EXPECT_NE(model.rows()[0].key, model.rows()[1].key);
    model.setMessages({message("same", "user", "a"), message("same", "assistant", "b2")});
    EXPECT_EQ(model.rows()[1].content, "b2");
}

} // namespace
} // namespace zerva
