#include "app/services/SceneGraphChoice.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using Backend = SceneGraphChoice::Backend;

TEST(SceneGraphChoice, TheSoftwareRendererDrawsWhereOpenGLRunsOnTheProcessorOrNotAtAll) {
    struct Case {
        const char* renderer;
        Backend expected;
    };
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

} // namespace
} // namespace zerva
