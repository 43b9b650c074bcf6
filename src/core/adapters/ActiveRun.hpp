#pragma once
// The record of one running turn (ActiveRun), which every driver receives, and the standard input of a
// turn's child (ProcessStdin), shared by the driver, its answer writers and cancel().
// Thread rule: every member may be called from any thread; each class guards itself with its own lock and
// calls nothing outside while holding it.
#include "core/adapters/AgentTurnEvent.hpp"
#include "platform/Process.hpp"
#include "platform/Status.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerva {

// A child's standard input that may be written before, while or after the child runs. Writes before the
// child is attached fail; a close before it closes the child's input as soon as it is attached.
class ProcessStdin {
public:
    void attach(std::shared_ptr<Process> process);
    // One complete write; concurrent writes do not interleave. Fails once closed or when the child is gone.
    // close() never waits for a write in progress.
    Status write(std::string_view data);
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Process> process_;
    bool closed_ = false;
};

class ActiveRun {
public:
    ActiveRun(std::string sessionID, std::string agentID, std::string agentName, AgentKind agentKind,
              std::string cwd, std::string promptPreview);

    const std::string sessionID;
    const ActiveRunSnapshot snapshot;

    // Marks the run interrupted (for good), cancels the turn's stop token, closes the child's standard
    // input, and sends the child's group SIGINT, SIGTERM 0.4 s later and SIGKILL 1 s after that while it
    // lives. A second call sends the series again. A child launched with `driverStops` gets neither: its
    // driver ends it from the stop token, on a schedule of its own.
    void cancel();
    // SIGTERM to the child's group after `delay`, SIGKILL 1 s later; the run stays not interrupted.
    void terminateProcessGracefully(std::chrono::milliseconds delay);

    bool interrupted() const;
    // Stopped by cancel(): waits of the turn (safety slot, HTTP calls) end when it is.
    std::stop_token stopToken() const { return stop_.get_token(); }

    struct Launch {
        std::shared_ptr<Process> process; // set when started
        bool interrupted = false;         // the run was interrupted before the start
        Status error;                     // the launch error otherwise
    };
    // Starts the child unless the run is already interrupted, and records it (and its input) in the run
    // under the run's lock, so that cancel() either comes first and nothing starts, or finds the child.
    Launch launch(ProcessLauncher& launcher, const ProcessSpec& spec, std::shared_ptr<ProcessStdin> stdinPipe,
                  bool driverStops = false);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Process> process_;
    std::shared_ptr<ProcessStdin> stdin_;
    std::stop_source stop_;
    bool interrupted_ = false;
    bool driverStops_ = false;
};

} // namespace zerva
