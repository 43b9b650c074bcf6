#include "platform/URLParts.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(URLParts, Parse) {
    struct Case {
        std::string text;
        std::optional<std::string> scheme, user, password, host;
        std::optional<int64_t> port;
        std::string path, query;
    } cases[] = {
        {"https://API.Example.com:8443/v1?x=1", "https", "", "", "API.Example.com", 8443, "/v1", "x=1"},
        {"ssh://al%69ce:p%40ss@mini.lan", "ssh", "alice", "p@ss", "mini.lan", std::nullopt, "/", ""},
        {"HTTP://[::1]:11434", "http", "", "", "::1", 11434, "/", ""},
        {"file:///tmp/x", "file", "", "", "", std::nullopt, "/tmp/x", ""},
        {"example.com/v1", std::nullopt, {}, {}, {}, std::nullopt, "", ""},
        {"http://h:abc/", std::nullopt, {}, {}, {}, std::nullopt, "", ""},
        {"http://a b@h/", std::nullopt, {}, {}, {}, std::nullopt, "", ""},
        {"ssh://", std::nullopt, {}, {}, {}, std::nullopt, "", ""},
        {"", std::nullopt, {}, {}, {}, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<URLParts> url = URLParts::parse(c.text);
        ASSERT_EQ(url.has_value(), c.scheme.has_value()) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, *c.scheme) << c.text;
        EXPECT_EQ(url->user, *c.user) << c.text;
        EXPECT_EQ(url->password, *c.password) << c.text;
        EXPECT_EQ(url->host, *c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
    }
}

TEST(URLParts, MaskedURL) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://me:sk-SECRET@127.0.0.1:1/v1", "http://***@127.0.0.1:1/v1"},
        {"https://sk-SECRET@api.example/v1", "https://***@api.example/v1"},
        {"http://:SECRET@h/", "http://***@h/"},
        {"https://g.example/v1beta?key=SECRET&alt=sse#top", "https://g.example/v1beta?key=***&alt=sse#top"},
        {"https://h/?API_KEY=SECRET&access_token=SECRET&X-Amz-Signature=SECRET&page=2",
         "https://h/?API_KEY=***&access_token=***&X-Amz-Signature=***&page=2"},
        {"ssh://dev:SECRET@box:22/srv", "ssh://***@box:22/srv"},
        // Texts the parser rejects still lose what stands before the "@" of their authority.
        {"http://me:SECRET@bad host/v1", "http://***@bad host/v1"},
        {"hermes://me:SECRET@h:abc", "hermes://***@h:abc"},
        // Nothing to mask: the text keeps its exact form.
        {"https://Host.example", "https://Host.example"},
        {"https://h/v1?a=b@c&key=", "https://h/v1?a=b@c&key="},
        {"http://host/p@q", "http://host/p@q"},
        {"dev@box:22", "dev@box:22"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& [text, masked] : cases)
        EXPECT_EQ(maskedURL(text), masked) << text;
}

TEST(URLParts, PercentDecoded) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/tmp/a%20b", "/tmp/a b"}, {"%E4%B8%AD", "中"},
        {"plain", "plain"},         {"", ""},
        {"100%", std::nullopt},     {"%zz", std::nullopt},
        {"%4", std::nullopt},       {"%FF", std::nullopt}, // not UTF-8
    };
    for (const auto& [text, decoded] : cases)
        EXPECT_EQ(percentDecoded(text), decoded) << text;
}
