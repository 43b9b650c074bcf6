// libpcre2-8 opened on the first regular expression compiled, not at start: an idle gateway compiles
// none, and linked directly the loader's work on it costs mapped pages. A call into PCRE2 missing from
// this list fails the link.
#include "platform/LazyBinding.hpp"

#if ZERVA_LAZY_BINDING

#include <mutex>

namespace {
constexpr const char* kSoname = "libpcre2-8.so.0";
} // namespace

// The 8-bit library's names, as pcre2.h maps them with PCRE2_CODE_UNIT_WIDTH 8.
#define ZERVA_PCRE2_FUNCTIONS(X)                                                                             \
    X(pcre2_code_free_8)                                                                                     \
    X(pcre2_compile_8)                                                                                       \
    X(pcre2_get_error_message_8)                                                                             \
    X(pcre2_get_ovector_count_8)                                                                             \
    X(pcre2_get_ovector_pointer_8)                                                                           \
    X(pcre2_jit_compile_8)                                                                                   \
    X(pcre2_match_8)                                                                                         \
    X(pcre2_match_data_create_from_pattern_8)                                                                \
    X(pcre2_match_data_free_8)

#define ZERVA_PCRE2_JUMP(name) ZERVA_LAZY_JUMP(pcre2, name)
ZERVA_PCRE2_FUNCTIONS(ZERVA_PCRE2_JUMP)
ZERVA_LAZY_LOADER_ENTRY(pcre2)

extern "C" void zerva_lazy_pcre2_load() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = zerva::LazyBinding::open(kSoname);
#define ZERVA_PCRE2_BIND(name)                                                                               \
    zerva::LazyBinding::bindSlot(handle, kSoname, #name, zerva_lazy_pcre2_slot_##name);
        ZERVA_PCRE2_FUNCTIONS(ZERVA_PCRE2_BIND)
#undef ZERVA_PCRE2_BIND
    });
}

#endif
