/*
 * Tables for two integer parsers, one taking an optional sign and one taking digits alone. Both
 * must use the whole text and answer nullopt instead of a partial or wrapped number.
 */
#include "platform/DecimalInteger.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(DecimalInteger, Table) {
    // The limits are not symmetric: 9223372036854775808 is one past INT64_MAX and is refused,
    // while the same digits after a minus are exactly INT64_MIN and must pass. The last row is a
    // full-width digit, which is not ASCII.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"0", 0},
        {"8080", 8080},
        {"+8080", 8080},
        {"08080", 8080},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"abc", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"+-1", std::nullopt},
        {"１", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parseDecimalInteger(text), value) << text;
}

// Leading zeros are accepted, so "0022" is 22, but either sign is refused.
TEST(DecimalInteger, DigitsOnly) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"22", 22}, {"0022", 22}, {"+22", std::nullopt}, {"-22", std::nullopt},
        {"", std::nullopt}, {"2 2", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parseDecimalDigits(text), value) << text;
}
