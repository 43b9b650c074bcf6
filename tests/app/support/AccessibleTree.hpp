#pragma once
// The window as a screen reader reads it: every node of its accessibility tree (QAccessible, the interface
// the platform's bridge serves over AT-SPI), with its role and name.
#include <QAccessible>
#include <QString>
#include <QWindow>

#include <vector>

namespace zerva::test {

struct AccessibleNode {
    QAccessible::Role role;
    QString name;
    QAccessibleInterface* node;
};

// Turns accessibility on for the process (as a screen reader's bridge does), before the items are made.
void activateAccessibility();

// The nodes below `window`, depth first; hidden ones are left out, as the bridge leaves them.
std::vector<AccessibleNode> accessibleNodes(QWindow& window);

// The first node of that role and name; null when there is none.
QAccessibleInterface* findAccessible(QWindow& window, QAccessible::Role role, const QString& name);

} // namespace zerva::test
