// Two keyed row lists shown as one: the whole stays consistent (Qt's model tester checks every signal) and
// reads the rows of both in order through insertions, changes, removals and resets of either.
#include "app/presenters/ConcatenatedRowModel.hpp"
#include "app/presenters/KeyedRowModel.hpp"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace zerva {
namespace {

QVariantList rows(std::initializer_list<std::pair<const char*, const char*>> items) {
    QVariantList out;
    for (const auto& [id, text] : items)
        out.append(QVariantMap{{"id", id}, {"text", text}});
    return out;
}

QStringList texts(const QAbstractItemModel& model) {
    const int role = model.roleNames().key("row");
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
        out << model.data(model.index(i, 0), role).toMap().value("text").toString();
    return out;
}

TEST(ConcatenatedRowModel, ReadsBothListsInOrderThroughEveryChangeOfEither) {
    KeyedRowModel stored;
    KeyedRowModel live;
    ConcatenatedRowModel whole(&stored, &live);
    QAbstractItemModelTester tester(&whole, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&whole, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&whole, &QAbstractItemModel::dataChanged);

    stored.setRows(rows({{"a", "A"}, {"b", "B"}}));
    live.setRows(rows({{"x", "X…"}}));
    EXPECT_EQ(texts(whole), (QStringList{"A", "B", "X…"}));
    ASSERT_EQ(inserted.size(), 2);
    EXPECT_EQ(inserted.last().at(1).toInt(), 2) << "the live row goes after the stored ones";

    // A streamed change of the live row is a change at its place in the whole, not a new row.
    live.setRows(rows({{"x", "X… more"}}));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.last().at(0).toModelIndex().row(), 2);
    EXPECT_EQ(texts(whole), (QStringList{"A", "B", "X… more"}));

    // The turn ends: its reply is stored and the live row goes.
    stored.setRows(rows({{"a", "A"}, {"b", "B"}, {"c", "X done"}}));
    live.setRows({});
    EXPECT_EQ(texts(whole), (QStringList{"A", "B", "X done"}));

    // Another room: new rows in another order reset the stored list.
    stored.setRows(rows({{"c", "C"}, {"a", "A"}}));
    EXPECT_EQ(texts(whole), (QStringList{"C", "A"}));
    live.setRows(rows({{"y", "Y"}, {"z", "Z"}}));
    stored.setRows({});
    EXPECT_EQ(texts(whole), (QStringList{"Y", "Z"}));
}

} // namespace
} // namespace zerva
