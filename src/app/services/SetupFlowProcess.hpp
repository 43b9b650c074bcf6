#pragma once
// One managed setup flow: a short list of programs (an installer, a download and its run, a model pull)
// run one after another on a worker thread of its own, each through the engine's process launcher, so each
// runs in a process group of its own and is signalled only while it is unreaped. Output goes into a
// SetupFlowOutput; progress is reported at most every kProgressInterval (the first chunk at once). A step
// that fails ends the flow. cancel() sends SIGTERM to the running step's group and SIGKILL 0.6 s later;
// whatever a step leaves in its group is killed when it ends, so nothing of a flow outlives it. The time
// limit bounds the whole flow. The destructor cancels and joins.
//
// Events run on the worker thread with no lock held; `finished` runs exactly once, last.
#include "platform/Process.hpp"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zerva {

class SetupFlowProcess {
public:
    static constexpr std::chrono::milliseconds kProgressInterval{250};
    static constexpr std::chrono::milliseconds kKillAfterCancel{600};

    struct Outcome {
        bool cancelled = false;
        bool timedOut = false;
        int status = 0;         // the failing step's exit code (or signal), 0 when all succeeded
        QString launchError;    // a step that could not start: the launcher's reason
        QString output;         // the kept output of all steps
        QString lastLine;       // its last non-empty line, trimmed
        bool succeeded() const { return !cancelled && !timedOut && launchError.isEmpty() && status == 0; }
    };
    struct Events {
        std::function<void(const QString& lastLine)> progress;
        std::function<void(const Outcome& outcome)> finished;
    };

    SetupFlowProcess(std::shared_ptr<ProcessLauncher> launcher, std::vector<ProcessSpec> steps,
                     std::chrono::milliseconds timeLimit, Events events);
    ~SetupFlowProcess();
    SetupFlowProcess(const SetupFlowProcess&) = delete;
    SetupFlowProcess& operator=(const SetupFlowProcess&) = delete;

    // Idempotent; the flow then ends as cancelled whatever its steps return.
    void cancel();

private:
    void run(std::stop_token stop);

    std::shared_ptr<ProcessLauncher> launcher_;
    const std::vector<ProcessSpec> steps_;
    const std::chrono::milliseconds timeLimit_;
    const Events events_;
    std::mutex mutex_; // guards current_ and cancelled_
    std::shared_ptr<Process> current_;
    bool cancelled_ = false;
    std::jthread worker_; // last: started when everything else is ready, joined first
};

} // namespace zerva
