// Sealing and opening one 1 KiB relay envelope (two X25519 agreements, HKDF, ChaCha20-Poly1305 and the
// base64 of the fields each way). Goal: each under 50 µs.
#include "core/net/E2EERelayCrypto.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace zerva;

const std::string kPylon = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Both ends' key pairs, freshly generated for each Keys object. The benchmarks build one before
// their loop, so key generation and base64 decoding of the private keys stay out of the timings.
struct Keys {
    E2EEPrivateKey gateway = E2EERelayCrypto::privateKey(E2EERelayCrypto::generatePrivateKeyBase64()).value();
    E2EEPrivateKey phone = E2EERelayCrypto::privateKey(E2EERelayCrypto::generatePrivateKeyBase64()).value();
};

void SealOneKiB(benchmark::State& state) {
    Keys keys;
    const std::string plaintext(1024, 'x');
    // Encoded once here, so the loop pays only for what seal itself does with the recipient's key.
    const std::string recipient = keys.phone.publicKeyBase64();
    for (auto _ : state) {
        auto envelope = E2EERelayCrypto::seal(plaintext, keys.gateway, kPylon, recipient, kPylon, "relay");
        benchmark::DoNotOptimize(envelope);
    }
}
BENCHMARK(SealOneKiB)->Unit(benchmark::kMicrosecond);

void OpenOneKiB(benchmark::State& state) {
    Keys keys;
    const std::string sender = keys.gateway.publicKeyBase64();
    // Sealed once, outside the timed loop: each iteration opens this same envelope. The keys must
    // mirror the sealing: gateway private and phone public here, phone private and gateway public
    // in open.
    const E2EEEnvelope envelope = E2EERelayCrypto::seal(std::string(1024, 'x'), keys.gateway, kPylon,
                                                        keys.phone.publicKeyBase64(), kPylon, "relay")
                                      .value();
    for (auto _ : state) {
        auto plaintext = E2EERelayCrypto::open(envelope, keys.phone, sender);
        // Keeps the compiler from discarding the otherwise unused result.
        benchmark::DoNotOptimize(plaintext);
    }
}
BENCHMARK(OpenOneKiB)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
