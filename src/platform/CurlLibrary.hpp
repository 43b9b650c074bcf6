#pragma once
// CurlLibrary: libcurl opened with dlopen on first use instead of at start. Linked directly, it and the
// libraries it pulls in (TLS, HTTP/2, IDN, SSH, directory and Kerberos clients, ...) cost an idle gateway
// several megabytes of mapped pages before any outgoing request is made.
// Thread rule: shared() may be called from any thread; the table it returns never changes and lives until
// the process ends (the library is never closed).
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

struct CurlLibrary {
    // The library loaded and initialised once for the process; nullptr when it could not be loaded, and
    // then `whyNot` (when given) receives the reason.
    static const CurlLibrary* shared(std::string* whyNot = nullptr);
    // Loads the library file `soname` and looks up every entry point; nullptr and the reason in `whyNot`
    // when it is missing or lacks one. Does not call curl_global_init.
    static std::unique_ptr<CurlLibrary> open(const std::string& soname, std::string& whyNot);

    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
    decltype(&::curl_easy_unescape) easyUnescape = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&::curl_multi_init) multiInit = nullptr;
    decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
    decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&::curl_multi_perform) multiPerform = nullptr;
    decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&::curl_multi_poll) multiPoll = nullptr;
    decltype(&::curl_multi_wakeup) multiWakeup = nullptr;
    decltype(&::curl_multi_strerror) multiStrerror = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) urlCleanup = nullptr;
    decltype(&::curl_url_set) urlSet = nullptr;
    decltype(&::curl_url_get) urlGet = nullptr;

    // The file name the dynamic loader is asked for.
    static constexpr const char* kSoname = "libcurl.so.4";
};

// A CURLU handle of `curl` that cleans itself up; empty when curl_url() failed.
class CurlURL {
public:
    explicit CurlURL(const CurlLibrary& curl) : curl_(curl), handle_(curl.url()) {}
    ~CurlURL() {
        if (handle_) curl_.urlCleanup(handle_);
    }
    CurlURL(const CurlURL&) = delete;
    CurlURL& operator=(const CurlURL&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    // Sets the whole URL (resolving it against the one already set, if any); false when it does not parse.
    bool set(const std::string& text, unsigned int flags = 0) { return setPart(CURLUPART_URL, text, flags); }
    bool setPart(CURLUPart which, const std::string& text, unsigned int flags = 0) {
        return handle_ && curl_.urlSet(handle_, which, text.c_str(), flags) == CURLUE_OK;
    }
    // One part of the URL set; none when it has no such part.
    std::optional<std::string> part(CURLUPart which, unsigned int flags = 0) const;

private:
    const CurlLibrary& curl_;
    CURLU* handle_;
};

} // namespace zerva
