#pragma once
// CurlURL: a libcurl URL handle (CURLU) that cleans itself up, for parsing, resolving and rewriting URLs the
// way the HTTP client will read them.
// Thread rule: one handle belongs to one thread at a time; any number may exist at once.
#include <curl/curl.h>
#include <optional>
#include <string>

namespace zerva {

// Empty (false) when curl_url() failed.
class CurlURL {
public:
    CurlURL() : handle_(curl_url()) {}
    ~CurlURL() { curl_url_cleanup(handle_); }
    CurlURL(const CurlURL&) = delete;
    CurlURL& operator=(const CurlURL&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    // Sets the whole URL (resolving it against the one already set, if any); false when it does not parse.
    bool set(const std::string& text, unsigned int flags = 0) { return setPart(CURLUPART_URL, text, flags); }
    bool setPart(CURLUPart which, const std::string& text, unsigned int flags = 0) {
        return handle_ && curl_url_set(handle_, which, text.c_str(), flags) == CURLUE_OK;
    }
    // One part of the URL set; none when it has no such part.
    std::optional<std::string> part(CURLUPart which, unsigned int flags = 0) const;

private:
    CURLU* handle_;
};

} // namespace zerva
