#pragma once
// Starts a turn's children through another launcher so that each line of their output too long to read
// (Process::kMaxLineBytes) becomes a notice in the reply where the line would have been, instead of
// vanishing: `onDropped` receives MessageText::droppedLineNotice of it, on the thread that reads the
// child. Thread rule: as the launcher it wraps.
#include "platform/Process.hpp"

#include <functional>
#include <memory>
#include <string>

namespace zerva {

class LongLineMarkingLauncher : public ProcessLauncherWrapper {
public:
    using NoticeSink = std::function<void(std::string notice)>;
    LongLineMarkingLauncher(std::shared_ptr<ProcessLauncher> target, NoticeSink onDropped)
        : ProcessLauncherWrapper(std::move(target)), onDropped_(std::move(onDropped)) {}
    Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) override;

private:
    NoticeSink onDropped_;
};

} // namespace zerva
