#pragma once
// The one URL parser of the gateway (libcurl's URL API, any scheme) and the one way to show an endpoint.
// Pure functions; any thread. When libcurl cannot be loaded nothing parses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

struct URLParts {
    std::string scheme;   // lower case
    std::string user;     // percent escapes decoded; empty when absent
    std::string password; // percent escapes decoded; empty when absent
    std::string host;     // as written (letter case kept); an IPv6 address without its brackets
    std::optional<int64_t> port; // only when the text names one
    std::string path;     // "/" when the text has none, except for schemes without a host
    std::string query;    // without "?", escapes kept
    std::string fragment; // without "#", escapes kept

    // `text` as a URL with a scheme; none when it does not parse (no scheme, blanks, a bad port, ...).
    // The host may be empty (for "file:///x").
    static std::optional<URLParts> parse(std::string_view text);
};

// `text` with its %XX escapes decoded; none when an escape is malformed (not "%" and two hex digits) or the
// result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

// `text` fit to be shown in a log line, an error or an answer: a URL's user information becomes "***",
// and so do the values of query parameters named like credentials ("key", "api_key", "token", "sig",
// "password", ...). A text that does not parse as a URL but holds "scheme://...@" has the part before the
// "@" masked as well. Any other text comes back unchanged, also unchanged in form.
std::string maskedURL(std::string_view text);

} // namespace zerva
