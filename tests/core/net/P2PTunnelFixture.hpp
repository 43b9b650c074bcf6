#pragma once
// A tunnel server on a fake clock (ticks only through tick(now)) in front of a local stub, and a phone.
#include "core/net/P2PPacketCodec.hpp"
#include "support/P2PTunnelPeers.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace zerva::testing {

class P2PTunnelTest : public ::testing::Test {
protected:
    static constexpr const char* kToken = "tunnel-pairing-token";

    void SetUp() override { startTunnel(); }
    // The tunnel's thread may still log (a late punch): it goes before the log it writes to.
    void TearDown() override {
        phone.reset();
        tunnel.reset();
        stub.reset();
    }

    void startTunnel(std::string reply = "", bool holdOpen = false) {
        phone.reset();
        tunnel.reset();
        stub = std::make_unique<LocalStub>(std::move(reply), holdOpen);
        P2PUDPTunnelServer::Options options;
        options.clock = clock.source();
        options.runTimers = false;
        options.allowLoopbackPunchTargets = true;
        tunnel = std::make_unique<P2PUDPTunnelServer>(kToken, options);
        tunnel->setOnLog([this](const PylonLogEntry& entry) {
            std::lock_guard lock(logMutex);
            logs.push_back(entry);
        });
        tunnel->start(stub->port(), 0);
        ASSERT_TRUE(tunnel->isRunning());
        phone = std::make_unique<FakePhone>(key(), tunnel->localUDPPort());
    }

    static std::string key() { return P2PPacketCodec::deriveKey(kToken); }

    void handshake(std::optional<uint16_t> port = std::nullopt) {
        ASSERT_TRUE(answerPunch(*tunnel, *phone, clock, port));
    }

    // Moves the clock on by `by` and runs one tick there.
    void tickAfter(std::chrono::nanoseconds by) {
        clock.advance(by);
        tunnel->tick(clock.now());
    }

    bool logged(const std::string& message) {
        std::lock_guard lock(logMutex);
        for (const PylonLogEntry& entry : logs)
            if (entry.source == "P2P打洞" && entry.message == message) return true;
        return false;
    }
    bool waitForLog(const std::string& message) {
        return eventually([&] { return logged(message); });
    }

    // Polls `check` with a deadline (state that another thread changes).
    static bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (check()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return check();
    }

    FakeClock clock;
    std::mutex logMutex;
    std::vector<PylonLogEntry> logs;
    std::unique_ptr<LocalStub> stub;
    std::unique_ptr<P2PUDPTunnelServer> tunnel;
    std::unique_ptr<FakePhone> phone;
};

} // namespace zerva::testing
