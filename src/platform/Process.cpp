#include "platform/Process.hpp"

#include "platform/JsonLineSkimmer.hpp"
#include "platform/ProcessSpawner.hpp"
#include "platform/Sigpipe.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace zerva {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kStdoutReadSize = 16384;
constexpr size_t kStderrReadSize = 8192;
// From this length a line that ends the buffer takes the buffer itself.
constexpr size_t kHandedOverLineBytes = 64 * 1024;

// A line that grows long gets room for the longest kept at once: its pages are touched only as it is read,
// and it is never copied into a larger buffer, which would hold it twice meanwhile (a long reply's closing
// lines come while the reply itself is held).
void reserveForLongLine(std::string& line, size_t more) {
    constexpr size_t kWholeRoomFrom = 256 * 1024;
    if (line.size() + more <= line.capacity() || line.size() + more < kWholeRoomFrom) return;
    try {
        line.reserve(Process::kMaxLineBytes + kStdoutReadSize);
    } catch (const std::bad_alloc&) { // no room that large to be had: the string grows as it would
    }
}

// glibc 2.36 declares these without C linkage, so go through the system calls.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

template <typename F> auto retryEintr(F&& f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to a pipe whose reader is gone must fail with EPIPE, not kill us.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    return withoutSigpipe([&] { return retryEintr([&] { return ::write(fd, data, size); }); });
}

struct Scheduled {
    SteadyClock::time_point at;
    int signal;
};

class PosixProcess final : public Process {
public:
    PosixProcess(pid_t pid, int pidfd, int stdinFd, int stdoutFd, int stderrFd, int wakeFd,
                 std::string program, std::shared_ptr<ProcessSpawner> spawner)
        : pid_(pid), pidfd_(pidfd), stdinFd_(stdinFd), stdoutFd_(stdoutFd), stderrFd_(stderrFd),
          wakeFd_(wakeFd), program_(std::move(program)), spawner_(std::move(spawner)) {}

