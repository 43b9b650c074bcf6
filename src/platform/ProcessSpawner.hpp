#pragma once
// Starts child processes from one long-lived thread of its own, each with SIGKILL as its parent-death
// signal: a child dies with the gateway however that ends, kill -9 included. That signal fires when the
// thread that started the child ends, not the process, so no short-lived worker thread may start one;
// this thread lives as long as the spawner or any child it started (each holds a reference to it).
// A child is cloned sharing our memory until its exec (as posix_spawn does), in a process group of its
// own, with its three descriptors in place of standard input, output and error and no other descriptor
// of ours, default signal actions and an empty signal mask.
// Thread rule: spawn() may be called from any thread; calls are served one at a time.
#include "platform/Status.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace zerva {

class ProcessSpawner {
public:
    struct Request {
        const char* executable = nullptr;
        char* const* argv = nullptr;
        char* const* envp = nullptr;
        int standardInput = -1;
        int standardOutput = -1;
        int standardError = -1;
        const char* workingDirectory = nullptr; // null: the parent's
    };

    static std::shared_ptr<ProcessSpawner> make();
    ~ProcessSpawner();
    ProcessSpawner(const ProcessSpawner&) = delete;
    ProcessSpawner& operator=(const ProcessSpawner&) = delete;

    // The child's pid once it runs the program, or the errno of what failed (exec, chdir, the clone).
    Result<pid_t> spawn(const Request& request);

private:
    ProcessSpawner();
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_; // guarded by mutex_
    bool jobDone_ = false;      // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    void* stack_ = nullptr;     // the children's stack; guarded by mutex_, used by the thread alone
    std::mutex callers_;        // one spawn at a time
    std::thread thread_;        // last: started once the rest is in place
};

} // namespace zerva
