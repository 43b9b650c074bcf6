#pragma once
// One line of the gateway's activity log, handed to every onLog callback. Never stored.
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

    // A fresh entry with a random id and the current time.
    static PylonLogEntry make(Level level, std::string source, std::string message) {
        return PylonLogEntry{Uuid::make(), Dates::now(), level, std::move(source), std::move(message)};
    }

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
