/*
 * Flattens a window's accessibility tree, depth first, into one vector. accessibleNodes starts a
 * collect at each child of the root, so the window's own node is not in the result, and
 * findAccessible builds that list anew on each call and returns the first match.
 */
#include "app/support/AccessibleTree.hpp"

namespace zerva::test {
namespace {

void collect(QAccessibleInterface* node, std::vector<AccessibleNode>& out, int depth) {
    // Deeper than any window of ours: a cycle would be a fault of the tree.
    if (node == nullptr || !node->isValid() || depth > 200) return;
    // Returning before the children leaves out everything below a hidden node too.
    if (node->state().invisible) return;
    out.push_back({node->role(), node->text(QAccessible::Name), node});
    for (int i = 0; i < node->childCount(); ++i)
        collect(node->child(i), out, depth + 1);
}

} // namespace

void activateAccessibility() { QAccessible::setActive(true); }

std::vector<AccessibleNode> accessibleNodes(QWindow& window) {
    std::vector<AccessibleNode> out;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window);
    if (root == nullptr) return out;
    for (int i = 0; i < root->childCount(); ++i)
        collect(root->child(i), out, 0);
    return out;
}

QAccessibleInterface* findAccessible(QWindow& window, QAccessible::Role role, const QString& name) {
    for (const AccessibleNode& node : accessibleNodes(window))
        if (node.role == role && node.name == name) return node.node;
    return nullptr;
}

} // namespace zerva::test
