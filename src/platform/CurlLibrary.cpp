/*
 * Opens libcurl at run time and fills a table of its functions, so a missing or unsuitable library
 * becomes an error text instead of a failed program start. shared() makes the single attempt for
 * the process through open() and initialises curl before handing the table out. The URL wrapper
 * then calls through such a table to read parts of a parsed URL.
 */
#include "platform/CurlLibrary.hpp"

#include "platform/DynamicLibrary.hpp"

namespace zerva {

// Returns a table only when every name was found, so users need not test single entries for null.
// It does not initialise curl; shared() does that. On success the handle is not kept here, and the
// library stays loaded because the pointers lead into it.
std::unique_ptr<CurlLibrary> CurlLibrary::open(const std::string& soname, std::string& whyNot) {
    void* handle = DynamicLibrary::open(soname, whyNot);
    if (!handle) return nullptr;
    auto curl = std::make_unique<CurlLibrary>();
    std::string missing;
    // The && chain stops at the first name that cannot be bound, so the message built from
    // `missing` concerns that one function.
    bool ok = DynamicLibrary::bind(handle, "curl_global_init", curl->globalInit, missing) &&
              DynamicLibrary::bind(handle, "curl_easy_init", curl->easyInit, missing) &&
              DynamicLibrary::bind(handle, "curl_easy_cleanup", curl->easyCleanup, missing) &&
              DynamicLibrary::bind(handle, "curl_easy_setopt", curl->easySetopt, missing) &&
              DynamicLibrary::bind(handle, "curl_easy_getinfo", curl->easyGetinfo, missing) &&
              DynamicLibrary::bind(handle, "curl_easy_strerror", curl->easyStrerror, missing) &&
              DynamicLibrary::bind(handle, "curl_easy_unescape", curl->easyUnescape, missing) &&
              DynamicLibrary::bind(handle, "curl_free", curl->free, missing) &&
              DynamicLibrary::bind(handle, "curl_slist_append", curl->slistAppend, missing) &&
              DynamicLibrary::bind(handle, "curl_slist_free_all", curl->slistFreeAll, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_init", curl->multiInit, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_cleanup", curl->multiCleanup, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_add_handle", curl->multiAddHandle, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_remove_handle", curl->multiRemoveHandle, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_perform", curl->multiPerform, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_info_read", curl->multiInfoRead, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_poll", curl->multiPoll, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_wakeup", curl->multiWakeup, missing) &&
              DynamicLibrary::bind(handle, "curl_multi_strerror", curl->multiStrerror, missing) &&
              DynamicLibrary::bind(handle, "curl_url", curl->url, missing) &&
              DynamicLibrary::bind(handle, "curl_url_cleanup", curl->urlCleanup, missing) &&
              DynamicLibrary::bind(handle, "curl_url_set", curl->urlSet, missing) &&
              DynamicLibrary::bind(handle, "curl_url_get", curl->urlGet, missing);
    // The partly filled table points into the library being closed, so it is dropped with it and
    // never returned.
    if (!ok) {
        whyNot = soname + " is too old: " + missing + " not found";
        ::dlclose(handle);
        return nullptr;
    }
    return curl;
}

// The first caller pays for loading while callers on other threads wait for the static's
// initialisation. A failure is remembered as well: later calls get nullptr and the same reason
// without a new attempt. `whyNot` is left untouched on success.
const CurlLibrary* CurlLibrary::shared(std::string* whyNot) {
    struct Loaded {
        std::unique_ptr<CurlLibrary> library;
        std::string error;
    };
    // Loaded once for the process: the loader's own table of libraries is process-wide anyway.
    static const Loaded loaded = [] {
        Loaded result;
        result.library = open(kSoname, result.error);
        // Global initialisation has to precede other curl use, and running it inside the static's
        // initialiser makes it happen once. If it fails the table is discarded, so a non-null
        // result means curl is ready.
        if (result.library && result.library->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            result.library.reset();
            result.error = std::string(kSoname) + " could not be initialised";
        }
        // Added after both steps, so a failed load and a failed initialisation carry the same
        // opening words.
        if (!result.library) result.error = "outgoing HTTP is unavailable: " + result.error;
        return result;
    }();
    if (!loaded.library && whyNot) *whyNot = loaded.error;
    return loaded.library.get();
}

// Nullopt covers a wrapper without a handle, a part the URL lacks and any other curl error. A URL
// with no port, for example, gives nullopt for the port unless `flags` asks for the scheme's
// default.
std::optional<std::string> CurlURL::part(CURLUPart which, unsigned int flags) const {
    if (!handle_) return std::nullopt;
    char* text = nullptr;
    std::optional<std::string> out;
    if (curl_.urlGet(handle_, which, &text, flags) == CURLUE_OK && text) out = text;
    // The text was allocated by curl and must go back through curl's own free, after the copy into
    // `out`. On failure the pointer is still null, which curl_free accepts.
    curl_.free(text);
    return out;
}

} // namespace zerva
