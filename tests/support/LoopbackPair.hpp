#pragma once
// A TCP connection over loopback within the test: a listener, a client connected to it and the accepted
// end, with the client's and the listener's ports, so code that asks the kernel about a peer has one.
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva {

struct LoopbackPair {
    int listener = -1, client = -1, accepted = -1;
    uint16_t clientPort = 0, listenerPort = 0;

    LoopbackPair() = default;
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    ~LoopbackPair() {
        for (int fd : {listener, client, accepted})
            if (fd >= 0) ::close(fd);
    }

    // False where the family has no loopback (a host without IPv6).
    bool connect(int family = AF_INET) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0)
            return false;
        socklen_t got = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &got);
        client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_storage local{};
        got = sizeof local;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &got);
        clientPort = portOf(local);
        listenerPort = portOf(address);
        return accepted >= 0;
    }

private:
    static uint16_t portOf(const sockaddr_storage& a) {
        return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                            : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    }
};

} // namespace zerva
