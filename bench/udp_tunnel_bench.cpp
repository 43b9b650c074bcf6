// One stream through the UDP tunnel on loopback (the phone's side reassembles, acknowledges and resends as
// the tests' phone does; the tunnel runs on its real 120 ms timer), against a plain TCP loopback copy of the
// same bytes, and the same stream through a proxy that drops 5 % of the datagrams each way. Read the three
// figures as ratios of bytes per second.
#include "../tests/support/P2PTunnelPeers.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace zerva;
using namespace zerva::testing;

constexpr size_t kBytes = 4 * 1024 * 1024;
const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void PlainTCPLoopbackCopy(benchmark::State& state) {
    LocalStub stub(std::string(kBytes, 'z'));
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(stub.port());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            state.SkipWithError("connect failed");
            ::close(fd);
            break;
        }
        ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        size_t total = 0;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
            total += static_cast<size_t>(n);
        ::close(fd);
        if (total != kBytes) state.SkipWithError("short copy");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(PlainTCPLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void TunnelStream(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    // Every lost chunk stalls the 48-chunk window until the next tick resends it, so the lossy run is
    // far slower: it moves a quarter of the bytes.
    const size_t bytes = loss > 0 ? kBytes / 4 : kBytes;
    LocalStub stub(std::string(bytes, 'z'));
    const std::string token = "bench-token";
    P2PUDPTunnelServer::Options options;
    options.allowLoopbackPunchTargets = true; // the phone lives on 127.0.0.1
    P2PUDPTunnelServer tunnel(token, options);
    tunnel.start(stub.port(), 0);
    LossyProxy proxy(tunnel.localUDPPort(), {loss, 0, 0});
    FakePhone phone(P2PPacketCodec::deriveKey(token), loss > 0 ? proxy.port() : tunnel.localUDPPort());
    // As a phone on the tunnel does: it answers the gateway's punch, so it is sent more than it sent.
    FakeClock clock;
    if (!answerPunch(tunnel, phone, clock, loss > 0 ? proxy.port() : phone.port())) {
        state.SkipWithError("the punch was never answered");
        return;
    }
    uint32_t stream = 1;
    for (auto _ : state) {
        auto reply = fetchThroughTunnel(phone, stream++, kRequest, nullptr, std::chrono::seconds(120));
        if (!reply || reply->size() != bytes) {
            state.SkipWithError("stream did not complete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(TunnelStream)
    ->Arg(0)
    ->Arg(5)
    ->ArgName("loss_percent")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
