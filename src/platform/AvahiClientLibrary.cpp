#include "platform/AvahiClientLibrary.hpp"

#include <dlfcn.h>

namespace zerva {

namespace {

template <typename Function> bool bind(void* handle, const char* name, Function& slot, std::string& missing) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        missing = name;
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

} // namespace

std::unique_ptr<AvahiClientLibrary> AvahiClientLibrary::open(const std::string& soname, std::string& whyNot) {
    // Local: nothing else in the process resolves symbols against it by accident.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        whyNot = soname + " could not be loaded: " + (reason ? reason : "unknown error");
        return nullptr;
    }
    auto avahi = std::make_unique<AvahiClientLibrary>();
    std::string missing;
    bool ok =
        bind(handle, "avahi_client_new", avahi->clientNew, missing) &&
        bind(handle, "avahi_client_free", avahi->clientFree, missing) &&
        bind(handle, "avahi_client_get_state", avahi->clientGetState, missing) &&
        bind(handle, "avahi_client_errno", avahi->clientErrno, missing) &&
        bind(handle, "avahi_client_get_host_name", avahi->clientGetHostName, missing) &&
        bind(handle, "avahi_entry_group_new", avahi->entryGroupNew, missing) &&
        bind(handle, "avahi_entry_group_free", avahi->entryGroupFree, missing) &&
        bind(handle, "avahi_entry_group_commit", avahi->entryGroupCommit, missing) &&
        bind(handle, "avahi_entry_group_reset", avahi->entryGroupReset, missing) &&
        bind(handle, "avahi_entry_group_get_client", avahi->entryGroupGetClient, missing) &&
        bind(handle, "avahi_entry_group_add_service_strlst", avahi->entryGroupAddServiceStrlst, missing);
    if (!ok) {
        whyNot = soname + " is too old: " + missing + " not found";
        ::dlclose(handle);
        return nullptr;
    }
    return avahi;
}

const AvahiClientLibrary* AvahiClientLibrary::shared(std::string* whyNot) {
    struct Loaded {
        std::unique_ptr<AvahiClientLibrary> library;
        std::string error;
    };
    // Loaded once for the process: the loader's own table of libraries is process-wide anyway.
    static const Loaded loaded = [] {
        Loaded result;
        result.library = open(kSoname, result.error);
        return result;
    }();
    if (!loaded.library && whyNot) *whyNot = loaded.error;
    return loaded.library.get();
}

} // namespace zerva
