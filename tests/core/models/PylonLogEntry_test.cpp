// A log entry is one line whatever its message quotes.
#include "core/models/PylonLogEntry.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(PylonLogEntry, ControlCharactersAreWrittenOut) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"GET /api/x\r\n[2026-01-01T00:00:00Z] [Auth] FORGED",
         "GET /api/x\\r\\n[2026-01-01T00:00:00Z] [Auth] FORGED"},
        {"a\tb", "a\\tb"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"next\xc2\x85line", "next\\u0085line"},
        {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
        // Other text stays byte for byte: Chinese, a lone lead byte, other U+2000 points, backslashes.
        {"网关已启动 \xc2\xa0 \xe2\x80\x94 \\n", "网关已启动 \xc2\xa0 \xe2\x80\x94 \\n"},
        {"cut\xc2", "cut\xc2"},
        {"cut\xe2\x80", "cut\xe2\x80"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PylonLogEntry::oneLine(c.text), c.line) << c.text;
    PylonLogEntry entry = PylonLogEntry::make(PylonLogEntry::Level::warning, "HTTP\n", "401 GET /x\n/y");
    EXPECT_EQ(entry.source, "HTTP\\n");
    EXPECT_EQ(entry.message, "401 GET /x\\n/y");
}
