#pragma once
// A list of rows (maps with an "id" key) for a QML list view that keeps its delegates while the rows keep
// their ids: a new list whose ids match updates the changed rows in place, one that only adds rows at the
// end inserts them, anything else resets. So a streaming reply does not rebuild the conversation, and a
// row's open disclosure stays open. Delegates read the role "row". Main thread only.
#include <QAbstractListModel>
#include <QVariantList>

namespace zerva {

class KeyedRowModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    const QVariantList& rows() const { return rows_; }
    void setRows(const QVariantList& rows);

signals:
    void countChanged();

private:
    QVariantList rows_;
};

} // namespace zerva
