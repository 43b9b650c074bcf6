/*
 * Turns the conversation's state into a flat list of rows and keeps the shown rows in step with
 * it. The setters store messages, reasoning, streamed text, running flag and error; wantedRows
 * builds the complete list from them, and apply moves rows_ there by key. Frequent changes to
 * reasoning or streamed text take a shorter path that edits rows_ directly, falling back to apply
 * when the row they need is not there. Both paths must end in the same rows, so a change to how
 * wantedRows builds live rows has to be matched in the direct edits. messageRows_ and answers_
 * belong together: the second holds positions in the first.
 */
#include "app/presenters/TranscriptModel.hpp"

#include "app/services/ViewModelAccess.hpp"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <iterator>

namespace zerva {

namespace {
// These texts serve as a live row's kind and, behind a space, as its key, so no two may be equal.
const QString kEmpty = QStringLiteral("empty");
const QString kLiveReasoning = QStringLiteral("liveReasoning");
const QString kStreaming = QStringLiteral("streaming");
const QString kWaiting = QStringLiteral("waiting");
const QString kError = QStringLiteral("error");

// Keys of the rows that are not messages; a message id never starts with a space.
TranscriptModel::Row liveRow(const QString& kind, const QString& content = QString()) {
    // The fields left out keep their defaults, so a live row starts as part 0 and counts as the
    // start of a segment.
    return {QStringLiteral(" ") + kind, kind, content, QString(), false};
}

// The row of an answer's block `part`: the first keeps the answer's key, header and reasoning; a message id
// never holds a line break.
TranscriptModel::Row blockRow(const TranscriptModel::Row& answer, size_t part, const MessageBlock& block) {
    // For the key "m7" the rows get "m7", "m7\n1" and "m7\n2". Keys depend only on the position,
    // so a block that grows keeps its row.
    TranscriptModel::Row row;
    if (part == 0) {
        // The copy brings the answer's whole text along; the content assignment below replaces it
        // with the first block's.
        row = answer;
    } else {
        row.key = answer.key + QLatin1Char('\n') + QString::number(part);
        // Reasoning and toolDone stay at their defaults here, as only part 0 carries them.
        row.kind = answer.kind;
    }
    row.content = block.value;
    row.part = static_cast<int>(part);
    row.picture = block.kind == MessageSegment::Kind::image;
    row.startsSegment = block.startsSegment;
    return row;
}

// Appends the rows `answer` is drawn in, one per block of `blocks`; an answer without blocks (only empty
// picture lines) keeps one empty row for its header.
void appendBlockRows(std::vector<TranscriptModel::Row>& rows, const TranscriptModel::Row& answer,
                     const std::vector<MessageBlock>& blocks) {
    // Thanks to this case an answer has at least one row, which lets setMessages write to
    // rows[first] without checking.
    if (blocks.empty()) {
        rows.push_back(answer);
        rows.back().content.clear();
        return;
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        rows.push_back(blockRow(answer, i, blocks[i]));
}

// Leaves the key out because it is asked only about two rows with the same key. A new Row field
// that the view shows needs a line here, or its changes would go unannounced.
QList<int> changedRoles(const TranscriptModel::Row& before, const TranscriptModel::Row& after) {
    using M = TranscriptModel;
    QList<int> roles;
    if (before.kind != after.kind) roles << M::KindRole;
    if (before.content != after.content) roles << M::ContentRole;
    if (before.reasoning != after.reasoning) roles << M::ReasoningRole;
    if (before.toolDone != after.toolDone) roles << M::ToolDoneRole;
    if (before.part != after.part) roles << M::PartRole;
    if (before.picture != after.picture) roles << M::PictureRole;
    if (before.startsSegment != after.startsSegment) roles << M::StartsSegmentRole;
    return roles;
}
} // namespace

int TranscriptModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent gets 0.
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
    case KindRole: return row.kind;
    case KeyRole: return row.key;
    case ContentRole: return row.content;
    case ReasoningRole: return row.reasoning;
    case ToolDoneRole: return row.toolDone;
    case PartRole: return row.part;
    case PictureRole: return row.picture;
    case StartsSegmentRole: return row.startsSegment;
    default: return {};
    }
}

