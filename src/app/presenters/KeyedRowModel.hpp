#pragma once
// A list of rows (maps with an "id" key) for a QML list view that keeps its delegates while the rows keep
// their ids: a new list changes in place the rows whose content differs and inserts or removes only the
// rows that came or went (KeyedListModel). So a streaming reply does not rebuild the conversation, and a
// row's open disclosure stays open. Delegates read the role "row". Main thread only.
#include "app/presenters/KeyedListModel.hpp"

#include <QVariantList>
#include <vector>

namespace zerva {

class KeyedRowModel : public KeyedListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using KeyedListModel::KeyedListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    QVariantList rows() const { return QVariantList(rows_.begin(), rows_.end()); }
    void setRows(const QVariantList& rows);

signals:
    void countChanged();

private:
    std::vector<QVariant> rows_;
};

} // namespace zerva
