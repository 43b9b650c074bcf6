// Child round trip: a line written to a running child (`cat`) and printed back reaches the line callback of
// streamProcess. Reports the median and the 99th percentile of single round trips.
#include "core/adapters/AgentProcess.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One line is in flight at a time: this thread writes, then waits until the callback on the reader
// thread has counted as many lines as were sent. The mutex guards received and arrivedAt; sent is
// touched by this thread alone.
void BM_ChildLineRoundTrip(benchmark::State& state) {
    zerva::ActiveRun run("bench", "agent", "Agent", zerva::AgentKind::customAgent, "", "");
    auto input = std::make_shared<zerva::ProcessStdin>();
    auto launcher = zerva::makePosixProcessLauncher();
    std::mutex m;
    std::condition_variable cv;
    uint64_t received = 0;
    Clock::time_point arrivedAt;
    std::thread reader([&] {
        zerva::AgentProcess::streamProcess(*launcher, run, "/bin/cat", {}, "", 0, {}, input, {},
                                           [&](const std::string&) {
                                               // Taken before the lock, so neither waiting for the
                                               // mutex nor waking the other thread counts in the
                                               // sample.
                                               auto now = Clock::now();
                                               std::lock_guard lock(m);
                                               arrivedAt = now;
                                               ++received;
                                               cv.notify_all();
                                           });
    });
    // The child starts on the reader thread; the first line goes out once it is attached.
    uint64_t sent = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(5);
         !input->write("warm-up\n").ok() && Clock::now() < deadline;)
        std::this_thread::yield();
    ++sent;
    {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return received == sent; }))
            state.SkipWithError("child did not start");
    }
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!input->write("{\"type\":\"stream_event\",\"n\":" + std::to_string(sent) + "}\n").ok()) {
            state.SkipWithError("child not ready");
            break;
        }
        ++sent;
        std::unique_lock lock(m);
        // The predicate is checked before sleeping, so a line that came back before this wait is
        // not missed. The lock is still held when arrivedAt is read below.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return received == sent; })) {
            state.SkipWithError("line did not come back");
            break;
        }
        double us = std::chrono::duration<double, std::micro>(arrivedAt - start).count();
        // The library takes seconds: a round trip of 50 us is passed as 0.00005.
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
    }
    // cat runs until its input ends, so the input is closed before the join. Failed runs pass
    // through here too, since leaving with the thread still joinable would terminate the program.
    input->close();
    reader.join();
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
        // With all 20,000 samples the sorted list is read at index 10,000 for the median and
        // 19,800 here.
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
}
BENCHMARK(BM_ChildLineRoundTrip)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
