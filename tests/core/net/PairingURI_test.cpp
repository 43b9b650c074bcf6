/*
 * Checks pairing links from three sides: the exact text built from given parts, whether the
 * project's own request parser gets the values back, and how single bytes are percent-encoded. The
 * first test pins item order and omission, the second shows that separators inside values do no
 * harm, and the third covers the encoder that both depend on.
 */
#include "core/net/PairingURI.hpp"
#include "core/router/HTTPRequestData.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <string_view>
#include <utility>

using namespace zerva;

TEST(PairingURI, ItemsAndEncoding) {
    // Given in lower case but expected in upper case in the link, because an id that is a UUID is
    // normalized.
    const std::string id = "0f3a0000-aaaa-4bbb-8ccc-123456789abc";
    const std::string base = "pylon3://pair?host=http://"
                             "192.168.1.5:18787&name=Dev%20Box&pylon_id=0F3A0000-AAAA-4BBB-8CCC-123456789ABC";
    struct Case {
        std::optional<std::string> token;
        std::vector<std::string> endpoints;
        std::optional<std::string> nat, key;
        std::string suffix;
    };
    // Empty or blank optional values leave no item, just like absent ones. Endpoints are trimmed
    // and blanks dropped; in the third row one endpoint remains and no endpoints item appears,
    // while two are joined by an encoded comma, "%2C".
    const Case cases[] = {
        {std::nullopt, {}, std::nullopt, std::nullopt, ""},
        {"", {}, "", "   \n", ""},
        {"Tok3n", {" http://a:1 ", ""}, std::nullopt, std::nullopt, "&token=Tok3n"},
        {std::nullopt,
         {" http://a:1 ", "http://b:2"},
         "udp://1.2.3.4:9",
         "ab+/c=\n",
         "&endpoints=http://a:1%2Chttp://b:2&nat_host=udp://1.2.3.4:9&e2ee_pub=ab%2B/c%3D"},
        {"a&b=c", {}, std::nullopt, std::nullopt, "&token=a%26b%3Dc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PairingURI::make("192.168.1.5", 18787, c.token, "Dev Box", id, c.endpoints, c.nat, c.key),
                  base + c.suffix);
    }
    // An id that is no UUID passes through unchanged, and the name is encoded byte by byte from
    // its UTF-8 form.
    EXPECT_EQ(PairingURI::make("h", 1, std::nullopt, "机器", "not-a-uuid", {}, std::nullopt, std::nullopt),
              "pylon3://pair?host=http://h:1&name=%E6%9C%BA%E5%99%A8&pylon_id=not-a-uuid");
}

TEST(PairingURI, ValuesSurviveAStandardQueryParser) {
    const std::string key = "q+8Zr/0a=b+c/ZZ+w3Z3x3nF4kE0Qm2Jx1f7rN+Jc2U=";
    const std::string token = "t0k+e n&x=y";
    const std::string link =
        PairingURI::make("10.0.0.2", 8080, token, "A & B", "0f3a0000-aaaa-4bbb-8ccc-123456789abc",
                         {"http://a:1", "http://b:2"}, "udp://9.9.9.9:1", key + "\n");
    const std::string prefix = "pylon3://pair";
    ASSERT_EQ(link.rfind(prefix, 0), 0u);
    // The parser expects a request target, so the scheme and "pair" are swapped for a slash,
    // giving "/?host=...".
    auto target = HTTPRequestData::parseTarget("/" + link.substr(prefix.size()));
    std::map<std::string, std::string> items;
    for (const auto& item : target.queryItems)
        items[item.name] = item.value.value_or("");
    EXPECT_EQ(items["host"], "http://10.0.0.2:8080");
    EXPECT_EQ(items["name"], "A & B");
    EXPECT_EQ(items["token"], token);
    EXPECT_EQ(items["endpoints"], "http://a:1,http://b:2");
    EXPECT_EQ(items["e2ee_pub"], key);
}

// Every byte alone, then mixed texts: unreserved characters and "/ : ? @" stay, all else is "%XX" in
// upper-case hex, exactly as the links phones already read.
TEST(PairingURI, QueryComponentEncodingTable) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int byte = 0; byte < 256; ++byte) {
        const auto c = static_cast<unsigned char>(byte);
        // The range check keeps bytes from 0x80 up out of isalnum, whose answer for them depends
        // on the locale.
        const bool kept = (c < 0x80 && std::isalnum(c) != 0) ||
                          std::string_view("-._~/:?@").find(static_cast<char>(c)) != std::string_view::npos;
        // The two halves of the byte index the digits: '+' is 0x2B, so 2 and 11 give "%2B".
        const std::string expected =
            kept ? std::string(1, static_cast<char>(c)) : std::string{'%', kHex[c >> 4], kHex[c & 0x0F]};
        EXPECT_EQ(PairingURI::encodeQueryComponent(std::string(1, static_cast<char>(c))), expected) << byte;
    }
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"http://10.0.0.2:8080/a?b@c", "http://10.0.0.2:8080/a?b@c"},
        {"a b+c&d=e%f#g", "a%20b%2Bc%26d%3De%25f%23g"},
        {"%2F stays escaped", "%252F%20stays%20escaped"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"机器", "%E6%9C%BA%E5%99%A8"},
        {"~-._AZaz09", "~-._AZaz09"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(PairingURI::encodeQueryComponent(text), encoded) << text;
}
