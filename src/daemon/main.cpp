// zervad: builds the gateway over the stores in the data root and runs one of three roads: the MCP server
// over standard input and output (--mcp), the agent listing (--scan), or the gateway until
// SIGINT/SIGTERM/SIGHUP.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/discovery/LocalAgentScan.hpp"
#include "core/mcp/ZervaMCPServer.hpp"
#include "core/net/CloudE2EERelayClient.hpp"
#include "core/net/NetworkInfo.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/spaces/RoomFileLease.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "core/storage/SpaceHiddenSessionRegistry.hpp"
#include "core/storage/TranscriptIndexer.hpp"
#include "daemon/MCPSpaceRooms.hpp"
#include "daemon/TerminationSignals.hpp"
#include "daemon/ZervaCLI.hpp"
#include "platform/DamagedFile.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Text.hpp"
#include "server/BonjourAdvertiser.hpp"
#include "server/ConfigFileWatch.hpp"
#include "server/GatewayProcess.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "server/ListenAddress.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <unistd.h>

using namespace zerva;

namespace {

// How long stopping waits for interrupted turns to end (their children are killed within 1.5 s).
constexpr std::chrono::seconds kTurnStopGrace{5};
constexpr std::chrono::milliseconds kLeasePoll{200};
// How long the banner waits for the network announcement's first outcome, so that its log line comes first.
constexpr std::chrono::seconds kAdvertiserFirstWordWait{3};

// The data root's lease for this gateway: at once, or after a `zervad --mcp` has finished its room turns.
// None (and a printed reason) when another gateway (zervad or the desktop app) uses the data root or a
// signal ends the wait.
std::optional<RoomFileLease> leaseRoomFiles(const Path& dataRoot, TerminationSignals& signals,
                                            const LogCallback& printer, std::string& failure) {
    bool announced = false;
    int unheldRefusals = 0;
    for (;;) {
        if (auto lease = RoomFileLease::tryAcquire(dataRoot, RoomFileLease::kGatewayRole,
                                                   RoomFileLease::kDaemonProgram)) {
            if (const Status& written = lease->holderWritten(); !written.ok())
                printer(PylonLogEntry::make(PylonLogEntry::Level::warning, "Space",
                                            RoomFileLease::writeFailureText(written)));
            return lease;
        }
        std::optional<RoomFileLease::Holder> holder = RoomFileLease::currentHolder(dataRoot);
        // Nobody holds it and still it cannot be taken: the file cannot be opened (never a race 3 times).
        if (!holder && ++unheldRefusals >= 3) {
            const Status why = RoomFileLease::openFailure(dataRoot);
            failure = why.ok() ? "无法打开 " + (dataRoot / RoomFileLease::kFileName).string() : why.message();
            return std::nullopt;
        }
        if (holder) unheldRefusals = 0;
        if (holder && holder->role == RoomFileLease::kGatewayRole) {
            failure = "另一个 Zerva 网关（pid " + std::to_string(holder->pid) + "）正在使用数据目录 " +
                      dataRoot.string();
            return std::nullopt;
        }
        if (!announced && holder && holder->role == RoomFileLease::kMCPRole) {
            announced = true;
            printer(PylonLogEntry::make(PylonLogEntry::Level::warning, "Space",
                                        "等待 zervad --mcp（pid " + std::to_string(holder->pid) +
                                            "）结束它在协作空间中的任务…"));
        }
        if (signals.waitFor(kLeasePoll)) return std::nullopt;
    }
}

int run(const std::vector<std::string>& arguments) {
    // Read before anything touches the data root: a bad value or a request for help writes nothing.
    std::optional<ZervaCLI::Options> options = ZervaCLI::parseOptions(arguments);
    if (!options) {
        ZervaCLI::writeLine(stderr, ZervaCLI::kInvalidPortMessage);
        return 2;
    }
    if (options->help) {
        ZervaCLI::writeLines(stdout, ZervaCLI::usage(ConfigStore::defaultDirectory().string()));
        return 0;
    }
    if (options->version) {
        ZervaCLI::writeLine(stdout, ZervaCLI::versionLine());
        return 0;
    }
    if (std::string unknown = ZervaCLI::unknownOptionsLine(*options); !unknown.empty())
        ZervaCLI::writeLine(stderr, unknown);
    const bool mcpMode = options->mcp;
    const bool scanMode = options->scan;
    // The gateway catches SIGINT, SIGTERM and SIGHUP before it loads anything, so one that comes during
    // start-up ends the run as soon as loading is done instead of being lost.
    std::optional<TerminationSignals> gatewaySignals;
    if (!mcpMode && !scanMode) gatewaySignals.emplace();

    // Standard output belongs to the JSON-RPC answers in MCP mode, so log lines go to standard error there.
    std::FILE* logStream = mcpMode ? stderr : stdout;
    LogCallback printer = [logStream](const PylonLogEntry& entry) {
        ZervaCLI::writeLine(logStream, ZervaCLI::logLine(entry));
    };
    const Path dataRoot = ConfigStore::defaultDirectory();
    // A data root that cannot be made is said once with the system's reason, not as each write's missing
    // file; the gateway cannot run without its files, the other roads go on from memory.
    // Made private before anything is written in it; a failure the lines below do not say is said here.
    const std::vector<std::string> privacy = GatewayProcess::keepDataRootPrivate(dataRoot);
    std::error_code made;
    const bool rootMissing = !std::filesystem::create_directories(dataRoot, made) && made;
    if (rootMissing) {
        const std::string reason = "无法创建数据目录 " + dataRoot.string() + "：" + made.message();
        if (!mcpMode && !scanMode) {
            ZervaCLI::writeLine(stderr, "Failed to start server: " + reason);
            return 1;
        }
        printer(PylonLogEntry::make(PylonLogEntry::Level::error, "Storage", reason));
    } else {
        for (const std::string& problem : privacy)
            printer(PylonLogEntry::make(PylonLogEntry::Level::warning, "Storage", problem));
    }
    // The gateway takes the data root before any store reads or writes it, so one that is refused beside
    // another gateway leaves every file as that one keeps it. Held until the process ends.
    std::optional<RoomFileLease> roomLease;
    if (gatewaySignals) {
        std::string leaseFailure;
        roomLease = leaseRoomFiles(dataRoot, *gatewaySignals, printer, leaseFailure);
        if (!roomLease) {
            if (leaseFailure.empty()) return 0; // a signal ended the wait
            ZervaCLI::writeLine(stderr, "Failed to start server: " + leaseFailure);
            return 1;
        }
    }
    // A FIFO or a device in place of a data file is moved aside before any store opens it.
    for (const std::string& line : keepSpecialDataFilesAside(dataRoot))
        printer(PylonLogEntry::make(PylonLogEntry::Level::warning, "Storage", line));
    auto configStore = std::make_shared<ConfigStore>();
    if (const auto& kept = configStore->keptAside())
        printer(
            PylonLogEntry::make(PylonLogEntry::Level::warning, "Storage", ConfigStore::keptAsideText(*kept)));
    // The sessions are read beside the rest of the start (the sink below is set before the load runs);
    // operations during the load wait for it.
    auto sessionStore = std::make_shared<SessionStore>(std::nullopt, nullptr, SessionStore::Loading::later);
    std::shared_ptr<AgentExecutionCoordinator> coordinator = AgentExecutionCoordinator::make();
    // Without the folder every write fails for the reason said above.
    auto logWriteError = [printer, rootMissing](const Status& failure) {
        if (rootMissing) return;
        printer(
            PylonLogEntry::make(PylonLogEntry::Level::error, "Storage", "写入失败：" + failure.message()));
    };
    configStore->setOnWriteError(logWriteError);
    sessionStore->setOnWriteError(logWriteError);
    sessionStore->setOnLoadNotice([printer](const std::string& line) {
        printer(PylonLogEntry::make(PylonLogEntry::Level::warning, "Storage", line));
    });
    if (!mcpMode && !scanMode) sessionStore->loadInBackground();
    // The folders the stores just made (sessions/ and the rest) are the owner's alone too.
    if (!rootMissing) (void)GatewayProcess::keepDataRootPrivate(dataRoot);

    const ZervaConfig loaded = configStore->current();
    LocalAgentScanResult scanned = LocalAgentScan::scanAll(loaded.agents, loaded.workspaces, false);
    // Not in the agent listing, whose standard output is the listing alone.
    if (!scanMode)
        for (const std::string& line : scanned.workspaceNotices)
            printer(PylonLogEntry::make(PylonLogEntry::Level::warning, "Workspace", line));
    // Found again at every start: kept in memory even when the disk refuses it.
    const ZervaConfig updated = configStore->update(
        [&](ZervaConfig& config) {
            config.agents = scanned.agents;
            config.workspaces = scanned.workspaces;
        },
        ConfigStore::OnFailedWrite::keep);

    if (options->mcp) {
        // Room turns run here while no gateway does; the built-in agent among them sees the MCP servers.
        coordinator->mcpServersProvider = [store = configStore] { return store->current().mcpServers; };
        LogCallback mcpPrinter = [](const PylonLogEntry& entry) {
            ZervaCLI::writeLine(stderr, ZervaCLI::mcpLogLine(entry));
        };
        MCPSpaceRooms::Options roomOptions;
        roomOptions.dataRoot = configStore->baseDirectory();
        roomOptions.configStore = configStore;
        roomOptions.coordinator = coordinator;
        roomOptions.http = makeCurlHttpClient();
        roomOptions.onLog = mcpPrinter;
        auto rooms = std::make_shared<MCPSpaceRooms>(std::move(roomOptions));
        ZervaMCPServer server(configStore, std::static_pointer_cast<SpaceRoomAccess>(rooms), mcpPrinter);
        server.serveStdio(std::cin, std::cout);
        coordinator->shutdown(kTurnStopGrace);
        return 0;
    }
    if (options->scan) {
        for (const std::string& line : ZervaCLI::scanListing(updated.agents))
            ZervaCLI::writeLine(stdout, line);
        return 0;
    }

    ZervaConfig effective = ZervaCLI::effectiveConfig(updated, *options);
    TerminationSignals& signals = *gatewaySignals;
    auto router = std::make_shared<ZervaRouter>(configStore, sessionStore, coordinator);
    router->setOnLog(printer);
    if (options->noAuth) {
        router->setAllowLANNoAuthOverride(true);
        ZervaCLI::writeLine(stderr, ZervaCLI::kNoAuthWarning);
    }

    auto [relay, push] = GatewayProcess::makeCloudClients(router, configStore, printer);
    relay->setOnLog(printer);
    const std::string serverURL = Text::trim(effective.accountSync.serverURL);
    const std::string accessToken = Text::trim(effective.accountSync.accessToken);
    if (!accessToken.empty()) {
        // Without a server URL the clients stay unconfigured: the token goes to no host but the one set.
        relay->start(serverURL, accessToken);
        push->configure(serverURL, accessToken);
    }

    std::unique_ptr<HTTPWebSocketServer> server = makeHTTPWebSocketServer(router);
    auto advertiser = std::make_unique<BonjourAdvertiser>();
    advertiser->setOnLog(printer);
    std::promise<std::optional<std::string>> started;
    std::once_flag gate;
    server->setOnStatusChange([&](bool running, const std::optional<std::string>& error) {
        if (running)
            std::call_once(gate, [&] { started.set_value(std::nullopt); });
        else if (error)
            std::call_once(gate, [&] { started.set_value(*error); });
    });
    server->start(static_cast<int>(effective.port), effective.bindAddress);
    std::optional<std::string> failure = started.get_future().get();
    server->setOnStatusChange(nullptr);
    if (failure) {
        ZervaCLI::writeLine(stderr, "Failed to start server: " + *failure);
        return 1;
    }
    // A stored port outside 1...65535 is clamped by the server; announce the port it really listens on.
    effective.port = server->boundPort();
    // From now on `zervad --mcp` posts through this gateway instead of writing the room files itself.
    if (Status published = roomLease->publishPort(static_cast<int>(effective.port)); !published.ok())
        printer(PylonLogEntry::make(PylonLogEntry::Level::warning, "Space",
                                    RoomFileLease::writeFailureText(published)));

    // A phone scans the link off the screen; a log file or a pipe gets the text alone. The code must show
    // whole: the advertiser's first word (published, or why not) goes out before it, not under it, unless
    // the system bus keeps it waiting.
    const bool drawQRCode = isatty(STDOUT_FILENO) == 1;
    std::promise<void> settled;
    std::once_flag settledOnce;
    if (drawQRCode)
        advertiser->setOnPublishStateChange([&](bool published, std::optional<int> errorCode) {
            if (published || errorCode) std::call_once(settledOnce, [&] { settled.set_value(); });
        });
    if (auto announced = GatewayProcess::announcement(effective, static_cast<int>(effective.port))) {
        advertiser->start(std::move(*announced));
        if (drawQRCode) settled.get_future().wait_for(kAdvertiserFirstWordWait);
    }
    advertiser->setOnPublishStateChange(nullptr);

    // One write: the advertiser logs from its own thread and must not split the banner.
    std::string host = NetworkInfo::preferredLANHost();
    // Bound to one address, the gateway is reached there alone: the link must not name another.
    if (std::optional<ListenAddress> listening = ListenAddress::parse(effective.bindAddress);
        listening && listening->address)
        host = listening->address->is_v6() ? "[" + listening->address->to_string() + "]"
                                           : listening->address->to_string();
    std::vector<std::string> banner = ZervaCLI::banner(effective, host);
    if (drawQRCode)
        for (std::string& line : ZervaCLI::pairingQRCode(effective, host))
            banner.push_back(std::move(line));
    ZervaCLI::writeLines(stdout, banner);

    // A rotated pairing token (the file edited, or written by another program) ends what the old one
    // opened: cookies, tickets and channels.
    configStore->setOnChange([weak = std::weak_ptr<ZervaRouter>(router)] {
        if (auto live = weak.lock()) live->revokeStaleCredentials();
    });
    router->revokeStaleCredentials();
    ConfigFileWatch configWatch(configStore->baseDirectory(), configStore->configURL().filename().string(),
                                [&configStore] { configStore->reload(); });

    signals.wait();
    // Agents must not outlive the gateway: every turn is interrupted and its process group waited for.
    coordinator->shutdown(kTurnStopGrace);
    relay->stop();
    advertiser->stop();
    server->stop();
    // A transcript being indexed ahead is left at its next line.
    NativeSessionReader::TranscriptIndexer::shared().stop();
    // Room sessions registered while the disk refused them stay hidden after the restart.
    (void)SpaceHiddenSessionRegistry::shared()->flush();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    for (const std::string& problem : GatewayProcess::prepare())
        ZervaCLI::writeLine(stderr, problem);
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return run(arguments);
}
