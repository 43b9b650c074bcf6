/*
 * Keeps a tunnel program running and publishes the public URL it prints. One worker thread runs
 * the loop in run(): choose a program, spawn it, read its output until it ends, clear its URL from
 * the host's status, pause, and try again. lifecycleMutex_ puts start() and stop() in sequence,
 * while mutex_ guards only process_, the program that stop() must end. Status changes go through
 * the host, whose callback runs under the manager's lock, so everything slow is gathered before
 * it.
 */
#include "core/net/ReverseTunnelSupervisor.hpp"

#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/net/NetworkInfo.hpp"
#include "core/rpc/Framing.hpp"
#include "core/safety/SafetyClock.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>

extern char** environ;

namespace zerva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kLaunchFailurePause{5};
constexpr int kPauseStepSeconds = 3;
constexpr int kMaxPauseSeconds = 20;

// The tunnel program gets this process's environment as it is.
std::map<std::string, std::string> ownEnvironment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view kv(*entry);
        size_t eq = kv.find('=');
        // Splits at the first "=", so "A=b=c" gives "A" the value "b=c". An entry without "=" is
        // skipped, and of two entries with one name the first is kept.
        if (eq != std::string_view::npos)
            env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

// Every character but a letter or digit taken literally (a backslash before punctuation is always a
// literal in PCRE2).
std::string escapeRegex(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) out += '\\';
        out += c;
    }
    return out;
}

bool sleepOnRealClock(milliseconds pause, std::stop_token stop) {
    return makeSystemSafetyClock()->sleepUntil(Dates::now() + pause, stop);
}

// The port an absolute URL names after its host, or none when it names none or is no URL.
std::optional<int64_t> urlPort(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t hostEnd = 0;
    if (!authority.empty() && authority.front() == '[') {
        hostEnd = authority.find(']');
        if (hostEnd == std::string_view::npos) return std::nullopt;
    }
    size_t colon = authority.find(':', hostEnd);
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parseDecimalInteger(authority.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    return port;
}

std::string portText(int64_t port) {
    return std::to_string(port);
}

} // namespace

ReverseTunnelSupervisor::ReverseTunnelSupervisor(ReverseTunnelHost& host)
    : ReverseTunnelSupervisor(host, Options()) {}

std::function<std::unique_ptr<ReverseTunnel>(ReverseTunnelHost&)>
ReverseTunnelSupervisor::factory(Options options) {
    // Each host gets its own copy of the options, so the factory can be called more than once.
    return [options = std::move(options)](ReverseTunnelHost& host) -> std::unique_ptr<ReverseTunnel> {
        return std::make_unique<ReverseTunnelSupervisor>(host, options);
    };
}

std::string_view ReverseTunnelSupervisor::providerLabel(std::string_view publicURL) {
    // The leading dot makes the domain match only after another label. This static method goes by
    // the constant, not by a domain set in Options.
    const std::string domain = "." + std::string(kCloudflaredURLDomain);
    return Text::asciiLower(publicURL).find(domain) != std::string::npos ? kCloudflaredLabel : kSSHLabel;
}

ReverseTunnelSupervisor::ReverseTunnelSupervisor(ReverseTunnelHost& host, Options options)
    : host_(host), options_(std::move(options)) {
    // Empty functions are filled in here, so the rest of the class calls them without a check.
    if (!options_.findCloudflared)
        options_.findCloudflared = [] { return LocalAgentEnvironment::findExecutable("cloudflared"); };
    if (!options_.launcher) options_.launcher = makePosixProcessLauncher();
    if (!options_.sleep) options_.sleep = sleepOnRealClock;
    if (!options_.now) options_.now = Dates::now;
}

ReverseTunnelSupervisor::~ReverseTunnelSupervisor() {
    // The worker uses this object's members, so it has to be joined before they are destroyed.
    stop();
}