    ~PosixProcess() override {
        // A child that was never waited for must not linger as a zombie or keep running unowned.
        {
            std::lock_guard lock(mutex_);
            if (!reaped_) {
                signalGroupLocked(SIGKILL);
                siginfo_t info{};
                retryEintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED); });
                reaped_ = true;
            }
        }
        closeStdin();
        closeFd(stdoutFd_);
        closeFd(stderrFd_);
        closeFd(wakeFd_);
        closeFd(pidfd_);
    }

    pid_t pid() const override { return pid_; }

    bool running() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return false;
        return !exitedLocked();
    }

    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            if (reaped_) return;
            signalGroupLocked(SIGINT);
            auto now = SteadyClock::now();
            schedule_.push_back({now + milliseconds(400), SIGTERM});
            schedule_.push_back({now + milliseconds(1400), SIGKILL});
        }
        wake();
    }

    using Process::terminateGracefully;
    void terminateGracefully(milliseconds delay, milliseconds killAfter) override {
        {
            std::lock_guard lock(mutex_);
            if (reaped_) return;
            auto at = SteadyClock::now() + std::max(delay, milliseconds(0));
            schedule_.push_back({at, SIGTERM});
            schedule_.push_back({at + std::max(killAfter, milliseconds(0)), SIGKILL});
        }
        wake();
    }

    Status writeStdin(std::string_view data, milliseconds limit) override {
        std::lock_guard writer(writeMutex_);
        auto deadline = SteadyClock::now() + limit;
        size_t done = 0;
        while (done < data.size()) {
            // The descriptor lock is held only for short slices so that closeStdin() never waits long.
            std::lock_guard lock(stdinMutex_);
            if (stdinFd_ < 0)
                return Status::error(Status::Code::ioError, "stdin of " + program_ + ": closed");
            ssize_t n = writeWithoutSigpipe(stdinFd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) return Status::fromErrno(errno, "write stdin of " + program_);
            auto now = SteadyClock::now();
            if (now >= deadline)
                return Status::error(Status::Code::ioError,
                                     "write stdin of " + program_ + ": the child does not read");
            auto slice = std::min<milliseconds>(
                milliseconds(50), std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
            struct pollfd p {
                stdinFd_, POLLOUT, 0
            };
            retryEintr([&] { return ::poll(&p, 1, static_cast<int>(slice.count())); });
        }
        return Status::success();
    }

    void closeStdin() override {
        std::lock_guard lock(stdinMutex_);
        closeFd(stdinFd_);
    }

    ProcessExit wait(const LineCallback& onLine, const ProcessWaitOptions& options,
                     std::stop_token stop) override {
        std::stop_callback onStop(stop, [this] { interrupt(); });
        ProcessExit result;
        const auto started = SteadyClock::now();
        std::optional<SteadyClock::time_point> deadline;
        if (options.timeout.count() > 0) deadline = started + options.timeout;

        std::string outBuf, errBuf; // outBuf never holds a line feed between reads
        bool exited = false;
        SteadyClock::time_point exitedAt{};
        bool dropping = false;   // inside a line too long to keep, which ends at the next line feed
        size_t droppedBytes = 0; // of that line so far
        auto lineDropped = [&](size_t bytes) {
            if (options.onDroppedLine) options.onDroppedLine(bytes);
        };

        // Adds what was read to outBuf, through the skimmer when there is one.
        auto appendOutput = [&](std::string_view bytes) {
            JsonLineSkimmer* skimmer = options.stdoutSkimmer;
            if (!skimmer) {
                outBuf.append(bytes);
                return;
            }
            for (size_t lf; (lf = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(lf + 1)) {
                skimmer->append(outBuf, bytes.substr(0, lf));
                skimmer->endText();
                outBuf.push_back('\n');
            }
            skimmer->append(outBuf, bytes);
        };

        // Hands out every complete line of outBuf; `from` is where new bytes begin.
        auto deliverLines = [&](size_t from) {
            size_t start = 0;
            for (size_t lf; (lf = outBuf.find('\n', from)) != std::string::npos; from = start) {
                const bool continued = std::exchange(dropping, false);
                const bool drop = continued || lf - start > kMaxLineBytes;
                std::string line;
                const std::string_view bytes = std::string_view(outBuf).substr(start, lf - start);
                // A long line mostly ends what was read: the buffer is handed over rather than copied.
                const bool handOver = !drop && start == 0 && lf + 1 == outBuf.size() &&
                                      bytes.size() >= kHandedOverLineBytes &&
                                      (options.rawLines || Text::isValidUtf8(bytes));
                if (handOver) {
                    outBuf.pop_back();
                    line = std::move(outBuf);
                    outBuf.clear();
                } else if (!drop && options.rawLines) {
                    line.assign(bytes);
                } else if (!drop) {
                    line = Text::sanitizeUtf8(bytes);
                }
                if (drop) lineDropped((continued ? std::exchange(droppedBytes, 0) : 0) + (lf - start));
                start = lf + 1;
                if (onLine && !drop) onLine(line);
            }
            outBuf.erase(0, start);
            if (dropping) {
                droppedBytes += outBuf.size();
                outBuf.clear();
            } else if (outBuf.size() > kMaxLineBytes) {
                dropping = true;
                droppedBytes = outBuf.size();
                outBuf.clear();
                outBuf.shrink_to_fit();
            }
        };

        for (;;) {
            auto now = SteadyClock::now();
            if (deadline && !result.timedOut && !exited && now >= *deadline) {
                result.timedOut = true;
                closeStdin();
                std::lock_guard lock(mutex_);
                for (const TimedSignal& s : options.timeoutSignals) {
                    if (s.after.count() <= 0)
                        signalGroupLocked(s.signal);
                    else
                        schedule_.push_back({now + s.after, s.signal});
                }
            }
            std::optional<SteadyClock::time_point> nextEvent;
            {
                std::lock_guard lock(mutex_);
                auto due = std::stable_partition(schedule_.begin(), schedule_.end(),
                                                 [&](const Scheduled& s) { return s.at > now; });
                for (auto it = due; it != schedule_.end(); ++it)
                    signalGroupLocked(it->signal);
                schedule_.erase(due, schedule_.end());
                for (const auto& s : schedule_)
                    if (!nextEvent || s.at < *nextEvent) nextEvent = s.at;
            }
            if (exited && ((stdoutFd_ < 0 && stderrFd_ < 0) || now >= exitedAt + options.drainAfterExit))
                break;
            if (deadline && !result.timedOut && !exited && (!nextEvent || *deadline < *nextEvent))
                nextEvent = *deadline;
            if (exited) {
                auto drainEnd = exitedAt + options.drainAfterExit;
                if (!nextEvent || drainEnd < *nextEvent) nextEvent = drainEnd;
            }
            int timeoutMs = -1;
            if (nextEvent) {
                auto left = std::chrono::ceil<milliseconds>(*nextEvent - now).count();
                timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            }

            struct pollfd fds[4];
            int count = 0, outIdx = -1, errIdx = -1, pidIdx = -1;
            if (stdoutFd_ >= 0) fds[outIdx = count++] = {stdoutFd_, POLLIN, 0};
            if (stderrFd_ >= 0) fds[errIdx = count++] = {stderrFd_, POLLIN, 0};
            if (!exited) fds[pidIdx = count++] = {pidfd_, POLLIN, 0};
            int wakeIdx = count++;
            fds[wakeIdx] = {wakeFd_, POLLIN, 0};
            int rc = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
            if (rc < 0) {
                if (errno == EINTR) continue;
                break; // cannot happen with valid descriptors; the child is killed below
            }
            if (fds[wakeIdx].revents) {
                uint64_t v;
                (void)::read(wakeFd_, &v, sizeof v);
            }
            if (outIdx >= 0 && fds[outIdx].revents) {
                char buf[kStdoutReadSize];
                ssize_t n = retryEintr([&] { return ::read(stdoutFd_, buf, sizeof buf); });
                if (n > 0 && options.onChunk) {
                    options.onChunk(1, std::string_view(buf, static_cast<size_t>(n)));
                } else if (n > 0) {
                    size_t from = outBuf.size();
                    reserveForLongLine(outBuf, static_cast<size_t>(n));
                    appendOutput(std::string_view(buf, static_cast<size_t>(n)));
                    deliverLines(from);
                } else if (n == 0 || errno != EAGAIN) {
                    closeFd(stdoutFd_);
                }
            }
            if (errIdx >= 0 && fds[errIdx].revents) {
                char buf[kStderrReadSize];
                ssize_t n = retryEintr([&] { return ::read(stderrFd_, buf, sizeof buf); });
                if (n > 0 && options.onChunk) {
                    options.onChunk(2, std::string_view(buf, static_cast<size_t>(n)));
                } else if (n > 0) {
                    if (errBuf.size() < options.stderrKeepLimit) errBuf.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EAGAIN) {
                    closeFd(stderrFd_);
                }
            }
            if (pidIdx >= 0 && fds[pidIdx].revents) {
                std::lock_guard lock(mutex_);
                if (exitedLocked()) {
                    exited = true;
                    exitedAt = SteadyClock::now();
                }
            }
        }

        if (!outBuf.empty() && !dropping) {
            std::string rest = options.rawLines ? std::move(outBuf) : Text::sanitizeUtf8(outBuf);
            outBuf.clear();
            if (!rest.empty() && onLine) onLine(rest);
        } else if (dropping) {
            lineDropped(droppedBytes + outBuf.size());
        }
        closeFd(stdoutFd_);
        closeFd(stderrFd_);
        {
            std::lock_guard lock(mutex_);
            // A tree we began to stop is finished off now that its leader is gone.
            if (!schedule_.empty() || !exited || options.killGroupOnExit) signalGroupLocked(SIGKILL);
            schedule_.clear();
            siginfo_t info{};
            retryEintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED); });
            reaped_ = true;
            result.status = info.si_status;
            result.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        }
        result.stderrText = Text::sanitizeUtf8(errBuf);
        return result;
    }

