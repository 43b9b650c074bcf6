#pragma once
// AvahiClientLibrary: libavahi-client opened with dlopen on first use instead of at start. It pulls in
// libdbus and, through it, libsystemd with its compression and crypto libraries: about 1.1 MB of mapped
// pages for a gateway that cannot reach a system bus, which is checked before the library is asked for.
// The small libavahi-common (poll loop, string lists, error texts) stays linked.
// Thread rule: shared() may be called from any thread; the table it returns never changes and lives until
// the process ends (the library is never closed).
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <memory>
#include <string>

namespace zerva {

struct AvahiClientLibrary {
    // The library loaded once for the process; nullptr when it could not be loaded, and then `whyNot`
    // (when given) receives the reason.
    static const AvahiClientLibrary* shared(std::string* whyNot = nullptr);
    // Loads the library file `soname` and looks up every entry point; nullptr and the reason in `whyNot`
    // when it is missing or lacks one.
    static std::unique_ptr<AvahiClientLibrary> open(const std::string& soname, std::string& whyNot);

    decltype(&::avahi_client_new) clientNew = nullptr;
    decltype(&::avahi_client_free) clientFree = nullptr;
    decltype(&::avahi_client_get_state) clientGetState = nullptr;
    decltype(&::avahi_client_errno) clientErrno = nullptr;
    decltype(&::avahi_client_get_host_name) clientGetHostName = nullptr;
    decltype(&::avahi_entry_group_new) entryGroupNew = nullptr;
    decltype(&::avahi_entry_group_free) entryGroupFree = nullptr;
    decltype(&::avahi_entry_group_commit) entryGroupCommit = nullptr;
    decltype(&::avahi_entry_group_reset) entryGroupReset = nullptr;
    decltype(&::avahi_entry_group_get_client) entryGroupGetClient = nullptr;
    decltype(&::avahi_entry_group_add_service_strlst) entryGroupAddServiceStrlst = nullptr;
    decltype(&::avahi_service_browser_new) serviceBrowserNew = nullptr;
    decltype(&::avahi_service_browser_free) serviceBrowserFree = nullptr;

    static constexpr const char* kSoname = "libavahi-client.so.3";
};

} // namespace zerva
