// The app tests run under one QApplication, as the program does (Qt's test helpers then cast qApp to it), on
// the offscreen platform, in a home of their own made before it, with Qt's warnings collected so that a test
// fixture can fail on them (support/AppTest.hpp).
#include "app/support/QtWarnings.hpp"
#include "support/ProgramHome.hpp"

#include <QApplication>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(ZervaPlugin)

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    const zerva::testing::ProgramHome home;
    QApplication app(argc, argv);
    // The renderer the screenshot set uses, from the first window on, so that every test draws alike.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    zerva::test::QtWarnings::install();
    return RUN_ALL_TESTS();
}
