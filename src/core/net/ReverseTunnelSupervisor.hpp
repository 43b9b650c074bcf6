#pragma once
// Gives the gateway a public HTTPS URL through a tunnel program that connects out to a public tunnel
// service: runs the program on a thread of its own, publishes the first URL it prints in the host's status,
// and starts it again with growing pauses whenever it ends. cloudflared's quick tunnel when it is on PATH
// (looked up before every launch), else ssh with a remote forward. The program forwards to the server's
// tunnel listener, never to the gateway port, so tunnel traffic never gets loopback or LAN trust.
// Thread rule: start(), stop() and isProgramRunning() may be called from any thread, but never with a lock
// of the host held and never from the host's callbacks on the supervisor's own thread (stop() joins it).
// The host must outlive the supervisor.
#include "core/net/ReverseTunnelHost.hpp"
#include "platform/Dates.hpp"
#include "platform/Process.hpp"
#include "platform/Regex.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zerva {

class ReverseTunnelSupervisor final : public ReverseTunnel {
public:
    // The public services. cloudflared's quick tunnels are named under kCloudflaredURLDomain; the ssh
    // service takes anonymous remote forwards at kSSHDestination and names them under kSSHURLDomain.
    static constexpr std::string_view kCloudflaredURLDomain = "trycloudflare.com";
    static constexpr std::string_view kSSHDestination = "nokey@localhost.run";
    static constexpr std::string_view kSSHURLDomain = "lhr.life";
    static constexpr std::string_view kCloudflaredLabel = "Cloudflare 穿透";
    static constexpr std::string_view kSSHLabel = "自动穿透隧道";

    // Waits `pause` or until `stop` is requested; false when the wait was cut short.
    using Sleeper = std::function<bool(std::chrono::milliseconds pause, std::stop_token stop)>;

    struct Options {
        // The cloudflared program, or none: ssh is used then. Default: findExecutable("cloudflared").
        std::function<std::optional<std::string>()> findCloudflared;
        std::string sshPath = "/usr/bin/ssh";
        std::string cloudflaredURLDomain{kCloudflaredURLDomain};
        std::string sshDestination{kSSHDestination};
        std::string sshURLDomain{kSSHURLDomain};
        std::shared_ptr<ProcessLauncher> launcher; // default: makePosixProcessLauncher()
        Sleeper sleep;                             // default: a cancellable wait on the real clock
        std::function<Timestamp()> now;            // default: Dates::now
        // A longer output line is dropped whole: a URL line is short, and a program must not make us
        // buffer without limit.
        size_t maxLineBytes = 16384;
        // After stop()'s SIGTERM, how long the program's group has before SIGKILL.
        std::chrono::milliseconds killAfter{1000};
    };

    // One launch: the program, its exact argument vector and what it prints when the tunnel is up.
    struct Program {
        std::string label; // the provider label of the published status and the log lines
        ProcessSpec spec;
        // What the program prints once its tunnel is up, matched ignoring letter case; none when the
        // configured domain gave no valid pattern, so that no URL is ever found.
        std::optional<Regex> urlPattern;
        // Host names under the domain that belong to the service itself (its API), never a tunnel.
        std::vector<std::string> refusedHostLabels;
        // The first public URL in one line of the program's output.
        std::optional<std::string> findURL(std::string_view line) const;
    };

    // What a NAT traversal manager is given to run this supervisor.
    static std::function<std::unique_ptr<ReverseTunnel>(ReverseTunnelHost&)> factory(Options options);
    // The provider label a published tunnel URL goes with.
    static std::string_view providerLabel(std::string_view publicURL);

    explicit ReverseTunnelSupervisor(ReverseTunnelHost& host);
    ReverseTunnelSupervisor(ReverseTunnelHost& host, Options options);
    ~ReverseTunnelSupervisor() override; // stop()
    ReverseTunnelSupervisor(const ReverseTunnelSupervisor&) = delete;
    ReverseTunnelSupervisor& operator=(const ReverseTunnelSupervisor&) = delete;

    void start(ReverseTunnelLaunch launch) override;
    // Cancels the supervisor, sends the program's group SIGTERM (SIGKILL `killAfter` later), reaps it and
    // joins the thread; then removes a published tunnel URL from the host's status. Returns within about
    // `killAfter` plus the time the program's output takes to close.
    void stop() override;
    bool isProgramRunning() const override;

    // The program the next launch would run: cloudflared when found, else ssh.
    Program chooseProgram(const ReverseTunnelLaunch& launch) const;

    // The status once the tunnel URL is gone, or none when `current` has no tunnel URL: a parsable mapped
    // URL gives "UPnP/NAT-PMP" with its host and port (the local port when it names none), else probing
    // while the host runs and idle when it does not.
    static std::optional<NATTraversalStatus> withoutTunnelURL(const NATTraversalStatus& current, bool running,
                                                              Timestamp now);

private:
    void stopLocked(); // with lifecycleMutex_ held
    void run(std::stop_token stop, ReverseTunnelLaunch launch);
    // Reads the program's output until it has ended and is reaped; whether it published a URL.
    bool superviseProgram(Process& process, const Program& program, const ReverseTunnelLaunch& launch,
                          std::stop_token stop);
    void publish(const std::string& publicURL, const Program& program, const ReverseTunnelLaunch& launch);
    void clearStaleTunnelURL();

    ReverseTunnelHost& host_;
    Options options_;
    std::mutex lifecycleMutex_; // serialises start() and stop(); never taken by the supervisor thread
    std::jthread thread_;       // guarded by lifecycleMutex_
    mutable std::mutex mutex_;  // guards process_
    std::shared_ptr<Process> process_;
};

} // namespace zerva
