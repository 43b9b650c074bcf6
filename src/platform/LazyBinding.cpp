#include "platform/LazyBinding.hpp"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace zerva::LazyBinding {

namespace {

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
