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
    return duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Timestamp wholeSeconds(Timestamp t) {
    return std::chrono::time_point_cast<microseconds>(std::chrono::floor<std::chrono::seconds>(t));
}

std::string toIso8601(Timestamp t) {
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
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[19] != 'Z')
        return std::nullopt;
    auto digits = [&](size_t pos, size_t n) -> int {
        int v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
        se = digits(17, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
        return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                    std::chrono::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    auto days = std::chrono::sys_days(ymd);
    auto tp = days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
    return std::chrono::time_point_cast<microseconds>(tp);
}

} // namespace zerva::Dates
