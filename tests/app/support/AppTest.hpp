#pragma once
// Base fixture of the app tests: a Qt warning (a QML binding error, a missing property, a failed load)
// during a test fails it, since a page that loads with warnings shows something wrong.
#include "app/support/QtWarnings.hpp"

#include <gtest/gtest.h>

namespace zerva::test {

class AppTest : public testing::Test {
protected:
    void SetUp() override { QtWarnings::takeAll(); }
    void TearDown() override { expectNoQtWarnings(); }
};

} // namespace zerva::test
