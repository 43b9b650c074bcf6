/*
 * Starts a program through two forks and reports whether the second one worked. The caller
 * prepares all strings and /dev/null, the middle process opens a new session and forks again, and
 * the grandchild resets its signals and descriptors before execve. The middle process's exit code
 * is the only news that comes back, so success does not prove that execve worked: its failure ends
 * in an exit 127 that nobody reads.
 */
#include "app/services/DetachedLauncher.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zerva {
namespace {

class PosixDetachedLauncher final : public DetachedLauncher {
public:
    Status launch(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment) override {
        // Everything the children need is made before the fork: after it only async-signal-safe calls.
        std::vector<std::string> envStrings;
        // The map is the program's whole environment: nothing is inherited, and an empty map gives
        // an empty one.
        for (const auto& [key, value] : environment)
            envStrings.push_back(key + "=" + value);
        std::vector<char*> argv{const_cast<char*>(executable.c_str())};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        // Pointers are taken only once envStrings is complete, since its growth could move the
        // strings.
        for (std::string& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0) return Status::fromErrno(errno, "launch " + executable + ": /dev/null");

        const pid_t middle = ::fork();
        if (middle < 0) {
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(devNull);
            return Status::fromErrno(e, "launch " + executable);
        }
        if (middle == 0) {
            if (::setsid() < 0) ::_exit(127);
            const pid_t program = ::fork();
            // The middle process ends here and orphans the program. Not being the session leader,
            // the program cannot gain a controlling terminal by opening one.
            if (program != 0) ::_exit(program < 0 ? 127 : 0);
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            // Ignored signals would stay ignored across execve. SIGKILL and SIGSTOP refuse the
            // change, which does no harm.
            for (int sig = 1; sig < NSIG; ++sig)
                ::sigaction(sig, &defaults, nullptr);
            // The signal mask also survives execve, so a signal blocked in the calling thread
            // would stay blocked in the program.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            ::execve(executable.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(devNull);
        // The middle process exits right after its fork.
        int status = 0;
        // Waits for this one pid, so the app's other children are left for their own owners to
        // reap.
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return Status::error(Status::Code::ioError, "launch " + executable + ": the detaching fork failed");
        return Status::success();
    }
};

} // namespace

std::shared_ptr<DetachedLauncher> makeDetachedLauncher() { return std::make_shared<PosixDetachedLauncher>(); }

} // namespace zerva
