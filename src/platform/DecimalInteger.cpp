/*
 * Turns a whole text into an int64_t or nothing; parseDecimalDigits only rules out a sign, then
 * hands over to parseDecimalInteger.
 */
#include "platform/DecimalInteger.hpp"

#include <charconv>
#include <string>

namespace zerva {

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign is empty by now and fails too.
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign attached so that the most negative value does not overflow.
    std::string digits;
    digits.reserve(text.size() + 1);
    // from_chars takes a minus but no plus, so a plus stays dropped.
    if (negative) digits.push_back('-');
    digits.append(text);
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> parseDecimalDigits(std::string_view text) {
    // The first character is enough: parseDecimalInteger refuses a sign further in.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    return parseDecimalInteger(text);
}

} // namespace zerva
