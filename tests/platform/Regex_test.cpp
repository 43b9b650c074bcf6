/*
 * Checks searching, replacing, flags and error messages of compiled patterns, and a long input.
 */
#include "platform/Regex.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace zerva;

TEST(Regex, SearchGroupsAndReplace) {
    auto re = Regex::compile(R"((\w+)@(\w+)?)");
    ASSERT_TRUE(re);
    auto m = re->search("mail bob@ now");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "bob");
    // An optional group that took no part has no value, which differs from an empty match.
    EXPECT_FALSE(m->groups[2].has_value());
    EXPECT_EQ(Regex::compile("o")->replaceAll("foo boo", "0"), "f00 b00");
    // The empty match is found before each letter and at the end: 3 + 1.
    EXPECT_EQ(Regex::compile("x*")->findAll("abc").size(), 4u);
}

TEST(Regex, FlagsAndErrors) {
    EXPECT_TRUE(Regex::compile("HELLO", Regex::caseInsensitive)->matches("say hello"));
    EXPECT_TRUE(Regex::compile("^b$", Regex::multiline)->matches("a\nb\nc"));
    auto bad = Regex::compile("(unclosed");
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.status().message().find("(unclosed"), std::string::npos);
}

TEST(Regex, LongInputDoesNotOverflow) {
    // A matcher that recursed for each character could run out of stack on this 1 MiB.
    std::string big(1 << 20, 'a');
    EXPECT_TRUE(Regex::compile("(a|b)*c?$")->matches(big));
}
