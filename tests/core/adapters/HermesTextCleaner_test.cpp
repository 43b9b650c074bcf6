/*
 * Checks that HermesTextCleaner reduces the raw output of a Hermes run to the bare answer and
 * finds the session id in the same text. Both tests are tables of literal output and expected
 * result, so a new output shape is covered by one more row.
 */
#include "core/adapters/HermesTextCleaner.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

// Rows differ in what marks the start of the answer: the header with its rule, the first rule
// after the query, or the query line itself. Without a query line there is no start to look for,
// so lines are filtered one by one and "P.S. kept" survives behind the resume hint.
TEST(HermesTextCleanerTest, CleanResponseTable) {
    struct Case {
        const char* name;
        std::string output;
        std::string answer;
    } cases[] = {
        {"query, header, rule, answer and footer",
         "Query: what is up\n ☤ Hermes \n────────────\nAll good.\n\nResume this session with:\n"
         "  hermes --resume 20250101_abc\nSession: 20250101_abc\nDuration: 3s\nMessages: 2\n",
         "All good."},
        {"Chinese labels",
         "查询：你好\n☤ Hermes\n──── ────\n你好！\n第二行\n恢复此会话：\n会话：x1\n时长：1秒\n消息：2\n",
         "你好！\n第二行"},
        {"no query line: every line but the dropped kinds, footer keeps other lines",
         "  Line one  \n────\n☤ Banner\nsession_id: s1\nLine two\nResume this session\n\nhermes --resume "
         "s1\nP.S. kept\n",
         "Line one  \nLine two\nP.S. kept"},
        {"header and rule only", "☤ Hermes\n────\n", ""},
        {"query without header: the answer starts after the first rule",
         "Warming up\nQuery: q\nthinking…\n────\nAnswer\n", "Answer"},
        {"query without header or rule: right after the query", "noise\nQuery: q\nAnswer\r\n", "Answer"},
        {"Session lines outside the footer are kept", "Session: abc\nText\n", "Session: abc\nText"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HermesTextCleaner::cleanResponse(c.output), c.answer) << c.name;
}

// The id on a resume command wins over a later Session line. Labels with a blank value are passed
// over, so the second table row reaches its third line, and only the first colon separates, which
// keeps "s-1:extra" whole.
TEST(HermesTextCleanerTest, ExtractSessionIDTable) {
    struct Case {
        std::string output;
        std::optional<std::string> id;
    } cases[] = {
        {"Answer\nResume this session with:\n  hermes --resume  20250101_abc \nSession: other\n",
         "20250101_abc"},
        {"hermes --resume\n会话：   \n会话： 中文id \n", "中文id"},
        {"Session: abc\n", "abc"},
        {"session_id: s-1:extra\n", "s-1:extra"},
        {"Session:\nnothing here\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HermesTextCleaner::extractSessionID(c.output), c.id) << c.output;
}

} // namespace
} // namespace zerva
