/*
 * Exercises a CurlURL made without passing in a library: resolving a reference, replacing one part
 * and refusing a bad port. A table then holds isHttpURL and httpURLHost to what this parser says
 * of the same text.
 */
#include "platform/CurlURL.hpp"
#include "platform/HttpClient.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

TEST(CurlURLTest, ResolvesAReferenceAgainstTheURLSet) {
    CurlURL url;
    ASSERT_TRUE(url);
    ASSERT_TRUE(url.set("http://example.com/a/b"));
    ASSERT_TRUE(url.set("../c?x=1")); // resolved against the one set
    EXPECT_EQ(url.part(CURLUPART_URL), "http://example.com/c?x=1");
    EXPECT_EQ(url.part(CURLUPART_PORT), std::nullopt);
    // Replacing the host leaves the scheme, path and query of the resolved URL as they were.
    ASSERT_TRUE(url.setPart(CURLUPART_HOST, "127.0.0.1"));
    EXPECT_EQ(url.part(CURLUPART_URL), "http://127.0.0.1/c?x=1");
    // Port 99999 is above 65535, so the whole URL is refused.
    EXPECT_FALSE(url.set("http://host:99999/"));
}

// The URLs the HTTP client answers without libcurl's parser must be answered as that parser answers them.
TEST(CurlURLTest, PlainURLChecksAgreeWithTheFullParser) {
    const char* cases[] = {
        "http://127.0.0.1:11434/api/tags",
        "https://api.example.com/v1/chat?x=1#f",
        "http://localhost",
        "http://a-b.example.com:8080",
        "HTTP://Example.COM/x",
        "http://127.1/",
        "http://[::1]:4096/",
        "http://user@host/",
        "http://host:99999/",
        "http://host:/x",
        "http://host:0/",
        "ftp://host/",
        "http://",
        "http:///x",
        "http://-bad-.com/",
        "http://host/a b",
        "http://host/%41",
        "not a url",
        "http://256.1.1.1/",
        "http://01.2.3.4/",
        "http://host.:80/",
        "https://h/x'y(z)*;=@:",
    };
    for (const char* text : cases) {
        // The handle must not outlive its row, because set resolves a relative text against a URL
        // already held.
        CurlURL full;
        std::optional<std::string> host, scheme;
        if (full.set(text)) {
            host = full.part(CURLUPART_HOST);
            scheme = full.part(CURLUPART_SCHEME);
        }
        const bool http = host && !host->empty() && scheme && (*scheme == "http" || *scheme == "https");
        EXPECT_EQ(isHttpURL(text), http) << text;
        // The host is compared only for accepted URLs; what httpURLHost gives for the others is
        // left open here.
        if (http) {
            EXPECT_EQ(httpURLHost(text), host) << text;
        }
    }
}

} // namespace
} // namespace zerva
