#pragma once
// The views name their symbols as the platform symbol names the product's design uses ("terminal.fill");
// on Linux each is drawn as a Material Icons ligature. One table; a name it lacks draws nothing.
#include <QString>
#include <QStringList>
#include <QStringView>

namespace zerva {

// The ligature for a symbol name, or an empty text for a name the table lacks.
QString materialLigature(QStringView symbolName);
// Every symbol name the table knows, in table order.
QStringList knownSymbolNames();

} // namespace zerva
