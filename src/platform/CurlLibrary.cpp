#include "platform/CurlLibrary.hpp"

#include <dlfcn.h>

namespace zerva {

namespace {

template <typename Function> bool bind(void* handle, const char* name, Function& slot, std::string& whyNot) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        whyNot = std::string(name) + " not found";
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

} // namespace

std::unique_ptr<CurlLibrary> CurlLibrary::open(const std::string& soname, std::string& whyNot) {
    // Local: nothing else in the process resolves symbols against it by accident.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        whyNot = soname + " could not be loaded: " + (reason ? reason : "unknown error");
        return nullptr;
    }
    auto curl = std::make_unique<CurlLibrary>();
    std::string missing;
    bool ok = bind(handle, "curl_global_init", curl->globalInit, missing) &&
              bind(handle, "curl_easy_init", curl->easyInit, missing) &&
              bind(handle, "curl_easy_cleanup", curl->easyCleanup, missing) &&
              bind(handle, "curl_easy_setopt", curl->easySetopt, missing) &&
              bind(handle, "curl_easy_getinfo", curl->easyGetinfo, missing) &&
              bind(handle, "curl_easy_strerror", curl->easyStrerror, missing) &&
              bind(handle, "curl_easy_unescape", curl->easyUnescape, missing) &&
              bind(handle, "curl_free", curl->free, missing) &&
              bind(handle, "curl_slist_append", curl->slistAppend, missing) &&
              bind(handle, "curl_slist_free_all", curl->slistFreeAll, missing) &&
              bind(handle, "curl_multi_init", curl->multiInit, missing) &&
              bind(handle, "curl_multi_cleanup", curl->multiCleanup, missing) &&
              bind(handle, "curl_multi_add_handle", curl->multiAddHandle, missing) &&
              bind(handle, "curl_multi_remove_handle", curl->multiRemoveHandle, missing) &&
              bind(handle, "curl_multi_perform", curl->multiPerform, missing) &&
              bind(handle, "curl_multi_info_read", curl->multiInfoRead, missing) &&
              bind(handle, "curl_multi_poll", curl->multiPoll, missing) &&
              bind(handle, "curl_multi_wakeup", curl->multiWakeup, missing) &&
              bind(handle, "curl_multi_strerror", curl->multiStrerror, missing) &&
              bind(handle, "curl_url", curl->url, missing) &&
              bind(handle, "curl_url_cleanup", curl->urlCleanup, missing) &&
              bind(handle, "curl_url_set", curl->urlSet, missing) &&
              bind(handle, "curl_url_get", curl->urlGet, missing);
    if (!ok) {
        whyNot = soname + " is too old: " + missing;
        ::dlclose(handle);
        return nullptr;
    }
    return curl;
}

const CurlLibrary* CurlLibrary::shared(std::string* whyNot) {
    struct Loaded {
        std::unique_ptr<CurlLibrary> library;
        std::string error;
    };
    // Loaded once for the process: the loader's own table of libraries is process-wide anyway.
    static const Loaded loaded = [] {
        Loaded result;
        result.library = open(kSoname, result.error);
        if (result.library && result.library->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            result.library.reset();
            result.error = std::string(kSoname) + " could not be initialised";
        }
        if (!result.library) result.error = "outgoing HTTP is unavailable: " + result.error;
        return result;
    }();
    if (!loaded.library && whyNot) *whyNot = loaded.error;
    return loaded.library.get();
}

std::optional<std::string> CurlURL::part(CURLUPart which, unsigned int flags) const {
    if (!handle_) return std::nullopt;
    char* text = nullptr;
    std::optional<std::string> out;
    if (curl_.urlGet(handle_, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_.free(text);
    return out;
}

} // namespace zerva
