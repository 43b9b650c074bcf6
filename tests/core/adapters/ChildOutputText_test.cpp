/*
 * Tests how the raw output of a child process becomes text fit to show. One part takes out
 * terminal control sequences and checks that the test for them agrees with the removal. The other
 * reduces a failed run's output to its cause, dropping warnings, stack frames and report paths so
 * that the cause fits within the length limit.
 */
#include "core/adapters/ChildOutputText.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

TEST(ChildOutputTextTest, TerminalControlSequencesAreTakenOut) {
    // Tabs, line feeds and carriage returns stay, other control bytes go. A sequence cut off at
    // the end is removed as far as it got, so "cut\x1b[" gives "cut", and an invalid UTF-8 byte
    // passes through unchanged. Some literals are split because a hex escape would otherwise take
    // in the digits or letters after it.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1b[31mError:\x1b[0m bad key", "Error: bad key"},
        {"\x1b[38;5;196mred\x1b[39m \x1b[1;4mbold\x1b[m", "red bold"},
        {"\x1b]8;;https://x.test\x07link\x1b]8;;\x1b\\ done", "link done"},
        {"\x1b]0;title\x1b\\text", "text"},
        {"\x1bP1$r0m\x1b\\after", "after"},
        {"a\x1b(Bb\x1b"
         "7c\x1b"
         "8d",
         "abcd"},
        {"\xc2\x9b"
         "2Kclear\xc2\x9d"
         "0;t\xc2\x9c!",
         "clear!"},
        {"bell\x07 back\x08space\x7f", "bell backspace"},
        {"tab\tline\nreturn\r\n", "tab\tline\nreturn\r\n"},
        {"中文 \xf0\x9f\x98\x80 plain", "中文 \xf0\x9f\x98\x80 plain"},
        {"cut\x1b[", "cut"},
        {"lone\x1b", "lone"},
        {"\x1b[12", ""},
        {"not \xc0 utf8", "not \xc0 utf8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChildOutputText::withoutEscapes(c.in), c.out) << c.in;
        // hasEscapes must be true exactly when removal changes the text, which includes a lone
        // bell or backspace.
        EXPECT_EQ(ChildOutputText::hasEscapes(c.in), c.in != c.out) << c.in;
    }
}

TEST(ChildOutputTextTest, AnErrorKeepsItsCauseWithinTheCut) {
    // As Gemini CLI prints a failed turn: warnings first, a crash-report path, stack frames.
    std::string gemini =
        "\x1b[33mWarning: True color (24-bit) support not detected. Using a terminal with true color enabled "
        "will result in a better visual experience.\x1b[0m\n"
        "Ripgrep is not available. Falling back to GrepTool.\n"
        "Warning: Basic terminal detected (TERM=dumb). Visual rendering will be limited.\n"
        "[STARTUP] Phase 'cleanup_ops' was started but never ended. Skipping metrics.\n"
        "Error when talking to Gemini API Full report available at: "
        "/tmp/gemini-client-error-Turn.run-2026.json "
        "_ApiError: {\"error\":{\"message\":\"invalid x-api-key\"}}\n";
    // The frames come after the cause, so a cut that kept the end of the output would lose it.
    for (int i = 0; i < 12; ++i)
        gemini += "    at async Turn.run "
                  "(file:///usr/lib/node_modules/@google/gemini-cli/bundle/chunk.js:354084:24)\n";
    gemini += "    at process.processTicksAndRejections (node:internal/process/task_queues:95:5) {\n  "
              "status: 401\n}\n";
    // The report path is cut out of the middle of its line, while "status: 401" is kept with its
    // indent.
    EXPECT_EQ(ChildOutputText::failureText(gemini),
              "Error when talking to Gemini API _ApiError: {\"error\":{\"message\":\"invalid x-api-key\"}}\n"
              "  status: 401");
    EXPECT_EQ(ChildOutputText::failureText("\x1b[91m\x1b[1mError: \x1b[0mModel not found\r\n"),
              "Error: Model not found");
    // Text before a carriage return is overwritten on a terminal, so just the last version of the
    // line counts.
    EXPECT_EQ(ChildOutputText::failureText("10%\r50%\rfailed: disk full\n"), "failed: disk full");
    // As Codex prints it.
    EXPECT_EQ(ChildOutputText::failureText(
                  "Error: Not logged in. Run `codex login`.\n\nStack backtrace:\n   0: <unknown>\n"
                  "  12: <unknown>\n      at /rustc/x/library/core/src/ops.rs:250:5\nafter\n"),
              "Error: Not logged in. Run `codex login`.\nafter");
    EXPECT_EQ(ChildOutputText::failureText("\x1b[0m \n\n"), "");
    EXPECT_EQ(ChildOutputText::failureText(std::string(1000, 'x'), 400), std::string(400, 'x'));
    // An ordinary sentence with "at" and parentheses must not be taken for a stack frame.
    EXPECT_EQ(ChildOutputText::failureText("meet at noon (sharp)"), "meet at noon (sharp)");
}

} // namespace
} // namespace zerva
