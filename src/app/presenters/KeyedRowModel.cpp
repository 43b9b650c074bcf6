#include "app/presenters/KeyedRowModel.hpp"

#include <QVariantMap>

namespace zerva {

namespace {
constexpr int kRowRole = Qt::UserRole + 1;

QVariant keyOf(const QVariant& row) {
    return row.toMap().value(QStringLiteral("id"));
}

// The first `n` rows of both lists carry the same ids, in order.
bool sameKeys(const QVariantList& a, const QVariantList& b, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i)
        if (keyOf(a[i]) != keyOf(b[i])) return false;
    return true;
}
} // namespace

int KeyedRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant KeyedRowModel::data(const QModelIndex& index, int role) const {
    if (role != kRowRole || !index.isValid() || index.row() >= rows_.size()) return {};
    return rows_[index.row()];
}

QHash<int, QByteArray> KeyedRowModel::roleNames() const {
    return {{kRowRole, "row"}};
}

void KeyedRowModel::setRows(const QVariantList& rows) {
    const qsizetype old = rows_.size();
    if (rows.size() >= old && sameKeys(rows_, rows, old)) {
        for (qsizetype i = 0; i < old; ++i) {
            if (rows_[i] == rows[i]) continue;
            rows_[i] = rows[i];
            emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {kRowRole});
        }
        if (rows.size() > old) {
            beginInsertRows({}, static_cast<int>(old), static_cast<int>(rows.size() - 1));
            for (qsizetype i = old; i < rows.size(); ++i)
                rows_.push_back(rows[i]);
            endInsertRows();
            emit countChanged();
        }
        return;
    }
    beginResetModel();
    rows_ = rows;
    endResetModel();
    emit countChanged();
}

} // namespace zerva
