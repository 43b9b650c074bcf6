#pragma once
// The operating system's side of the power guard: holding the machine awake and reading the battery.
// The system back end asks systemd-logind for an "idle:sleep" inhibitor lock over the system D-Bus (the
// lock is a file descriptor; closing it releases the lock) and reads /sys/class/power_supply. Tests use a
// fake. Implementations are called with the power guard's lock held; each call is bounded in time.
#include "platform/Status.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

struct BatteryState {
    std::optional<int> percent; // none when no battery is found
    bool isCharging = false;
    bool isPluggedIn = true;
    bool operator==(const BatteryState&) const = default;
};

class PowerBackend {
public:
    virtual ~PowerBackend() = default;
    // Keeps the machine from idle sleep under `name` until released. The id of the hold, or why none is
    // held (no system bus, no logind, a refusal).
    virtual Result<uint32_t> createAssertion(const std::string& name) = 0;
    // Releases a hold made by createAssertion; an unknown id is ignored.
    virtual void releaseAssertion(uint32_t id) = 0;
    // Never fails: without a readable battery the fallback state (no percentage, not charging, plugged in).
    virtual BatteryState readBatteryState() = 0;
};

// logind over the system bus (2 s per call) and the power supplies listed under `powerSupplyRoot`.
std::unique_ptr<PowerBackend>
makeSystemPowerBackend(std::filesystem::path powerSupplyRoot = "/sys/class/power_supply");

// The battery state of the power supplies in `root` (one folder each, with "type" and "capacity", or
// "energy_now"/"energy_full", or "charge_now"/"charge_full", and "status"; "Mains" and "USB" supplies with
// "online").
BatteryState readPowerSupplies(const std::filesystem::path& root);

// `current` of `maximum` in percent, rounded half away from zero and held within 0 to 100; `current`
// unchanged when `maximum` is 0 or less.
int batteryPercent(int64_t current, int64_t maximum);

} // namespace zerva
