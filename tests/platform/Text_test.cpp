/*
 * Checks text functions that must respect Unicode: splitting into user-visible characters,
 * cutting, trimming, case, UTF-8 repair and ordering. For the character functions the expected
 * results come from a slow reference built on utf8proc, which the cursor has to match on fixed
 * cases, on all ASCII pairs and on generated mixes. The one-line preview is held against the plain
 * chain of replace, trim and cut in the same way.
 */
#include "platform/Text.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

using namespace zerva;

namespace {

// The characters as the break rules give them, one call per pair of code points: what the cursor must match.
std::vector<std::string> referenceGraphemes(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0, pos = 0;
    // prev is -1 at the start and after an invalid byte. state carries what one pair cannot tell,
    // such as whether a regional indicator already has its partner, and so starts again at each
    // break.
    utf8proc_int32_t prev = -1, state = 0;
    while (pos < s.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
        // An invalid byte is stepped over alone, so reading resumes at the very next byte.
        const size_t len = n <= 0 ? 1 : static_cast<size_t>(n);
        if (n <= 0) cp = -1;
        // The first test keeps an empty piece from being cut at the start. The tests for negative
        // values come before the library call, so it never gets an invalid code point.
        if (pos > start && (prev < 0 || cp < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state))) {
            out.emplace_back(s.substr(start, pos - start));
            start = pos;
            state = 0;
        }
        prev = cp;
        pos += len;
    }
    // The last character has no break after it and is added here.
    if (pos > start) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> cursorGraphemes(std::string_view s) {
    std::vector<std::string> out;
    Text::GraphemeCursor cursor(s);
    // The loop ends when next() has nothing more to give, which for an empty text is at once.
    while (auto g = cursor.next())
        out.emplace_back(*g);
    return out;
}

const std::string kCombining = "e\xCC\x81";                                       // e + combining acute
const std::string kTechnologist = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"; // ZWJ sequence
const std::string kFlag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";                     // two regional indicators
const std::string kHangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";               // L V T jamo: one syllable

} // namespace

TEST(Text, GraphemeClusters) {
    struct Case {
        std::string text;
        size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"中文标题", 4},
        {kCombining, 1},
        {kTechnologist, 1},
        {kFlag, 1},
        {kFlag + kFlag + "\xF0\x9F\x87\xA8", 3}, // pairs of indicators, the odd one alone
        {kHangul, 1},
        {"\r\n", 1},
        {"\n\r", 2},
        {"a\r\r\nb", 4},
        {"a\xFF"
         "b",
         3},                          // an invalid byte counts alone
        {"\xE4\xB8", 2},              // a cut character: each byte alone
        {"a\xCC\x81\xCC\x82z", 2},    // two marks on one letter
        {"\xCC\x81" + kCombining, 2}, // a mark with nothing before it is a character of its own
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::graphemeCount(c.text), c.count) << c.text;
        EXPECT_EQ(cursorGraphemes(c.text), referenceGraphemes(c.text)) << c.text;
    }
    // The number counts visible characters, not bytes: the accented e is one, so "x" is the
    // second.
    EXPECT_EQ(Text::graphemePrefix(kCombining + "xyz", 2), kCombining + "x");
    EXPECT_EQ(Text::graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(Text::graphemePrefix("ab", 0), "");
    EXPECT_EQ(Text::graphemePrefix("a" + kTechnologist + kFlag + "z", 3), "a" + kTechnologist + kFlag);
    EXPECT_EQ(Text::graphemePrefix("x\r\ny", 2), "x\r\n");
    // Two characters of three bytes each.
    EXPECT_EQ(Text::graphemePrefixLength("中文标题", 2), 6u);
    EXPECT_EQ(Text::graphemeSuffix("ab" + kFlag + kCombining, 2), kFlag + kCombining);
    EXPECT_EQ(Text::graphemeSuffix("ab", 5), "ab");
    EXPECT_EQ(Text::graphemeSuffix("ab", 0), "");
    // Each invalid byte is a character of its own, from the end as well.
    EXPECT_EQ(Text::graphemeSuffix("\xFF\xFE", 1), "\xFE");
}

