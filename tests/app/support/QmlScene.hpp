#pragma once
// A QML snippet (with `import QtQuick` and `import Zerva` in front) in an offscreen window of its own, for
// item-tree tests: find items by objectName, click them, grab the window. Pages and sheets use the second
// form: their root made with initial properties at the window's size, in the scheme asked for, without
// animations or the agents' own logos.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <QImage>

#include <memory>
#include <optional>
#include <vector>

namespace zerva::test {

class QmlScene {
public:
    // Fails the current test (and leaves root() null) when the snippet does not load.
    explicit QmlScene(const QString& body, QSize size = QSize(400, 300));
    QmlScene(const QString& body, const QVariantMap& properties, QSize size, bool dark);
    ~QmlScene();

    QQmlEngine& engine() { return engine_; }
    QQuickWindow& window() { return window_; }
    QQuickItem* root() const { return root_; }
    // The first item of that name in the visual tree, depth first; null when there is none.
    QQuickItem* item(const char* objectName) const;
    QQuickItem* item(QQuickItem* within, const char* objectName) const;
    // The same among the shown items only: an invisible item hides its whole subtree.
    QQuickItem* shownItem(const char* objectName, QQuickItem* within = nullptr) const;
    std::vector<QQuickItem*> shownItems(const char* objectName, QQuickItem* within = nullptr) const;
    // A left click at the item's centre (or at `at`, in the item's coordinates).
    void click(QQuickItem* item, std::optional<QPointF> at = std::nullopt);
    void click(QQuickItem* item, Qt::KeyboardModifiers modifiers);
    // Clicks the field, moves to its end and types `text` key by key, as a person does. The window's focus
    // item afterwards, null when the focus went nowhere.
    QQuickItem* typeInto(QQuickItem* field, const QString& text);
    // The keyboard alone: a key pressed and released in the window, and the item holding the focus.
    void press(int key, Qt::KeyboardModifiers modifiers = {});
    // ASCII text, key by key, into whatever holds the focus.
    void type(const char* text);
    QQuickItem* focused() const { return window_.activeFocusItem(); }
    // Presses Tab (Shift+Tab backwards) until the focus is on `target` or inside it, at most `limit` times;
    // false when it never got there.
    bool tabTo(QQuickItem* target, int limit = 80, bool backwards = false);
    // Whether the keyboard's focus ring shows on `control` (or inside it).
    static bool ringShown(QQuickItem* control);
    // Renders the window and returns its pixels.
    QImage grab();

private:
    void load(const QString& body, const QVariantMap& properties);
    void show(QSize size);

    QQmlEngine engine_;
    QQuickWindow window_;
    std::unique_ptr<QQmlComponent> component_;
    QQuickItem* root_ = nullptr;
};

} // namespace zerva::test
