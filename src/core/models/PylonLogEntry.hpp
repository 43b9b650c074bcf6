#pragma once
// One line of the gateway's activity log, handed to every onLog callback. Never stored. One event is one
// line: entries made with make() carry no control character (see oneLine), whatever a peer put in a path,
// a name or a header that the message quotes.
#include "platform/Dates.hpp"
#include "platform/Random.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

struct PylonLogEntry {
    enum class Level { info, success, warning, error };

    std::string id; // UUID
    Timestamp timestamp;
    Level level = Level::info;
    std::string source;
    std::string message;

    // A fresh entry with a random id and the current time; source and message pass through oneLine.
    static PylonLogEntry make(Level level, std::string_view source, std::string_view message) {
        return PylonLogEntry{Uuid::make(), Dates::now(), level, oneLine(source), oneLine(message)};
    }

    // `text` with every control character written out: "\n", "\r" and "\t" for those three, "\xHH" for
    // the other C0 controls and DEL, "\uHHHH" for the C1 controls and the Unicode line and paragraph
    // separators. Everything else, invalid UTF-8 included, is kept byte for byte.
    static std::string oneLine(std::string_view text);

    static std::string_view levelText(Level level) {
        switch (level) {
        case Level::info:
            return "info";
        case Level::success:
            return "success";
        case Level::warning:
            return "warning";
        case Level::error:
            return "error";
        }
        return "info";
    }
    static std::optional<Level> levelFrom(std::string_view raw) {
        if (raw == "info") return Level::info;
        if (raw == "success") return Level::success;
        if (raw == "warning") return Level::warning;
        if (raw == "error") return Level::error;
        return std::nullopt;
    }

    bool operator==(const PylonLogEntry&) const = default;
};

using LogCallback = std::function<void(const PylonLogEntry&)>;

} // namespace zerva
