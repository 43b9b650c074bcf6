#pragma once
// The chat transcript as list rows: the empty state, one row per shown message (reasoning and system
// messages have none), the live reasoning block, the streaming block or the waiting indicator, and the
// error box, in that order. Rows keep their identity (a message by its id, the live blocks by fixed keys),
// so a new message list inserts or removes only the rows that differ and a streamed text or reasoning
// change touches the one row that shows it: a long answer streams without rebuilding the conversation.
// An answer (a stored one or the streamed text) is drawn in rows of its own blocks (messageBlocks), the
// first with the answer's header and reasoning, so that a view makes items only for the blocks in sight and
// a streamed delta lays out again only the block it changed at the end. An answer whose text is unchanged
// is not cut again, and the answer that ends a stream takes over the streamed rows (the view keeps their
// items and layout) instead of being cut and laid out anew.
// Main thread only.
#include "app/presenters/KeyedListModel.hpp"
#include "app/presenters/MessageSegments.hpp"

#include <QHash>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

namespace zerva {

class TranscriptModel : public KeyedListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The streaming block's row, -1 while there is none.
    Q_PROPERTY(int streamingRow READ streamingRow NOTIFY countChanged)
    // Counts the scroll requests, for a view that follows them by binding.
    Q_PROPERTY(int scrollRequests READ scrollRequests NOTIFY streamingScrollRequested)
    // Counts the message lists that share no message with the one before (another session opened), for a
    // view that then shows the newest messages.
    Q_PROPERTY(int endRequests READ endRequests NOTIFY endRequested)

public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        KeyRole,
        ContentRole,
        ReasoningRole,
        ToolDoneRole,
        PartRole,
        PictureRole,
        StartsSegmentRole
    };

    // kind: "empty", "user", "assistant", "tool", "liveReasoning", "streaming", "waiting" or "error".
    // An answer's rows ("assistant", "streaming") are its blocks: part 0 the first, which also shows the
    // header and the reasoning; content is the block's text, or a picture's path.
    struct Row {
        QString key;
        QString kind;
        QString content;
        QString reasoning;
        bool toolDone = false;
        int part = 0;
        bool picture = false;
        bool startsSegment = true; // the first block of a run of text, or a picture
        bool operator==(const Row&) const = default;
    };

    using KeyedListModel::KeyedListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    int streamingRow() const;
    int scrollRequests() const { return scrollRequests_; }
    int endRequests() const { return endRequests_; }
    const std::vector<Row>& rows() const { return rows_; }

    // A message record (map or gadget with id, role, content, reasoning, toolStatus) as its row, before an
    // answer is cut into blocks; none for roles that show nothing.
    static std::optional<Row> messageRow(const QVariant& message);

    void setMessages(const QVariantList& messages);
    void setReasoningText(const QString& text);
    void setStreamingText(const QString& text);
    // Adds `more` at the end of the streamed text: only the blocks at its end are cut again.
    void appendStreamingText(QStringView more);
    void setRunning(bool running);
    // Null or invalid: no error.
    void setError(const QVariant& error);

signals:
    void countChanged();
    // The streamed text changed while it is shown: the view brings the streaming block's bottom into view.
    void streamingScrollRequested();
    void endRequested();

private:
    std::vector<Row> wantedRows() const;
    // Moves to `next` by removing, inserting and changing rows in place, keyed by Row::key.
    void apply(std::vector<Row> next);
    // Changes the content of the live row of that kind in place; false when there is no such row.
    bool changeLiveContent(const QString& kind, const QString& text);
    // Moves the streaming rows in place to the streamed blocks, whose first `changedFrom` are as before;
    // false when there are no streaming rows.
    bool changeStreamingRows(size_t changedFrom);
    // Shows the streamed blocks after they changed from `changedFrom` on; `shownBefore`: the streamed text
    // was not empty before.
    void showStreamingBlocks(bool shownBefore, size_t changedFrom);

    // Whether the streaming rows can become those of a new answer of `content`: its text is the streamed
    // text or goes on from it.
    bool canAdoptStreamingRows(const QString& content) const;
    // Gives the streaming rows the keys of the answer at rows[first...], drawn in the streamed blocks, so
    // that its blocks keep their items and layout, and ends the streamed text.
    void adoptStreamingRows(const std::vector<Row>& rows, size_t first);

    // An answer as it was cut into rows: its text's length and hash, and where its rows are.
    struct CutAnswer {
        qsizetype length = 0;
        size_t hash = 0;
        size_t firstRow = 0;
        size_t rows = 0;
    };

    std::vector<Row> messageRows_; // as drawn: answers in their blocks
    QHash<QString, CutAnswer> answers_; // by key: each answer of messageRows_
    bool hasMessages_ = false;
    QString reasoning_;
    // The streamed text is kept in its blocks only, so that a piece added copies no whole text.
    GrowingMessageBlocks streamingBlocks_;
    bool running_ = false;
    std::optional<QString> error_;
    std::vector<Row> rows_;
    int scrollRequests_ = 0;
    int endRequests_ = 0;
};

} // namespace zerva
