#include "app/presenters/TranscriptModel.hpp"

#include "app/services/ViewModelAccess.hpp"

#include <QHash>
#include <QSet>

namespace zerva {

namespace {
const QString kEmpty = QStringLiteral("empty");
const QString kLiveReasoning = QStringLiteral("liveReasoning");
const QString kStreaming = QStringLiteral("streaming");
const QString kWaiting = QStringLiteral("waiting");
const QString kError = QStringLiteral("error");

// Keys of the rows that are not messages; a message id never starts with a space.
TranscriptModel::Row liveRow(const QString& kind, const QString& content = QString()) {
    return {QStringLiteral(" ") + kind, kind, content, QString(), false};
}
} // namespace

int TranscriptModel::rowCount(const QModelIndex& parent) const {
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
    default: return {};
    }
}

QHash<int, QByteArray> TranscriptModel::roleNames() const {
    return {{KindRole, "kind"},
            {KeyRole, "key"},
            {ContentRole, "content"},
            {ReasoningRole, "reasoning"},
            {ToolDoneRole, "toolDone"}};
}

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
    row.toolDone = fieldOf(message, QStringLiteral("toolStatus")).toString() == QLatin1String("done");
    return row;
}

void TranscriptModel::setMessages(const QVariantList& messages) {
    std::vector<Row> rows;
    rows.reserve(static_cast<size_t>(messages.size()));
    QSet<QString> seen;
    for (const QVariant& message : messages) {
        std::optional<Row> row = messageRow(message);
        if (!row) continue;
        // Keys must be unique for the rows to keep their identity; a repeated id gets its position added.
        if (row->key.startsWith(QLatin1Char(' ')) || seen.contains(row->key))
            row->key += QLatin1Char('#') + QString::number(rows.size());
        seen.insert(row->key);
        rows.push_back(std::move(*row));
    }
    bool related = rows.empty();
    for (size_t i = 0; i < messageRows_.size() && !related; ++i)
        related = seen.contains(messageRows_[i].key);
    messageRows_ = std::move(rows);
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
    if (shownBefore && !text.isEmpty() && changeLiveContent(kLiveReasoning, text)) return;
    apply(wantedRows());
}

void TranscriptModel::setStreamingText(const QString& text) {
    if (text == streaming_) return;
    const bool shownBefore = !streaming_.isEmpty();
    streaming_ = text;
    if (!(shownBefore && !text.isEmpty() && changeLiveContent(kStreaming, text))) apply(wantedRows());
    if (!text.isEmpty()) {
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
    if (error.isValid() && !error.isNull()) value = error.toString();
    if (value == error_) return;
    error_ = std::move(value);
    apply(wantedRows());
}

std::vector<TranscriptModel::Row> TranscriptModel::wantedRows() const {
    std::vector<Row> rows;
    rows.reserve(messageRows_.size() + 3);
    if (!hasMessages_ && !running_) rows.push_back(liveRow(kEmpty));
    rows.insert(rows.end(), messageRows_.begin(), messageRows_.end());
    if (!reasoning_.isEmpty()) rows.push_back(liveRow(kLiveReasoning, reasoning_));
    if (!streaming_.isEmpty())
        rows.push_back(liveRow(kStreaming, streaming_));
    else if (running_)
        rows.push_back(liveRow(kWaiting));
    if (error_) rows.push_back(liveRow(kError, *error_));
    return rows;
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

void TranscriptModel::apply(std::vector<Row> next) {
    const bool moved = moveRowsTo(rows_, std::move(next), [](const Row& row) { return row.key; },
                                  [](const Row& before, const Row& after) {
                                      QList<int> roles;
                                      if (before.kind != after.kind) roles << KindRole;
                                      if (before.content != after.content) roles << ContentRole;
                                      if (before.reasoning != after.reasoning) roles << ReasoningRole;
                                      if (before.toolDone != after.toolDone) roles << ToolDoneRole;
                                      return roles;
                                  });
    if (moved) emit countChanged();
}

} // namespace zerva