// Every pair of ASCII characters, and long mixes of the hard cases cut anywhere: the cursor's quick path for
// ASCII and its walk give what the rules give, and a prefix ends where the n-th character does.
TEST(Text, GraphemeCursorMatchesTheBreakRules) {
    for (int a = 0; a < 128; ++a) {
        for (int b = 0; b < 128; ++b) {
            const std::string pair{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(cursorGraphemes(pair), referenceGraphemes(pair)) << a << " " << b;
        }
    }
    const std::string pieces[] = {"a",
                                  " ",
                                  "\r",
                                  "\n",
                                  "中",
                                  kCombining,
                                  kTechnologist,
                                  kFlag,
                                  "\xF0\x9F\x87\xAF",
                                  "\xCC\x81",
                                  "\xE2\x80\x8D",
                                  "\xFF",
                                  kHangul,
                                  "\xE4\xB8"};
    // A fixed seed gives the same texts in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int i = 0; i < 40; ++i) {
            seed = seed * 1103515245u + 12345u;
            // The high bits are used because the low bits of such a generator repeat after a few
            // steps.
            text += pieces[(seed >> 16) % std::size(pieces)];
        }
        const std::vector<std::string> expected = referenceGraphemes(text);
        ASSERT_EQ(cursorGraphemes(text), expected) << text;
        ASSERT_EQ(Text::graphemeCount(text), expected.size());
        std::string prefix;
        // The expected prefix grows by one character per round. The last round, n equal to the
        // count, must return the whole text.
        for (size_t n = 0; n <= expected.size(); ++n) {
            ASSERT_EQ(Text::graphemePrefix(text, n), prefix) << text << " " << n;
            if (n < expected.size()) prefix += expected[n];
        }
    }
}

TEST(Text, OneLinePrefix) {
    // What graphemePrefix(trim(replaceAll(text, "\n", " ")), n) gives, without reading past the preview.
    auto reference = [](const std::string& text, size_t n) {
        return Text::graphemePrefix(Text::trim(Text::replaceAll(text, "\n", " ")), n);
    };
    // The two cases with 500 blanks differ only at their far end: for n = 5 the first gives "abc"
    // and two blanks, the second just "abc", because trailing blanks are trimmed.
    const std::string cases[] = {"",
                                 "  \n ",
                                 "one\ntwo",
                                 "\n\n  lead and trail  \n",
                                 "a\r\nb",
                                 "\n\xCC\x81x", // a mark after a line feed joins the blank put there
                                 "abc" + std::string(500, ' ') + "d",
                                 "abc" + std::string(500, ' '),
                                 std::string(20, '\n') + kTechnologist + "\n" + kFlag};
    for (const std::string& text : cases)
        for (size_t n : {0, 1, 2, 3, 5, 40})
            EXPECT_EQ(Text::oneLinePrefix(text, n), reference(text, n)) << text << " " << n;
    std::string marks;
    // Each mark joins the blank that replaces its line feed, so "x" and the 30 pairs make 31
    // characters, and the last sizes tried end right around there.
    for (int i = 0; i < 30; ++i)
        marks += "\n\xCC\x81";
    for (size_t n : {1, 5, 10, 29, 30, 31})
        EXPECT_EQ(Text::oneLinePrefix("x" + marks + "tail", n), reference("x" + marks + "tail", n)) << n;
}

TEST(Text, IsBlank) {
    EXPECT_TRUE(Text::isBlank(""));
    // The no-break space and the ideographic space count as blank too.
    EXPECT_TRUE(Text::isBlank(" \t\r\n\xC2\xA0\xE3\x80\x80"));
    EXPECT_FALSE(Text::isBlank("  x "));
    EXPECT_FALSE(Text::isBlank(" \xFF "));
}

