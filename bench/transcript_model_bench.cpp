// The chat page's transcript model under a long streamed answer.
// 1. 200 stored messages, then a burst of 10,000 deltas: prints the rows each delta touched (rows changed,
//    inserted or removed, a reset counting every row) against the rows a rebuild of the list would touch,
//    and the model's time per delta.
// 2. The main thread's work for one delta as the desktop does it (the delta's bytes decoded and added to the
//    shown text, the transcript given only the added piece) while the answer is 100 KB long and while it
//    is 4 MB long, printed as a ratio (floor 1: a delta costs the same however long the answer is), beside
//    the same two figures for handing over the whole text at every delta (converting and cutting it again).
#include "app/presenters/TranscriptModel.hpp"

#include <QCoreApplication>
#include <QString>
#include <QStringDecoder>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// An answer's bytes: lines of prose with characters of two to four bytes, a paragraph every few lines.
std::string answerBytes(size_t bytes) {
    std::string out;
    for (int line = 0; out.size() < bytes; ++line) {
        out += "第" + std::to_string(line) + "行 the answer goes on with ünïcödé words 🙂 and more words";
        out += line % 6 == 5 ? "\n\n" : "\n";
    }
    out.resize(bytes);
    return out;
}

constexpr size_t kDeltaBytes = 40;
constexpr int kTimedDeltas = 2000;

// Microseconds per delta for `deltas` deltas of kDeltaBytes added after `prefix` bytes of `answer`.
// `whole`: every delta hands over the whole text, converted again; else only the added piece.
double usPerDelta(const std::string& answer, size_t prefix, bool whole, int deltas) {
    zerva::TranscriptModel model;
    model.setRunning(true);
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString shown = decoder.decode(QByteArrayView(answer.data(), static_cast<qsizetype>(prefix)));
    model.setStreamingText(shown);
    size_t at = prefix;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < deltas; ++i, at += kDeltaBytes) {
        if (whole) {
            model.setStreamingText(QString::fromUtf8(answer.data(), static_cast<qsizetype>(at + kDeltaBytes)));
        } else {
            const QString piece =
                decoder.decode(QByteArrayView(answer.data() + at, static_cast<qsizetype>(kDeltaBytes)));
            shown.append(piece);
            model.appendStreamingText(piece);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / deltas;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using zerva::TranscriptModel;
    constexpr int kMessages = 200;
    constexpr int kDeltas = 10000;

    TranscriptModel model;
    QVariantList messages;
    for (int i = 0; i < kMessages; ++i)
        messages << QVariantMap{{"id", QString("m%1").arg(i)},
                                {"role", i % 2 == 0 ? "user" : "assistant"},
                                {"content", QString("message %1 with a line of text").arg(i)}};
    model.setMessages(messages);
    model.setRunning(true);

    long long touched = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) { touched += to.row() - from.row() + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { touched += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { touched += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { touched += model.rowCount(); });

    qsizetype streamed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kDeltas; ++i) {
        const QString more = QStringLiteral("word%1 ").arg(i % 97) + (i % 12 == 11 ? "\n" : "");
        streamed += more.size();
        model.appendStreamingText(more);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("transcript: %d messages, %d deltas, final text %lld characters\n", kMessages, kDeltas,
                static_cast<long long>(streamed));
    std::printf("rows touched per delta: %.3f (a rebuild: %d)\n", static_cast<double>(touched) / kDeltas,
                model.rowCount());
    std::printf("model time per delta: %.2f us\n", seconds * 1e6 / kDeltas);

    const size_t shortAnswer = 100 * 1000, longAnswer = 4 * 1000 * 1000;
    const std::string answer = answerBytes(longAnswer + kDeltaBytes * kTimedDeltas);
    const double pieceShort = usPerDelta(answer, shortAnswer, false, kTimedDeltas);
    const double pieceLong = usPerDelta(answer, longAnswer, false, kTimedDeltas);
    // Fewer: each costs the whole text.
    const double wholeShort = usPerDelta(answer, shortAnswer, true, kTimedDeltas / 20);
    const double wholeLong = usPerDelta(answer, longAnswer, true, kTimedDeltas / 20);
    std::printf("per delta of %zu bytes, the added piece: %.2f us at 100 KB, %.2f us at 4 MB, ratio %.2f "
                "(floor 1)\n",
                kDeltaBytes, pieceShort, pieceLong, pieceLong / pieceShort);
    std::printf("per delta of %zu bytes, the whole text:  %.2f us at 100 KB, %.2f us at 4 MB, ratio %.2f; "
                "the added piece at 4 MB is %.4f of it\n",
                kDeltaBytes, wholeShort, wholeLong, wholeLong / wholeShort, pieceLong / wholeLong);
    return 0;
}
