#include "platform/Text.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(Text, GraphemeClusters) {
    struct Case {
        std::string text;
        size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"中文标题", 4},
        {"e\xCC\x81", 1},                                    // e + combining acute
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1}, // woman technologist (ZWJ sequence)
        {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 1},             // flag: two regional indicators
        {"\r\n", 1},
        {"a\xFF"
         "b",
         3}, // an invalid byte counts alone
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::graphemeCount(c.text), c.count) << c.text;
    EXPECT_EQ(Text::graphemePrefix("e\xCC\x81"
                                   "xyz",
                                   2),
              "e\xCC\x81"
              "x");
    EXPECT_EQ(Text::graphemePrefix("ab", 5), "ab");
}

TEST(Text, TrimChars) {
    EXPECT_EQ(Text::trimChars(" \"'qwen3' \"", " \"'"), "qwen3");
    EXPECT_EQ(Text::trimChars("//a/b//", "/"), "a/b");
    EXPECT_EQ(Text::trimChars("///", "/"), "");
    EXPECT_EQ(Text::trimChars("", "/"), "");
    EXPECT_EQ(Text::trimChars("x", ""), "x");
}

TEST(Text, TrimUnicodeWhitespace) {
    EXPECT_EQ(Text::trim("\xE3\x80\x80 \t\n hi there \xC2\xA0\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\r"),
              "hi there");
    EXPECT_EQ(Text::trim("   "), "");
    EXPECT_EQ(Text::trim("x"), "x");
    EXPECT_EQ(Text::trim(" \xFF" "ab \n"), "\xFF" "ab");
    EXPECT_EQ(Text::trim("\xE4\xB8\xAD\xE2\x80\xA8 \t"), "\xE4\xB8\xAD");
    EXPECT_EQ(Text::trim("a\xE2\x80"), "a\xE2\x80") << "a cut sequence is no white space";
    EXPECT_TRUE(Text::isBlank("\xE3\x80\x80\n"));
}

TEST(Text, CaseHandling) {
    EXPECT_EQ(Text::lowercase("HeLLo ÄÖ"), "hello äö");
    EXPECT_TRUE(Text::containsIgnoringCase("Fix The Parser", "the PARSER"));
    EXPECT_FALSE(Text::containsIgnoringCase("abc", "abd"));
    EXPECT_TRUE(Text::equalsIgnoringCase("Ωmega", "ωMEGA"));
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(Text::isValidUtf8("héllo"));
    EXPECT_FALSE(Text::isValidUtf8("a\xC3"));
    EXPECT_EQ(Text::sanitizeUtf8("a\xFF"
                                 "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Text, Utf8BytePrefixNeverSplitsACharacter) {
    const std::string text = "a中😀b"; // 1 + 3 + 4 + 1 bytes
    const size_t expected[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 9, 9};
    for (size_t max = 0; max < std::size(expected); ++max)
        EXPECT_EQ(Text::utf8BytePrefix(text, max), text.substr(0, expected[max])) << max;
}

TEST(Text, AsciiHelpers) {
    EXPECT_EQ(Text::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(Text::replaceAll("a{{x}}b{{x}}", "{{x}}", "-"), "a-b-");
    EXPECT_TRUE(Text::asciiStartsWithIgnoringCase("Bearer abc", "bearer "));
}

TEST(Text, NaturalOrder) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"2.9.1", "2.10.0", -1}, {"v9", "V10", -1}, {"file007", "file7", 0}, {"abc", "ABD", -1},
        {"1.0", "1.0.1", -1},    {"b", "a10", 1},   {"Émile", "émile", 0},   {"10", "9", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::compareNatural(c.a, c.b), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(Text::compareNatural(c.b, c.a), -c.sign) << c.b << " vs " << c.a;
    }
}