TEST(Text, TrimChars) {
    // The second argument is a set of characters, taken off both ends in whatever order they come.
    EXPECT_EQ(Text::trimChars(" \"'qwen3' \"", " \"'"), "qwen3");
    EXPECT_EQ(Text::trimChars("//a/b//", "/"), "a/b");
    EXPECT_EQ(Text::trimChars("///", "/"), "");
    EXPECT_EQ(Text::trimChars("", "/"), "");
    EXPECT_EQ(Text::trimChars("x", ""), "x");
}

TEST(Text, TrimUnicodeWhitespace) {
    // The tail holds a no-break space, a next-line character and the line and paragraph
    // separators.
    EXPECT_EQ(Text::trim("\xE3\x80\x80 \t\n hi there \xC2\xA0\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\r"),
              "hi there");
    EXPECT_EQ(Text::trim("   "), "");
    EXPECT_EQ(Text::trim("x"), "x");
    EXPECT_EQ(Text::trim(" \xFF"
                         "ab \n"),
              "\xFF"
              "ab");
    EXPECT_EQ(Text::trim("\xE4\xB8\xAD\xE2\x80\xA8 \t"), "\xE4\xB8\xAD");
    EXPECT_EQ(Text::trim("a\xE2\x80"), "a\xE2\x80") << "a cut sequence is no white space";
    EXPECT_TRUE(Text::isBlank("\xE3\x80\x80\n"));
    // The view is the same bytes, in place.
    for (std::string_view text :
         {" \t\n hi there \xC2\xA0\r", "   ", "x", "\xE4\xB8\xAD\xE2\x80\xA8 ", "a\xE2\x80", ""}) {
        std::string_view view = Text::trimmedView(text);
        EXPECT_EQ(view, Text::trim(text)) << text;
        // An empty view is not held to a place in the text.
        if (!view.empty()) {
            EXPECT_TRUE(view.data() >= text.data() && view.end() <= text.end()) << text;
        }
    }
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
    // The bad byte is replaced by U+FFFD and its neighbours stay.
    EXPECT_EQ(Text::sanitizeUtf8("a\xFF"
                                 "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Text, Utf8BytePrefixNeverSplitsACharacter) {
    const std::string text = "a中😀b"; // 1 + 3 + 4 + 1 bytes
    // Indexed by the limit: the characters end at bytes 1, 4, 8 and 9. A limit of 7 falls inside
    // the emoji and goes back to 4, while 10 is more than the text has and gives 9.
    const size_t expected[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 9, 9};
    for (size_t max = 0; max < std::size(expected); ++max)
        EXPECT_EQ(Text::utf8BytePrefix(text, max), text.substr(0, expected[max])) << max;
}

TEST(Text, AsciiHelpers) {
    // Two separators in a row give an empty piece between them.
    EXPECT_EQ(Text::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(Text::replaceAll("a{{x}}b{{x}}", "{{x}}", "-"), "a-b-");
    EXPECT_TRUE(Text::asciiStartsWithIgnoringCase("Bearer abc", "bearer "));
}

TEST(Text, NaturalOrder) {
    // Runs of digits compare by value, so 9 comes before 10 and "007" equals "7". Case is ignored,
    // for accented letters too.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"2.9.1", "2.10.0", -1}, {"v9", "V10", -1}, {"file007", "file7", 0}, {"abc", "ABD", -1},
        {"1.0", "1.0.1", -1},    {"b", "a10", 1},   {"Émile", "émile", 0},   {"10", "9", 1},
    };
    for (const auto& c : cases) {
        // The result must be exactly -1, 0 or 1, and swapping the arguments must turn the sign, as
        // sorting relies on.
        EXPECT_EQ(Text::compareNatural(c.a, c.b), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(Text::compareNatural(c.b, c.a), -c.sign) << c.b << " vs " << c.a;
    }
}
