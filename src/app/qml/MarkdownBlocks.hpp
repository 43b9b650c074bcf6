#pragma once
// MarkdownBlocks: the blocks of one message (messageBlocks) as a list model for its view, one row per text
// block or picture. A new text changes only the rows whose block differs and adds or removes rows at the
// end, so a streamed answer lays out its changed tail while the blocks before keep their items.
// Roles: kind ("text" or "image"), text (the block's text or the picture path), startsSegment.
#include "app/presenters/KeyedListModel.hpp"
#include "app/presenters/MessageSegments.hpp"

#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace zerva {

class MarkdownBlocks : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString raw READ raw WRITE setRaw NOTIFY rawChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { KindRole = Qt::UserRole + 1, TextRole, StartsSegmentRole };
    using KeyedListModel::KeyedListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString raw() const { return raw_; }
    void setRaw(const QString& raw);
    int count() const { return static_cast<int>(blocks_.size()); }

signals:
    void rawChanged();
    void countChanged();

private:
    struct Block {
        QString key; // its position: a block is the same block while it is at the same place
        MessageBlock block;
    };
    QString raw_;
    std::vector<Block> blocks_;
};

} // namespace zerva
