#pragma once
// Collects Qt's warnings (and worse) so that a test fails when its code made any.
#include <QString>
#include <QStringList>

namespace zerva::test {

class QtWarnings {
public:
    static void install();
    // The warnings since the last call, emptied.
    static QStringList takeAll();
};

// Fails the current test with the warnings since the test began, if any.
void expectNoQtWarnings();

} // namespace zerva::test
