/*
 * Presents two list models as one by translating row numbers, keeping no rows or counts of its
 * own. Reads go to the part that holds the row, and each part's change signals are repeated with
 * shifted rows. The "about to" signals map to the begin calls and the finished ones to the end
 * calls, as Qt requires views to hear of a change before and after it.
 */
#include "app/presenters/ConcatenatedRowModel.hpp"

namespace zerva {

ConcatenatedRowModel::ConcatenatedRowModel(QAbstractListModel* first, QAbstractListModel* second,
                                           QObject* parent)
    : QAbstractListModel(parent), first_(first), second_(second) {
    follow(first_);
    follow(second_);
}

void ConcatenatedRowModel::follow(QAbstractListModel* part) {
    // The offset is read before the part changes: only rows of the first part move the second's.
    connect(part, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this, part](const QModelIndex&, int from, int to) {
                // With three rows in the first list, inserting rows 0 to 1 of the second is
                // announced as rows 3 to 4.
                const int offset = offsetOf(part);
                beginInsertRows({}, offset + from, offset + to);
            });
    connect(part, &QAbstractItemModel::rowsInserted, this, [this] { endInsertRows(); });
    connect(part, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this, part](const QModelIndex&, int from, int to) {
                const int offset = offsetOf(part);
                beginRemoveRows({}, offset + from, offset + to);
            });
    connect(part, &QAbstractItemModel::rowsRemoved, this, [this] { endRemoveRows(); });
    connect(part, &QAbstractItemModel::dataChanged, this,
            [this, part](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                const int offset = offsetOf(part);
                emit dataChanged(index(offset + from.row()), index(offset + to.row()), roles);
            });
    // The whole is reset because a part's reset says nothing about which rows survive; persistent
    // indexes into either part are dropped.
    connect(part, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(part, &QAbstractItemModel::modelReset, this, [this] { endResetModel(); });
}

int ConcatenatedRowModel::offsetOf(const QAbstractListModel* part) const {
    return part == second_ ? first_->rowCount() : 0;
}

int ConcatenatedRowModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : first_->rowCount() + second_->rowCount();
}

QVariant ConcatenatedRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0) return {};
    // The split is read on each call, so it follows the first list's size. With three rows there,
    // row 4 becomes row 1 of the second.
    const int split = first_->rowCount();
    if (index.row() < split) return first_->data(first_->index(index.row()), role);
    if (index.row() - split >= second_->rowCount()) return {};
    return second_->data(second_->index(index.row() - split), role);
}

QHash<int, QByteArray> ConcatenatedRowModel::roleNames() const {
    QHash<int, QByteArray> names = first_->roleNames();
    // On a shared role number the second list's name wins. data passes the number on unchanged, so
    // a number used by both should mean the same in both.
    names.insert(second_->roleNames());
    return names;
}

} // namespace zerva
