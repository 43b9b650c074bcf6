/*
 * Copies a URL part into a std::string and frees libcurl's buffer, so callers hold no libcurl
 * memory.
 */
#include "platform/CurlURL.hpp"

namespace zerva {

std::optional<std::string> CurlURL::part(CURLUPart which, unsigned int flags) const {
    if (!handle_) return std::nullopt;
    char* text = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(handle_, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
}

} // namespace zerva
