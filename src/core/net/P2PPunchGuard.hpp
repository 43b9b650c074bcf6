#pragma once
// Decides whether the gateway may fire punch probes at an address a phone named in its request: never at
// "this network" (0.0.0.0/8), loopback, multicast, reserved or broadcast addresses (224.0.0.0 and above),
// so the tunnel cannot be turned on local services or used for floods, and at one address at most once
// every two seconds. Not thread-safe: the tunnel server calls it under its lock.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zerva {

class P2PPunchGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{2};

    // `allowLoopback` is for tests, whose phones live on 127.0.0.1.
    explicit P2PPunchGuard(bool allowLoopback = false) : allowLoopback_(allowLoopback) {}

    // Dotted IPv4 text outside the refused ranges (loopback too unless allowed).
    bool isPermittedTarget(std::string_view ip) const;
    // True (and the time noted) when `ip` is permitted and was not punched in the last two seconds.
    bool admit(const std::string& ip, Clock::time_point now);
    void clear() { lastPunch_.clear(); }

private:
    bool allowLoopback_;
    std::unordered_map<std::string, Clock::time_point> lastPunch_;
};

} // namespace zerva
