// The workspace git snapshot of a repository with 1,000 changed tracked files, against what git itself
// needs for the two runs that dominate it, `git status --porcelain` and `git diff --stat`, started here
// with a bare posix_spawn and read to the end. Prints the medians and their ratio (same run, same repo).
#include "core/spaces/SpaceWorkspaceGit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs git with `args` and reads its standard output to the end; the exit status or -1.
int spawnGit(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>("/usr/bin/git")};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double medianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::string pattern = (std::filesystem::temp_directory_path() / "zerva-git-bench-XXXXXX").string();
    const std::filesystem::path home = ::mkdtemp(pattern.data());
    ::setenv("HOME", home.c_str(), 1); // no user configuration of this machine
    const std::filesystem::path repo = home / "repo";
    std::filesystem::create_directories(repo / "src");
    const std::string r = repo.string();
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", r});
        return spawnGit(args);
    };
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Bench"});
    git({"config", "user.email", "bench@example.invalid"});
    for (int i = 0; i < 1000; ++i) {
        std::ofstream f(repo / "src" / ("file" + std::to_string(i) + ".cpp"));
        for (int line = 0; line < 40; ++line)
            f << "int value" << line << " = " << i << ";\n";
    }
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    for (int i = 0; i < 1000; ++i) {
        std::ofstream f(repo / "src" / ("file" + std::to_string(i) + ".cpp"), std::ios::app);
        f << "int changed = " << i << ";\n";
    }

    std::vector<double> snapshotMs, gitAloneMs;
    size_t changed = 0;
    for (int round = 0; round < rounds + 1; ++round) {
        auto t0 = Clock::now();
        auto snap = zerva::SpaceWorkspaceGit::snapshot(r);
        auto t1 = Clock::now();
        git({"status", "--porcelain"});
        git({"diff", "--stat"});
        auto t2 = Clock::now();
        if (!snap) {
            std::fprintf(stderr, "no snapshot\n");
            return 1;
        }
        changed =
            static_cast<size_t>(std::count(snap->statusShort.begin(), snap->statusShort.end(), '\n')) + 1;
        if (round == 0) continue; // warms the file system cache and git's index stat data
        snapshotMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        gitAloneMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double snap = medianMs(snapshotMs), alone = medianMs(gitAloneMs);
    std::printf("changed files in snapshot           %zu\n", changed);
    std::printf("snapshot (4 git runs)       median %8.1f ms\n", snap);
    std::printf("status --porcelain + diff --stat    %8.1f ms\n", alone);
    std::printf("ratio snapshot / git alone          %8.2f\n", snap / alone);
    std::filesystem::remove_all(home);
    return 0;
}
