#include "platform/Crypto.hpp"
#include "platform/LazyBinding.hpp"
#include "platform/Regex.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace zerva {
namespace {

[[noreturn]] void exitWith(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "check failed: %s\n", what);
    std::_Exit(ok ? 0 : 1);
}

// In a fresh child process, where nothing has called the library yet: twelve threads make their first
// calls at the same moment, and every answer must be the library's.
void firstCallsFromManyThreads(const char* soname, bool openedByATest, const std::function<bool(int)>& call) {
    if (LazyBinding::opensOnFirstUse() && !openedByATest && LazyBinding::isOpen(soname))
        exitWith(false, "not open before");
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
            }
            if (!call(i)) ++wrong;
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    if (wrong != 0) exitWith(false, "every answer is the library's");
    exitWith(LazyBinding::isOpen(soname), "open after the first calls");
}

// Kinds of call that each pass differently through a jump: few arguments, many, and a structure
// returned by value (OSSL_PARAM, inside the key derivation).
bool cryptoCall(int i) {
    switch (i % 3) {
    case 0:
        return Crypto::toHex(Crypto::sha256("abc")) ==
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    case 1: {
        const std::string key(32, 'k'), nonce(12, 'n');
        auto sealed = Crypto::chacha20Poly1305Seal(key, nonce, "plain text", "header");
        if (!sealed || sealed->size() != 10 + 16) return false;
        auto opened =
            Crypto::chacha20Poly1305Open(key, nonce, sealed->substr(0, 10), sealed->substr(10), "header");
        return opened == "plain text";
    }
    default: {
        // RFC 5869, test case 3 (no salt, no info).
        auto okm = Crypto::hkdfSha256(std::string(22, '\x0b'), "", "", 42);
        return okm &&
               Crypto::toHex(*okm) ==
                   "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
    }
    }
}

bool regexCall(int i) {
    auto regex = Regex::compile(i % 2 ? R"((\d+)-(\d+))" : R"((\w+)\s(\w+))", Regex::unicodeProperties);
    if (!regex) return false;
    auto match = regex.value().search(i % 2 ? "from 12-345 on" : "café ümlaut");
    return match && (i % 2 ? match->group(2) == "345" : match->group(2) == "ümlaut" && match->begin == 0);
}

bool sqliteCall(int i) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* statement = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT ?1 || 'x', 2.5 * 2", -1, &statement, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(statement, 1, std::to_string(i).c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_ROW &&
              reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) == std::to_string(i) + "x" &&
              sqlite3_column_double(statement, 1) == 5.0;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok;
}

TEST(LazyBindingTest, FirstCallsFromManyThreadsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Library {
        const char* soname;
        bool openedByATest; // a static initialiser of another test calls it before main
        bool (*call)(int);
    };
    const Library libraries[] = {
        {"libssl.so.3", true, cryptoCall},
        {"libpcre2-8.so.0", false, regexCall},
        {"libsqlite3.so.0", false, sqliteCall},
    };
    for (const Library& library : libraries) {
        EXPECT_EXIT(firstCallsFromManyThreads(library.soname, library.openedByATest, library.call),
                    ::testing::ExitedWithCode(0), "")
            << library.soname;
    }
}

// In a fresh child: every descriptor taken, then the first call into PCRE2, which must still be answered.
void firstCallWithoutAFreeDescriptor() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) exitWith(false, "getrlimit");
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) exitWith(false, "setrlimit");
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    if (errno != EMFILE) exitWith(false, "descriptors run out");
    if (LazyBinding::opensOnFirstUse() && LazyBinding::isOpen("libpcre2-8.so.0"))
        exitWith(false, "not open before");
    exitWith(regexCall(1) && regexCall(0), "answered");
}

TEST(LazyBindingTest, AFirstCallWithoutAFreeDescriptorIsStillAnswered) {
    // The sanitizers' own checks need descriptors (their type checks read the process's modules), so
    // without one they report faults of their own.
    if (std::getenv("ZERVA_SANITIZED"))
        GTEST_SKIP() << "the sanitizer runtime does not work without a free descriptor";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstCallWithoutAFreeDescriptor(), ::testing::ExitedWithCode(0), "");
}

TEST(LazyBindingTest, IsOpenDoesNotOpen) {
    EXPECT_FALSE(LazyBinding::isOpen("libzerva-absent.so.1"));
    EXPECT_TRUE(LazyBinding::isOpen("libc.so.6"));
}

} // namespace
} // namespace zerva
