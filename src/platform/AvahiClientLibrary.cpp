/*
 * Loads the Avahi client library while the program runs and looks up its functions by name, so a
 * machine without it gets a reason in text instead of a program that cannot start. open makes one
 * complete table of function pointers or none at all, and shared keeps a single result for the
 * whole process.
 */
#include "platform/AvahiClientLibrary.hpp"

#include "platform/DynamicLibrary.hpp"

namespace zerva {

std::unique_ptr<AvahiClientLibrary> AvahiClientLibrary::open(const std::string& soname, std::string& whyNot) {
    void* handle = DynamicLibrary::open(soname, whyNot);
    if (!handle) return nullptr;
    auto avahi = std::make_unique<AvahiClientLibrary>();
    std::string missing;
    // The chain stops at the first lookup that fails, so the message below names one function even
    // if several are absent.
    bool ok =
        DynamicLibrary::bind(handle, "avahi_client_new", avahi->clientNew, missing) &&
        DynamicLibrary::bind(handle, "avahi_client_free", avahi->clientFree, missing) &&
        DynamicLibrary::bind(handle, "avahi_client_get_state", avahi->clientGetState, missing) &&
        DynamicLibrary::bind(handle, "avahi_client_errno", avahi->clientErrno, missing) &&
        DynamicLibrary::bind(handle, "avahi_client_get_host_name", avahi->clientGetHostName, missing) &&
        DynamicLibrary::bind(handle, "avahi_entry_group_new", avahi->entryGroupNew, missing) &&
        DynamicLibrary::bind(handle, "avahi_entry_group_free", avahi->entryGroupFree, missing) &&
        DynamicLibrary::bind(handle, "avahi_entry_group_commit", avahi->entryGroupCommit, missing) &&
        DynamicLibrary::bind(handle, "avahi_entry_group_reset", avahi->entryGroupReset, missing) &&
        DynamicLibrary::bind(handle, "avahi_entry_group_get_client", avahi->entryGroupGetClient, missing) &&
        DynamicLibrary::bind(handle, "avahi_entry_group_add_service_strlst",
                             avahi->entryGroupAddServiceStrlst, missing) &&
        DynamicLibrary::bind(handle, "avahi_service_browser_new", avahi->serviceBrowserNew, missing) &&
        DynamicLibrary::bind(handle, "avahi_service_browser_free", avahi->serviceBrowserFree, missing);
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
        // A failure is kept as well: later calls give the same null and the same reason without
        // trying again. Threads that arrive during the first call wait until it is done.
        Loaded result;
        result.library = open(kSoname, result.error);
        return result;
    }();
    // On success whyNot is left untouched, so callers should test the returned pointer, which
    // stays owned by the static and must not be deleted.
    if (!loaded.library && whyNot) *whyNot = loaded.error;
    return loaded.library.get();
}

} // namespace zerva
