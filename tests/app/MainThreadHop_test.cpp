/*
 * Checks hopTo, which queues work for the thread of a receiver object: work from a worker thread
 * waits for that thread's event loop, and work for a destroyed or null receiver is dropped.
 */
#include "app/services/MainThreadHop.hpp"
#include "app/support/AppTest.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

namespace zerva {
namespace {

using MainThreadHop = test::AppTest;

TEST_F(MainThreadHop, RunsWorkFromAWorkerOnTheReceiversThread) {
    QObject receiver;
    QThread* ranOn = nullptr;
    std::thread worker([&] { hopTo(&receiver, [&] { ranOn = QThread::currentThread(); }); });
    worker.join();
    EXPECT_EQ(ranOn, nullptr) << "a hop runs after the current event, never inline";
    QTRY_COMPARE(ranOn, QCoreApplication::instance()->thread());
}

TEST_F(MainThreadHop, DropsWorkWhoseReceiverIsGone) {
    auto receiver = std::make_unique<QObject>();
    std::atomic<int> runs = 0;
    std::thread worker([&] { hopTo(receiver.get(), [&] { ++runs; }); });
    worker.join();
    // The work is already queued when its receiver is destroyed, before an event is processed, so
    // it has to vanish too.
    receiver.reset();
    hopTo(nullptr, [&] { ++runs; });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs.load(), 0);
}

} // namespace
} // namespace zerva
