#include "app/services/SceneGraphChoice.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using Backend = SceneGraphChoice::Backend;

TEST(SceneGraphChoice, TheSoftwareRendererDrawsWhereOpenGLRunsOnTheProcessorOrNotAtAll) {
    struct Case {
        const char* renderer;
        bool chosenInEnvironment;
        Backend expected;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false, Backend::software},
        {"softpipe", false, Backend::software},
        {"Software Rasterizer", false, Backend::software},
        {"Google SwiftShader", false, Backend::software},
        {"", false, Backend::software},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false, Backend::platformDefault},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false,
         Backend::platformDefault},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false, Backend::platformDefault},
        // What the user set in the environment stands.
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true, Backend::platformDefault},
        {"", true, Backend::platformDefault},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SceneGraphChoice::backendFor(QString::fromUtf8(c.renderer), c.chosenInEnvironment), c.expected)
            << c.renderer << (c.chosenInEnvironment ? " (chosen in the environment)" : "");
}

} // namespace
} // namespace zerva
