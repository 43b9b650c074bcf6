#pragma once
// The pairing link a phone needs to find and trust the gateway the first time:
// "pylon3://pair?host=http://<host>:<port>&name=…&pylon_id=…" plus, when given, the token, the candidate
// endpoints, the NAT host and the end-to-end public key. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerva::PairingURI {

// Query items in this order: "host", "name", "pylon_id" (upper-case UUID text; an id that is not a UUID is
// sent as given), "token" when non-empty, "endpoints" (trimmed non-blank entries joined by ",") when at
// least two remain, "nat_host" when non-empty, "e2ee_pub" (trimmed) when non-blank. Names and values are
// percent-encoded for a query; "/", ":", "?" and "@" stay as they are.
std::string make(const std::string& host, int64_t port, const std::optional<std::string>& token,
                 const std::string& machineName, const std::string& pylonID,
                 const std::vector<std::string>& endpoints, const std::optional<std::string>& natEndpoint,
                 const std::optional<std::string>& e2eePublicKey);

// One query name or value in percent-encoded form (libcurl's escaping, "/", ":", "?" and "@" kept). A value
// libcurl refuses (over its 8 MB input limit) throws std::length_error.
std::string encodeQueryComponent(const std::string& text);

} // namespace zerva::PairingURI
