#include "core/adapters/ActiveRun.hpp"

namespace zerva {

void ProcessStdin::attach(std::shared_ptr<Process> process) {
    std::lock_guard lock(mutex_);
    process_ = std::move(process);
    if (closed_ && process_) process_->closeStdin();
}

Status ProcessStdin::write(std::string_view data) {
    // Held across the write so that two answers resolved at once reach the child as two whole lines.
    std::lock_guard lock(mutex_);
    if (closed_) return Status::error(Status::Code::ioError, "standard input already closed");
    if (!process_) return Status::error(Status::Code::ioError, "no child to write to");
    return process_->writeStdin(data);
}

void ProcessStdin::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (process_) process_->closeStdin();
}

bool ProcessStdin::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

ActiveRun::ActiveRun(std::string sessionID_, std::string agentID, std::string agentName, AgentKind agentKind,
                     std::string cwd, std::string promptPreview)
    : sessionID(sessionID_),
      snapshot{std::move(sessionID_), std::move(agentID), std::move(agentName), agentKind, std::move(cwd),
               std::move(promptPreview), Dates::now()} {}

void ActiveRun::cancel() {
    std::shared_ptr<Process> process;
    std::shared_ptr<ProcessStdin> input;
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        process = process_;
        input = stdin_;
    }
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
                                    std::shared_ptr<ProcessStdin> stdinPipe) {
    Launch out;
    {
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
        out.process = process_;
    }
    // A cancel() in between has closed the input already; attaching then closes the child's side too.
    if (stdinPipe) stdinPipe->attach(out.process);
    return out;
}

} // namespace zerva
