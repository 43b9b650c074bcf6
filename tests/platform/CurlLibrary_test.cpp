/*
 * Checks that libcurl can be opened at run time, that a failed load leaves a readable reason, and
 * that the loaded library parses URLs through CurlURL. The last test runs a table of texts through
 * that full parser and through isHttpURL and httpURLHost, and expects the same verdict and host
 * from both.
 */
#include "platform/CurlLibrary.hpp"
#include "platform/HttpClient.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

TEST(CurlLibraryTest, AMissingLibraryIsNamedInTheError) {
    std::string whyNot;
    EXPECT_FALSE(CurlLibrary::open("libzerva-absent-curl.so.4", whyNot));
    EXPECT_NE(whyNot.find("libzerva-absent-curl.so.4 could not be loaded"), std::string::npos) << whyNot;
}

TEST(CurlLibraryTest, TheSharedLibraryParsesURLs) {
    std::string whyNot;
    const CurlLibrary* curl = CurlLibrary::shared(&whyNot);
    ASSERT_TRUE(curl) << whyNot;
    EXPECT_EQ(CurlLibrary::shared(), curl);
    CurlURL url(*curl);
    ASSERT_TRUE(url.set("http://example.com/a/b"));
    // The last segment of /a/b is dropped, leaving /a/, and ".." climbs to the root, which gives
    // /c?x=1.
    ASSERT_TRUE(url.set("../c?x=1")); // resolved against the one set
    EXPECT_EQ(url.part(CURLUPART_URL), "http://example.com/c?x=1");
    // A URL that names no port yields nullopt, not the default 80 of its scheme.
    EXPECT_EQ(url.part(CURLUPART_PORT), std::nullopt);
}

// The URLs answered without libcurl must be answered as libcurl answers them; the rest go to it.
TEST(CurlLibraryTest, URLChecksAgreeWithTheFullParser) {
    const CurlLibrary* curl = CurlLibrary::shared();
    ASSERT_TRUE(curl);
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
        // A new handle for each row: on a reused one, a text like "not a url" could be resolved
        // against the previous URL.
        CurlURL full(*curl);
        std::optional<std::string> host, scheme;
        if (full.set(text)) {
            host = full.part(CURLUPART_HOST);
            scheme = full.part(CURLUPART_SCHEME);
        }
        const bool http = host && !host->empty() && scheme && (*scheme == "http" || *scheme == "https");
        EXPECT_EQ(isHttpURL(text), http) << text;
        if (http) {
            EXPECT_EQ(httpURLHost(text), host) << text;
        }
    }
}

} // namespace
} // namespace zerva
