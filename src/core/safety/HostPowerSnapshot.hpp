#pragma once
// The power state shown on the desktop's activity page and in the gateway's status answer: battery,
// mains, the user's keep-awake switch, whether the machine is held awake now, and why. A plain value.
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zerva {

struct HostPowerSnapshot {
    std::optional<int> batteryPercent; // none without a battery
    bool isCharging = false;
    bool isPluggedIn = false;
    bool preventSleepEnabled = false;
    bool preventSleepActive = false;
    int64_t activeTaskCount = 0;
    std::string activeReason;

    // "电量 50% · 充电中 · 防休眠守卫中" and the like; "接通电源" stands for the battery part without one.
    std::string compactLabel() const;
    // API form (snake_case keys, "battery_percent" only when known, plus "compact_label").
    Json jsonDict() const;
    bool operator==(const HostPowerSnapshot&) const = default;
};

// Coded form: the field names as keys, "batteryPercent" left out when absent. Decoding needs every other
// key and throws DecodeError naming the one that is missing or of the wrong type.
void to_json(Json& j, const HostPowerSnapshot& snapshot);
void from_json(const Json& j, HostPowerSnapshot& snapshot);

} // namespace zerva