private:
    // Whether the child has exited, without reaping it (the zombie keeps its pid and group id reserved).
    bool exitedLocked() {
        siginfo_t info{};
        int rc = retryEintr(
            [&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT); });
        return rc == 0 && info.si_pid != 0;
    }

    void signalGroupLocked(int sig) {
        if (reaped_) return;
        if (::kill(-pid_, sig) != 0) pidfdSendSignal(pidfd_, sig);
    }

    void wake() {
        uint64_t one = 1;
        (void)::write(wakeFd_, &one, sizeof one);
    }

    const pid_t pid_;
    int pidfd_;
    std::mutex writeMutex_; // serialises writers so lines do not interleave
    std::mutex stdinMutex_; // guards stdinFd_
    int stdinFd_;
    int stdoutFd_, stderrFd_; // touched only by the thread in wait() and the destructor
    int wakeFd_;
    const std::string program_;
    // Its parent thread, whose end would kill the child: kept until the child is reaped.
    const std::shared_ptr<ProcessSpawner> spawner_;
    std::mutex mutex_; // guards schedule_ and reaped_
    std::vector<Scheduled> schedule_;
    bool reaped_ = false;
};

// The child's environment: the variables its caller gave, with PWD naming the folder the child starts in (programs take
// their project from PWD, and an inherited one names the gateway's folder) and no colour or terminal
// control asked for, since no child has a terminal: its text is read by a program, not a person.
std::vector<std::string> childEnvironment(const ProcessSpec& spec) {
    std::map<std::string, std::string> env = spec.environment;
    std::error_code ec;
    std::filesystem::path folder = spec.workingDirectory.empty()
                                       ? std::filesystem::current_path(ec)
                                       : std::filesystem::absolute(spec.workingDirectory, ec);
    std::string pwd = ec ? std::string() : folder.lexically_normal().string();
    while (pwd.size() > 1 && pwd.back() == '/')
        pwd.pop_back();
    if (!pwd.empty())
        env["PWD"] = pwd;
    else
        env.erase("PWD");
    env["NO_COLOR"] = "1";
    env["TERM"] = "dumb";
    env.erase("FORCE_COLOR");
    env.erase("CLICOLOR_FORCE");
    std::vector<std::string> strings;
    strings.reserve(env.size());
    for (const auto& [k, v] : env)
        strings.push_back(k + "=" + v);
    return strings;
}

