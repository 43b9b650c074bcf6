/*
 * Checks how the system bus address is read and whether the bus may be reached through it. The
 * first test takes address strings apart without touching the file system. The second sets the
 * environment variable to one address after another and asks for a verdict against real files in a
 * temporary folder.
 */
#include "platform/SystemBusAddress.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zerva {
namespace {

using Paths = std::optional<std::vector<std::string>>;

// A list means that each address in the string is a plain socket path. One entry of another kind
// or one malformed entry makes the whole answer nullopt, even after a good path. Escapes are
// decoded: %20 is a blank and %2c a comma.
TEST(SystemBusAddressTest, SocketPathsOfPlainUnixAddresses) {
    const std::pair<const char*, Paths> cases[] = {
        {"unix:path=/run/dbus/system_bus_socket", Paths{{"/run/dbus/system_bus_socket"}}},
        {"unix:path=/a/b,guid=0123abcd", Paths{{"/a/b"}}},
        {"unix:path=/a;unix:path=/b", Paths{{"/a", "/b"}}},
        {"unix:path=/with%20space%2c", Paths{{"/with space,"}}},
        {"unix:path=/a;", Paths{{"/a"}}},
        // Kinds only the bus library can try, and addresses it would refuse, are not judged here.
        {"unix:abstract=/tmp/dbus-x", std::nullopt},
        {"unix:path=/a;tcp:host=localhost,port=1", std::nullopt},
        {"unix:runtime=yes", std::nullopt},
        {"unix:path=/a,abstract=/b", std::nullopt},
        {"unix:path=", std::nullopt},
        {"unix:path=/bad%2", std::nullopt},
        {"unix:path=/bad%zz", std::nullopt},
        {"unix:", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(SystemBusAddress::socketPaths(address), expected) << address;
}

// Sets the variable for its own lifetime and then puts the former state back. The old value is
// copied, because setenv() may invalidate the pointer that getenv() returned. An optional keeps
// "was not set" apart from "was set but empty".
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedBusAddress() {
        if (old_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    std::optional<std::string> old_;
};

TEST(SystemBusAddressTest, ReachableOnlyThroughAListeningSocketFile) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zerva-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string socketPath = (folder / "bus").string(), plainFile = (folder / "plain").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero, which the zeroed structure already
    // holds.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::FILE* file = std::fopen(plainFile.c_str(), "w");
    ASSERT_TRUE(file);
    std::fclose(file);

    // One usable path among several is enough. An abstract address, for which socketPaths() gives
    // no list, counts as possibly reachable.
    const std::pair<std::string, bool> cases[] = {
        {"unix:path=" + (folder / "absent").string(), false},
        {"unix:path=" + plainFile, false},
        {"unix:path=" + plainFile + "/below", false},
        {"unix:path=" + socketPath, true},
        {"unix:path=" + (folder / "absent").string() + ";unix:path=" + socketPath, true},
        {"unix:abstract=zerva-test", true},
    };
    for (const auto& [busAddress, reachable] : cases) {
        ScopedBusAddress scoped(busAddress);
        EXPECT_EQ(SystemBusAddress::mayBeReachable(), reachable) << busAddress;
    }
    ::close(fd);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zerva
