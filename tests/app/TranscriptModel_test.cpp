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

// Ten thousand deltas make one line of 49,000 characters: each delta changes the streaming rows at the end
// (the last, or the one before when a block is cut off it) or adds one after them, never a row before.
TEST_F(Transcript, ABurstOfTenThousandDeltasChangesOnlyTheStreamingRowsAtTheEnd) {
    TranscriptModel model;
    QVariantList messages = conversation(40);
    model.setMessages(messages);
    model.setRunning(true);
    const int rowsBefore = model.rowCount(); // the messages and the waiting indicator
    ASSERT_EQ(rowsBefore, 41);

    Changes changes(model);
    QSignalSpy scrolls(&model, &TranscriptModel::streamingScrollRequested);
    int wideChanges = 0, changesBefore = 0, insertsBefore = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
        if (from.row() != to.row()) ++wideChanges;
        if (from.row() < model.rowCount() - 2) ++changesBefore;
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        if (last != model.rowCount() - 1 || first < 40) ++insertsBefore;
    });
    QString streamed;
    for (int i = 0; i < 10000; ++i) {
        const QString more = QString::number(i) + ",";
        streamed += more;
        model.appendStreamingText(more);
    }

    // The first delta replaces the waiting indicator by the streaming block.
    EXPECT_EQ(changes.removed.count(), 1);
    EXPECT_EQ(changes.reset.count(), 0);
    EXPECT_EQ(wideChanges, 0);
    EXPECT_EQ(changesBefore, 0);
    EXPECT_EQ(insertsBefore, 0);
    for (const QList<QVariant>& signal : changes.changed)
        ASSERT_EQ(signal[2].value<QList<int>>(), QList<int>{TranscriptModel::ContentRole});
    EXPECT_EQ(scrolls.count(), 10000);
    const std::vector<MessageBlock> blocks = messageBlocks(streamed);
    ASSERT_GT(blocks.size(), 20u);
    EXPECT_EQ(model.rowCount(), 40 + static_cast<int>(blocks.size()));
    EXPECT_EQ(model.streamingRow(), model.rowCount() - 1);
    QString shown;
    for (int row = 40; row < model.rowCount(); ++row)
        shown += model.data(model.index(row), TranscriptModel::ContentRole).toString();
    EXPECT_EQ(shown, streamed); // one line, its blocks each going on from the one before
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

// An answer of lines of 2,000 characters streams, and the turn ends with its last pieces not yet shown: the
// stored answer takes over the streamed rows (none removed, none cut or changed again but the last), adds
// the blocks of what was not yet shown, and a stored answer unchanged is not cut again.
TEST_F(Transcript, TheAnswerThatEndsAStreamKeepsTheStreamedBlocks) {
    QString answer;
    for (int line = 0; line < 30; ++line) {
        while (answer.size() < 2000 * (line + 1))
            answer += line % 2 ? QStringLiteral("这一段说明了流式输出的工作方式，每个片段都会立即显示 👩‍💻。")
                               : QStringLiteral("The parser reads **each field** in turn and hands on the rest. ");
        answer += u'\n';
    }
    TranscriptModel model;
    QVariantList messages = conversation(3);
    model.setMessages(messages);
    model.setRunning(true);
    const qsizetype shown = answer.size() - 1500;
    model.setStreamingText(answer.left(40));
    for (qsizetype at = 40; at < shown; at += 40)
        model.appendStreamingText(QStringView(answer).mid(at, std::min<qsizetype>(40, shown - at)));
    const int first = model.streamingRow() - model.rows()[static_cast<size_t>(model.streamingRow())].part;
    const auto streamedRows = static_cast<size_t>(model.rowCount() - first);
    ASSERT_GT(streamedRows, 30u); // bounded by characters, not only by lines

    Changes changes(model);
    std::vector<QList<int>> rolesChanged(static_cast<size_t>(model.rowCount()) + 64);
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex&, const QList<int>& roles) {
                         rolesChanged.at(static_cast<size_t>(from.row())) += roles;
                     });
    messages << message("a9", "assistant", answer, "thought");
    model.setMessages(messages);
    model.setStreamingText("");
    model.setRunning(false);

    const std::vector<MessageBlock> blocks = messageBlocks(answer);
    ASSERT_EQ(model.rowCount(), first + static_cast<int>(blocks.size()));
    for (size_t i = 0; i < blocks.size(); ++i) {
        const TranscriptModel::Row& row = model.rows()[first + i];
        ASSERT_EQ(row.kind, "assistant");
        ASSERT_EQ(row.key, i == 0 ? QString("a9") : QString("a9\n%1").arg(i));
        ASSERT_EQ(row.content, blocks[i].value);
    }
    EXPECT_EQ(model.rows()[first].reasoning, "thought");
    EXPECT_EQ(model.streamingRow(), -1);
    EXPECT_EQ(changes.reset.count(), 0);
    // Only the waiting indicator between the end of the text and the end of the turn went.
    ASSERT_EQ(changes.removed.count(), 1);
    EXPECT_EQ(changes.removed[0][1].toInt(), model.rowCount());
    // Rows came only for what was not yet shown, after the streamed ones.
    for (const QList<QVariant>& insert : changes.inserted)
        EXPECT_GE(insert[1].toInt(), first + static_cast<int>(streamedRows) - 1);
    // The streamed rows kept their text: only the last (the one still growing) was cut again.
    for (size_t i = 0; i + 1 < streamedRows; ++i)
        EXPECT_FALSE(rolesChanged[first + i].contains(TranscriptModel::ContentRole)) << i;

    // The same list again, the reasoning changed: only the header's row changes.
    const int changedBefore = static_cast<int>(changes.changed.count());
    messages.back() = message("a9", "assistant", answer, "thought again");
    model.setMessages(messages);
    ASSERT_EQ(changes.changed.count(), changedBefore + 1);
    EXPECT_EQ(changes.changed.back()[0].toModelIndex().row(), first);
    EXPECT_EQ(model.rows()[first].reasoning, "thought again");
    EXPECT_EQ(model.rows()[first].content, blocks[0].value);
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