class PosixProcessLauncher final : public ProcessLauncher {
public:
    Result<std::shared_ptr<Process>> spawn(const ProcessSpec& spec) override {
        const std::string context = "spawn " + spec.executable;
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        auto closeAll = [&] {
            for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]})
                closeFd(*fd);
        };
        if (spec.pipeStdin) {
            if (::pipe2(in, O_CLOEXEC) != 0) return Status::fromErrno(errno, context);
        } else {
            in[0] = retryEintr([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
            if (in[0] < 0) return Status::fromErrno(errno, context + ": /dev/null");
        }
        if (::pipe2(out, O_CLOEXEC) != 0 || (!spec.mergeStderr && ::pipe2(err, O_CLOEXEC) != 0)) {
            int e = errno;
            closeAll();
            return Status::fromErrno(e, context);
        }

        std::vector<std::string> envStrings = childEnvironment(spec);
        std::vector<char*> argv, envp;
        argv.push_back(const_cast<char*>(spec.executable.c_str()));
        for (const auto& a : spec.arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        ProcessSpawner::Request request;
        request.executable = spec.executable.c_str();
        request.argv = argv.data();
        request.envp = envp.data();
        request.standardInput = in[0];
        request.standardOutput = out[1];
        request.standardError = spec.mergeStderr ? out[1] : err[1];
        if (!spec.workingDirectory.empty()) request.workingDirectory = spec.workingDirectory.c_str();
        std::shared_ptr<ProcessSpawner> parent = spawner();
        Result<pid_t> spawned = parent->spawn(request);
        closeFd(in[0]);
        closeFd(out[1]);
        closeFd(err[1]);
        if (!spawned) {
            closeAll();
            return spawned.status();
        }
        const pid_t pid = *spawned;

        int pidfd = pidfdOpen(pid);
        int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pidfd < 0 || wakeFd < 0) {
            int e = errno;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            retryEintr([&] { return ::waitpid(pid, nullptr, 0); });
            if (pidfd >= 0) ::close(pidfd);
            if (wakeFd >= 0) ::close(wakeFd);
            closeAll();
            return Status::fromErrno(e, context + ": pidfd");
        }
        if (in[1] >= 0) setNonBlocking(in[1]);
        setNonBlocking(out[0]);
        if (err[0] >= 0) setNonBlocking(err[0]);
        return std::shared_ptr<Process>(std::make_shared<PosixProcess>(pid, pidfd, in[1], out[0], err[0],
                                                                       wakeFd, spec.executable, parent));
    }

private:
    // Started with the first child (many launchers never start one); each child holds it too, since its
    // thread must outlive them.
    std::shared_ptr<ProcessSpawner> spawner() {
        std::lock_guard lock(spawnerMutex_);
        if (!spawner_) spawner_ = ProcessSpawner::make();
        return spawner_;
    }
    std::mutex spawnerMutex_;
    std::shared_ptr<ProcessSpawner> spawner_; // guarded by spawnerMutex_
};

} // namespace

std::shared_ptr<ProcessLauncher> makePosixProcessLauncher() {
    return std::make_shared<PosixProcessLauncher>();
}

} // namespace zerva
