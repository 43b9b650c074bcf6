/*
 * Feeds single item.completed lines to a CodexStreamParser that uses the exec driver's own media
 * collector, and checks which image paths become mediaGenerated events and where they stand among
 * the other events.
 */
#include "core/adapters/CodexExecDriver.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

// Wraps an item in the envelope of the event stream, as one line without a trailing newline.
std::string completed(const Json& item) {
    return Json{{"type", "item.completed"}, {"item", item}}.dump();
}

// The exec driver's parser with its real media collector.
TEST(CodexExecMediaTest, CompletedItemsNamingImages) {
    testing::TempHome home;
    // Paths are reported as written, so "~/out/a.jpg" keeps its tilde. No listed file is created
    // here.
    struct Case {
        const char* name;
        Json item;
        std::vector<E> events;
    } cases[] = {
        {"an image view names its file",
         {{"id", "v1"}, {"type", "image_view"}, {"path", "/tmp/shot.png"}},
         {E::mediaGenerated("/tmp/shot.png")}},
        {"an image inside a tool result comes before the tool's end",
         {{"id", "t1"},
          {"type", "mcp_tool_call"},
          {"tool", "draw"},
          {"result", {{"content", Json::array({{{"type", "image"}, {"path", "~/out/a.jpg"}}})}}}},
         {E::mediaGenerated("~/out/a.jpg"), E::toolComplete("t1", "draw", "")}},
        {"a relative path has no folder to resolve against",
         {{"id", "v2"}, {"type", "image_view"}, {"path", "shot.png"}},
         {}},
        {"not an image", {{"id", "v3"}, {"type", "image_view"}, {"path", "/tmp/notes.txt"}}, {}},
        {"the user's own images are not media",
         {{"id", "u1"},
          {"type", "user_message"},
          {"content", Json::array({{{"type", "local_image"}, {"path", "/tmp/mine.png"}}})}},
         {}},
    };
    for (const auto& c : cases) {
        // A new parser per case keeps items already seen in one case from affecting the next.
        CodexStreamParser parser(CodexExecDriver::workMediaCollector());
        EXPECT_EQ(parser.parseLine(completed(c.item)), c.events) << c.name;
    }
}

} // namespace
} // namespace zerva
