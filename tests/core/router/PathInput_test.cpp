/*
 * Checks which query parameter or JSON body field is named when a path in a request holds a
 * control byte, and what the refusal looks like. Each row becomes a request and goes to
 * refusedField, which returns the field's name, or nullopt when nothing is refused.
 */
#include "core/router/PathInput.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

HTTPRequestData requestWith(const std::string& target, const std::string& body = "") {
    return HTTPRequestData("POST", target, {}, body, std::nullopt);
}

TEST(PathInput, RefusesControlBytesInThePathsOfQueriesAndBodies) {
    // Position matters: a line break inside a path is refused, while "  /w\n" passes because its
    // ends are trimmed. The raw string rows carry JSON escapes that become control characters only
    // when the body is parsed, whereas the default_cwd row holds the byte 7F itself.
    const struct {
        std::string target, body;
        std::optional<std::string> field;
    } rows[] = {
        {"/api/files?path=/home/u/Documents/%00", "", "path"},
        {"/api/files?path=/a%0Ab", "", "path"},
        {"/api/workspaces/git?cwd=/w%09/x", "", "cwd"},
        {"/api/sessions?cwd_prefix=/w%7F", "", "cwd_prefix"},
        {"/api/files?path=%20/w%0A", "", std::nullopt}, // white space around a path is trimmed by the routes
        {"/api/files?name=%00&path=/w", "", std::nullopt}, // not a path
        {"/api/files", R"({"path": "/home/u/Documents/\u0000"})", "path"},
        {"/api/files", R"({"cwd": "/w", "worktree_path": "/w/\u001b"})", "worktree_path"},
        {"/api/files", "{\"default_cwd\": \"/w\x7f\"}", "default_cwd"},
        {"/api/files", R"({"path": "  /w\n"})", std::nullopt},
        {"/api/files", R"({"text": "a\u0000b", "path": "/w"})", std::nullopt},
        {"/api/files", R"({"path": ["/w\u0000"]})", std::nullopt}, // not a string: the route refuses it
        {"/api/files", "not json \\u0000", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PathInput::refusedField(requestWith(row.target, row.body)), row.field)
            << row.target << row.body;
    EXPECT_EQ(PathInput::refusal("path").asBuffered()->status, 400);
    EXPECT_EQ(PathInput::refusalMessage("cwd"),
              "Invalid path in \"cwd\": control characters are not allowed");
}

} // namespace
} // namespace zerva
