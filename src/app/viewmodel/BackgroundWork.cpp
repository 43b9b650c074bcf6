/*
 * Runs each job in a jthread kept beside a flag its wrapper sets last, so start can join finished
 * threads without waiting on running ones.
 */
#include "app/viewmodel/BackgroundWork.hpp"

#include <algorithm>

namespace zerva {

BackgroundWork::~BackgroundWork() {
    stopAndJoin();
}

std::stop_source BackgroundWork::start(std::function<void(std::stop_token)> job) {
    joinEnded();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([job = std::move(job), ended](std::stop_token stop) {
        job(stop);
        ended->store(true);
    });
    std::stop_source source = thread.get_stop_source();
    jobs_.push_back(Job{std::move(thread), std::move(ended)});
    return source;
}

void BackgroundWork::stopAndJoin() {
    // All are asked before the first join, so they wind down side by side.
    for (Job& job : jobs_)
        job.thread.request_stop();
    jobs_.clear(); // each jthread joins as it goes
}

void BackgroundWork::joinEnded() {
    std::erase_if(jobs_, [](const Job& job) { return job.ended->load(); });
}

} // namespace zerva