QHash<int, QByteArray> TranscriptModel::roleNames() const {
    // The names a QML delegate binds to; each needs its case in data().
    return {{KindRole, "kind"},
            {KeyRole, "key"},
            {ContentRole, "content"},
            {ReasoningRole, "reasoning"},
            {ToolDoneRole, "toolDone"},
            {PartRole, "part"},
            {PictureRole, "picture"},
            {StartsSegmentRole, "startsSegment"}};
}

// Gives the last row of the streamed answer, not its first. As part counts from 0, the first is
// this row minus its part: last row 7 with part 2 means the answer begins at row 5.
int TranscriptModel::streamingRow() const {
    for (int i = count() - 1; i >= 0; --i)
        if (rows_[static_cast<size_t>(i)].kind == kStreaming) return i;
    return -1;
}

std::optional<TranscriptModel::Row> TranscriptModel::messageRow(const QVariant& message) {
    const QString role = fieldOf(message, QStringLiteral("role")).toString();
    if (role != QLatin1String("user") && role != QLatin1String("assistant") && role != QLatin1String("tool"))
        return std::nullopt;
    Row row;
    row.key = fieldOf(message, QStringLiteral("id")).toString();
    row.kind = role;
    row.content = fieldOf(message, QStringLiteral("content")).toString();
    row.reasoning = fieldOf(message, QStringLiteral("reasoning")).toString();
    // Whatever other status a tool reports, or none, counts as not done.
    row.toolDone = fieldOf(message, QStringLiteral("toolStatus")).toString() == QLatin1String("done");
    return row;
}

// Builds the new rows beside the old ones, since unchanged answers are copied out of messageRows_
// during the loop. The members are replaced only after the loop and the comparison with the old
// list.
void TranscriptModel::setMessages(const QVariantList& messages) {
    std::vector<Row> rows;
    rows.reserve(static_cast<size_t>(messages.size()));
    QSet<QString> seen;
    QHash<QString, CutAnswer> answers;
    // The last answer, when it is new and the streamed text grown to it: drawn in the streamed blocks.
    std::optional<size_t> adopted;
    for (qsizetype at = 0; at < messages.size(); ++at) {
        std::optional<Row> row = messageRow(messages[at]);
        if (!row) continue;
        // Keys must be unique for the rows to keep their identity; a repeated id gets its position added.
        if (row->key.startsWith(QLatin1Char(' ')) || seen.contains(row->key))
            row->key += QLatin1Char('#') + QString::number(rows.size());
        seen.insert(row->key);
        if (row->kind != QLatin1String("assistant")) {
            rows.push_back(std::move(*row));
            continue;
        }
        const size_t first = rows.size();
        // Rows hold only single blocks, so the text's length and hash are kept to recognise it
        // next time.
        const CutAnswer cut{row->content.size(), qHash(row->content), first, 0};
        if (const auto before = answers_.constFind(row->key);
            before != answers_.constEnd() && before->length == cut.length && before->hash == cut.hash) {
            // The same text as last time: its rows again, under this record's header.
            rows.insert(rows.end(), messageRows_.begin() + static_cast<std::ptrdiff_t>(before->firstRow),
                        messageRows_.begin() + static_cast<std::ptrdiff_t>(before->firstRow + before->rows));
            // Reasoning and tool status can change while the text stays the same, so the copied
            // first row takes them from the new record.
            rows[first].reasoning = row->reasoning;
            rows[first].toolDone = row->toolDone;
        } else if (at == messages.size() - 1 && !answers_.contains(row->key) && canAdoptStreamingRows(row->content)) {
            // With "Hello wor" streamed and "Hello world" stored, only "ld" is appended, so the
            // blocks cover the stored text before rows are made from them.
            if (row->content.size() > streamingBlocks_.size())
                streamingBlocks_.append(QStringView(row->content).sliced(streamingBlocks_.size()));
            appendBlockRows(rows, *row, streamingBlocks_.blocks());
            adopted = first;
        } else {
            appendBlockRows(rows, *row, messageBlocks(row->content));
        }
        answers.insert(row->key, {cut.length, cut.hash, first, rows.size() - first});
    }
    // Must run while messageRows_ still holds the old list. Later parts are skipped because their
    // keys are never in seen. A list without shown rows counts as related, so clearing asks for no
    // scroll, but the first filled list after it does.
    bool related = rows.empty();
    for (size_t i = 0; i < messageRows_.size() && !related; ++i)
        related = messageRows_[i].part == 0 && seen.contains(messageRows_[i].key);
    // Comes before apply, which then finds the streamed rows under the answer's keys and changes
    // them instead of removing and inserting.
    if (adopted) adoptStreamingRows(rows, *adopted);
    messageRows_ = std::move(rows);
    answers_ = std::move(answers);
    // Tests the given list, not the rows, so messages that show nothing still keep the empty state
    // away.
    hasMessages_ = !messages.isEmpty();
    apply(wantedRows());
    if (!related) {
        ++endRequests_;
        emit endRequested();
    }
}

