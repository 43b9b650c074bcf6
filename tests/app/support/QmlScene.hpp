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
