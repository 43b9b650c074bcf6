/*
 * Builds the pairing link as text in two steps. make() first collects name and value pairs in a
 * fixed order, leaving out optional items that are empty, and then joins them, passing each name
 * and value through encodeQueryComponent(). Nothing is shared between calls, so the functions need
 * no lock.
 */
#include "core/net/PairingURI.hpp"

#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <curl/curl.h>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zerva::PairingURI {

std::string encodeQueryComponent(const std::string& text) {
    // libcurl escapes all but the unreserved characters, in upper-case hex; the link also keeps the few a
    // query may carry as they are, so every "%" left starts an escape.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("pairing link value too long");
    // The check above makes the cast to int lossless. For a length of 0 libcurl measures the text
    // itself with strlen, and data() ends in a null character, so an empty value stays empty.
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) throw std::length_error("pairing link value too long");
    const std::string_view curlText(escaped);
    std::string out;
    out.reserve(curlText.size());
    for (size_t i = 0; i < curlText.size();) {
        if (curlText[i] != '%') {
            out.push_back(curlText[i++]);
            continue;
        }
        // An escape is three characters long and is compared as one piece, so "a/b c" comes from
        // libcurl as "a%2Fb%20c" and leaves as "a/b%20c".
        const std::string_view escape = curlText.substr(i, 3);
        if (escape == "%2F")
            out.push_back('/');
        else if (escape == "%3A")
            out.push_back(':');
        else if (escape == "%3F")
            out.push_back('?');
        else if (escape == "%40")
            out.push_back('@');
        else
            out += escape;
        i += escape.size();
    }
    // curlText points into this buffer, so it is released only after the loop has read it.
    curl_free(escaped);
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
