#pragma once
// Where the gateway listens, from the configuration's bindAddress: every interface (dual-stack), or one
// address. A loopback address keeps the gateway on this machine, so it is not announced at all; another
// address is announced on its own interface only.
// Pure values; any thread.
#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

struct ListenAddress {
    std::optional<asio::ip::address> address; // none: every interface

    // "", "0.0.0.0", "::" and "*" are every interface (IPv6 too, as the default "0.0.0.0" always was);
    // "localhost" is 127.0.0.1; an IP literal is itself (an IPv6 zone is not taken). None for anything
    // else: the gateway then refuses to start rather than listen where it was not asked to.
    static std::optional<ListenAddress> parse(std::string_view text);

    bool isEveryInterface() const { return !address; }
    bool isLoopback() const { return address && address->is_loopback(); }
    // The network interface that holds the address; none for every interface or when no interface holds it.
    std::optional<unsigned> interfaceIndex() const;
    // "0.0.0.0 (all interfaces)" style text for messages.
    std::string description() const;
};

} // namespace zerva
