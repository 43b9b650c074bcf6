/*
 * Decorates a spawned child so that its dropped-line callback also feeds the notice sink. Spawning
 * goes to the wrapped launcher first; the resulting process is then wrapped, and calls other than
 * wait pass straight through to it.
 */
#include "core/adapters/LongLineMarkingLauncher.hpp"

#include "core/models/MessageText.hpp"

namespace zerva {

namespace {

class MarkingProcess final : public Process {
public:
    MarkingProcess(std::shared_ptr<Process> child, LongLineMarkingLauncher::NoticeSink onDropped)
        : child_(std::move(child)), onDropped_(std::move(onDropped)) {}

    pid_t pid() const override { return child_->pid(); }
    ProcessExit wait(const LineCallback& onLine, const ProcessWaitOptions& options,
                     std::stop_token stop) override {
        ProcessWaitOptions marked = options;
        // The caller's own handler is copied and still runs, before the notice is sent. Working on
        // a copy leaves the caller's options unchanged.
        marked.onDroppedLine = [this, outer = options.onDroppedLine](size_t bytes) {
            if (outer) outer(bytes);
            onDropped_(MessageText::droppedLineNotice(bytes));
        };
        return child_->wait(onLine, marked, std::move(stop));
    }
    bool running() override { return child_->running(); }
    void interrupt() override { child_->interrupt(); }
    using Process::terminateGracefully;
    // An override hides the base class's other overloads of this name; the using-declaration keeps
    // them callable.
    void terminateGracefully(std::chrono::milliseconds delay, std::chrono::milliseconds killAfter) override {
        child_->terminateGracefully(delay, killAfter);
    }
    Status writeStdin(std::string_view data, std::chrono::milliseconds limit) override {
        return child_->writeStdin(data, limit);
    }
    void closeStdin() override { child_->closeStdin(); }

private:
    std::shared_ptr<Process> child_;
    LongLineMarkingLauncher::NoticeSink onDropped_;
};

} // namespace

Result<std::shared_ptr<Process>> LongLineMarkingLauncher::spawn(const ProcessSpec& spec) {
    Result<std::shared_ptr<Process>> child = target_->spawn(spec);
    // A failed start is returned as it is. An empty sink leaves the child unwrapped, which is why
    // wait can call the sink unchecked.
    if (!child || !onDropped_) return child;
    return std::shared_ptr<Process>(std::make_shared<MarkingProcess>(*child, onDropped_));
}

} // namespace zerva
