#include "core/net/PairingURI.hpp"

#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <utility>

namespace zerva::PairingURI {

std::string encodeQueryComponent(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == '?' || c == '@';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string make(const std::string& host, int64_t port, const std::optional<std::string>& token,
                 const std::string& machineName, const std::string& pylonID,
                 const std::vector<std::string>& endpoints, const std::optional<std::string>& natEndpoint,
                 const std::optional<std::string>& e2eePublicKey) {
    std::vector<std::pair<std::string, std::string>> items;
    items.emplace_back("host", "http://" + host + ":" + std::to_string(port));
    items.emplace_back("name", machineName);
    items.emplace_back("pylon_id", Uuid::normalized(pylonID).value_or(pylonID));
    if (token && !token->empty()) items.emplace_back("token", *token);
    std::vector<std::string> cleaned;
    for (const std::string& endpoint : endpoints)
        if (std::string trimmed = Text::trim(endpoint); !trimmed.empty())
            cleaned.push_back(std::move(trimmed));
    if (cleaned.size() >= 2) items.emplace_back("endpoints", Text::join(cleaned, ","));
    if (natEndpoint && !natEndpoint->empty()) items.emplace_back("nat_host", *natEndpoint);
    if (e2eePublicKey) {
        if (std::string key = Text::trim(*e2eePublicKey); !key.empty()) items.emplace_back("e2ee_pub", key);
    }

    std::string uri = "pylon3://pair";
    char separator = '?';
    for (const auto& [name, value] : items) {
        uri.push_back(separator);
        uri += encodeQueryComponent(name) + "=" + encodeQueryComponent(value);
        separator = '&';
    }
    return uri;
}

} // namespace zerva::PairingURI
