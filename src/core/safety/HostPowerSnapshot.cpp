/*
 * Turns a power snapshot into a display label, an API object and a coded form, and reads the coded
 * form back. The API object uses snake_case keys and embeds the label, so from_json cannot read
 * it; only to_json's output makes the round trip. A field added to the coded form has to appear in
 * both to_json and from_json.
 */
#include "core/safety/HostPowerSnapshot.hpp"

namespace zerva {

std::string HostPowerSnapshot::compactLabel() const {
    std::string label;
    if (!batteryPercent) {
        label = "接通电源";
    } else {
        label = "电量 " + std::to_string(*batteryPercent);
        // Charging is tested first, so a battery that is both charging and plugged in shows only
        // the charging text. Each branch supplies its own "%".
        if (isCharging)
            label += "% · 充电中";
        else if (isPluggedIn)
            label += "% · 接通电源";
        else
            label += "%";
    }
    // A guard that is active now hides the text for one that is merely enabled.
    if (preventSleepActive)
        label += " · 防休眠守卫中";
    else if (preventSleepEnabled)
        label += " · 任务期自动防休眠";
    return label;
}

Json HostPowerSnapshot::jsonDict() const {
    Json j = {{"is_charging", isCharging},
              {"is_plugged_in", isPluggedIn},
              {"prevent_sleep_enabled", preventSleepEnabled},
              {"prevent_sleep_active", preventSleepActive},
              {"active_task_count", activeTaskCount},
              {"active_reason", activeReason},
              {"compact_label", compactLabel()}};
    if (batteryPercent) j["battery_percent"] = *batteryPercent;
    return j;
}

void to_json(Json& j, const HostPowerSnapshot& s) {
    j = {{"isCharging", s.isCharging},
         {"isPluggedIn", s.isPluggedIn},
         {"preventSleepEnabled", s.preventSleepEnabled},
         {"preventSleepActive", s.preventSleepActive},
         {"activeTaskCount", s.activeTaskCount},
         {"activeReason", s.activeReason}};
    if (s.batteryPercent) j["batteryPercent"] = *s.batteryPercent;
}

void from_json(const Json& j, HostPowerSnapshot& s) {
    strict::decodeAs(j, "HostPowerSnapshot", [&s](const Json& obj) {
        // Decoding fills a local value and moves it over at the end, so a missing or mistyped key
        // leaves `s` as it was.
        HostPowerSnapshot out;
        if (auto percent = strict::optInt(obj, "batteryPercent"))
            out.batteryPercent = static_cast<int>(*percent);
        out.isCharging = strict::reqBool(obj, "isCharging");
        out.isPluggedIn = strict::reqBool(obj, "isPluggedIn");
        out.preventSleepEnabled = strict::reqBool(obj, "preventSleepEnabled");
        out.preventSleepActive = strict::reqBool(obj, "preventSleepActive");
        out.activeTaskCount = strict::reqInt(obj, "activeTaskCount");
        out.activeReason = strict::reqString(obj, "activeReason");
        s = std::move(out);
        return 0;
    });
}

} // namespace zerva
