#pragma once
// Network path updates for the NAT traversal manager: which interfaces are up with an address and whether
// a default route exists. The system monitor listens on a netlink socket (links, IPv4 and IPv6 addresses,
// IPv4 routes) and delivers the current path once at start and again after every change.
// Thread rule: the handler runs on the monitor's own thread, one path at a time, until the stop token given
// to start is stopped, which wakes that thread at once. Destroying the monitor stops and joins it, so it
// must not be destroyed from inside the handler.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace zerva {

struct NetworkPath {
    bool satisfied = false;              // a default route exists
    std::vector<std::string> interfaces; // "name:type" of each interface that is up with an address

    // "satisfied" or "unsatisfied", "|", the interface texts sorted and joined with ",".
    std::string signature() const;
};

// Where the manager's path updates come from; tests give one they drive themselves. A source delivers until
// `stop` is stopped; once destroyed it calls the handler no more.
class NetworkPathSource {
public:
    using Handler = std::function<void(const NetworkPath&)>;
    virtual ~NetworkPathSource() = default;
    virtual void start(Handler handler, std::stop_token stop) = 0;
};

class NetworkChangeMonitor : public NetworkPathSource {
public:
    NetworkChangeMonitor();
    ~NetworkChangeMonitor() override; // stops and joins
    NetworkChangeMonitor(const NetworkChangeMonitor&) = delete;
    NetworkChangeMonitor& operator=(const NetworkChangeMonitor&) = delete;

    // Once only; a second call is ignored.
    void start(Handler handler, std::stop_token stop) override;

    // The path as the system shows it now.
    static NetworkPath currentPath();
    // "wifi", "wiredEthernet", "loopback" or "other" for an interface of the given ARPHRD_* type.
    static std::string interfaceType(unsigned arphrdType, bool wireless);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva
