// libsqlite3 opened on the first call, not at start: only the native stores of other tools read SQLite
// files, on request, and linked directly the loader's relocation of it costs an idle gateway about 250 KB
// of mapped pages. A call into SQLite missing from this list fails the link.
#include "platform/LazyBinding.hpp"

#if ZERVA_LAZY_BINDING

#include <mutex>

namespace {
constexpr const char* kSoname = "libsqlite3.so.0";
} // namespace

// The gateway's calls, and those of its tests' fixtures.
#define ZERVA_SQLITE_FUNCTIONS(X)                                                                            \
    X(sqlite3_bind_text)                                                                                     \
    X(sqlite3_busy_timeout)                                                                                  \
    X(sqlite3_close)                                                                                         \
    X(sqlite3_column_bytes)                                                                                  \
    X(sqlite3_column_double)                                                                                 \
    X(sqlite3_column_int64)                                                                                  \
    X(sqlite3_column_text)                                                                                   \
    X(sqlite3_exec)                                                                                          \
    X(sqlite3_finalize)                                                                                      \
    X(sqlite3_free)                                                                                          \
    X(sqlite3_open)                                                                                          \
    X(sqlite3_open_v2)                                                                                       \
    X(sqlite3_prepare_v2)                                                                                    \
    X(sqlite3_step)

#define ZERVA_SQLITE_JUMP(name) ZERVA_LAZY_JUMP(sqlite, name)
ZERVA_SQLITE_FUNCTIONS(ZERVA_SQLITE_JUMP)
ZERVA_LAZY_LOADER_ENTRY(sqlite)

extern "C" void zerva_lazy_sqlite_load() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = zerva::LazyBinding::open(kSoname);
#define ZERVA_SQLITE_BIND(name)                                                                              \
    zerva::LazyBinding::bindSlot(handle, kSoname, #name, zerva_lazy_sqlite_slot_##name);
        ZERVA_SQLITE_FUNCTIONS(ZERVA_SQLITE_BIND)
#undef ZERVA_SQLITE_BIND
    });
}

#endif
