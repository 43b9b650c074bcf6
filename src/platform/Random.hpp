#pragma once
// Cryptographically secure randomness (the kernel's getrandom) and the identifiers made from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

namespace Random {

// `n` random bytes. Aborts only if the system's random source is unusable, which no caller can recover from.
std::string bytes(size_t n);
// Uniform in [0, bound) without modulo bias; bound must be > 0.
uint32_t uniform(uint32_t bound);
// `length` characters drawn independently and uniformly from `alphabet` (ASCII).
std::string string(size_t length, std::string_view alphabet);

} // namespace Random

namespace Uuid {

// A random (version 4) UUID in 8-4-4-4-12 form, upper-case; its bytes come from a per-thread pool.
std::string make();
// The same, lower-case (session and message ids).
std::string makeLower();
// True for the 8-4-4-4-12 hexadecimal form in either case.
bool isValid(std::string_view text);
// Upper-cased canonical form, or nullopt when not a valid UUID.
std::optional<std::string> normalized(std::string_view text);

} // namespace Uuid
} // namespace zerva
