/*
 * Routes Qt's messages into one process-wide list, guarded by a mutex because any thread may log,
 * which tests drain and check.
 */
#include "app/support/QtWarnings.hpp"

#include <QMutex>
#include <QMutexLocker>
#include <gtest/gtest.h>

namespace zerva::test {
namespace {

QMutex& lock() {
    static QMutex mutex;
    return mutex;
}

QStringList& collected() {
    static QStringList messages;
    return messages;
}

void handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    QMutexLocker locker(&lock());
    collected().append(message);
}

} // namespace

void QtWarnings::install() { qInstallMessageHandler(handler); }

QStringList QtWarnings::takeAll() {
    QMutexLocker locker(&lock());
    QStringList out;
    // Swapping empties the shared list in the same locked step, so no message is lost or reported
    // twice between reading and clearing.
    out.swap(collected());
    return out;
}

void expectNoQtWarnings() {
    const QStringList warnings = QtWarnings::takeAll();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
}

} // namespace zerva::test
