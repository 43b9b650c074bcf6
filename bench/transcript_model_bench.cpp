// The chat page's transcript model under a long streamed answer: 200 stored messages, then a burst of
// 10,000 deltas, each a new streamed text as the view model publishes it. Prints the rows each delta
// touched (rows changed, inserted or removed, a reset counting every row) against the rows a rebuild of
// the list would touch, and the model's time per delta. Figures are for comparing runs on one machine.
#include "app/presenters/TranscriptModel.hpp"

#include <QCoreApplication>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <cstdio>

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

    QString streamed;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDeltas; ++i) {
        streamed += QStringLiteral("word%1 ").arg(i % 97);
        model.setStreamingText(streamed);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("transcript: %d messages, %d deltas, final text %lld characters\n", kMessages, kDeltas,
                static_cast<long long>(streamed.size()));
    std::printf("rows touched per delta: %.3f (a rebuild: %d)\n", static_cast<double>(touched) / kDeltas,
                model.rowCount());
    std::printf("model time per delta: %.2f us\n", seconds * 1e6 / kDeltas);
    return 0;
}
