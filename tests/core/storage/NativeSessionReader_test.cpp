#include "core/storage/NativeSessionReader.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::TempHome;

TEST(NativeSessionReader, NormalizePath) {
    TempHome home;
    const std::string h = home.path().string();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  ~/proj/  ", h + "/proj"},
        {"~", h},
        {"~bob/x", "~bob/x"},
        {"file:///tmp/a%20b/", "/tmp/a b"},
        {"file:///tmp/x?query#frag", "/tmp/x"},
        {"file://localhost/srv/repo", "/srv/repo"},
        {"file:///tmp/100%", "/tmp/100%"},         // a broken escape is kept as written
        {"file://bad host/a%20b", "bad host/a b"}, // no URL: the rest, decoded
        {"file://", ""},
        {"/", "/"},
        {"///", "/"},
        {"/a/./b/../c//", "/a/./b/../c"},
        {"", ""},
        {" \t\n ", ""},
        {"relative/dir/", "relative/dir"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeSessionReader::normalizePath(c.in), c.out) << c.in;
}

TEST(NativeSessionReader, SafeSessionIDs) {
    std::string longest;
    for (int i = 0; i < 256; ++i)
        longest += "會";
    struct Case {
        std::string id;
        bool safe;
    } cases[] = {
        {"abc", true},   {"  abc  ", true},      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {longest, true}, {longest + "x", false}, {"", false},
        {"   ", false},  {"a/b", false},         {"a\\b", false},
        {"..", false},   {"x..y", false},        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeSessionReader::isSafeSessionID(c.id), c.safe) << c.id;
}
