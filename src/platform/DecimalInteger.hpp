#pragma once
// Strict decimal integers as typed by users and peers: an optional "+" or "-" followed by ASCII digits
// only. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zerva {

// The value, or none for empty text, any other character (white space included) or an overflow.
std::optional<int64_t> parseDecimalInteger(std::string_view text);
// The same for ASCII digits only, without a sign (ports, counts).
std::optional<int64_t> parseDecimalDigits(std::string_view text);

} // namespace zerva
