#pragma once
// Which scene graph draws the app's windows. Where OpenGL runs on the processor (no GPU, a virtual machine,
// a virtual display), Qt Quick's own software renderer costs far less: it repaints only the rectangles that
// changed, where a rasteriser emulating a GPU redraws the whole window for every cursor blink.
#include <QString>

namespace zerva {

class SceneGraphChoice {
public:
    enum class Backend { platformDefault, software };

    // The renderer names CPU rasterisers give for GL_RENDERER (Mesa's llvmpipe and softpipe, and others).
    static bool isSoftwareRasterizer(const QString& glRenderer);

    // What to draw with, given the OpenGL renderer's name ("" when no OpenGL context could be made).
    static Backend backendFor(const QString& glRenderer);

    // Unless the user picked a backend in the environment (which is then left as it is, its text drawn
    // from the font's own glyphs over a CPU rasteriser), probes OpenGL once and sets the choice for every
    // window to come. Call after the application object is made and before any window; returns what it
    // chose.
    static Backend applyForThisMachine();

    // The backend variables Qt Quick reads; any of them set means the user chose.
    static bool chosenInEnvironment();
};

} // namespace zerva