void TranscriptModel::setReasoningText(const QString& text) {
    if (text == reasoning_) return;
    const bool shownBefore = !reasoning_.isEmpty();
    reasoning_ = text;
    // In place only while the text goes from one non-empty value to another; appearing or
    // vanishing adds or removes a row and needs apply.
    if (shownBefore && !text.isEmpty() && changeLiveContent(kLiveReasoning, text)) return;
    apply(wantedRows());
}

void TranscriptModel::setStreamingText(const QString& text) {
    const qsizetype sizeBefore = streamingBlocks_.size();
    if (text.isEmpty() && sizeBefore == 0) return;
    // The size was read first because reset replaces the blocks. Size matters below too: if the
    // text shrinks from three blocks to its first two, changedFrom equals the block count although
    // a row must go.
    const size_t changedFrom = streamingBlocks_.reset(text);
    // The same blocks of the same length: nothing to show again.
    if (text.size() == sizeBefore && changedFrom == streamingBlocks_.blocks().size()) return;
    showStreamingBlocks(sizeBefore > 0, changedFrom);
}

void TranscriptModel::appendStreamingText(QStringView more) {
    if (more.isEmpty()) return;
    // Has to be read before append, which makes the size non-zero.
    const bool shownBefore = streamingBlocks_.size() > 0;
    showStreamingBlocks(shownBefore, streamingBlocks_.append(more));
}

void TranscriptModel::showStreamingBlocks(bool shownBefore, size_t changedFrom) {
    const bool shown = streamingBlocks_.size() > 0;
    // The first piece must go through apply, as it replaces the waiting row; so must an emptied
    // text, which brings that row back while running.
    if (!(shownBefore && shown && changeStreamingRows(changedFrom))) apply(wantedRows());
    if (shown) {
        // Raised before the signal, so a binding that reads the property on the signal sees the
        // new count.
        ++scrollRequests_;
        emit streamingScrollRequested();
    }
}

void TranscriptModel::setRunning(bool running) {
    if (running == running_) return;
    running_ = running;
    apply(wantedRows());
}

void TranscriptModel::setError(const QVariant& error) {
    std::optional<QString> value;
    // An empty but non-null text still counts as an error and gets its row.
    if (error.isValid() && !error.isNull()) value = error.toString();
    if (value == error_) return;
    error_ = std::move(value);
    apply(wantedRows());
}

std::vector<TranscriptModel::Row> TranscriptModel::wantedRows() const {
    std::vector<Row> rows;
    rows.reserve(messageRows_.size() + 3);
    // A run that has started hides the empty state even before the first message arrives.
    if (!hasMessages_ && !running_) rows.push_back(liveRow(kEmpty));
    rows.insert(rows.end(), messageRows_.begin(), messageRows_.end());
    if (!reasoning_.isEmpty()) rows.push_back(liveRow(kLiveReasoning, reasoning_));
    // Streamed text and the waiting row exclude each other. Text that yields no blocks still gets
    // one empty streaming row.
    if (streamingBlocks_.size() > 0)
        appendBlockRows(rows, liveRow(kStreaming), streamingBlocks_.blocks());
    else if (running_)
        rows.push_back(liveRow(kWaiting));
    if (error_) rows.push_back(liveRow(kError, *error_));
    return rows;
}

