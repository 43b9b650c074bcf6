/*
 * Checks how saved Hermes tokens and connections are merged into one map, keyed both by "hermes:"
 * plus the id and by the normalised address. The files are rewritten in place between the checks,
 * so each expectation depends on what the earlier steps left behind.
 */
#include "core/discovery/HermesSavedCredentials.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::TempDir;
using zerva::testing::writeText;

TEST(HermesSavedCredentials, TokensFileThenConnections) {
    TempDir home;
    auto folder = home.path() / ".hermes";
    std::filesystem::create_directories(folder);
    writeText(folder / "gateway-connection-tokens.json",
              R"({"tokens":{"a":{"accessToken":" ta "},"b":{"accessToken":"tb"},"blank":{"accessToken":"  "},
                  "odd":"x"}})");
    writeText(folder / "gateway-connections.json", R"({"connections":[
        {"kind":"REMOTE","url":" https://GW.one/ ","id":" a "},
        {"kind":"remote","url":"http://two.lan:8642","id":"b","token":" own "},
        {"kind":"remote","url":"http://no-id.lan/"},
        {"kind":"local","url":"http://local.lan","id":"a"},
        {"kind":"remote","url":"  ","id":"b"}]})");
    HermesSavedCredentials expected = {
        {"hermes:a", {"ta", "bearer"}},
        {"https://gw.one", {"ta", "bearer"}},
        {"hermes:b", {"own", "session_token"}},
        {"http://two.lan:8642", {"own", "session_token"}},
    };
    EXPECT_EQ(loadHermesSavedCredentials(home.path()), expected);

    // A connections array holding anything but objects counts as unusable; the tokens file still counts.
    writeText(folder / "gateway-connections.json",
              R"({"connections":[{"kind":"remote","url":"x","token":"t"},1]})");
    EXPECT_EQ(loadHermesSavedCredentials(home.path()),
              (HermesSavedCredentials{{"hermes:a", {"ta", "bearer"}}, {"hermes:b", {"tb", "bearer"}}}));
    // The connections file is still the unusable one, so with the tokens broken too nothing
    // remains.
    writeText(folder / "gateway-connection-tokens.json", "{broken");
    EXPECT_TRUE(loadHermesSavedCredentials(home.path()).empty());
    EXPECT_TRUE(loadHermesSavedCredentials(home.path() / "missing").empty());
}
