/*
 * Holds variant maps and serves each one whole under a single role. setRows passes the new list to
 * moveRowsTo, which edits rows_ and emits the row signals.
 */
#include "app/presenters/KeyedRowModel.hpp"

#include <QVariantMap>

namespace zerva {

namespace {
constexpr int kRowRole = Qt::UserRole + 1;
} // namespace

int KeyedRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant KeyedRowModel::data(const QModelIndex& index, int role) const {
    if (role != kRowRole || !index.isValid() || index.row() >= count()) return {};
    return rows_[static_cast<size_t>(index.row())];
}

QHash<int, QByteArray> KeyedRowModel::roleNames() const {
    return {{kRowRole, "row"}};
}

void KeyedRowModel::setRows(const QVariantList& rows) {
    const bool moved = moveRowsTo(
        rows_, std::vector<QVariant>(rows.begin(), rows.end()),
        [](const QVariant& row) { return row.toMap().value(QStringLiteral("id")).toString(); },
        [](const QVariant& before, const QVariant& after) {
            // Any differing value reports the whole map.
            return before == after ? QList<int>() : QList<int>{kRowRole};
        });
    // Changes made in place leave the count alone, so they skip this signal.
    if (moved) emit countChanged();
}

} // namespace zerva
