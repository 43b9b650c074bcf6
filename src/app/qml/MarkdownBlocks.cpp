/*
 * Presents one raw message text to a view as a flat list of blocks. setRaw splits the text, gives
 * each block a key and passes the old and new rows to moveRowsTo, and data then answers from the
 * stored blocks by role.
 */
#include "app/qml/MarkdownBlocks.hpp"

namespace zerva {

int MarkdownBlocks::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent, which would be a row, has no children.
    return parent.isValid() ? 0 : count();
}

QVariant MarkdownBlocks::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const MessageBlock& block = blocks_[static_cast<size_t>(index.row())].block;
    switch (role) {
    case KindRole:
        return block.kind == MessageSegment::Kind::text ? QStringLiteral("text") : QStringLiteral("image");
    case TextRole: return block.value;
    case StartsSegmentRole: return block.startsSegment;
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownBlocks::roleNames() const {
    return {{KindRole, "kind"}, {TextRole, "text"}, {StartsSegmentRole, "startsSegment"}};
}

void MarkdownBlocks::setRaw(const QString& raw) {
    if (raw == raw_) return;
    raw_ = raw;
    std::vector<Block> next;
    // The key is the block's position: three blocks get "0", "1" and "2". When text is added at
    // the end, earlier blocks keep their keys, so they match their old rows.
    for (MessageBlock& block : messageBlocks(raw_))
        next.push_back({QString::number(next.size()), std::move(block)});
    const bool moved = moveRowsTo(blocks_, std::move(next), [](const Block& b) { return b.key; },
                                  [](const Block& before, const Block& after) {
                                      // Names just the roles that differ between two blocks with
                                      // the same key; an unchanged block gives an empty list.
                                      QList<int> roles;
                                      if (before.block.kind != after.block.kind) roles << KindRole;
                                      if (before.block.value != after.block.value) roles << TextRole;
                                      if (before.block.startsSegment != after.block.startsSegment)
                                          roles << StartsSegmentRole;
                                      return roles;
                                  });
    emit rawChanged();
    if (moved) emit countChanged();
}

} // namespace zerva
