#include "core/safety/PowerGuardManager.hpp"
#include "platform/Process.hpp"
#include "support/MissingProgram.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace zerva;
using zerva::testing::ScopedEnv;
using zerva::testing::TempDir;
using zerva::testing::writeText;

namespace {

// Records the holds asked for; refuses them while `refuse` is set.
class FakePowerBackend : public PowerBackend {
public:
    // A refusal returns before anything is recorded, so `created` and `held` list granted holds
    // alone. Ids start at 1, because lastID is raised before use.
    Result<uint32_t> createAssertion(const std::string& name) override {
        if (refuse) return Status::error(Status::Code::ioError, "refused");
        created.push_back(name);
        held.push_back(++lastID);
        return lastID;
    }
    // The request is logged even for an id that is not held; erasing then changes nothing.
    void releaseAssertion(uint32_t id) override {
        released.push_back(id);
        std::erase(held, id);
    }
    BatteryState readBatteryState() override { return battery; }

    // Tests flip this between calls to make the next request for a hold fail.
    bool refuse = false;
    BatteryState battery;
    std::vector<std::string> created;
    // `held` is what is open now, `released` the log of what was given back.
    std::vector<uint32_t> held, released;
    uint32_t lastID = 0;
};

TEST(PowerGuardManager, HoldFollowsSwitchAndTasks) {
    auto backend = std::make_shared<FakePowerBackend>();
    // Declared outside the inner block, so the reports can still be read once the guard is gone.
    std::vector<HostPowerSnapshot> reported;
    {
        PowerGuardManager guard(true, backend);
        guard.setOnSnapshotChanged([&](const HostPowerSnapshot& s) { reported.push_back(s); });
        EXPECT_TRUE(backend->created.empty()); // construction asks nothing

        // An empty reason is replaced by the default text, which appears both in the snapshot and,
        // after "Zerva: ", in the name of the hold.
        guard.updateActiveTaskCount(2, "");
        EXPECT_EQ(backend->created, std::vector<std::string>{"Zerva: 正在执行远程 Agent 任务"});
        EXPECT_EQ(guard.snapshot().activeReason, "正在执行远程 Agent 任务");
        EXPECT_TRUE(guard.snapshot().preventSleepActive);

        guard.updateActiveTaskCount(1, "Codex 正在执行任务");
        EXPECT_EQ(backend->created.size(), 1u); // the held lock keeps its name
        EXPECT_EQ(guard.snapshot().activeReason, "Codex 正在执行任务");

        // A negative count is taken as 0. With no task left the reason is dropped too, even though
        // one was passed.
        guard.updateActiveTaskCount(-3, "ignored");
        EXPECT_TRUE(backend->held.empty());
        EXPECT_EQ(guard.snapshot().activeTaskCount, 0);
        EXPECT_EQ(guard.snapshot().activeReason, "");
        EXPECT_FALSE(guard.snapshot().preventSleepActive);

        guard.updateActiveTaskCount(1, "A 正在执行任务");
        // Switching off releases the hold but keeps the task and its reason, so switching on again
        // takes a new hold under the same name.
        guard.setPreventSleepEnabled(false);
        EXPECT_TRUE(backend->held.empty());
        guard.setPreventSleepEnabled(true);
        EXPECT_EQ(backend->created.back(), "Zerva: A 正在执行任务");
        EXPECT_EQ(backend->held.size(), 1u);

        backend->refuse = true;
        guard.setPreventSleepEnabled(false);
        guard.setPreventSleepEnabled(true);
        EXPECT_FALSE(guard.snapshot().preventSleepActive); // a refusal holds nothing
        backend->refuse = false;
        // Count and reason are the same as before. The guard must therefore compare against the
        // hold it has, not against the last arguments, or a refused hold would not be tried again.
        guard.updateActiveTaskCount(1, "A 正在执行任务");
        EXPECT_TRUE(guard.snapshot().preventSleepActive); // the next change tries again
    }
    EXPECT_TRUE(backend->held.empty()); // destruction releases
    // Five task updates and four switch changes make nine. Destroying the guard releases the hold
    // without a further report.
    ASSERT_EQ(reported.size(), 9u);     // one report per setter call
    EXPECT_EQ(reported[0].activeTaskCount, 2);
    EXPECT_TRUE(reported[0].preventSleepActive);
}

TEST(PowerGuardManager, CallbackMayCallBack) {
    auto backend = std::make_shared<FakePowerBackend>();
    PowerGuardManager guard(false, backend);
    int64_t seen = -1;
    // Reading the snapshot from inside the callback would hang if the guard still held a plain
    // mutex while reporting. It must also see the new count already, 4 and not 0.
    guard.setOnSnapshotChanged([&](const HostPowerSnapshot&) { seen = guard.snapshot().activeTaskCount; });
    guard.updateActiveTaskCount(4, "x");
    EXPECT_EQ(seen, 4);
    EXPECT_TRUE(backend->created.empty()); // the switch is off
}

// A charging battery hides the mains text, and a missing percentage leaves the mains text standing
// alone. The last part depends on two flags: enabled and active reads as guarding, enabled alone
// as automatic during tasks, and a disabled switch adds nothing.
TEST(HostPowerSnapshot, CompactLabelsAndForms) {
    struct Case {
        std::optional<int> percent;
        bool charging, plugged, enabled, active;
        std::string label;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, true, true, true, "接通电源 · 防休眠守卫中"},
        {50, true, true, true, true, "电量 50% · 充电中 · 防休眠守卫中"},
        {80, false, false, true, false, "电量 80% · 任务期自动防休眠"},
        {80, false, false, false, false, "电量 80%"},
        {90, false, true, false, false, "电量 90% · 接通电源"},
    };
    for (const Case& c : cases) {
        HostPowerSnapshot s{c.percent, c.charging, c.plugged, c.enabled, c.active, 1, "r"};
        EXPECT_EQ(s.compactLabel(), c.label);
        // Two JSON forms exist: this one with snake_case keys and the ready-made label, and the
        // one behind Json(s), with camelCase keys, which must read back to an equal snapshot.
        const Json api = s.jsonDict();
        EXPECT_EQ(api["compact_label"], c.label);
        EXPECT_EQ(api.contains("battery_percent"), c.percent.has_value());
        // An unknown percentage is left out and not written as null, so the object has 7 keys in
        // place of 8.
        EXPECT_EQ(api.size(), c.percent ? 8u : 7u);
        EXPECT_EQ(Json(s).get<HostPowerSnapshot>(), s);
    }
    // Decoding is strict: a missing key raises an error and does not fall back to a default.
    Json missing = Json(HostPowerSnapshot{});
    missing.erase("activeReason");
    EXPECT_THROW(missing.get<HostPowerSnapshot>(), DecodeError);
}

