#include "platform/Random.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace zerva {

namespace Random {

// The kernel's generator straight, so ids and tokens need no crypto library loaded; it blocks only until
// the pool is first seeded at boot, and a large request may come back in parts.
std::string bytes(size_t n) {
    std::string out(n, '\0');
    size_t filled = 0;
    while (filled < n) {
        ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::fputs("zerva: the system random source failed\n", stderr);
            std::abort();
        }
    }
    return out;
}

namespace {

// Draws from `pool` (refilled `refill` draws at a time, so a string costs one system call, not one each).
uint32_t uniformFrom(uint32_t bound, std::string& pool, size_t& used, size_t refill) {
    // Reject draws from the incomplete last block so every value is equally likely.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    for (;;) {
        if (used + 4 > pool.size()) {
            pool = bytes(4 * refill);
            used = 0;
        }
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(pool[used++]);
        if (v < limit) return v % bound;
    }
}

} // namespace

uint32_t uniform(uint32_t bound) {
    std::string pool;
    size_t used = 0;
    return uniformFrom(bound, pool, used, 1);
}

std::string string(size_t length, std::string_view alphabet) {
    std::string out;
    out.reserve(length);
    std::string pool;
    size_t used = 0;
    for (size_t i = 0; i < length; ++i)
        out.push_back(alphabet[uniformFrom(static_cast<uint32_t>(alphabet.size()), pool, used, length - i)]);
    return out;
}

} // namespace Random

namespace Uuid {

namespace {
// Ids are made at a high rate (one per connection and message); each draw from the generator is a system
// call, so a thread draws 32 ids' worth at a time. The bytes are the generator's all
// the same; only a process forked without exec could repeat them, and this one only spawns.
constexpr size_t kPooledIds = 32;

std::array<unsigned char, 16> pooledBytes16() {
    thread_local std::string pool;
    thread_local size_t used = 0;
    if (used == pool.size()) {
        pool = Random::bytes(16 * kPooledIds);
        used = 0;
    }
    std::array<unsigned char, 16> out;
    std::memcpy(out.data(), pool.data() + used, out.size());
    used += 16;
    return out;
}

std::string format(bool upper) {
    std::array<unsigned char, 16> b = pooledBytes16();
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0xF]);
    }
    return out;
}
} // namespace

std::string make() {
    return format(true);
}
std::string makeLower() {
    return format(false);
}

bool isValid(std::string_view t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> normalized(std::string_view t) {
    if (!isValid(t)) return std::nullopt;
    std::string out(t);
    for (char& c : out)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace Uuid
} // namespace zerva
