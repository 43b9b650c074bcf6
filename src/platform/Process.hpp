#pragma once
// Child processes. A child is started by a ProcessSpawner in a process group of its own, with an empty
// signal mask, default signal handling, no descriptor of ours but its three pipes and SIGKILL as its
// parent-death signal (it never outlives the gateway, however that ends); it is watched through a
// pidfd and stays unreaped (a zombie) until its output is drained, so a signal can never reach a recycled
// pid or process group. Every signal goes to the child's whole group: agents start helpers of their own.
// Thread rule: one thread calls wait(); every other member may be called from any thread, also meanwhile.
#include "platform/Status.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zerva {

class JsonLineSkimmer;

struct ProcessSpec {
    std::string executable;                         // the program's path; PATH is not searched
    std::vector<std::string> arguments;             // without the program name
    std::map<std::string, std::string> environment; // the child's whole environment
    std::string workingDirectory;                   // empty: the parent's
    bool pipeStdin = false;                         // false: standard input is /dev/null
    bool mergeStderr = false; // standard error into the standard output pipe, in the order written
};

// A signal for the child's group, `after` a moment such as the time-out.
struct TimedSignal {
    std::chrono::milliseconds after;
    int signal;
};

struct ProcessWaitOptions {
    // Zero or less: no time-out. When it passes, standard input is closed and the group gets
    // `timeoutSignals`, each that long after it: by default SIGINT, SIGTERM 0.5 s later and SIGKILL 1 s
    // after that.
    std::chrono::milliseconds timeout{0};
    std::vector<TimedSignal> timeoutSignals{{std::chrono::milliseconds(0), SIGINT},
                                            {std::chrono::milliseconds(500), SIGTERM},
                                            {std::chrono::milliseconds(1500), SIGKILL}};
    // When set, whatever is left of the child's group (helpers that outlived it) gets SIGKILL before the
    // child is reaped: for short commands that must leave nothing behind.
    bool killGroupOnExit = false;
    // A standard-error chunk is kept only while fewer bytes than this are kept.
    size_t stderrKeepLimit = 65536;
    // How long output is still read after the child exited (a grandchild may hold the pipes).
    std::chrono::milliseconds drainAfterExit{450};
    // When set, every chunk read goes here unchanged (stream 1: standard output, 2: standard error), on
    // the thread inside wait() with no lock held, instead of to the line callback and stderrText: for
    // callers that need the exact bytes.
    std::function<void(int stream, std::string_view bytes)> onChunk{};
    // When set, standard output is read through it, each line a text of its own, before it is split into
    // lines: what it leaves out is never held.
    JsonLineSkimmer* stdoutSkimmer = nullptr;
    // Told of each line too long to keep (kMaxLineBytes), with its length, where the line would have come,
    // on the thread inside wait() with no lock held: what the line said is gone, but not unseen.
    std::function<void(size_t bytes)> onDroppedLine{};
    // When set, lines reach the line callback as read, ill-formed UTF-8 left in: for a callback whose
    // parser checks it as it reads, so that no line is checked twice.
    bool rawLines = false;
};

struct ProcessExit {
    int status = 0;         // the exit code, or the signal number when a signal ended the child
    bool signaled = false;  // a signal ended the child
    bool timedOut = false;  // the time-out fired
    std::string stderrText; // the kept beginning of standard error, invalid UTF-8 replaced
};

class Process {
public:
    // One line of standard output without its line feed (a carriage return before it stays), invalid
    // UTF-8 replaced (unless ProcessWaitOptions::rawLines). A line longer than kMaxLineBytes is read and
    // dropped (see onDroppedLine), never held whole. Called on the thread inside wait(), never with a lock
    // held. The line is the callback's to take: a long one can be let go before what it said is acted on.
    using LineCallback = std::function<void(std::string& line)>;
    static constexpr size_t kMaxLineBytes = 32u << 20;

    virtual ~Process() = default;
    virtual pid_t pid() const = 0;

    // Reads standard output line by line and standard error until the child has exited and its output is
    // drained, then reaps it. A rest after the last line feed is a final line when not empty. A stop
    // request acts as interrupt(). Escalations still pending when the child is gone end in SIGKILL to
    // its group, so nothing of a stopped tree outlives the call. Call once.
    virtual ProcessExit wait(const LineCallback& onLine, const ProcessWaitOptions& options,
                             std::stop_token stop = {}) = 0;

    // False once the child exited (also before it was reaped).
    virtual bool running() = 0;
    // SIGINT to the group now, SIGTERM 0.4 s later and SIGKILL 1 s after that, each only while the child
    // or its output lives. Calling it again starts another series. Does nothing after wait() returned.
    virtual void interrupt() = 0;
    // SIGTERM to the group after `delay`, SIGKILL `killAfter` later, each only while the child or its
    // output lives.
    virtual void terminateGracefully(std::chrono::milliseconds delay,
                                     std::chrono::milliseconds killAfter) = 0;
    void terminateGracefully(std::chrono::milliseconds delay) {
        terminateGracefully(delay, std::chrono::seconds(1));
    }

    // Writes all of `data` to standard input, waiting at most `limit` for the child to take it. Fails when
    // there is no stdin pipe, it was closed, the child stopped reading, or the limit passed. Never raises
    // SIGPIPE. Concurrent writes do not interleave.
    virtual Status writeStdin(std::string_view data,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;
    // Closes standard input; later writes fail. Idempotent.
    virtual void closeStdin() = 0;
};

// Starts children. Fails with the program's path and the errno text when the program cannot be started.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) = 0;
};

std::shared_ptr<ProcessLauncher> makePosixProcessLauncher();

// Forwards to another launcher; tests override spawn() to fail a start or wrap the child.
class ProcessLauncherWrapper : public ProcessLauncher {
public:
    explicit ProcessLauncherWrapper(std::shared_ptr<ProcessLauncher> target) : target_(std::move(target)) {}
    Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) override { return target_->spawn(spec); }

protected:
    std::shared_ptr<ProcessLauncher> target_;
};

} // namespace zerva