TEST(PowerSupplies, BatteryReadings) {
    // 2 of 3 is 66.7 and rounds to 67.
    EXPECT_EQ(batteryPercent(2, 3), 67);
    // With a full charge of 0 there is nothing to divide by, and the first number is taken as the
    // percentage itself.
    EXPECT_EQ(batteryPercent(87, 0), 87);
    EXPECT_EQ(batteryPercent(1, 200), 1); // 0.5 rounds away from zero
    // A reading above full is capped at 100.
    EXPECT_EQ(batteryPercent(130, 100), 100);

    TempDir root;
    // A missing folder is read as a desktop: no battery, not charging, plugged in.
    EXPECT_EQ(readPowerSupplies(root.path() / "missing"), (BatteryState{std::nullopt, false, true}));
    writeText(root.path() / "AC" / "type", "Mains\n");
    writeText(root.path() / "AC" / "online", "0\n");
    // Without a battery the machine must be on mains to be running at all, so an adapter that
    // reports offline does not change the answer.
    EXPECT_EQ(readPowerSupplies(root.path()), (BatteryState{std::nullopt, false, true}));

    writeText(root.path() / "BAT0" / "type", "Battery\n");
    writeText(root.path() / "BAT0" / "energy_now", "20000\n");
    writeText(root.path() / "BAT0" / "energy_full", "30000\n");
    writeText(root.path() / "BAT0" / "status", "Discharging\n");
    // There is no capacity file yet, so the level is worked out from the energy files: 20000 of
    // 30000 gives 67.
    EXPECT_EQ(readPowerSupplies(root.path()), (BatteryState{67, false, false}));

    writeText(root.path() / "AC" / "online", "1\n");
    writeText(root.path() / "BAT0" / "capacity", "42\n");
    // Once the capacity file exists its 42 takes precedence over the 67 from the energy files.
    EXPECT_EQ(readPowerSupplies(root.path()), (BatteryState{42, false, true}));
    writeText(root.path() / "BAT0" / "status", "Charging\n");
    writeText(root.path() / "AC" / "online", "0\n");
    // A charging battery proves outside power, so the machine counts as plugged in although the
    // adapter says 0.
    EXPECT_EQ(readPowerSupplies(root.path()), (BatteryState{42, true, true}));
}

