#pragma once
// A list model whose rows keep their identity by key: moving to a new list removes, inserts and changes in
// place only the rows that differ, one run of neighbouring rows at a time, so a view keeps the delegates of
// the rows that stay (their height, their open disclosures) and lays out only what changed. Rows that stay
// must keep their order, and keys must be unique; otherwise the list starts afresh (a reset). The base of
// the chat transcript and of the keyed row lists. Main thread only.
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

#include <cstddef>
#include <utility>

namespace zerva {

class KeyedListModel : public QAbstractListModel {
    Q_OBJECT

protected:
    using QAbstractListModel::QAbstractListModel;

    // Makes `rows` (this model's storage, a std::vector or QList) equal to `next`. `keyOf(row)` gives a
    // row's key (a QString); `changedRoles(old, new)` the roles whose data differ, empty when none do.
    // True when rows came or went (the count may differ).
    template <typename Rows, typename KeyOf, typename ChangedRoles>
    bool moveRowsTo(Rows& rows, Rows next, KeyOf keyOf, ChangedRoles changedRoles) {
        const auto count = [&] { return static_cast<int>(rows.size()); };
        QHash<QString, int> wanted;
        wanted.reserve(static_cast<qsizetype>(next.size()));
        for (size_t i = 0; i < static_cast<size_t>(next.size()); ++i)
            wanted.insert(keyOf(next[i]), static_cast<int>(i));
        bool ordered = static_cast<size_t>(wanted.size()) == static_cast<size_t>(next.size());
        int last = -1;
        for (size_t i = 0; ordered && i < static_cast<size_t>(rows.size()); ++i) {
            auto it = wanted.constFind(keyOf(rows[i]));
            if (it == wanted.constEnd()) continue;
            ordered = *it > last;
            last = *it;
        }
        if (!ordered) {
            beginResetModel();
            rows = std::move(next);
            endResetModel();
            return true;
        }

        bool moved = false;
        // Removals, from the end, one run of neighbouring rows at a time.
        for (int i = count() - 1; i >= 0;) {
            if (wanted.contains(keyOf(rows[static_cast<size_t>(i)]))) {
                --i;
                continue;
            }
            int first = i;
            while (first > 0 && !wanted.contains(keyOf(rows[static_cast<size_t>(first - 1)])))
                --first;
            beginRemoveRows({}, first, i);
            rows.erase(rows.begin() + first, rows.begin() + i + 1);
            endRemoveRows();
            moved = true;
            i = first - 1;
        }
        // What is left is in `next` in order: insert the runs between, change the rows that differ.
        for (size_t i = 0; i < static_cast<size_t>(next.size());) {
            if (i < static_cast<size_t>(rows.size()) && keyOf(rows[i]) == keyOf(next[i])) {
                const QList<int> roles = changedRoles(rows[i], next[i]);
                if (!roles.isEmpty()) {
                    rows[i] = next[i];
                    const QModelIndex at = index(static_cast<int>(i));
                    emit dataChanged(at, at, roles);
                }
                ++i;
                continue;
            }
            size_t end = i;
            while (end < static_cast<size_t>(next.size()) &&
                   !(i < static_cast<size_t>(rows.size()) && keyOf(next[end]) == keyOf(rows[i])))
                ++end;
            beginInsertRows({}, static_cast<int>(i), static_cast<int>(end - 1));
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(i), next.begin() + static_cast<std::ptrdiff_t>(i),
                        next.begin() + static_cast<std::ptrdiff_t>(end));
            endInsertRows();
            moved = true;
            i = end;
        }
        return moved;
    }
};

} // namespace zerva
