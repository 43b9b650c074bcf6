#pragma once
// Points in time and their two stored forms: seconds since 2001-01-01 00:00:00 UTC as a double
// (configuration and manifests), and ISO-8601 text in whole seconds, "YYYY-MM-DDTHH:MM:SSZ" (sessions, API).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

using Clock = std::chrono::system_clock;
using Timestamp = std::chrono::time_point<Clock, std::chrono::microseconds>;

namespace Dates {

Timestamp now();
// Unix epoch seconds of 2001-01-01 00:00:00 UTC.
inline constexpr double kReferenceEpochOffset = 978307200.0;

double toReferenceSeconds(Timestamp t);
Timestamp fromReferenceSeconds(double seconds);
double toUnixSeconds(Timestamp t);
Timestamp fromUnixSeconds(double seconds);
// Whole Unix seconds, truncated toward zero.
int64_t unixWholeSeconds(Timestamp t);
// Drops the fraction (toward the past), as a whole-second text form would.
Timestamp wholeSeconds(Timestamp t);

// "2026-12-15T03:23:47Z".
std::string toIso8601(Timestamp t);
// Accepts exactly the whole-second UTC form written by toIso8601; nullopt otherwise (fractions included).
std::optional<Timestamp> parseIso8601(std::string_view text);
// An RFC 3339 date-time, "YYYY-MM-DDTHH:MM:SS" then, exactly when `fraction`, "." and one or more digits
// (kept to microseconds), then "Z" or a numeric offset ("+HH:MM", "-HHMM"). Upper-case designators only; a
// second of 60 counts into the next minute. The one date-time parser of the gateway; nullopt for anything
// else (an impossible date, a missing zone, a fraction where none is asked for).
std::optional<Timestamp> parseInternetDateTime(std::string_view text, bool fraction = false);

} // namespace Dates
} // namespace zerva
