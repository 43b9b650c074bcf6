#pragma once
// The view model's worker threads: each job gets a thread of its own and a stop token; the owner asks
// jobs to stop and joins them all when it goes away, so no job outlives what it was started for. Jobs
// that have ended are joined when the next one starts, which keeps the number of threads bounded by the
// jobs really running. Main thread only.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace zerva {

class BackgroundWork {
public:
    BackgroundWork() = default;
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Starts `job` on a new thread; the returned source asks that job (and only it) to stop.
    std::stop_source start(std::function<void(std::stop_token)> job);
    // Asks every job to stop and waits for all of them.
    void stopAndJoin();

private:
    struct Job {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void joinEnded();

    std::vector<Job> jobs_;
};

} // namespace zerva
