#pragma once
// One parsed HTTP request as the router sees it, built by the local server and by the relay client.
// A plain value: copyable, no thread rule. Construction never fails: a target that is not a valid URL
// reference is split by hand, and a percent sequence that does not decode is kept as sent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value; // absent for "?flag"; "" for "?flag="
    bool operator==(const URLQueryItem&) const = default;
};

using HTTPHeaderMap = std::map<std::string, std::string>;

struct HTTPRequestData {
    std::string method;    // upper-cased
    std::string rawTarget; // exactly as received
    std::string path;      // percent-decoded, always beginning with "/"
    std::vector<URLQueryItem> queryItems;
    HTTPHeaderMap headers; // names lower-cased, values as received
    std::string body;      // raw bytes
    std::optional<std::string> remoteHost;
    // The ports of a direct TCP connection (the peer's and the listener's), as the local server accepted
    // it: a loopback peer's socket, and so its owner, is found by them. None for bridged requests.
    std::optional<uint16_t> remotePort;
    std::optional<uint16_t> localPort;
    // It came by the preview listener, which serves previewed pages alone (PreviewRoutes).
    bool previewListener = false;

    // Upper-cases the method, lower-cases the header names and derives `path` and `queryItems` from the
    // target. Of two header names that differ only in case, one wins (which one is not defined).
    HTTPRequestData(std::string_view method, std::string rawTarget, HTTPHeaderMap headers, std::string body,
                    std::optional<std::string> remoteHost);

    // The value stored under the lower-cased name, or none.
    std::optional<std::string> header(std::string_view name) const;
    // The value of the first item named exactly `name`; none when there is no such item or it has no value.
    std::optional<std::string> query(std::string_view name) const;

    struct Target {
        std::string path;
        std::vector<URLQueryItem> queryItems;
    };
    // Path and query items of a raw request target (exposed for tests and for the relay).
    static Target parseTarget(std::string_view rawTarget);
};

} // namespace zerva
