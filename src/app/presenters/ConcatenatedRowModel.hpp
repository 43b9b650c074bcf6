#pragma once
// Two row lists shown as one: every row of `first`, then every row of `second`, with their roles, and
// every insertion, removal and change of either passed on at its place in the whole. A reset of either is
// a reset of the whole. The lists must outlive it. Main thread only.
#include <QAbstractListModel>

namespace zerva {

class ConcatenatedRowModel : public QAbstractListModel {
    Q_OBJECT
public:
    ConcatenatedRowModel(QAbstractListModel* first, QAbstractListModel* second, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void follow(QAbstractListModel* part);
    int offsetOf(const QAbstractListModel* part) const;

    QAbstractListModel* first_;
    QAbstractListModel* second_;
};

} // namespace zerva