void ReverseTunnelSupervisor::start(ReverseTunnelLaunch launch) {
    std::lock_guard lifecycle(lifecycleMutex_);
    // The old worker is joined before the new one starts, so two workers never share process_.
    stopLocked();
    thread_ = std::jthread(
        [this, launch = std::move(launch)](std::stop_token stop) mutable { run(stop, std::move(launch)); });
}

void ReverseTunnelSupervisor::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    stopLocked();
}

void ReverseTunnelSupervisor::stopLocked() {
    if (thread_.joinable()) {
        // The request comes first so that run() starts no further program; ending the current one
        // then lets the worker's wait return, and the join can finish. The join happens with
        // lifecycleMutex_ held, so code on the worker must not call start() or stop().
        thread_.request_stop();
        std::shared_ptr<Process> process;
        {
            std::lock_guard lock(mutex_);
            process = std::move(process_);
        }
        // mutex_ is already released, so isProgramRunning() is not held up while the program ends.
        if (process) process->terminateGracefully(milliseconds(0), options_.killAfter);
        thread_.join();
        thread_ = {};
    }
    // Done after the join, when the worker can no longer publish a URL. It also runs when there
    // was no worker.
    clearStaleTunnelURL();
}

bool ReverseTunnelSupervisor::isProgramRunning() const {
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(mutex_);
        process = process_;
    }
    return process && process->running();
}

ReverseTunnelSupervisor::Program
ReverseTunnelSupervisor::chooseProgram(const ReverseTunnelLaunch& launch) const {
    // Only the program's forwarding target uses forwardPort; the URLs in the status use
    // launch.port.
    const std::string forward = portText(launch.forwardPort > 0 ? launch.forwardPort : launch.port);
    Program program;
    std::string pattern;
    program.spec.environment = ownEnvironment();
    // One pipe keeps the program's lines in the order written, whichever stream it writes them to.
    program.spec.mergeStderr = true;
    // cloudflared is preferred when it is found, and ssh is the fallback.
    if (std::optional<std::string> cloudflared = options_.findCloudflared()) {
        program.label = kCloudflaredLabel;
        program.spec.executable = *cloudflared;
        program.spec.arguments = {"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:" + forward};
        // A whole host name, not the start of a longer one or of a path: error lines name the service's
        // own API URLs under the same domain, and those hosts are no tunnel of ours.
        pattern = "https://([A-Za-z0-9-]+)\\." + escapeRegex(options_.cloudflaredURLDomain) + "(?![A-Za-z0-9.-])";
        program.refusedHostLabels = {"api"};
    } else {
        program.label = kSSHLabel;
        // BatchMode keeps ssh from waiting for a password nobody can type. ExitOnForwardFailure
        // ends it when the remote forwarding is refused, and the keep-alive settings end it after
        // about 45 seconds (3 times 15) without an answer, so that run() can start a new one.
        program.spec.executable = options_.sshPath;
        // A host key seen first is recorded in the user's known-hosts file; a changed one is refused.
        program.spec.arguments = {"-T",
                                  "-o",
                                  "StrictHostKeyChecking=accept-new",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "ConnectTimeout=10",
                                  "-o",
                                  "ServerAliveInterval=15",
                                  "-o",
                                  "ServerAliveCountMax=3",
                                  "-o",
                                  "ExitOnForwardFailure=yes",
                                  "-R",
                                  "80:127.0.0.1:" + forward,
                                  options_.sshDestination};
        pattern = "https://([A-Za-z0-9.-]+)\\." + escapeRegex(options_.sshURLDomain) + "(?![A-Za-z0-9.-])";
    }
    // If the pattern does not compile, urlPattern stays empty and findURL() finds nothing, so the
    // program runs without a URL being published.
    if (Result<Regex> compiled = Regex::compile(pattern, Regex::caseInsensitive))
        program.urlPattern = *compiled;
    return program;
}

