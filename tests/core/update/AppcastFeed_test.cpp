/*
 * Pins down how appcast XML becomes release items and how versions are ordered. The parser tests
 * feed small documents built by feed() and item() to parseAppcastXML and look at the items that
 * survive, including those from broken documents. The version tests call compareVersion in both
 * directions, then isNewer, which falls back on the build number when the versions are equal.
 */
#include "core/update/AppcastFeed.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

std::string feed(const std::string& items) {
    // The raw string begins directly with the XML declaration, which may not have anything before
    // it, not even a line break.
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>Zerva</title>)" +
           items + "</channel></rss>";
}

std::string item(const std::string& enclosureAttributes, const std::string& extra = "") {
    // The spaces inside the title are there to be trimmed by the parser.
    return "<item><title> Zerva 2 </title>" + extra + "<enclosure " + enclosureAttributes + "/></item>";
}

} // namespace

TEST(AppcastFeed, ReadsTheFirstUsableEnclosureOfEachItem) {
    // Five items go in and four come out, because the one for /d has an address but no version of
    // either kind.
    const auto items = parseAppcastXML(feed(
        item(R"(url="https://h.test/a.tar.gz" sparkle:shortVersionString=" 2.1 " sparkle:version="42" length="1234"
               sparkle:sha256=" AB " sparkle:edSignature=" c2ln ")",
             "<description>Fixes &amp; more</description>") +
        "<item><enclosure url=\"\" sparkle:version=\"9\"/><enclosure sparkle:version=\"3\"/>"
        "<enclosure url=\"https://h.test/b\" sparkle:version=\"3\"/></item>" +
        item(R"(url="https://h.test/c" sparkle:shortVersionString="4" length="12ab")") +
        item(R"(url="https://h.test/d")") +
        item(R"(url="https://h.test/e" sparkle:version="5")", "<description><![CDATA[hidden]]></description>")));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], (AppcastReleaseItem{"Zerva 2", "2.1", "42", "https://h.test/a.tar.gz", "AB", "c2ln", 1234,
                                            "Fixes & more"}));
    EXPECT_EQ(items[1].downloadURL, "https://h.test/b"); // the first enclosures have no url
    EXPECT_EQ(items[1].shortVersion, "3");
    EXPECT_EQ(items[1].buildVersion, "3");
    // The two version fields stand in for each other: this item has only the short one, the item
    // before it only the build one.
    EXPECT_EQ(items[2].buildVersion, "4");
    // A length of "12ab" is dropped as a whole and not read as 12.
    EXPECT_EQ(items[2].byteLength, std::nullopt);
    EXPECT_EQ(items[2].sha256, std::nullopt);
    EXPECT_EQ(items[3].shortVersion, "5"); // the item without a version was dropped
    // Text in a CDATA section does not reach the notes, unlike the escaped text of the first item.
    EXPECT_EQ(items[3].releaseNotes, "");
}

TEST(AppcastFeed, AMalformedDocumentKeepsTheItemsCompletedBeforeTheFault) {
    const std::string one = item(R"(url="https://h.test/1" sparkle:version="1")");
    const std::string two = item(R"(url="https://h.test/2" sparkle:version="2")");
    const std::string document = feed(one + two);
    // Lands in the middle of the second item, so that item is never closed and must not be
    // reported.
    const size_t cut = document.find(two) + two.size() / 2;
    const auto cutInSecond = parseAppcastXML(document.substr(0, cut));
    ASSERT_EQ(cutInSecond.size(), 1u);
    EXPECT_EQ(cutInSecond[0].shortVersion, "1");
    // Cut right after the second closing item tag: both items count although channel and rss stay
    // open.
    EXPECT_EQ(parseAppcastXML(document.substr(0, document.find(two) + two.size())).size(), 2u);
    EXPECT_EQ(parseAppcastXML(document.substr(0, document.find(two)) + "<item><<").size(), 1u);
    EXPECT_TRUE(parseAppcastXML("").empty());
    EXPECT_TRUE(parseAppcastXML("not xml at all").empty());
}

TEST(AppcastFeed, VersionsCompareByNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Digits within one part are joined, so 2.0b3 reads as 2.03 and equals 2.3. Empty parts are
    // skipped, missing parts count as 0, and a number too large to hold or a digit outside ASCII
    // counts as 0 too.
    for (const Case& c : {Case{"1.10", "1.9", 1}, Case{"1.0", "1.0.0", 0}, Case{"2.0b3", "2.3", 0},
                          Case{"1..2", "1.2", 0}, Case{"99999999999999999999", "0", 0}, Case{"1.٣", "1.0", 0},
                          Case{"0.9", "1", -1}, Case{"", "0.0", 0}}) {
        EXPECT_EQ(compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign; for equal versions it stays 0.
        EXPECT_EQ(compareVersion(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    AppcastReleaseItem release;
    release.shortVersion = "1.0";
    release.buildVersion = "42";
    EXPECT_TRUE(isNewer(release, "1.0.0", "41"));
    EXPECT_FALSE(isNewer(release, "1.0.0", "42"));
    // A lower version loses even though its build, 42, is higher than 1.
    EXPECT_FALSE(isNewer(release, "1.1", "1"));
}
