/*
 * Drives the flow from one loop on the worker: each round spawns a step, publishes it in current_,
 * waits for its exit and withdraws it, and a failure, timeout or cancellation leaves the loop
 * early. cancel() meets the worker only through current_ and cancelled_, both under mutex_.
 * However the loop ends, the outcome gathered on the way goes to `finished`.
 */
#include "app/services/SetupFlowProcess.hpp"

#include "app/services/SetupFlowOutput.hpp"

#include <csignal>

namespace zerva {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

SetupFlowProcess::SetupFlowProcess(std::shared_ptr<ProcessLauncher> launcher, std::vector<ProcessSpec> steps,
                                   milliseconds timeLimit, Events events)
    : launcher_(std::move(launcher)), steps_(std::move(steps)), timeLimit_(timeLimit),
      events_(std::move(events)), worker_([this](std::stop_token stop) { run(stop); }) {}

SetupFlowProcess::~SetupFlowProcess() {
    cancel();
    // The stop request interrupts a step still running (its group gets SIGINT, SIGTERM, SIGKILL).
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
}

void SetupFlowProcess::cancel() {
    std::shared_ptr<Process> running;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        running = current_;
    }
    // Signalled after the lock is released; the shared_ptr copy keeps the process object alive
    // even if the worker resets current_ meanwhile.
    if (running) running->terminateGracefully(milliseconds(0), kKillAfterCancel);
}

void SetupFlowProcess::run(std::stop_token stop) {
    SetupFlowOutput output;
    Outcome outcome;
    const Clock::time_point deadline = Clock::now() + timeLimit_;
    std::optional<Clock::time_point> lastProgress;
    for (const ProcessSpec& spec : steps_) {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) break;
        }
        // Each step gets what earlier ones left over: of a 10 minute limit, a first step of 4
        // minutes leaves 6. The cast truncates, so less than 1 ms left counts as timed out.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds(0)) {
            outcome.timedOut = true;
            break;
        }
        Result<std::shared_ptr<Process>> child = launcher_->spawn(spec);
        if (!child.ok()) {
            outcome.launchError = QString::fromStdString(child.status().message());
            break;
        }
        bool cancelledMeanwhile = false;
        {
            std::lock_guard lock(mutex_);
            current_ = child.value();
            cancelledMeanwhile = cancelled_;
        }
        // A cancel() that came after the check above but before current_ was set found no process
        // to signal, so the worker signals the new child itself.
        if (cancelledMeanwhile) child.value()->terminateGracefully(milliseconds(0), kKillAfterCancel);

        ProcessWaitOptions options;
        options.timeout = left;
        options.timeoutSignals = {{milliseconds(0), SIGTERM}, {kKillAfterCancel, SIGKILL}};
        options.killGroupOnExit = true;
        options.onChunk = [&](int stream, std::string_view bytes) {
            output.append(stream, bytes);
            const Clock::time_point now = Clock::now();
            // A skipped chunk is already in `output`, so its text still shows in the next report
            // or the outcome. Chunks at 0, 100 and 260 ms report the first and third.
            if (lastProgress && now - *lastProgress < kProgressInterval) return;
            lastProgress = now;
            if (events_.progress) events_.progress(output.lastLine());
        };
        const ProcessExit exit = child.value()->wait(nullptr, options, stop);
        {
            std::lock_guard lock(mutex_);
            current_.reset();
        }
        if (exit.timedOut) {
            outcome.timedOut = true;
            break;
        }
        if (exit.signaled || exit.status != 0) {
            // The shell's convention: death by SIGKILL (9) gives 137, so a signal never reads as
            // success.
            outcome.status = exit.signaled ? 128 + exit.status : exit.status;
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        outcome.cancelled = cancelled_ || stop.stop_requested();
    }
    outcome.output = output.text();
    outcome.lastLine = output.lastLine();
    if (events_.finished) events_.finished(outcome);
}

} // namespace zerva
