#pragma once
// Runs a helper program for a test with a bounded wait: its standard output is collected, and a program that
// overruns its deadline is killed. Waits on process exit through a pidfd, never by sleeping.
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zerva::testing {

struct ProgramResult {
    int exitStatus = -1; // -1: not started, killed or timed out
    std::string output;  // standard output
};

inline int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits until process `pid` (any process) has ended; false when the deadline passes first.
inline bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    int fd = openPidfd(pid);
    if (fd < 0) return errno == ESRCH; // already gone
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    return rc > 0;
}

// With `captureOutput` off, standard output and error go to /dev/null: a program that leaves a daemon behind
// must not hand it our pipes (nor the test runner's).
inline ProgramResult runProgram(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                bool captureOutput = true) {
    ProgramResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    if (!captureOutput) {
        timedOut = !waitForExit(pid, timeout);
        ::close(out[0]);
        if (timedOut) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        return result;
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            timedOut = rc == 0;
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break; // end of output: the program closed it or ended
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (timedOut || !waitForExit(pid, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

} // namespace zerva::testing
