#pragma once
// SystemBusAddress: whether the system D-Bus could be reached at all, decided from its address alone, so
// that the libraries which talk to it need not be loaded where it plainly is not there (a container, a
// server without D-Bus). The address is $DBUS_SYSTEM_BUS_ADDRESS, else the well-known socket.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::SystemBusAddress {

inline constexpr std::string_view kDefault = "unix:path=/run/dbus/system_bus_socket";

// The socket files the address names when every one of its entries (separated by ';') is a plain
// "unix:path=" socket, with the address's %XX escapes decoded; none when some entry is of another kind
// (abstract sockets, tcp, launchd, ...), which only the bus library can try.
std::optional<std::vector<std::string>> socketPaths(std::string_view address);

// The system bus address in effect: $DBUS_SYSTEM_BUS_ADDRESS, else kDefault.
std::string_view current();

// False only when every entry of the system bus address is a socket file that does not exist.
bool mayBeReachable();

} // namespace zerva::SystemBusAddress
