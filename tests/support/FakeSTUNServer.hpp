#pragma once
// A STUN server on loopback: answers every Binding request with its own transaction id and an
// XOR-MAPPED-ADDRESS, optionally after a pause (a late answer) or not at all (a silent server).
#include "core/net/STUNBindingClient.hpp"
#include "support/LoopbackUdpResponder.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

namespace zerva::testing {

// A Binding success response for `request` that maps to ip:port.
inline std::string stunSuccessFor(const std::string& request, const std::string& ip, uint16_t port) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    const uint16_t xport = port ^ 0x2112;
    return bytes({0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42}) + request.substr(8, 12) +
           bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, xport >> 8, xport & 0xFF, static_cast<int>(a ^ 0x21),
                  static_cast<int>(b ^ 0x12), static_cast<int>(c ^ 0xA4), static_cast<int>(d ^ 0x42)});
}

struct STUNAnswer {
    std::string ip;
    uint16_t port = 0;
    std::chrono::milliseconds delay{0};
};

// `answerFor(index)` says how to answer the index-th request; none: stay silent.
inline LoopbackUdpResponder::Handler
stunResponder(std::function<std::optional<STUNAnswer>(size_t index)> answerFor) {
    return [answerFor = std::move(answerFor)](const std::string& request,
                                              size_t index) -> std::vector<LoopbackUdpResponder::Reply> {
        if (request.size() != 20 || request[0] != 0x00 || request[1] != 0x01) return {};
        const std::optional<STUNAnswer> answer = answerFor(index);
        if (!answer) return {};
        if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
        return {{stunSuccessFor(request, answer->ip, answer->port)}};
    };
}

inline LoopbackUdpResponder::Handler stunAlways(std::string ip, uint16_t port) {
    return stunResponder([=](size_t) { return STUNAnswer{ip, port}; });
}

inline LoopbackUdpResponder::Handler stunSilent() {
    return stunResponder([](size_t) { return std::optional<STUNAnswer>(); });
}

} // namespace zerva::testing
