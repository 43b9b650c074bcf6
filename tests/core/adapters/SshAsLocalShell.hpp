#pragma once
// A launcher for driver tests that plays the remote side of /usr/bin/ssh on this machine: the ssh
// arguments are recorded and the remote command (the last argument) runs under /bin/sh -c with the
// child's own environment, as the remote login would. Everything else starts unchanged.
#include "platform/Process.hpp"

#include <mutex>

namespace zerva::testing {

class SshAsLocalShell final : public ProcessLauncherWrapper {
public:
    SshAsLocalShell() : ProcessLauncherWrapper(makePosixProcessLauncher()) {}

    Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) override {
        if (spec.executable != "/usr/bin/ssh" || spec.arguments.empty()) return target_->spawn(spec);
        {
            std::lock_guard lock(mutex_);
            sshArguments_.push_back(spec.arguments);
        }
        ProcessSpec local = spec;
        local.executable = "/bin/sh";
        local.arguments = {"-c", spec.arguments.back()};
        return target_->spawn(local);
    }

    std::vector<std::vector<std::string>> sshArguments() const {
        std::lock_guard lock(mutex_);
        return sshArguments_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> sshArguments_;
};

} // namespace zerva::testing
