#pragma once
// A process launcher that records every child it starts (program and arguments) and can run a hook
// before a chosen start, so tests see exactly which commands ran and can change the world between two.
#include "platform/Process.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zerva::testing {

class RecordingLauncher : public ProcessLauncherWrapper {
public:
    RecordingLauncher() : ProcessLauncherWrapper(makePosixProcessLauncher()) {}

    Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) override {
        std::function<void(const ProcessSpec&)> hook;
        {
            std::lock_guard lock(mutex_);
            std::vector<std::string> line{spec.executable};
            line.insert(line.end(), spec.arguments.begin(), spec.arguments.end());
            commands_.push_back(std::move(line));
            hook = beforeSpawn_;
        }
        if (hook) hook(spec);
        return target_->spawn(spec);
    }
    std::vector<std::vector<std::string>> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    void setBeforeSpawn(std::function<void(const ProcessSpec&)> hook) {
        std::lock_guard lock(mutex_);
        beforeSpawn_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> commands_;
    std::function<void(const ProcessSpec&)> beforeSpawn_;
};

} // namespace zerva::testing
