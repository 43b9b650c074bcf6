#pragma once
// The outgoing half of a JSON-RPC conversation: somewhere a framed message can be written. Incoming
// messages are handed to a Connection by whoever reads (a child's output reader, a socket, a test).
// Thread rule: send() and close() may be called from any thread; sends do not interleave.
#include "platform/Status.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {
class Process;
}

namespace zerva::rpc {

class Transport {
public:
    virtual ~Transport() = default;
    // Writes one complete frame. Fails once closed, or when the peer does not take it.
    virtual Status send(std::string_view frame) = 0;
    // Ends the outgoing stream (the peer sees end of input). Idempotent; later sends fail.
    virtual void close() = 0;
};

// Frames go to a child's standard input; a write waits at most `writeLimit` for the child to take it.
std::shared_ptr<Transport>
makeProcessStdinTransport(std::shared_ptr<Process> child,
                          std::chrono::milliseconds writeLimit = std::chrono::seconds(10));

// Keeps every frame in order, for tests and in-process peers.
class MemoryTransport final : public Transport {
public:
    Status send(std::string_view frame) override;
    void close() override;

    std::vector<std::string> frames() const;
    // Takes the frames sent so far, leaving none.
    std::vector<std::string> take();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> frames_;
    bool closed_ = false;
};

} // namespace zerva::rpc
