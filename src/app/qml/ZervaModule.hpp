#pragma once
// Readies a QML engine for the module "Zerva". Qt 6.4 looks for a module's qmldir only on the import
// paths, and the module's resources live under ":/Zerva", so without "qrc:/" on the path `import Zerva`
// finds the C++ types (registered by the static plugin) but none of the QML files. Every engine that
// loads the module's pages calls this before loading; it also confines the engine's network access to
// local URLs.
#include "app/qml/LocalOnlyNetworkAccess.hpp"

#include <QQmlEngine>

namespace zerva {

inline void prepareQmlEngine(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    restrictToLocalNetworkAccess(engine);
}

} // namespace zerva
