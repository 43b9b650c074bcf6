/*
 * Watches the kernel's network state and hands a freshly read path to the handler after each burst
 * of changes. start creates an event descriptor and a thread; the thread subscribes to netlink,
 * delivers a first path, then sleeps in poll until messages arrive or a stop request writes to the
 * descriptor. Message contents are ignored: they only signal that the path must be read again. The
 * handler may therefore get the same path twice, and signature gives a text for comparing them.
 */
#include "core/net/NetworkChangeMonitor.hpp"

#include "core/net/NetworkInfo.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <stop_token>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zerva {

namespace {

// The ARPHRD_* type and whether it is a wireless device, asked of the kernel (not sysfs) so the answer
// belongs to the calling thread's network namespace.
std::pair<unsigned, bool> deviceKind(int fd, const std::string& name) {
    constexpr unsigned long kWirelessName = 0x8B01; // SIOCGIWNAME: answered by wireless devices only
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // Without a descriptor or an answer the type is 0, which interfaceType reports as "other"
    // unless the device is wireless.
    const unsigned type =
        fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &request) == 0 ? request.ifr_hwaddr.sa_family : 0u;
    // The first call wrote its answer into the request's union, so the second query starts from a
    // clean one.
    ifreq wireless{};
    std::strncpy(wireless.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return {type, fd >= 0 && ::ioctl(fd, kWirelessName, &wireless) == 0};
}

// Must be non-blocking, because run drains the socket until recv fails and would otherwise hang
// there. Returns -1 on failure; run then delivers the first path and only waits for a stop.
int openNetlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Sorting makes the text independent of the listing order: "wlan0:wifi" and "eth0:wiredEthernet"
// with a default route give "satisfied|eth0:wiredEthernet,wlan0:wifi" either way round. Only names
// and types enter it, not addresses.
std::string NetworkPath::signature() const {
    std::vector<std::string> sorted = interfaces;
    std::sort(sorted.begin(), sorted.end());
    return std::string(satisfied ? "satisfied" : "unsatisfied") + "|" + Text::join(sorted, ",");
}

std::string NetworkChangeMonitor::interfaceType(unsigned arphrdType, bool wireless) {
    if (arphrdType == ARPHRD_LOOPBACK) return "loopback";
    // Tested before Ethernet because Wi-Fi devices usually report ARPHRD_ETHER as well.
    if (wireless) return "wifi";
    if (arphrdType == ARPHRD_ETHER) return "wiredEthernet";
    return "other";
}

NetworkPath NetworkChangeMonitor::currentPath() {
    NetworkPath path;
    // The routes of this thread's network namespace (empty when it has none at all).
    const std::string routes = NetworkInfo::readRouteTable();
    path.satisfied = !NetworkInfo::defaultRouteInterface(routes).empty();
    ifaddrs* list = nullptr;
    // On failure the path still carries the route result, with an empty interface list.
    if (getifaddrs(&list) != 0) return path;
    // getifaddrs lists an interface once per address, so one with both IPv4 and IPv6 appears at
    // least twice; the set reduces it to one name.
    std::set<std::string> names;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !it->ifa_name || !(it->ifa_flags & IFF_UP)) continue;
        if (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6) continue;
        names.insert(it->ifa_name);
    }
    freeifaddrs(list);
    // The socket carries no traffic and only gives the ioctl calls in deviceKind a descriptor.
    // Those need the raw name; the cleaned one is for the text.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const std::string& name : names) {
        const auto [type, wireless] = deviceKind(fd, name);
        path.interfaces.push_back(Text::sanitizeUtf8(name) + ":" + interfaceType(type, wireless));
    }
    if (fd >= 0) ::close(fd);
    return path;
}

class NetworkChangeMonitor::Impl {
public:
    // The thread is taken out under the lock but joined after releasing it. The descriptor is
    // closed last, since until the join the thread polls it and the stop callbacks write to it.
    ~Impl() {
        std::jthread thread;
        {
            std::lock_guard lock(mutex_);
            thread = std::move(thread_);
        }
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
        }
        if (wake_ >= 0) ::close(wake_);
    }

    void start(Handler handler, std::stop_token ownerStop) {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        // Created before the thread, which reads wake_ without taking the lock.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::jthread([this, handler = std::move(handler), ownerStop](std::stop_token stop) {
            run(handler, ownerStop, stop);
        });
    }

private:
    void run(const Handler& handler, std::stop_token ownerStop, std::stop_token stop) {
        // Either stop request wakes the poll below through the event descriptor.
        const auto wake = [this] {
            const uint64_t one = 1;
            // Nothing reads the descriptor back, so after one write it stays readable and a stop
            // that comes before poll is still noticed.
            if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
        };
        // If stop was already requested, the callback runs at once in this constructor. On leaving
        // run, its destructor waits for a callback running on another thread, so no write follows.
        std::stop_callback wakeOnOwnerStop(ownerStop, wake);
        std::stop_callback wakeOnStop(stop, wake);
        if (ownerStop.stop_requested()) return;
        // Subscribed before the first reading, so no change between the two is missed.
        const int netlink = openNetlink();
        handler(currentPath());
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        if (netlink >= 0) fds.push_back({netlink, POLLIN, 0});
        char buffer[16384];
        while (wake_ >= 0 && !stop.stop_requested() && !ownerStop.stop_requested()) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Checked before netlink, so when a stop and a change arrive together no further path
            // is delivered.
            if (fds[0].revents) break;
            if (fds.size() < 2 || !(fds[1].revents & POLLIN)) continue;
            // Drained in full: one path for a burst of messages. An overrun (ENOBUFS) also means "changed".
            while (::recv(netlink, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
            }
            // Read after draining: a change that arrives during this reading or the handler leaves
            // a new message, which wakes poll again, so the latest state is not lost.
            handler(currentPath());
        }
        if (netlink >= 0) ::close(netlink);
    }

    std::mutex mutex_;
    bool started_ = false;
    int wake_ = -1;
    std::jthread thread_;
};

NetworkChangeMonitor::NetworkChangeMonitor() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it.
NetworkChangeMonitor::~NetworkChangeMonitor() = default;

void NetworkChangeMonitor::start(Handler handler, std::stop_token stop) {
    impl_->start(std::move(handler), std::move(stop));
}

} // namespace zerva
