/*
 * Exercises the helpers that read view model data held in QVariants and call operations by name.
 * fieldOf takes one field out of a map, an object or a gadget, and itemsOf turns a list into a
 * QVariantList, so the two chain to walk records. ViewModelAccess reports through its return value
 * whether an operation matched. The moc include at the end supplies the meta-objects of the types
 * declared here.
 */
#include "app/services/ViewModelAccess.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeViewModel.hpp"

#include <QList>

namespace zerva {
namespace {

// A record in gadget form, as a view model may expose its configuration records.
struct AgentRecord {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(bool enabled MEMBER enabled)
public:
    QString id;
    bool enabled = false;
};

class RecordHolder : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString id READ id CONSTANT)
public:
    QString id() const { return "object"; }
};

using ViewModelRecords = test::AppTest;

TEST_F(ViewModelRecords, FieldsReadFromMapsObjectsAndGadgets) {
    RecordHolder holder;
    struct Case {
        QVariant record;
        QString id;
    };
    // A null or plain number record has no fields, and the invalid QVariant that comes back turns
    // into an empty string.
    const Case cases[] = {
        {QVariantMap{{"id", "map"}}, "map"},
        {QVariant::fromValue<QObject*>(&holder), "object"},
        {QVariant::fromValue(AgentRecord{"gadget", true}), "gadget"},
        {QVariant(), ""},
        {QVariant(42), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fieldOf(c.record, "id").toString(), c.id);
    EXPECT_FALSE(fieldOf(QVariantMap{{"id", "x"}}, "missing").isValid());
}

TEST_F(ViewModelRecords, ListsOfAnyRegisteredKindAreWalked) {
    const QList<AgentRecord> agents{{"a", true}, {"b", false}};
    const QVariantList items = itemsOf(QVariant::fromValue(agents));
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(fieldOf(items[1], "id").toString(), "b");
    EXPECT_TRUE(fieldOf(items[0], "enabled").toBool());
    EXPECT_EQ(itemsOf(QVariantList{1, 2, 3}).size(), 3);
    EXPECT_TRUE(itemsOf(QVariant(7)).isEmpty());
}

TEST_F(ViewModelRecords, AnOperationTheViewModelLacksIsRefusedQuietly) {
    test::FakeViewModel vm;
    const ViewModelAccess access(&vm);
    EXPECT_TRUE(access.call("startNewPlaygroundSession"));
    EXPECT_TRUE(access.call("updatePort", Q_ARG(qint64, 19000)));
    EXPECT_TRUE(access.call("setAgentEnabled", Q_ARG(QString, "a"), Q_ARG(bool, true)));
    // Any Qt warning would fail the test: these find nothing and say nothing.
    EXPECT_FALSE(access.call("noSuchOperation"));
    // Argument types are part of the match: the text "19000" is not converted to the qint64 that
    // updatePort takes.
    EXPECT_FALSE(access.call("updatePort", Q_ARG(QString, "19000")));
    EXPECT_FALSE(ViewModelAccess(nullptr).call("startNewPlaygroundSession"));
    // The exact list also proves that none of the refused calls reached the view model.
    EXPECT_EQ(vm.calls,
              (QStringList{"startNewPlaygroundSession()", "updatePort(19000)", "setAgentEnabled(a,true)"}));
}

} // namespace
} // namespace zerva

#include "ViewModelAccess_test.moc"
