/*
 * Checks how a scene graph backend is chosen from the name of the OpenGL renderer, and how text is
 * drawn when the environment has already chosen OpenGL. The first test feeds renderer names
 * straight to the classification and needs no display. The second asks the real driver for its
 * name, applies the choice and compares the text setting with the classification of that same
 * name, so it holds on machines with or without a GPU.
 */
#include "app/services/SceneGraphChoice.hpp"
#include "support/ScopedEnv.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace zerva {
namespace {

using Backend = SceneGraphChoice::Backend;

TEST(SceneGraphChoice, TheSoftwareRendererDrawsWhereOpenGLRunsOnTheProcessorOrNotAtAll) {
    struct Case {
        const char* renderer;
        Backend expected;
    };
    // The Radeon name contains "LLVM 15.0.6" just as the llvmpipe one does, so a search for "LLVM"
    // alone would wrongly send a GPU to the software renderer.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", Backend::software},
        {"softpipe", Backend::software},
        {"Software Rasterizer", Backend::software},
        {"Google SwiftShader", Backend::software},
        {"", Backend::software},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Backend::platformDefault},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)",
         Backend::platformDefault},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", Backend::platformDefault},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SceneGraphChoice::backendFor(QString::fromUtf8(c.renderer)), c.expected) << c.renderer;
}

// OpenGL chosen in the environment is kept; over a CPU rasteriser its text is then drawn from the font's own
// glyphs (distance-field text would cost such a rasteriser most of every frame), over a GPU as Qt draws it.
TEST(SceneGraphChoice, AChosenOpenGLKeepsItsBackendAndOverACPURasteriserDrawsNativeText) {
    QOpenGLContext context;
    QOffscreenSurface surface;
    if (context.create()) {
        // The surface must have the format of the created context, or making the context current
        // on it can fail.
        surface.setFormat(context.format());
        surface.create();
    }
    if (!surface.isValid() || !context.makeCurrent(&surface))
        GTEST_SKIP() << "no OpenGL context can be made here (run with a DISPLAY, as under Xvfb)";
    // glGetString needs a current context, so the name is copied into a QString before
    // doneCurrent().
    const QString renderer =
        QString::fromLatin1(reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER)));
    context.doneCurrent();
    // The text type is one setting for the whole process. It is saved, put to a known value, and
    // restored at the end for the tests that follow.
    const QQuickWindow::TextRenderType before = QQuickWindow::textRenderType();
    QQuickWindow::setTextRenderType(QQuickWindow::QtTextRendering);
    {
        const testing::ScopedEnv backend("QSG_RHI_BACKEND", "opengl");
        EXPECT_EQ(SceneGraphChoice::applyForThisMachine(), Backend::platformDefault);
    }
    EXPECT_EQ(QQuickWindow::textRenderType(), SceneGraphChoice::isSoftwareRasterizer(renderer)
                                                   ? QQuickWindow::NativeTextRendering
                                                   : QQuickWindow::QtTextRendering)
        << renderer.toStdString();
    QQuickWindow::setTextRenderType(before);
}

} // namespace
} // namespace zerva