bool TranscriptModel::canAdoptStreamingRows(const QString& content) const {
    // With the live reasoning between them, the streaming rows would change places with the answer's.
    return reasoning_.isEmpty() && streamingBlocks_.size() > 0 && streamingRow() >= 0 &&
           content.startsWith(streamingBlocks_.text());
}

void TranscriptModel::adoptStreamingRows(const std::vector<Row>& rows, size_t first) {
    const int last = streamingRow();
    // Counts back from the last streaming row to part 0 by its own part number.
    const size_t streamingFirst = static_cast<size_t>(last - rows_[static_cast<size_t>(last)].part);
    // The answer may have more blocks than are shown, or fewer. Extra answer rows are inserted by
    // the following apply, and leftover streaming rows are removed by it.
    const size_t count = std::min(static_cast<size_t>(last) + 1 - streamingFirst, rows.size() - first);
    // Only the keys: moving to the new rows then changes the rest in place.
    for (size_t part = 0; part < count; ++part) {
        const size_t at = streamingFirst + part;
        const size_t to = first + part;
        if (rows[to].kind != QLatin1String("assistant") || rows[to].part != static_cast<int>(part)) break;
        rows_[at].key = rows[to].key;
        const QModelIndex index = this->index(static_cast<int>(at));
        emit dataChanged(index, index, {KeyRole});
    }
    // Without this wantedRows would list the same text again as streaming rows below the answer.
    streamingBlocks_ = GrowingMessageBlocks();
}

bool TranscriptModel::changeLiveContent(const QString& kind, const QString& text) {
    for (size_t i = rows_.size(); i-- > 0;) {
        if (rows_[i].kind != kind) continue;
        rows_[i].content = text;
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at, {ContentRole});
        return true;
    }
    return false;
}

bool TranscriptModel::changeStreamingRows(size_t changedFrom) {
    const int last = streamingRow();
    const std::vector<MessageBlock>& blocks = streamingBlocks_.blocks();
    // A text without blocks is left to apply, which gives it the single empty row.
    if (last < 0 || blocks.empty()) return false;
    const size_t first = static_cast<size_t>(last - rows_[static_cast<size_t>(last)].part);
    const size_t before = static_cast<size_t>(last) + 1 - first;
    // A copy, because the loop may overwrite this row and the insertion below may move the
    // vector's storage.
    const Row answer = rows_[first];
    // Handles only parts that exist both before and after; the difference in number is settled
    // below.
    for (size_t part = changedFrom; part < std::min(before, blocks.size()); ++part) {
        Row row = blockRow(answer, part, blocks[part]);
        const QList<int> roles = changedRoles(rows_[first + part], row);
        if (roles.isEmpty()) continue;
        rows_[first + part] = std::move(row);
        const QModelIndex at = index(static_cast<int>(first + part));
        emit dataChanged(at, at, roles);
    }
    if (blocks.size() > before) {
        const auto at = static_cast<int>(first + before);
        // Qt wants the inclusive range announced before the rows change: first 4, 3 rows before
        // and 5 blocks now give 7 to 8.
        beginInsertRows({}, at, at + static_cast<int>(blocks.size() - before) - 1);
        std::vector<Row> added;
        for (size_t part = before; part < blocks.size(); ++part)
            added.push_back(blockRow(answer, part, blocks[part]));
        rows_.insert(rows_.begin() + at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        endInsertRows();
    } else if (blocks.size() < before) {
        const auto at = static_cast<int>(first + blocks.size());
        beginRemoveRows({}, at, static_cast<int>(first + before) - 1);
        // erase takes an exclusive end, one past the last row announced above.
        rows_.erase(rows_.begin() + at, rows_.begin() + static_cast<std::ptrdiff_t>(first + before));
        endRemoveRows();
    }
    // Also the notification for streamingRow, which moves with the number of blocks.
    if (blocks.size() != before) emit countChanged();
    return true;
}

void TranscriptModel::apply(std::vector<Row> next) {
    const bool moved = moveRowsTo(rows_, std::move(next), [](const Row& row) { return row.key; }, changedRoles);
    if (moved) emit countChanged();
}

} // namespace zerva
