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

std::optional<Timestamp> parseInternetDateTime(std::string_view s) {
    if (s.size() < 20) return std::nullopt;
    std::string_view zone = s.substr(19);
    std::chrono::minutes offset{0};
    if (zone != "Z" && zone != "z") {
        // "+HH:MM" or "+HHMM"
        if (zone.size() != 6 && zone.size() != 5) return std::nullopt;
        if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
        if (zone.size() == 6 && zone[3] != ':') return std::nullopt;
        std::string_view hh = zone.substr(1, 2), mm = zone.substr(zone.size() - 2);
        for (char c : std::string(hh) + std::string(mm))
            if (c < '0' || c > '9') return std::nullopt;
        int h = (hh[0] - '0') * 10 + (hh[1] - '0'), m = (mm[0] - '0') * 10 + (mm[1] - '0');
        if (h > 23 || m > 59) return std::nullopt;
        offset = std::chrono::minutes(h * 60 + m);
        if (zone[0] == '-') offset = -offset;
    }
    std::string utc(s.substr(0, 19));
    utc.push_back('Z');
    auto local = parseIso8601(utc);
    if (!local) return std::nullopt;
    return *local - offset;
}

} // namespace zerva::Dates
