/*
 * Turns the configured text into a listening address and finds the network interface that carries
 * it. Wildcard spellings end as an empty address, which interfaceIndex and description then read
 * as every interface. Nothing is cached: the system's interface list is walked anew at each
 * lookup.
 */
#include "server/ListenAddress.hpp"

#include "platform/Text.hpp"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace zerva {

std::optional<ListenAddress> ListenAddress::parse(std::string_view text) {
    const std::string trimmed = Text::asciiLower(Text::trim(text));
    if (trimmed.empty() || trimmed == "0.0.0.0" || trimmed == "::" || trimmed == "*") return ListenAddress{};
    if (trimmed == "localhost") return ListenAddress{asio::ip::address_v4::loopback()};
    std::string literal = trimmed;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    if (literal.find('%') != std::string::npos) return std::nullopt;
    asio::error_code error;
    asio::ip::address address = asio::ip::make_address(literal, error);
    if (error) return std::nullopt;
    // Catches wildcard spellings the text comparison above lets through: "[::]" loses its brackets
    // and parses as ::, and "0:0:0:0:0:0:0:0" is the same address.
    if (address.is_unspecified()) return ListenAddress{};
    return ListenAddress{address};
}

std::optional<unsigned> ListenAddress::interfaceIndex() const {
    if (!address) return std::nullopt;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<unsigned> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!entry->ifa_addr) continue;
        bool same = false;
        if (entry->ifa_addr->sa_family == AF_INET && address->is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            same = ntohl(in->sin_addr.s_addr) == address->to_v4().to_uint();
        } else if (entry->ifa_addr->sa_family == AF_INET6 && address->is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto bytes = address->to_v6().to_bytes();
            same = std::memcmp(in6->sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0;
        }
        if (same) {
            // Index 0 means the name did not resolve, for instance because the interface went away
            // after the list was taken; the search then goes on.
            if (unsigned index = ::if_nametoindex(entry->ifa_name); index != 0) found = index;
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::string ListenAddress::description() const {
    return address ? address->to_string() : std::string("all interfaces");
}

} // namespace zerva
