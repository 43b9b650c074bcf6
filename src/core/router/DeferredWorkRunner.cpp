/*
 * Feeds queued jobs to a pool of threads that grows on demand, each job answering a deferred reply
 * through its promise. run() queues a job under mutex_ and returns its reply at once; threadBody()
 * takes jobs in order, runs them unlocked and fulfils their promises. Stopping sets stopped_ under
 * the same mutex, so no job or thread is added afterwards.
 */
#include "core/router/DeferredWorkRunner.hpp"

#include "core/router/ZervaRouter.hpp"

#include <exception>

namespace zerva {

namespace {

HTTPResponseKind busyAnswer() {
    return ZervaRouter::errorResponse(503, "Gateway busy: too many waiting requests, try again later");
}

} // namespace

DeferredWorkRunner::DeferredWorkRunner(Limits limits) : limits_(limits) {}

DeferredWorkRunner::~DeferredWorkRunner() {
    std::deque<Job> dropped; // their promises answer 500 once released, outside the lock
    // Joined outside the lock, because a thread needs mutex_ to see stopped_ and return.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(jobs_);
        threads.swap(threads_);
    }
    stopping_.request_stop();
    changed_.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

HTTPResponseKind DeferredWorkRunner::run(Work work) {
    auto [reply, promise] = DeferredHTTPResponse::make();
    {
        std::lock_guard lock(mutex_);
        // With the default limits 16 + 256 = 272 unfinished jobs are held and the next one is
        // refused.
        if (stopped_ || busy_ + jobs_.size() >= limits_.threads + limits_.queued) return busyAnswer();
        jobs_.push_back(Job{std::move(work), std::move(promise)});
        // Threads not running a job (waiting, or just started) each take one of the queued jobs.
        if (threads_.size() - busy_ < jobs_.size() && threads_.size() < limits_.threads)
            threads_.emplace_back([this] { threadBody(); });
    }
    changed_.notify_one();
    return HTTPResponseKind::deferred(std::move(reply));
}

void DeferredWorkRunner::threadBody() {
    bool finishedOne = false;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            // Counted down only now, after the previous pass released its job, so run() sees the
            // slot as taken until then.
            if (finishedOne) --busy_;
            changed_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
            if (stopped_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
        }
        finishedOne = true;
        if (job.promise.cancelled()) continue; // the client left while it waited

        // Either the client leaving or the runner stopping ends the work.
        std::stop_source jobStop;
        auto stopJob = [&jobStop] { jobStop.request_stop(); };
        // If the token has already fired, the callback runs right here and the work starts with a
        // stopped token.
        std::stop_callback onClientGone(job.promise.stopToken(), stopJob);
        std::stop_callback onRunnerStop(stopping_.get_token(), stopJob);
        try {
            job.promise.fulfill(job.work(jobStop.get_token()));
        } catch (const std::exception& error) {
            job.promise.fulfill(ZervaRouter::errorResponse(500, error.what()));
        }
    }
}

} // namespace zerva
