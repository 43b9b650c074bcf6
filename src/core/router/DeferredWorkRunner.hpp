#pragma once
// Runs the waiting part of a route (a child process, an ssh call, a dev-server request) on a few threads of
// its own and answers the route's deferred reply with the result, so that the router's worker pool only
// runs short work and /health, the live channel and approvals always get a thread.
// At most `threads` jobs run at once and up to `queued` more wait in order; past that a job is refused
// with 503 at once. Each job gets a stop token that fires when its client goes away or the runner stops.
// Thread rule: run() from any thread. The destructor stops every running job, drops the waiting ones
// (their replies answer 500), and joins the threads; a job must therefore never own the runner (or
// anything that owns it), so the destructor never runs on one of its threads.
#include "core/router/HTTPResponseKind.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zerva {

class DeferredWorkRunner {
public:
    // The blocking work: honours the token (ends soon once it is stopped) and its own time limits.
    using Work = std::function<HTTPResponseKind(std::stop_token stop)>;
    struct Limits {
        size_t threads = 16; // started on demand, kept until the runner stops
        size_t queued = 256;
    };

    explicit DeferredWorkRunner(Limits limits);
    ~DeferredWorkRunner();
    DeferredWorkRunner(const DeferredWorkRunner&) = delete;
    DeferredWorkRunner& operator=(const DeferredWorkRunner&) = delete;

    // A deferred reply that `work`'s answer fulfils; a 503 answer when the queue is full or the runner
    // stopped. A job whose client left before it started is dropped without running.
    HTTPResponseKind run(Work work);

private:
    struct Job {
        Work work;
        DeferredHTTPResponse::Promise promise;
    };
    void threadBody();

    const Limits limits_;
    std::stop_source stopping_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;             // guarded by mutex_
    std::vector<std::thread> threads_; // guarded by mutex_
    size_t busy_ = 0;                  // guarded by mutex_: threads running a job
    bool stopped_ = false;             // guarded by mutex_
};

} // namespace zerva
