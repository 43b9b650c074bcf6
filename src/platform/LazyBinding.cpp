#include "platform/LazyBinding.hpp"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace zerva::LazyBinding {

namespace {

#if ZERVA_LAZY_BINDING
// A first call may come while every descriptor is taken (a request answered at the limit), and opening a
// library needs one for a moment: one is held back for that from start and taken again afterwards.
std::mutex reserveMutex;
int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC); // guarded by reserveMutex
#endif

[[noreturn]] void cannotLoad(const char* what, const char* reason) {
    std::fprintf(stderr, "zerva: %s: %s\n", what, reason ? reason : "unknown error");
    std::abort();
}

} // namespace

bool opensOnFirstUse() {
#if ZERVA_LAZY_BINDING
    return true;
#else
    return false;
#endif
}

bool isOpen(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle); // only the reference just taken
    return handle != nullptr;
}

void* open(const char* soname) {
    // Local: the library's symbols stay reachable only through the table and its own dependants.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
#if ZERVA_LAZY_BINDING
    if (!handle) {
        std::lock_guard lock(reserveMutex);
        if (reserve >= 0) {
            ::close(reserve);
            handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
            reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    }
#endif
    if (!handle) cannotLoad(soname, ::dlerror());
    return handle;
}

void bindSlot(void* handle, const char* soname, const char* name, void*& slot) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        const std::string what = std::string(name) + " not found in " + soname;
        cannotLoad(what.c_str(), ::dlerror());
    }
    __atomic_store_n(&slot, symbol, __ATOMIC_RELEASE);
}

} // namespace zerva::LazyBinding