TEST(PowerSupplies, ADevicesBatteryIsNotTheMachines) {
    TempDir root;
    // Sorted first, a wireless mouse: type Battery, scope Device, at 5 %, "charging" on its cradle.
    writeText(root.path() / "hidpp_battery_0" / "type", "Battery\n");
    writeText(root.path() / "hidpp_battery_0" / "scope", "Device\n");
    writeText(root.path() / "hidpp_battery_0" / "capacity", "5\n");
    writeText(root.path() / "hidpp_battery_0" / "status", "Charging\n");
    // Taking the mouse's battery for the machine's would give 5 % and charging here.
    EXPECT_EQ(readPowerSupplies(root.path()), (BatteryState{std::nullopt, false, true})) << "a desktop";
    writeText(root.path() / "BAT1" / "type", "Battery\n");
    writeText(root.path() / "BAT1" / "scope", "System\n");
    writeText(root.path() / "BAT1" / "capacity", "80\n");
    writeText(root.path() / "BAT1" / "status", "Discharging\n");
    // The mouse is still listed as charging, so neither its level nor its status may leak into the
    // result for BAT1.
    EXPECT_EQ(readPowerSupplies(root.path()), (BatteryState{80, false, false}));
    // A device's own charger does not plug the machine in.
    writeText(root.path() / "dock_usb" / "type", "USB\n");
    writeText(root.path() / "dock_usb" / "scope", "Device\n");
    writeText(root.path() / "dock_usb" / "online", "1\n");
    EXPECT_EQ(readPowerSupplies(root.path()), (BatteryState{80, false, false}));
}

// Against the machine's own logind, when it has one: a lock is held while its descriptor is open. Without
// one, nothing is held and the guard says so.
TEST(PowerBackend, SystemBackEnd) {
    std::shared_ptr<PowerBackend> backend = makeSystemPowerBackend();
    PowerGuardManager guard(true, backend);
    guard.updateActiveTaskCount(1, "Zerva test");
    // A hold taken directly tells whether this host grants any. The guard is then expected to
    // agree, whichever way that goes.
    Result<uint32_t> probe = backend->createAssertion("Zerva: test hold");
    EXPECT_EQ(guard.snapshot().preventSleepActive, probe.ok());
    // Placed after the comparison, so a host without logind still checks that the guard admits to
    // holding nothing.
    if (!probe) GTEST_SKIP() << "no logind inhibitor here: " << probe.status().description();
    backend->releaseAssertion(*probe);
    backend->releaseAssertion(*probe); // a second release is ignored
    guard.updateActiveTaskCount(0, "");
    EXPECT_FALSE(guard.snapshot().preventSleepActive);
}

