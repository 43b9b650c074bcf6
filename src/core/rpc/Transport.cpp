/*
 * Two outgoing channels share one interface: one forwards each frame to a child process's standard
 * input with a fixed wait limit, the other collects frames in memory under a mutex. Closing the
 * memory channel refuses further sends but keeps the stored frames readable.
 */
#include "core/rpc/Transport.hpp"

#include "platform/Process.hpp"

namespace zerva::rpc {

namespace {

class ProcessStdinTransport final : public Transport {
public:
    // Shared ownership keeps the Process object alive for as long as this transport exists.
    ProcessStdinTransport(std::shared_ptr<Process> child, std::chrono::milliseconds limit)
        : child_(std::move(child)), limit_(limit) {}
    Status send(std::string_view frame) override { return child_->writeStdin(frame, limit_); }
    void close() override { child_->closeStdin(); }

private:
    std::shared_ptr<Process> child_;
    std::chrono::milliseconds limit_;
};

} // namespace

std::shared_ptr<Transport> makeProcessStdinTransport(std::shared_ptr<Process> child,
                                                     std::chrono::milliseconds writeLimit) {
    return std::make_shared<ProcessStdinTransport>(std::move(child), writeLimit);
}

Status MemoryTransport::send(std::string_view frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return Status::error(Status::Code::ioError, "memory transport: closed");
    frames_.emplace_back(frame);
    return Status::success();
}

void MemoryTransport::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

std::vector<std::string> MemoryTransport::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::string> MemoryTransport::take() {
    std::lock_guard lock(mutex_);
    // Reading and emptying under one lock puts a concurrently sent frame in this batch or the
    // next, never both.
    return std::exchange(frames_, {});
}

bool MemoryTransport::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace zerva::rpc
