#pragma once
// The screenshot set: the five pages in light and dark, and outside demonstration mode the setup and log
// sheets, each drawn off screen by the software scene graph into a PNG. Every shot builds a fresh root
// view over the view model's current state. Failures are silent: a shot that cannot be drawn or written is
// missing and the rest are still attempted. Main thread only; blocks while it spins the event loop.
#include "app/services/UpdateService.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class QQmlEngine;

namespace zerva {

struct SnapshotShot {
    QString stem;
    ZervaViewModel::SidebarTab tab;
    ZervaViewModel::ChatSubmode chatSubmode;
    bool dark = false;
};

class SnapshotRenderer {
public:
    // `vm` and `appearance` (its `mode` property) must outlive the renderer; `updates` serves the settings
    // presenter of each shot.
    SnapshotRenderer(QQmlEngine& engine, QObject* vm, QObject* appearance,
                     std::shared_ptr<UpdateService> updates);

    static const QList<SnapshotShot>& pageShots();

    // Renders the set into `folder` (created, intermediate folders included). Demonstration shots are
    // twice the point size and carry painted window buttons; live shots are drawn at 1x and readable by
    // the user only, since they show the pairing token.
    void captureAll(const QString& folder, bool demoMode);

    // Draws the component at `url` with `properties` at `size` points and `scale` pixels per point, after
    // `settleMs` of event processing, into a PNG at `path` (replaced). False on any failure.
    bool render(const QUrl& url, const QVariantMap& properties, QSize size, qreal scale, const QString& path,
                bool privateFile, int settleMs = 220);

private:
    QQmlEngine& engine_;
    QObject* vm_;
    QObject* appearance_;
    std::shared_ptr<UpdateService> updates_;
};

} // namespace zerva