std::optional<std::string> ReverseTunnelSupervisor::Program::findURL(std::string_view line) const {
    if (!urlPattern) return std::nullopt;
    for (const Regex::Match& match : urlPattern->findAll(line)) {
        // The pattern ignores case, so the label is lower-cased before the comparison. A refused
        // match does not end the search: a later URL on the same line can still be taken.
        const std::string label = Text::asciiLower(match.group(1));
        if (std::find(refusedHostLabels.begin(), refusedHostLabels.end(), label) != refusedHostLabels.end())
            continue;
        return std::string(match.group(0));
    }
    return std::nullopt;
}

void ReverseTunnelSupervisor::run(std::stop_token stop, ReverseTunnelLaunch launch) {
    int attempt = 0; // programs in a row that ended without a URL, or 1 after one that had one
    while (!stop.stop_requested() && host_.isRunning()) {
        // Chosen again on each pass, so a cloudflared that was installed or removed since the last
        // one is taken into account.
        Program program = chooseProgram(launch);
        Result<std::shared_ptr<Process>> spawned = options_.launcher->spawn(program.spec);
        if (!spawned) {
            host_.log(PylonLogEntry::Level::warning, "穿透隧道启动失败：" + spawned.status().description());
            // A failed launch waits a fixed 5 seconds and leaves attempt as it was.
            if (!options_.sleep(kLaunchFailurePause, stop)) return;
            continue;
        }
        std::shared_ptr<Process> process = *spawned;
        bool cancelled = false;
        {
            // stop() asks for the stop before it takes process_ out, so a program is either handed to it
            // here or seen as unwanted now.
            std::lock_guard lock(mutex_);
            if (stop.stop_requested())
                cancelled = true;
            else
                process_ = process;
        }
        if (cancelled) {
            // This program was never put in process_, so stopLocked() cannot see it, and the
            // worker has to end it and wait for it itself.
            process->terminateGracefully(milliseconds(0), options_.killAfter);
            process->wait({}, {.killGroupOnExit = true});
            return;
        }

        const bool published = superviseProgram(*process, program, launch, stop);
        {
            std::lock_guard lock(mutex_);
            // stopLocked() may already have taken the program out, in which case there is nothing
            // to reset.
            if (process_ == process) process_.reset();
        }
        // Clears the URL before the pause, so the status does not offer a dead tunnel while
        // waiting.
        clearStaleTunnelURL();
        if (stop.stop_requested() || !host_.isRunning()) return;

        // Past the longest pause a higher count changes nothing; the cap keeps it from overflowing.
        attempt = published ? 1 : std::min(attempt + 1, kMaxPauseSeconds);
        // Programs that end without a URL are followed by pauses of 3, 6, 9, 12, 15, 18 and then
        // 20 seconds. After one that had a URL the pause is 3 again.
        const int pause = std::min(kPauseStepSeconds * attempt, kMaxPauseSeconds);
        host_.log(PylonLogEntry::Level::warning,
                  program.label + "连接断开，" + std::to_string(pause) + " 秒后自动重建…");
        if (!options_.sleep(seconds(pause), stop)) return;
    }
}

bool ReverseTunnelSupervisor::superviseProgram(Process& process, const Program& program,
                                               const ReverseTunnelLaunch& launch, std::stop_token stop) {
    // Output arrives in chunks that can break anywhere; the splitter holds an unfinished line
    // until its line feed comes, so a URL cut across two chunks is still matched whole.
    rpc::LineSplitter splitter(options_.maxLineBytes);
    bool published = false;

    ProcessWaitOptions wait;
    wait.killGroupOnExit = true; // nothing of a tunnel outlives its program
    wait.onChunk = [&](int, std::string_view bytes) {
        for (const std::string& raw : splitter.feed(bytes)) {
            // Later lines are still split, never matched again.
            if (published) continue;
            const std::string line = Text::sanitizeUtf8(raw);
            if (line.empty()) continue;
            std::optional<std::string> url = program.findURL(line);
            if (!url) continue;
            // Set even when a stop keeps the URL from being published: the result says that a URL
            // was seen, which is what run() bases its pause on.
            published = true;
            if (!stop.stop_requested()) publish(*url, program, launch);
        }
    };
    // Bytes after the last line feed are dropped with the program: a URL it never finished is no tunnel.
    process.wait({}, wait);
    return published;
}

