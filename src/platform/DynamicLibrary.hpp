#pragma once
// The two steps of opening a library on first use through a table of typed function pointers
// (AvahiClientLibrary): opening the file and binding each function.
#include <dlfcn.h>
#include <string>

namespace zerva::DynamicLibrary {

// dlopen with local symbols, so nothing else in the process resolves against it by accident; nullptr, with
// the loader's reason in `whyNot`, when it cannot be opened.
inline void* open(const std::string& soname, std::string& whyNot) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        whyNot = soname + " could not be loaded: " + (reason ? reason : "unknown error");
    }
    return handle;
}

// Points `slot` at the function `name`; false, with `missing` naming it, when the library lacks it.
template <typename Function> bool bind(void* handle, const char* name, Function& slot, std::string& missing) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        missing = name;
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

} // namespace zerva::DynamicLibrary