// A bus of the test's own with a stand-in for logind on it: it answers Inhibit with the write end of a
// pipe and keeps the read end, which reports end of file once every copy of the lock is closed.
class FakeLogind : public ::testing::Test {
protected:
    // The order matters: the daemon must be running and its address exported before a backend is
    // made, and the login1 name must be owned before the serving thread starts, so that no client
    // can call too early and the connection has one user at a time.
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0)
            ZERVA_SKIP_FOR_MISSING("no dbus-daemon here (apt-get install dbus)");
        const std::string socket = (dir.path() / "bus").string();
        writeText(dir.path() / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/"
                  "busconfig.dtd\">\n<busconfig><type>session</type>"
                  "<listen>unix:path=" +
                      socket +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow user=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow "
                      "own=\"*\"/>"
                      "</policy></busconfig>\n");
        auto spawned = makePosixProcessLauncher()->spawn(
            {"/usr/bin/dbus-daemon",
             {"--nofork", "--config-file=" + (dir.path() / "bus.conf").string()},
             {},
             "",
             false});
        ASSERT_TRUE(spawned.ok()) << spawned.status().description();
        daemon = *spawned;
        // The wait blocks until the daemon exits, so it has a thread of its own, which TearDown
        // joins after ending the daemon.
        reaper = std::thread([this] { daemon->wait(nullptr, {}); });
        address = "unix:path=" + socket;
        // libdbus looks up the system bus through this variable, which leads the real backend to
        // the test's bus.
        env.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);

        DBusError error;
        dbus_error_init(&error);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(bus = dbus_connection_open_private(address.c_str(), &error))) {
            // libdbus wants an unset error for each call, so a failed attempt has to be cleared
            // before the next.
            dbus_error_free(&error);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the test bus did not come up";
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling the socket, bounded above
        }
        // A connection opened by address has not yet introduced itself, and the bus accepts no
        // other request before that.
        ASSERT_TRUE(dbus_bus_register(bus, &error)) << (error.message ? error.message : "");
        // Without queueing the request either makes this connection the owner or fails at once.
        ASSERT_EQ(dbus_bus_request_name(bus, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error),
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
        server = std::thread([this] { serve(); });
    }

    // GoogleTest runs this even when SetUp failed or skipped, so what may be missing is tested
    // first. The serving thread is joined before the connection it uses is closed, and the daemon
    // is ended before the reaper is joined, as that join would otherwise not return.
    void TearDown() override {
        stop = true;
        if (server.joinable()) server.join();
        if (bus) {
            // A private connection must be closed by its owner before the last reference is given
            // up.
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
        }
        if (daemon) daemon->terminateGracefully(std::chrono::milliseconds(0));
        if (reaper.joinable()) reaper.join();
        for (int fd : readEnds)
            ::close(fd);
    }

    void serve() {
        while (!stop) {
            // Waits at most 50 ms, so the loop soon notices `stop` even on a silent bus.
            dbus_connection_read_write(bus, 50);
            while (DBusMessage* message = dbus_connection_pop_message(bus)) {
                if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit"))
                    answer(message);
                // Popping passes ownership of the message, so calls and other bus traffic alike
                // are released here.
                dbus_message_unref(message);
            }
        }
    }

    void answer(DBusMessage* call) {
        const char *what = "", *who = "", *why = "", *mode = "";
        // The four strings belong to the message. They are copied into `calls` below while it is
        // still alive.
        dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                              DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        {
            // Recorded before the answer leaves: the caller looks at the record as soon as it has it.
            std::lock_guard guard(mutex);
            calls.push_back({what, who, why, mode});
            readEnds.push_back(ends[0]);
        }
        DBusMessage* reply = dbus_message_new_method_return(call);
        // The test's own write end has to be closed as well, or the pipe would not report end of
        // file when the client drops its lock.
        dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID); // sends a copy
        ::close(ends[1]);
        dbus_connection_send(bus, reply, nullptr);
        dbus_connection_flush(bus);
        // The reply owns a duplicate of the write end, which goes away with it.
        dbus_message_unref(reply);
    }

    // Whether every copy of the lock was closed within `limit`.
    bool lockClosed(int readEnd, int limitMs) {
        // Nothing is written to the pipe, so it becomes ready just when its last write end closes.
        // A timeout gives 0 and an error -1, and both read as not closed; a limit of 0 looks once
        // without waiting.
        pollfd p{readEnd, POLLIN, 0};
        return ::poll(&p, 1, limitMs) == 1;
    }

    TempDir dir;
    std::shared_ptr<Process> daemon;
    // Both must be joined before the fixture is destroyed, since destroying a joinable thread ends
    // the program.
    std::thread reaper, server;
    std::string address;
    std::optional<ScopedEnv> env;
    DBusConnection* bus = nullptr;
    // Set by the test's thread and read by the serving one.
    std::atomic<bool> stop{false};
    std::mutex mutex; // guards calls and readEnds
    std::vector<std::vector<std::string>> calls;
    std::vector<int> readEnds;
};

TEST_F(FakeLogind, TheLockIsHeldWhileTasksRunAndClosedAfter) {
    // The supplies folder does not exist, so the snapshot reads as a desktop on mains whatever the
    // host is, which fixes the label checked at the end.
    PowerGuardManager guard(true, makeSystemPowerBackend(dir.path() / "no-supplies"));
    guard.updateActiveTaskCount(1, "Codex 正在执行任务");
    ASSERT_TRUE(guard.snapshot().preventSleepActive);
    int readEnd = -1;
    {
        // The serving thread writes these records, so they are read under its mutex; the
        // descriptor is copied out for use after the block.
        std::lock_guard lock(mutex);
        ASSERT_EQ(calls, (std::vector<std::vector<std::string>>{
                             {"idle:sleep", "Zerva", "Zerva: Codex 正在执行任务", "block"}}));
        readEnd = readEnds.front();
    }
    EXPECT_FALSE(lockClosed(readEnd, 0));
    guard.updateActiveTaskCount(2, "");
    EXPECT_FALSE(lockClosed(readEnd, 0)); // still the same lock
    guard.updateActiveTaskCount(0, "");
    // Some time is allowed because the serving thread may still own the duplicate in its reply for
    // a moment after the client has closed its lock.
    EXPECT_TRUE(lockClosed(readEnd, 5000));
    EXPECT_FALSE(guard.snapshot().preventSleepActive);
    EXPECT_EQ(guard.snapshot().compactLabel(), "接通电源 · 任务期自动防休眠");
}

} // namespace
