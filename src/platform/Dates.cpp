/*
 * Converts microsecond timestamps to and from seconds held as doubles and ISO-8601 text. The
 * 2001-based doubles go through the Unix-based functions and differ from them only by
 * kReferenceEpochOffset. On the text side parseIso8601 checks just the length and the final Z,
 * then leaves every field to parseInternetDateTime. No state is shared, and text that fails a
 * check gives nullopt.
 */
#include "platform/Dates.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace zerva::Dates {

using std::chrono::duration_cast;
using std::chrono::microseconds;

Timestamp now() {
    return std::chrono::time_point_cast<microseconds>(Clock::now());
}

double toUnixSeconds(Timestamp t) {
    return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

Timestamp fromUnixSeconds(double seconds) {
    // llround has no defined result for NaN or infinity, so these become 1970-01-01, also when
    // they come through fromReferenceSeconds.
    if (!std::isfinite(seconds)) seconds = 0;
    return Timestamp(microseconds(static_cast<int64_t>(std::llround(seconds * 1e6))));
}

double toReferenceSeconds(Timestamp t) {
    return toUnixSeconds(t) - kReferenceEpochOffset;
}

Timestamp fromReferenceSeconds(double seconds) {
    return fromUnixSeconds(seconds + kReferenceEpochOffset);
}

int64_t unixWholeSeconds(Timestamp t) {
    // Before 1970 this differs from wholeSeconds: -1.5 s gives -1 here and -2 there.
    return duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Timestamp wholeSeconds(Timestamp t) {
    return std::chrono::time_point_cast<microseconds>(std::chrono::floor<std::chrono::seconds>(t));
}

std::string toIso8601(Timestamp t) {
    // Floored, so half a second before 1970 prints as 23:59:59 of the day before, not as 00:00:00.
    std::time_t secs =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<Timestamp> parseIso8601(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SSZ, 20 characters.
    if (s.size() != 20 || s[19] != 'Z') return std::nullopt;
    return parseInternetDateTime(s, false);
}

namespace {

// The digits of text[pos, pos + n); none unless all are ASCII digits.
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<Timestamp> parseInternetDateTime(std::string_view s, bool fraction) {
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The seconds field ends at index 19, so once all six fields are read these positions exist.
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Catches days the month lacks, such as 30 February.
    if (!date.ok()) return std::nullopt;
    size_t pos = 19;
    int64_t micros = 0;
    if (fraction) {
        if (pos >= s.size() || s[pos] != '.') return std::nullopt;
        const size_t start = ++pos;
        int64_t scale = 100'000;
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
            // ".25" adds 200000 and 50000 microseconds; from the seventh digit on the scale is 0,
            // so further digits are accepted but add nothing.
            micros += (s[pos] - '0') * scale;
            scale /= 10;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int64_t offsetSeconds = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        // "+HH:MM", or "+HHMM" as some services write it.
        const bool colon = pos + 3 < s.size() && s[pos + 3] == ':';
        // "+05:30" and "+0530" both give 19800 seconds.
        auto oh = digits(s, pos + 1, 2), om = digits(s, pos + (colon ? 4 : 3), 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offsetSeconds = (s[pos] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
        pos += colon ? 6 : 5;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Local time minus offset is UTC: 12:00:00+02:00 becomes 10:00:00Z.
    const auto at = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                    std::chrono::seconds(*second - offsetSeconds);
    return std::chrono::time_point_cast<microseconds>(at) + microseconds(micros);
}

} // namespace zerva::Dates
