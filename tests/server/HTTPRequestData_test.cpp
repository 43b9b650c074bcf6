// How a raw request target becomes a path and query items, and the lookups the router uses.
#include "core/router/HTTPRequestData.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using Items = std::vector<URLQueryItem>;

TEST(HTTPRequestData, TargetParsing) {
    struct Case {
        std::string target, path;
        Items items;
    };
    const Case cases[] = {
        {"api/files?path=/tmp", "/api/files", {{"path", "/tmp"}}},
        {"/", "/", {}},
        {"", "/", {}},
        // A form's "+" is a space in the query only; "%2B" is the plus.
        {"/a%20b/c%2Fd?q=x%26y&plus=a+b", "/a b/c/d", {{"q", "x&y"}, {"plus", "a b"}}},
        {"/a+b/c?q=w%c3%b6rld+%e4%b8%ad%e6%96%87&n+m=1%2B1&f+", "/a+b/c",
         {{"q", "wörld 中文"}, {"n m", "1+1"}, {"f ", std::nullopt}}},
        {"/a+b c?q=x+y", "/a+b c", {{"q", "x y"}}},
        {"/x?flag&empty=&v=1#frag", "/x", {{"flag", std::nullopt}, {"empty", ""}, {"v", "1"}}},
        {"/x?", "/x", {}},
        {"/%E4%B8%AD?n=%E6%96%87", "/中", {{"n", "文"}}},
        // Not valid URL references: split by hand.
        {"/my docs/a b?q=hello world", "/my docs/a b", {{"q", "hello world"}}},
        {"/p q?a&b=1&&c=", "/p q", {{"a", ""}, {"b", "1"}, {"c", ""}}},
        {"/bad%zz?k=%zz&j=%41", "/bad%zz", {{"k", "%zz"}, {"j", "A"}}},
        {"/br[0]?a[]=1", "/br[0]", {{"a[]", "1"}}},
        {"/sp ace?=v&x==y", "/sp ace", {{"v", ""}, {"x", "=y"}}},
        // Valid syntax whose bytes are not UTF-8 stays undecoded.
        {"/%FF?a=%FE", "/%FF", {{"a", "%FE"}}},
    };
    for (const auto& c : cases) {
        HTTPRequestData request("get", c.target, {}, "", std::nullopt);
        EXPECT_EQ(request.rawTarget, c.target);
        EXPECT_EQ(request.path, c.path) << c.target;
        EXPECT_EQ(request.queryItems, c.items) << c.target;
    }
}

TEST(HTTPRequestData, LookupsAndNormalisation) {
    HTTPRequestData request("post", "/x?limit=1&limit=2&bare",
                            {{"X-Zerva-Agent", "codex"}, {"cookie", "a=b"}}, "body", "10.0.0.2");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.query("limit"), "1");
    EXPECT_EQ(request.query("Limit"), std::nullopt);
    EXPECT_EQ(request.query("bare"), std::nullopt);
    EXPECT_EQ(request.header("x-zerva-agent"), "codex");
    EXPECT_EQ(request.header("X-ZERVA-AGENT"), "codex");
    EXPECT_EQ(request.headers.count("x-zerva-agent"), 1u);
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    EXPECT_EQ(request.body, "body");
    EXPECT_EQ(request.remoteHost, "10.0.0.2");
}

} // namespace
} // namespace zerva
