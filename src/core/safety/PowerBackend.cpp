// The system power back end: logind inhibitor locks over libdbus and the kernel's power-supply folders.
#include "core/safety/PowerBackend.hpp"

#include "platform/FileSystem.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace zerva {

namespace {

// Limits the wait for logind's answer to Inhibit, so the calling thread does not hang on it.
constexpr int kBusCallTimeoutMs = 2000;
constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// Trimming matters because kernel attribute files end in a newline, and callers compare the text
// with exact words such as "Mains". A file that cannot be read gives no value.
std::optional<std::string> readAttribute(const std::filesystem::path& path) {
    auto bytes = makePosixFileSystem()->readFile(path);
    if (!bytes.ok()) return std::nullopt;
    return Text::trim(*bytes);
}

// The whole text has to be one integer: "87" gives 87, while "87%" or an empty file gives no
// value.
std::optional<int64_t> readNumber(const std::filesystem::path& path) {
    auto text = readAttribute(path);
    if (!text) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// One inhibitor lock asked of logind; the descriptor is the lock.
Result<int> inhibitIdleSleep(const std::string& why) {
    DBusError error;
    dbus_error_init(&error);
    // The address is looked up on every call: libdbus's own system-bus lookup keeps the first one it saw.
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A variable that is set but empty counts as unset.
    const std::string address = configured && *configured ? configured : kSystemBusAddress;
    // A private connection belongs to this call alone, which is why it may be closed below;
    // libdbus forbids closing a shared one.
    DBusConnection* bus = dbus_connection_open_private(address.c_str(), &error);
    // A connection opened by address must register with the bus daemon before it can call other
    // services.
    if (bus && !dbus_bus_register(bus, &error)) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        bus = nullptr;
    }
    if (!bus) {
        std::string reason = std::string("system D-Bus: ") + (error.message ? error.message : "unavailable");
        dbus_error_free(&error);
        return Status::error(Status::Code::notFound, reason);
    }
    // With this flag on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
    // One lock covers both automatic idle handling and sleep; logind takes the kinds as a
    // colon-separated list.
    const char* what = "idle:sleep";
    const char* who = "Zerva";
    const char* reason = why.c_str();
    // "block" holds until the lock is released, whereas "delay" would only postpone sleep for a
    // short time.
    const char* mode = "block";
    // This result stands when the message could not be built, since the branch below is then
    // skipped.
    Result<int> outcome = Status::error(Status::Code::ioError, "logind Inhibit: no answer");
    if (call &&
        dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                                 &reason, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kBusCallTimeoutMs, &error);
        int fd = -1;
        if (!reply) {
            outcome = Status::error(Status::Code::ioError, std::string("logind Inhibit: ") +
                                                               (error.message ? error.message : "failed"));
        } else if (!dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID) ||
                   fd < 0) {
            outcome = Status::error(Status::Code::corruption, "logind Inhibit: the answer holds no lock");
        } else {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC); // no child process may keep the lock alive
            // libdbus hands out a duplicate of the descriptor, so it outlives the reply freed
            // below and the caller must close it.
            outcome = fd;
        }
        if (reply) dbus_message_unref(reply);
    }
    if (call) dbus_message_unref(call);
    dbus_error_free(&error);
    // Closing the bus does not end the lock, which lasts as long as its descriptor stays open.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return outcome;
}

// Maps the numeric ids given to callers to the descriptors that are the locks. Each stored
// descriptor is owned here and closed once, on release or on destruction.
class SystemPowerBackend : public PowerBackend {
public:
    explicit SystemPowerBackend(std::filesystem::path root) : root_(std::move(root)) {
        // Makes libdbus set up its locking before createAssertion can run on several threads.
        dbus_threads_init_default();
    }
    // Drops the locks still held. The mutex is not taken, so no other call may be running by then.
    ~SystemPowerBackend() override {
        for (const auto& [id, fd] : locks_)
            ::close(fd);
    }

    Result<uint32_t> createAssertion(const std::string& name) override {
        // The bus call runs before the mutex is taken, so a slow logind does not hold up
        // releaseAssertion on another thread.
        Result<int> lock = inhibitIdleSleep(name);
        if (!lock) return lock.status();
        std::lock_guard guard(mutex_);
        // Counting starts from 1.
        const uint32_t id = ++lastID_;
        locks_[id] = *lock;
        return id;
    }

    void releaseAssertion(uint32_t id) override {
        std::lock_guard guard(mutex_);
        auto it = locks_.find(id);
        // An unknown or already released id is ignored. Erasing the entry matters because the
        // system may reuse the descriptor's number, and a second close would hit someone else's
        // file.
        if (it == locks_.end()) return;
        ::close(it->second);
        locks_.erase(it);
    }

    BatteryState readBatteryState() override { return readPowerSupplies(root_); }

private:
    const std::filesystem::path root_;
    std::mutex mutex_; // guards the two fields below
    std::map<uint32_t, int> locks_;
    uint32_t lastID_ = 0;
};

} // namespace

int batteryPercent(int64_t current, int64_t maximum) {
    // Without a usable maximum there is no scale, so `current` is passed on unscaled and
    // unclamped.
    if (maximum <= 0) return static_cast<int>(current);
    // For example, 33 of 48 is 68.75 and rounds to 69; 105 of 100 is clamped to 100.
    const double percent = std::round(static_cast<double>(current) * 100.0 / static_cast<double>(maximum));
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

BatteryState readPowerSupplies(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> supplies;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        supplies.push_back(it->path());
    // Directory order is unspecified; sorting makes the choice repeatable, so BAT0 wins over BAT1.
    std::sort(supplies.begin(), supplies.end());

    bool mainsOnline = false;
    std::optional<std::filesystem::path> battery;
    std::optional<std::filesystem::path> withCapacity;
    for (const auto& supply : supplies) {
        // A wireless mouse, keyboard or headset reports its own battery with the scope "Device".
        if (auto scope = readAttribute(supply / "scope"); scope && *scope != "System") continue;
        const std::string type = readAttribute(supply / "type").value_or("");
        if (type == "Mains" || type == "USB")
            mainsOnline = mainsOnline || readNumber(supply / "online") == 1;
        else if (type == "Battery" && !battery)
            battery = supply;
        else if (!withCapacity && std::filesystem::exists(supply / "capacity", ec))
            withCapacity = supply;
    }
    // A supply of another type that reports a capacity is used only when none calls itself a
    // battery.
    if (!battery) battery = withCapacity;
    if (!battery) return {};

    BatteryState state;
    if (auto capacity = readNumber(*battery / "capacity")) {
        state.percent = batteryPercent(*capacity, 100);
    } else {
        // Both values must come from the same pair, since energy and charge are in different units
        // and only their ratio is meaningful.
        auto now = readNumber(*battery / "energy_now");
        auto full = readNumber(*battery / "energy_full");
        if (!now || !full) {
            now = readNumber(*battery / "charge_now");
            full = readNumber(*battery / "charge_full");
        }
        state.percent = batteryPercent(now.value_or(0), full.value_or(100));
    }
    state.isCharging = readAttribute(*battery / "status") == "Charging";
    // Charging implies external power even when no supply reports itself online.
    state.isPluggedIn = state.isCharging || mainsOnline;
    return state;
}

std::unique_ptr<PowerBackend> makeSystemPowerBackend(std::filesystem::path powerSupplyRoot) {
    return std::make_unique<SystemPowerBackend>(std::move(powerSupplyRoot));
}

} // namespace zerva
