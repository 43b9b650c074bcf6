/*
 * Pins the conversions between Unix seconds, seconds counted from 2001 and ISO 8601 text,
 * including where fractions of a second are kept and where they are dropped.
 */
#include "platform/Dates.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(Dates, ReferenceEpochIs2001) {
    auto t = Dates::fromUnixSeconds(978307200.0);
    EXPECT_DOUBLE_EQ(Dates::toReferenceSeconds(t), 0.0);
    // 86400.5 is one day and half a second after the reference date; the text form drops the half.
    EXPECT_EQ(Dates::toIso8601(Dates::fromReferenceSeconds(86400.5)), "2001-01-02T00:00:00Z");
    EXPECT_DOUBLE_EQ(Dates::toReferenceSeconds(Dates::fromReferenceSeconds(123456.25)), 123456.25);
}

TEST(Dates, Iso8601WholeSecondsOnly) {
    auto t = Dates::parseIso8601("2026-12-15T03:23:47Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(Dates::toIso8601(*t), "2026-12-15T03:23:47Z");
    EXPECT_EQ(Dates::unixWholeSeconds(*t), 1797305027);
    // Even a zero offset written as +00:00 is refused: only the Z form passes.
    for (const char* bad : {"2026-12-15T03:23:47.5Z", "2026-12-15T03:23:47+00:00", "2026-02-30T00:00:00Z",
                            "2026-12-15 03:23:47Z", "", "2026-13-01T00:00:00Z"})
        EXPECT_FALSE(Dates::parseIso8601(bad)) << bad;
}

TEST(Dates, WholeSecondsTruncatesFractions) {
    auto t = Dates::fromUnixSeconds(100.999);
    // Rounding would give 101 here.
    EXPECT_EQ(Dates::unixWholeSeconds(t), 100);
    EXPECT_EQ(Dates::wholeSeconds(t), Dates::fromUnixSeconds(100));
}
