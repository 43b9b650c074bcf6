#include "platform/ProcessSpawner.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zerva {

namespace {

// The child runs on a stack of its own while it shares our memory, as glibc's posix_spawn does.
constexpr size_t kChildStackBytes = 256 * 1024;

struct ChildArgs {
    const ProcessSpawner::Request* request;
    pid_t parent;
    int error; // set by the child when it fails before or at its exec
};

// The kernel's own sigaction layout: the child calls the kernel directly, never a library wrapper that a
// sanitizer may intercept while our memory is shared.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// Between the clone and the exec only system calls: no allocation, no lock, no sanitizer hook. Every
// signal is blocked here (the spawner thread blocks them all), so no handler of ours runs in the child.
#if defined(__clang__)
#define ZERVA_NO_SANITIZERS __attribute__((no_sanitize("address", "undefined", "thread", "coverage")))
#else
#define ZERVA_NO_SANITIZERS __attribute__((no_sanitize("address", "undefined", "thread")))
#endif
ZERVA_NO_SANITIZERS int childMain(void* raw) {
    auto* args = static_cast<ChildArgs*>(raw);
    const ProcessSpawner::Request& r = *args->request;
    const KernelSigaction defaults{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            (void)::syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof(unsigned long));
    int lifted[3];
    const int sources[3] = {r.standardInput, r.standardOutput, r.standardError};
    if (::syscall(SYS_setpgid, 0, 0) != 0) goto failed;
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
    // The gateway died before the signal was armed: the child must not run without it.
    if (::syscall(SYS_getppid) != args->parent) {
        args->error = ESRCH;
        ::syscall(SYS_exit, 127);
    }
    // Lifted above the three first, so that one of them in a low slot is not overwritten by another.
    for (int i = 0; i < 3; ++i)
        if ((lifted[i] = static_cast<int>(::syscall(SYS_fcntl, sources[i], F_DUPFD, 3))) < 0) goto failed;
    for (int i = 0; i < 3; ++i)
        if (::syscall(SYS_dup3, lifted[i], i, 0) < 0) goto failed;
    (void)::syscall(SYS_close_range, 3, ~0u, 0);
    if (r.workingDirectory && ::syscall(SYS_chdir, r.workingDirectory) != 0) goto failed;
    {
        const unsigned long none = 0;
        (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    }
    ::syscall(SYS_execve, r.executable, r.argv, r.envp);
failed:
    args->error = errno != 0 ? errno : EIO;
    ::syscall(SYS_exit, 127);
    return 127;
}

} // namespace

std::shared_ptr<ProcessSpawner> ProcessSpawner::make() {
    return std::shared_ptr<ProcessSpawner>(new ProcessSpawner());
}

ProcessSpawner::ProcessSpawner() : thread_([this] { run(); }) {}

ProcessSpawner::~ProcessSpawner() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

Result<pid_t> ProcessSpawner::spawn(const Request& request) {
    std::lock_guard one(callers_);
    Result<pid_t> result = Status::error(Status::Code::ioError, "spawn: not started");
    std::unique_lock lock(mutex_);
    job_ = [&] {
        if (!stack_) {
            result = Status::fromErrno(ENOMEM, std::string("spawn ") + request.executable + ": stack");
            return;
        }
        ChildArgs args{&request, ::getpid(), 0};
        const pid_t pid = ::clone(childMain, static_cast<char*>(stack_) + kChildStackBytes,
                                  CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
        if (pid < 0) {
            result = Status::fromErrno(errno, std::string("spawn ") + request.executable);
            return;
        }
        if (args.error != 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            result = Status::fromErrno(args.error, std::string("spawn ") + request.executable);
            return;
        }
        result = pid;
    };
    jobDone_ = false;
    wake_.notify_all();
    wake_.wait(lock, [&] { return jobDone_; });
    return result;
}

void ProcessSpawner::run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    std::unique_lock lock(mutex_);
    stack_ = stack == MAP_FAILED ? nullptr : stack;
    for (;;) {
        wake_.wait(lock, [&] { return job_ || stopping_; });
        if (!job_) break;
        std::function<void()> job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        job();
        lock.lock();
        jobDone_ = true;
        wake_.notify_all();
    }
    if (stack_) ::munmap(stack_, kChildStackBytes);
    stack_ = nullptr;
}

} // namespace zerva
