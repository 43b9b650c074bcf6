#pragma once
// A system D-Bus and an avahi-daemon confined to the loopback interface for the mDNS tests. Starts only what
// is not already there, stops only what it started. An Avahi daemon that already runs is not ours to
// confine, so the tests skip rather than publish on real interfaces. The bus and the daemon are one per
// machine: test processes that use them take turns through a lock file.
#include "support/BuildPaths.hpp"
#include "server/ChildProgram.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zerva::testing {

class AvahiEnvironment {
public:
    static constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";
    static constexpr const char* kBusPidFile = "/run/dbus/pid";
    static constexpr const char* kAvahiPidFile = "/run/avahi-daemon/pid";
    static constexpr const char* kLockFile = "/run/lock/zerva-avahi-tests.lock";

    // Empty when the environment is up; otherwise why the tests cannot run here.
    std::string start() {
        if (::geteuid() != 0) return "avahi-daemon needs root";
        if (!takeTurn(std::chrono::seconds(90))) return "another test process kept the Avahi daemon too long";
        for (const char* program : {"dbus-daemon", "avahi-daemon", "avahi-browse"})
            if (runProgram({"sh", "-c", std::string("command -v ") + program}).exitStatus != 0)
                return std::string(program) + " is not installed";
        if (runProgram({"avahi-daemon", "--check"}, std::chrono::seconds(10), false).exitStatus == 0)
            return "an Avahi daemon already runs; it may publish on real interfaces";

        if (!busAnswers()) {
            std::filesystem::create_directories("/run/dbus");
            std::error_code ignored;
            std::filesystem::remove(kBusPidFile, ignored); // left by a bus that is gone
            std::filesystem::remove(kBusSocket, ignored);
            if (runProgram({"dbus-daemon", "--system", "--fork"}, std::chrono::seconds(20), false)
                    .exitStatus != 0)
                return "dbus-daemon --system --fork failed";
            busPid_ = readPid(kBusPidFile);
        }
        return startAvahi() ? std::string() : "avahi-daemon did not start";
    }

    // The confined avahi-daemon alone, for tests of a daemon that goes away and comes back.
    // A daemon just stopped may still hold its pid file for a moment, which makes a new one refuse to start:
    // tried again until a deadline.
    bool startAvahi() {
        const std::string config = zerva::testing::fixturesDir() + "/avahi/avahi-daemon.conf";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (runProgram({"avahi-daemon", "-D", "--no-chroot", "--no-drop-root", "-f", config},
                           std::chrono::seconds(20), false)
                    .exitStatus == 0) {
                avahiPid_ = readPid(kAvahiPidFile);
                if (avahiPid_ > 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void stopAvahi() {
        if (avahiPid_ > 0) {
            runProgram({"avahi-daemon", "-k"}, std::chrono::seconds(10), false);
            if (!waitForExit(avahiPid_, std::chrono::seconds(10))) ::kill(avahiPid_, SIGKILL);
            avahiPid_ = 0;
        }
    }

    void stop() {
        stopAvahi();
        if (busPid_ > 0) {
            ::kill(busPid_, SIGTERM);
            if (!waitForExit(busPid_, std::chrono::seconds(10))) ::kill(busPid_, SIGKILL);
            std::error_code ignored;
            std::filesystem::remove(kBusPidFile, ignored);
            std::filesystem::remove(kBusSocket, ignored);
            busPid_ = 0;
        }
        if (lockFd_ >= 0) ::close(lockFd_); // releases the turn
        lockFd_ = -1;
    }

    // Resolved services of type _zerva._tcp, in avahi-browse's parsable form.
    static std::string browse() {
        return runProgram({"avahi-browse", "-rtp", "_zerva._tcp"}, std::chrono::seconds(20)).output;
    }

private:
    bool takeTurn(std::chrono::seconds timeout) {
        lockFd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFd_ < 0) return false;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(lockFd_);
                lockFd_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    static bool busAnswers() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kBusSocket, sizeof(addr.sun_path) - 1);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
    }
    static pid_t readPid(const char* path) {
        std::ifstream in(path);
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    pid_t busPid_ = 0;
    pid_t avahiPid_ = 0;
    int lockFd_ = -1;
};

// A fixture whose suite shares one environment: started before the suite's first test, stopped after its
// last; each test skips, saying why, where it could not start. `Base` is the fixture it extends.
template <typename Base = ::testing::Test> class WithAvahiEnvironment : public Base {
protected:
    static void SetUpTestSuite() {
        environment_ = new AvahiEnvironment();
        skipReason_ = environment_->start();
    }
    static void TearDownTestSuite() {
        environment_->stop();
        delete environment_;
        environment_ = nullptr;
    }
    void SetUp() override {
        Base::SetUp();
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    }

    static inline AvahiEnvironment* environment_ = nullptr;
    static inline std::string skipReason_;
};

} // namespace zerva::testing
