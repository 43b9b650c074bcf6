#include "app/services/SnapshotRenderer.hpp"

#include "app/presenters/SidebarModel.hpp"
#include "app/qml/Singletons.hpp"

#include <cstdio>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <memory>

namespace zerva {
namespace {

const QUrl kPageShot(QStringLiteral("qrc:/Zerva/qml/shell/SnapshotFrame.qml"));
const QUrl kSheetShot(QStringLiteral("qrc:/Zerva/qml/shell/SheetSnapshot.qml"));
constexpr QSize kPageSize(1160, 760);

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool writePng(const QImage& image, const QString& path, bool privateFile) {
    // Removed first so that a new file gets the mode asked for, never an older file's.
    if (QFile::exists(path) && !QFile::remove(path)) return false;
    QFile file(path);
    const QFile::Permissions mode =
        privateFile ? QFile::ReadOwner | QFile::WriteOwner
                    : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, mode)) return false;
    if (!image.save(&file, "PNG")) {
        file.remove();
        return false;
    }
    return true;
}

} // namespace

SnapshotRenderer::SnapshotRenderer(QQmlEngine& engine, QObject* vm, QObject* appearance,
                                   std::shared_ptr<UpdateService> updates)
    : engine_(engine), vm_(vm), appearance_(appearance), updates_(std::move(updates)) {}

const QList<SnapshotShot>& SnapshotRenderer::pageShots() {
    using Tab = ZervaViewModel::SidebarTab;
    using Chat = ZervaViewModel::ChatSubmode;
    static const QList<SnapshotShot> shots{
        {"zerva_overview_light", Tab::overview, Chat::direct, false},
        {"zerva_overview_dark", Tab::overview, Chat::direct, true},
        {"zerva_agents_light", Tab::agents, Chat::direct, false},
        {"zerva_agents_dark", Tab::agents, Chat::direct, true},
        {"zerva_playground_light", Tab::playground, Chat::direct, false},
        {"zerva_playground_dark", Tab::playground, Chat::direct, true},
        {"zerva_spaces_light", Tab::playground, Chat::spaces, false},
        {"zerva_spaces_dark", Tab::playground, Chat::spaces, true},
        {"zerva_workspaces_light", Tab::workspaces, Chat::direct, false},
        {"zerva_workspaces_dark", Tab::workspaces, Chat::direct, true},
    };
    return shots;
}

bool SnapshotRenderer::render(const QUrl& url, const QVariantMap& properties, QSize size, qreal scale,
                              const QString& path, bool privateFile, int settleMs) {
    QQuickRenderControl control;
    QQuickWindow window(&control);
    window.setGeometry(0, 0, size.width(), size.height());
    window.setColor(Qt::transparent);

    // Separators are one pixel of this image thick (the module's style, reached by its property).
    QObject* style = moduleSingleton<QObject>(engine_, "ZervaStyle");
    const QVariant ratioBefore = style != nullptr ? style->property("pixelRatio") : QVariant();
    if (style != nullptr) style->setProperty("pixelRatio", scale);
    struct Restore {
        QObject* style;
        QVariant ratio;
        ~Restore() {
            if (style != nullptr) style->setProperty("pixelRatio", ratio);
        }
    } restore{style, ratioBefore};

    QQmlComponent component(&engine_, url);
    // A page that does not load is said, with its errors, instead of ending the set in a crash.
    if (!component.isReady()) {
        std::fprintf(stderr, "zerva: %s does not load: %s\n", qPrintable(url.toString()),
                     qPrintable(component.errorString()));
        return false;
    }
    std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    if (item == nullptr) return false;
    window.contentItem()->setSize(size);
    item->setParentItem(window.contentItem());
    item->setSize(size);

    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return false;
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QQuickRenderTarget target = QQuickRenderTarget::fromPaintDevice(&image);
    target.setDevicePixelRatio(scale);
    window.setRenderTarget(target);

    const auto frame = [&control] {
        control.polishItems();
        control.beginFrame();
        control.sync();
        control.render();
        control.endFrame();
    };
    settle(settleMs);
    frame();
    // What starts drawing only once the scene graph runs (a Canvas, such as the thinking spinner) is in
    // the second frame.
    settle(40);
    frame();
    // The item goes before the window it is drawn in.
    object.reset();
    return writePng(image, path, privateFile);
}

void SnapshotRenderer::captureAll(const QString& folder, bool demoMode) {
    // The software scene graph draws the same offscreen as on screen; the renderer needs no GPU.
    // Asked for once: a scene graph already running (an earlier set in this process) keeps its backend.
    if (QQuickWindow::sceneGraphBackend() != QLatin1String("software"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Nothing to draw into: no shot is drawn.
    if (!QDir().mkpath(folder)) return;
    const QVariant modeBefore = appearance_ != nullptr ? appearance_->property("mode") : QVariant();
    const qreal scale = demoMode ? 2.0 : 1.0;
    const bool privateFile = !demoMode;

    for (const SnapshotShot& shot : pageShots()) {
        vm_->setProperty("selectedTab", ZervaViewModel::rawValue(shot.tab));
        vm_->setProperty("chatSubmode", ZervaViewModel::rawValue(shot.chatSubmode));
        if (appearance_ != nullptr) appearance_->setProperty("mode", shot.dark ? "dark" : "light");
        SidebarModel shell(vm_, updates_, makeQtScheduler());
        const QVariantMap properties{{"vm", QVariant::fromValue(vm_)},
                                     {"shell", QVariant::fromValue<QObject*>(&shell)},
                                     {"dark", shot.dark},
                                     {"decorated", demoMode}};
        render(kPageShot, properties, kPageSize, scale, folder + "/" + shot.stem + ".png", privateFile);
    }
    if (appearance_ != nullptr) appearance_->setProperty("mode", modeBefore);
    if (demoMode) return;

    const QVariant vm = QVariant::fromValue(vm_);
    render(kSheetShot, {{"vm", vm}, {"sheet", QStringLiteral("SetupWizardSheet")}, {"dark", false}},
           QSize(720, 600), scale, folder + "/zerva_setup_light.png", privateFile);
    render(kSheetShot, {{"vm", vm}, {"sheet", QStringLiteral("LogsSheet")}, {"dark", false}}, QSize(760, 520),
           scale, folder + "/zerva_logs_light.png", privateFile);
}

} // namespace zerva
