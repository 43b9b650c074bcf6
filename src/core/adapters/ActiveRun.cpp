/*
 * Ties a turn's interruption to its child process and to that child's input. launch() records both
 * while holding the run's lock, and cancel() sets its flag under the same lock, so a child can't
 * start unnoticed. Elsewhere the pointers are copied under the lock and used after its release,
 * which keeps the object alive for the call without blocking other threads meanwhile.
 */
#include "core/adapters/ActiveRun.hpp"

namespace zerva {

void ProcessStdin::attach(std::shared_ptr<Process> process) {
    bool closeNow;
    {
        std::lock_guard lock(mutex_);
        process_ = process;
        // Read under the same lock that stores the child: a close() is either seen here or finds
        // process_ itself, so the child's input is closed in both orders.
        closeNow = closed_;
    }
    if (closeNow && process) process->closeStdin();
}

Status ProcessStdin::write(std::string_view data) {
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Status::error(Status::Code::ioError, "standard input already closed");
        process = process_;
    }
    if (!process) return Status::error(Status::Code::ioError, "no child to write to");
    // The child serialises its writers, so two answers resolved at once arrive as two whole lines, and a
    // close() meanwhile does not wait for a slow reader.
    return process->writeStdin(data);
}

void ProcessStdin::close() {
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        process = process_;
    }
    if (process) process->closeStdin();
}

bool ProcessStdin::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

ActiveRun::ActiveRun(std::string sessionID_, std::string agentID, std::string agentName, AgentKind agentKind,
                     std::string cwd, std::string promptPreview)
    : sessionID(sessionID_), snapshot{std::move(sessionID_), std::move(agentID),
                                      std::move(agentName),  agentKind,
                                      std::move(cwd),        std::move(promptPreview),
                                      Dates::now()} {}

void ActiveRun::cancel() {
    std::shared_ptr<Process> process;
    std::shared_ptr<ProcessStdin> input;
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        // With driverStops_ set, both pointers stay null and only the stop token reaches the
        // driver.
        if (!driverStops_) {
            process = process_;
            input = stdin_;
        }
    }
    // Requested after the lock is released, because stop callbacks run inside request_stop() on
    // this thread; one that called interrupted() would otherwise deadlock on mutex_.
    stop_.request_stop();
    if (input) input->close();
    if (process) process->interrupt();
}

void ActiveRun::terminateProcessGracefully(std::chrono::milliseconds delay) {
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(mutex_);
        process = process_;
    }
    if (process) process->terminateGracefully(delay);
}

bool ActiveRun::interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

ActiveRun::Launch ActiveRun::launch(ProcessLauncher& launcher, const ProcessSpec& spec,
                                    std::shared_ptr<ProcessStdin> stdinPipe, bool driverStops) {
    Launch out;
    {
        // The lock spans the whole spawn, so cancel() and interrupted() on other threads wait
        // until it returns.
        std::lock_guard lock(mutex_);
        if (interrupted_) {
            out.interrupted = true;
            return out;
        }
        auto started = launcher.spawn(spec);
        if (!started.ok()) {
            out.error = started.status();
            return out;
        }
        process_ = started.value();
        stdin_ = stdinPipe;
        driverStops_ = driverStops;
        out.process = process_;
    }
    // A cancel() in between has closed the input already; attaching then closes the child's side too.
    if (stdinPipe) stdinPipe->attach(out.process);
    return out;
}

} // namespace zerva
