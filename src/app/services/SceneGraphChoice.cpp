#include "app/services/SceneGraphChoice.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace zerva {

bool SceneGraphChoice::isSoftwareRasterizer(const QString& glRenderer) {
    static constexpr const char* kNames[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                             "swiftshader", "lavapipe"};
    for (const char* name : kNames)
        if (glRenderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    return false;
}

SceneGraphChoice::Backend SceneGraphChoice::backendFor(const QString& glRenderer) {
    // Without any OpenGL the default scene graph cannot draw at all; the software one still can.
    if (glRenderer.isEmpty() || isSoftwareRasterizer(glRenderer)) return Backend::software;
    return Backend::platformDefault;
}

bool SceneGraphChoice::chosenInEnvironment() {
    for (const char* name : {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE", "QSG_RHI_BACKEND"})
        if (qEnvironmentVariableIsSet(name)) return true;
    return false;
}

namespace {

QString openGLRenderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    QString renderer = name != nullptr ? QString::fromLatin1(name) : QString();
    context.doneCurrent();
    return renderer;
}

} // namespace

SceneGraphChoice::Backend SceneGraphChoice::applyForThisMachine() {
    if (chosenInEnvironment()) {
        // The user's backend is kept; over a CPU rasteriser its text is drawn from the font's own glyphs, as
        // the software renderer draws it: distance-field text costs such a rasteriser most of every frame.
        if (qEnvironmentVariable("QT_QUICK_BACKEND") != QLatin1String("software") &&
            isSoftwareRasterizer(openGLRenderer()))
            QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
        return Backend::platformDefault;
    }
    const Backend backend = backendFor(openGLRenderer());
    if (backend == Backend::software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return backend;
}

} // namespace zerva
