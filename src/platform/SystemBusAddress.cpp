/*
 * Judges from the D-Bus address alone whether the system bus may be there. current picks the
 * address, socketPaths reduces it to file paths, and mayBeReachable looks for a socket at each. An
 * address that socketPaths cannot reduce counts as reachable, so doubt leads to a real attempt.
 */
#include "platform/SystemBusAddress.hpp"

#include "platform/Text.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace zerva::SystemBusAddress {

namespace {

// Decodes %XX escapes, so "%2Frun" becomes "/run"; a cut-off or non-hexadecimal escape fails the
// whole value.
std::optional<std::string> unescaped(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        int high = Text::hexDigitValue(value[i + 1]), low = Text::hexDigitValue(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace

std::optional<std::vector<std::string>> socketPaths(std::string_view address) {
    std::vector<std::string> paths;
    while (!address.empty()) {
        const size_t end = address.find(';');
        std::string_view entry = address.substr(0, end);
        address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
        // Empty entries, such as the one between the semicolons of "a;;b", are skipped and not
        // taken for an unknown kind.
        if (entry.empty()) continue;
        constexpr std::string_view kUnix = "unix:";
        if (entry.substr(0, kUnix.size()) != kUnix) return std::nullopt;
        entry.remove_prefix(kUnix.size());
        std::optional<std::string> path;
        while (!entry.empty()) {
            const size_t comma = entry.find(',');
            std::string_view pair = entry.substr(0, comma);
            entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
            const size_t equals = pair.find('=');
            if (equals == std::string_view::npos) return std::nullopt;
            const std::string_view key = pair.substr(0, equals);
            // The guid identifies the server and has no bearing on where its socket is.
            if (key == "guid") continue;
            // Another key, or a second path in one entry, means this is not a plain path socket.
            if (key != "path" || path) return std::nullopt;
            path = unescaped(pair.substr(equals + 1));
            if (!path || path->empty()) return std::nullopt;
        }
        if (!path) return std::nullopt;
        paths.push_back(std::move(*path));
    }
    // An address without entries names nothing to check, so it is reported as undecidable and not
    // as an empty list.
    if (paths.empty()) return std::nullopt;
    return paths;
}

std::string_view current() {
    const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A variable set to empty text counts as unset. The view points into the environment and must
    // not be kept across a change to it.
    return set && *set ? std::string_view(set) : kDefault;
}

bool mayBeReachable() {
    const std::optional<std::vector<std::string>> paths = socketPaths(current());
    if (!paths) return true;
    for (const std::string& path : *paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            // A file of another type at the path does not count, and the search goes on to the
            // next entry.
            if (S_ISSOCK(info.st_mode)) return true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return true; // not ours to judge (a folder we may not search): the bus library tries
        }
    }
    return false;
}

} // namespace zerva::SystemBusAddress
