#pragma once
// Runs one event loop of the server on its thread. After a WebSocket message the loop keeps polling for
// ready work a short while before it blocks again: on a virtual machine, waking a thread whose processor has
// halted costs about as much as a whole loopback round trip, so in a quick exchange the peer's next message
// finds the loop awake. Only a few loops of a server poll at once (a shared budget), so polling never takes
// every processor, and a loop that saw no message for the window blocks: an idle gateway uses no processor.
//
// Thread rule: run() and noteMessage() on the loop's own thread (noteMessage from its handlers); the budget
// is shared by the server's loops and outlives them.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace zerva {

class LoopPoller {
public:
    // How many of a server's loops may poll at the same time.
    class Budget {
    public:
        explicit Budget(size_t loops) : left_(loops) {}
        bool take();
        void giveBack();

    private:
        std::atomic<size_t> left_;
    };

    // `window` 0: the loop always blocks when it has nothing to do.
    LoopPoller(asio::io_context& io, Budget& budget, std::chrono::microseconds window)
        : io_(io), budget_(budget), window_(window) {}
    LoopPoller(const LoopPoller&) = delete;
    LoopPoller& operator=(const LoopPoller&) = delete;

    // A message came on one of the loop's connections: the loop polls until `window` after the last one.
    void noteMessage() { messageSeen_ = true; }
    // Runs the loop's handlers until its context is stopped. A handler's exception leaves it, as from run().
    void run();

private:
    void pollWhileMessagesCome();

    asio::io_context& io_;
    Budget& budget_;
    const std::chrono::microseconds window_;
    bool messageSeen_ = false;
};

} // namespace zerva