void ReverseTunnelSupervisor::publish(const std::string& publicURL, const Program& program,
                                      const ReverseTunnelLaunch& launch) {
    const int64_t port = launch.port;
    const std::string portSuffix = ":" + portText(port);
    // The addresses are looked up now, because they may have changed since the launch was
    // requested. This and the lookups below stay outside changeStatus(), whose callback must not
    // block or call out.
    const std::string lanURL = "http://" + NetworkInfo::preferredLANHost() + portSuffix;
    std::optional<std::string> ipv6URL;
    if (std::vector<std::string> v6 = NetworkInfo::globalIPv6Addresses(); !v6.empty())
        ipv6URL = "http://[" + v6.front() + "]" + portSuffix;
    // The launch's URL is only the fallback: the first local address marked as Tailscale replaces
    // it.
    std::optional<std::string> tailscaleURL = launch.tailscaleURL;
    for (const NetworkAddressInfo& address : NetworkInfo::localIPv4Addresses()) {
        if (address.isTailscale) {
            tailscaleURL = "http://" + address.ip + portSuffix;
            break;
        }
    }
    const ReverseTunnelHost::P2PInfo p2pInfo = host_.currentP2PInfo();
    const Timestamp now = options_.now();

    const bool stored = host_.changeStatus(
        [&](const NATTraversalStatus& current, bool running) -> std::optional<NATTraversalStatus> {
            // A stopped manager shows the idle status; a URL read just before the stop must not replace it.
            if (!running) return std::nullopt;
            // Starts from a fresh status, so only the mapped URL carries over from the current
            // one; a field not set below returns to its default.
            NATTraversalStatus status;
            status.state = NATTraversalStatus::Tunneled{program.label, publicURL};
            status.localPort = port;
            status.lanEndpointURL = lanURL;
            status.ipv6EndpointURL = ipv6URL;
            status.mappedEndpointURL = current.mappedEndpointURL;
            status.tunnelEndpointURL = publicURL;
            status.tailscaleEndpointURL = tailscaleURL;
            status.customPublicURL = launch.customURL;
            status.p2pInfo = p2pInfo;
            status.updatedAt = now;
            return status;
        });
    // Logged after changeStatus() has returned, since log() must not be called with the manager's
    // lock held.
    if (stored)
        host_.log(PylonLogEntry::Level::success,
                  program.label + "已建立（" + launch.reason + "）：" + publicURL);
}

void ReverseTunnelSupervisor::clearStaleTunnelURL() {
    const Timestamp now = options_.now();
    host_.changeStatus([&](const NATTraversalStatus& current, bool running) {
        return withoutTunnelURL(current, running, now);
    });
}

std::optional<NATTraversalStatus> ReverseTunnelSupervisor::withoutTunnelURL(const NATTraversalStatus& current,
                                                                            bool running, Timestamp now) {
    // Without a tunnel URL nothing is stored, so clearing twice, or before anything was published,
    // changes no status and announces nothing.
    if (!current.tunnelEndpointURL) return std::nullopt;
    NATTraversalStatus status = current;
    status.tunnelEndpointURL.reset();
    status.updatedAt = now;
    std::optional<std::string> host;
    if (current.mappedEndpointURL && !current.mappedEndpointURL->empty())
        host = httpURLHost(*current.mappedEndpointURL);
    if (host && !host->empty())
        status.state = NATTraversalStatus::Mapped{
            "UPnP/NAT-PMP", *host, urlPort(*current.mappedEndpointURL).value_or(current.localPort)};
    else if (running)
        status.state = NATTraversalStatus::Probing{};
    else
        status.state = NATTraversalStatus::Idle{};
    return status;
}

} // namespace zerva
