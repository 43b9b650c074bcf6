#pragma once
// The engine's instance of one of the module's singletons, for the C++ code that wires an engine (the app
// object, tests); asked of the engine itself, so it works before any page loaded. Null when the type is
// unknown.
#include <QByteArray>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

namespace zerva {

template <typename T>
T* moduleSingleton(QQmlEngine& engine, const char* typeName) {
    QQmlComponent probe(&engine);
    probe.setData(QByteArray("import QtQml\nimport Zerva\nQtObject { readonly property QtObject instance: ") +
                      typeName + " }\n",
                  QUrl());
    std::unique_ptr<QObject> object(probe.create());
    if (!object) return nullptr;
    return qobject_cast<T*>(object->property("instance").value<QObject*>());
}

} // namespace zerva
