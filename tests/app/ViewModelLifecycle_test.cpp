// Start-up, shutdown and the gateway controls, with the network side recorded (nothing leaves the
// process) or, for a refused listener, the real server on a port the test holds.
#include "app/presenters/OverviewPageModel.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/spaces/RoomFileLease.hpp"
#include "core/storage/ConfigStore.hpp"
#include "server/HTTPWebSocketServer.hpp"
#include "support/DeferredAnswer.hpp"
#include "support/LoopbackPair.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zerva {
namespace {

using test::RecordingNetwork;
using test::TestViewModel;
using test::waitFor;
using ViewModelLifecycle = test::ViewModelTest;
using Calls = std::vector<std::string>;

// A TCP listener of the test's own on `address` at a port the system picks; closed on destruction.
class HeldPort {
public:
    // The address stays in host byte order until it is stored, so callers pass INADDR_LOOPBACK or
    // INADDR_ANY as they are. A failure at any step throws, so a constructed object always has a
    // listening socket and a known port.
    explicit HeldPort(in_addr_t address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialising leaves sin_port at 0, which asks the system to choose a free port.
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof bound;
        // The steps run left to right and stop at the first failure. listen comes before the port
        // is read, so connections to it succeed even though nobody calls accept, and getsockname
        // overwrites `bound` with the port the system chose.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            throw std::runtime_error("cannot hold a port");
        port_ = ntohs(bound.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A view model whose only agent, Codex, works until it is stopped, unpaced by the safety guard.
std::unique_ptr<TestViewModel> codexWorkingUntilStopped() {
    // The configuration is written before the view model is built, so the view model starts with
    // it. Agents other than codex are switched off rather than removed.
    ConfigStore().update([](ZervaConfig& config) {
        config.safetyPolicy.enabled = false;
        for (AgentProfile& agent : config.agents)
            agent.enabled = agent.id == "codex";
    });
    ZervaViewModel::Options options;
    // The adapter mode is ignored: whichever mode is asked for, the driver is a scripted one and
    // no real agent process is needed.
    options.makeDriver = [](AgentAdapterMode) { return std::make_unique<test::ScriptedDriver>(); };
    return std::make_unique<TestViewModel>(std::move(options));
}

// Matches the whole text of the notice and returns a count rather than a flag, so a room told
// twice shows up as 2.
size_t stopNotices(const SpaceRoom& room) {
    return static_cast<size_t>(
        std::count_if(room.messages.begin(), room.messages.end(),
                      [](const SpaceMessage& m) { return m.content == "已停止当前所有正在执行的 Agent"; }));
}

// Follows one lease through its life: held without a port, held with port 18787, held without a
// port again after the stop, and gone once the view model is destroyed. Holding the files and
// listening are separate facts, so each step checks the one that should change.
TEST_F(ViewModelLifecycle, TheAppHoldsTheDataRootAsAGatewayAndAnnouncesItsPortWhileItListens) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const Path root = ConfigStore::defaultDirectory();
    ASSERT_TRUE(vm.ownsDataRoot());
    std::optional<RoomFileLease::Holder> holder = RoomFileLease::currentHolder(root);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->role, "gateway");
    EXPECT_EQ(holder->program, "zerva");
    EXPECT_EQ(holder->pid, static_cast<int64_t>(::getpid()));
    // Nothing has been started yet, so the holder is known but has no port to announce.
    EXPECT_FALSE(holder->port);
    // zervad beside it is refused at its start, as beside another zervad.
    EXPECT_FALSE(RoomFileLease::tryAcquire(root, RoomFileLease::kGatewayRole, RoomFileLease::kDaemonProgram));

    vm.startServer();
    EXPECT_EQ(RoomFileLease::currentHolder(root)->port, 18787) << "zervad --mcp posts through it";
    // The flag is set by hand so that the toggle is taken as a stop, not as another start.
    vm.setIsServerRunning(true);
    vm.toggleServer();
    EXPECT_FALSE(RoomFileLease::currentHolder(root)->port) << "nobody listens there any more";
    EXPECT_TRUE(RoomFileLease::currentHolder(root)) << "its engine still owns the files";
    // Destroying the view model is what gives the lease back; stopping the gateway above did not.
    t.vm.reset();
    EXPECT_FALSE(RoomFileLease::currentHolder(root));
}

// Runs the same scenario against two kinds of owner. The test itself takes the lease in the
// owner's name, then checks that the window starts nothing, says who is in the way, and leaves the
// owner's room file byte for byte as it was.
TEST_F(ViewModelLifecycle, BesideZervadTheWindowNamesItAndNoSecondGatewayStartsOrWrites) {
    const Path root = ConfigStore::defaultDirectory();
    struct Row {
        const char* role;
        const char* program;
        std::string shown;
    };
    // The lease is taken by this very process, so the pid the window must show is the test's own.
    const std::string pid = "（pid " + std::to_string(::getpid()) + "）";
    // Both rows use the same program name and differ only in role, so the "--mcp" in the second
    // text has to come from the role.
    const Row rows[] = {{RoomFileLease::kGatewayRole, RoomFileLease::kDaemonProgram, "zervad" + pid},
                        {RoomFileLease::kMCPRole, RoomFileLease::kDaemonProgram, "zervad --mcp" + pid}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        // The owner's rooms, as it wrote them.
        std::optional<RoomFileLease> owner = RoomFileLease::tryAcquire(root, row.role, row.program);
        ASSERT_TRUE(owner);
        {
            // The inner scope ends the owner's orchestrator before its file is read below, so the
            // text kept for comparison is what it left behind.
            SpaceOrchestrator ownerRooms(nullptr, nullptr, root);
            ASSERT_TRUE(ownerRooms.createRoom("owner's room", "", {}, true, 3).ok());
        }
        const std::string stored = testing::readText(root / SpaceOrchestrator::kFileName);
        ASSERT_NE(stored.find("owner's room"), std::string::npos);

        TestViewModel t;
        ZervaViewModel& vm = *t.vm;
        EXPECT_FALSE(vm.ownsDataRoot());
        bool done = false;
        vm.bootstrap(false, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        // This copy of the calls made during start-up is the baseline for the click below, which
        // must add nothing to it.
        const Calls calls = t.network->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "startServer 18787"), 0) << "no second gateway";
        vm.toggleServer();
        EXPECT_EQ(t.network->calls(), calls) << "the start button starts none either";
        EXPECT_FALSE(vm.isServerRunning());

        OverviewPageModel page;
        page.setVm(&vm);
        const std::string shown = page.errorText().toStdString();
        // rfind with position 0 can match only at the start, so this checks a prefix. The two
        // checks after it look for the owner and the directory anywhere in the text.
        EXPECT_EQ(shown.rfind("未能启动服务：", 0), 0u) << "the click is answered: " << shown;
        EXPECT_NE(shown.find("正由 " + row.shown + " 使用"), std::string::npos) << shown;
        EXPECT_NE(shown.find(root.string()), std::string::npos) << shown;

        // Its rooms only read: a change is refused, and nothing it does rewrites the owner's file.
        const size_t before = vm.spaceRooms().size();
        vm.createSpace("mine", "", {});
        EXPECT_EQ(vm.spaceRooms().size(), before);
        // Shutdown and destruction both come before the file is read again, so a write made while
        // closing would be caught as well.
        vm.shutdown();
        t.vm.reset();
        EXPECT_EQ(testing::readText(root / SpaceOrchestrator::kFileName), stored);
        EXPECT_TRUE(RoomFileLease::currentHolder(root)) << "the owner keeps its lease";
        // Leaves the directory free for the next row, which has to take the lease itself and
        // create its room in a fresh file.
        owner.reset();
        std::filesystem::remove(root / SpaceOrchestrator::kFileName);
    }
}

// The port is kept within 1024 to 65535: 80, 0 and -1 become 1024, 70000 becomes 65535, and the
// two limits stay as they are. Each value is checked in the view model and in the store, since the
// two must not drift apart.
TEST_F(ViewModelLifecycle, UpdatePortClampsAndRestartsOnlyARunningGateway) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const std::pair<int64_t, int64_t> cases[] = {{80, 1024}, {1024, 1024}, {1025, 1025},  {70000, 65535},
                                                 {0, 1024},  {-1, 1024},   {65535, 65535}};
    for (const auto& [given, stored] : cases) {
        vm.updatePort(given);
        EXPECT_EQ(vm.config().port, stored) << given;
        EXPECT_EQ(vm.configStore()->current().port, stored) << given;
    }
    EXPECT_EQ(t.network->calls(), Calls{}) << "a stopped gateway stays stopped";

    // The record is still empty here, so the exact list below belongs to this one port change: the
    // listener, the announcement and the traversal all move to 8080, in that order.
    vm.setIsServerRunning(true);
    vm.updatePort(8080);
    EXPECT_EQ(t.network->calls(), (Calls{"startServer 8080", "publish 8080", "startTraversal 8080"}));
}

// The app runs the gateway zervad runs: it listens where the configuration says, and its router admits
// the app's own endpoint (the MCP address it shows) and refuses what a rebinding page sends, as zervad does.
TEST_F(ViewModelLifecycle, TheAppsGatewayListensWhereConfiguredAndAdmitsAsZervadDoes) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // update returns the stored configuration and setConfig hands it to the view model, so both
    // hold the same bind address and MCP settings before the gateway is started.
    vm.setConfig(vm.configStore()->update([](ZervaConfig& config) {
        config.bindAddress = "127.0.0.1";
        config.mcpServerExpose.enabled = true;
        config.mcpServerExpose.requireAuth = false;
    }));
    vm.setIsServerRunning(true);
    vm.updatePort(8080);
    // The address appears in the recorded start because the configuration now names one; under the
    // default configuration the same call is recorded as just "startServer 8080".
    EXPECT_EQ(t.network->calls(),
              (Calls{"startServer 8080 127.0.0.1", "publish 8080", "startTraversal 8080"}));

    // A real loopback peer of this test's own user, which a tokenless caller of /api/mcp must be.
    LoopbackPair peer;
    ASSERT_TRUE(peer.connect());
    // Sends one ping to /api/mcp and returns the status. Host is set after the extra headers are
    // taken over, so the argument wins, and an answer that is not buffered gives 0, which matches
    // none of the expected codes.
    auto status = [&](const std::string& host, HTTPHeaderMap extra = {}) {
        extra["Host"] = host;
        HTTPRequestData request("POST", "/api/mcp", extra, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                "127.0.0.1");
        // The request carries the two ports of the live connection, so it can be traced to a
        // socket that really exists on this machine.
        request.remotePort = peer.clientPort;
        request.localPort = peer.listenerPort;
        HTTPResponseKind answer = testing::settledAnswer(vm.router()->handleHTTP(request));
        return answer.asBuffered() ? answer.asBuffered()->status : 0;
    };
    // The four requests differ only in their headers. The app's own host passes without a token; a
    // foreign Host is refused; the right Host with an Origin on port 3000 is refused too; and the
    // foreign Host passes once it brings the pairing token.
    EXPECT_EQ(status("127.0.0.1:8080"), 200);
    EXPECT_EQ(status("attacker.test:8080"), 403);
    EXPECT_EQ(status("127.0.0.1:8080", {{"Origin", "http://127.0.0.1:3000"}}), 403);
    EXPECT_EQ(status("attacker.test:8080", {{"Authorization", "Bearer " + vm.config().pairingToken}}), 200);
}

// Two things are checked about quitting: the exact order of the network calls, and that the rooms
// have already been stopped when the first of those calls is made.
TEST_F(ViewModelLifecycle, ShutdownStopsEveryRoomThenRelayTraversalAdvertiserAndServer) {
    const std::unique_ptr<TestViewModel> working = codexWorkingUntilStopped();
    TestViewModel& t = *working;
    ZervaViewModel& vm = *t.vm;
    vm.createSpace("second", "", {});
    vm.createSpace("busy", "", {"codex"});
    // Creating a room selects it, so the selection read here is the id of "busy", the last one
    // created.
    const std::string busy = vm.selectedSpaceID().toStdString();
    vm.sendSpaceMessage("@codex work", {});
    // The turn has to be running before the shutdown; otherwise no room would have anything to
    // stop and none would get a notice.
    ASSERT_TRUE(waitFor([&] { return vm.liveSpaceAgentCount() >= 1; }));
    // Two rooms are created above; the third was there from the start.
    ASSERT_EQ(vm.spaceRooms().size(), 3u);
    std::map<std::string, size_t> noticesWhenNetworkStops;
    // The hook fires on every network call, but only the first one fills the map; later calls
    // return early. The counts therefore show the rooms as they were before anything on the
    // network was stopped.
    t.network->onCall = [&](const std::string&) {
        if (!noticesWhenNetworkStops.empty()) return;
        for (const SpaceRoom& room : vm.spaceOrchestrator().listRooms())
            noticesWhenNetworkStops[room.id == busy ? "busy" : room.id] = stopNotices(room);
    };

    vm.shutdown();
    EXPECT_EQ(t.network->calls(), (Calls{"stopRelay", "stopTraversal", "unpublish", "stopServer"}));
    // Only the room whose turn the quit stopped gets a notice, and before the network stops.
    ASSERT_EQ(noticesWhenNetworkStops.size(), 3u);
    for (const auto& [room, notices] : noticesWhenNetworkStops)
        EXPECT_EQ(notices, room == "busy" ? 1u : 0u) << room;
    // New log lines go to the front, so this is the last thing the shutdown wrote.
    EXPECT_EQ(vm.logs().front().message, "网关已停止");
    EXPECT_EQ(vm.logs().front().source, "Server");
    EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::warning);
}

// The running flag is set by hand before each toggle, so each click has a known starting state:
// true gives the four stop calls in order, false gives a start.
TEST_F(ViewModelLifecycle, ToggleStopsARunningGatewayInOrderAndStartsAStoppedOne) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.setIsServerRunning(true);
    vm.toggleServer();
    EXPECT_EQ(t.network->calls(), (Calls{"stopRelay", "stopTraversal", "unpublish", "stopServer"}));
    EXPECT_EQ(vm.logs().front().message, "网关已停止");
    vm.setIsServerRunning(false);
    vm.toggleServer();
    // Only the last call is looked at, because the stop calls from the first toggle are still in
    // the record.
    EXPECT_EQ(t.network->calls().back(), "startTraversal 18787");
}

TEST_F(ViewModelLifecycle, BootstrapRunsOnce) {
    int scans = 0;
    ZervaViewModel::Options options;
    // The scan hands back what it was given, so it changes no agents or workspaces and only the
    // number of runs matters.
    options.scanAgents = [&](const std::vector<AgentProfile>& agents,
                             const std::vector<std::string>& workspaces, bool) {
        ++scans;
        return LocalAgentScanResult{agents, workspaces};
    };
    TestViewModel t(std::move(options));
    ZervaViewModel& vm = *t.vm;
    bool done = false;
    vm.bootstrap(false, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(vm.didBootstrap());
    const Calls first = t.network->calls();
    // The start calls come in the same order as for a port change, and stopCloud closes the list.
    EXPECT_EQ(first, (Calls{"startServer 18787", "publish 18787", "startTraversal 18787", "stopCloud"}));

    bool again = false;
    vm.bootstrap(false, [&] { again = true; });
    // There is no wait here: a second bootstrap must call its callback before it returns, as there
    // is nothing left to do.
    EXPECT_TRUE(again);
    // Gives anything the second call may have queued a chance to run before the record is
    // compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(t.network->calls(), first);
    EXPECT_EQ(scans, 1);
}

// Start-up refreshes the permissions and, with a required one missing (here the local network, whose probe
// never answers), opens the guide a moment later unless the user switched that off.
TEST_F(ViewModelLifecycle, StartUpOpensThePermissionsGuideWhenARequiredPermissionIsMissing) {
    TestViewModel prompted;
    TestViewModel quiet;
    quiet.vm->permissionManager().setDontAutoPromptOnLaunch(true);
    // Counts both start-ups, so the wait below ends only when neither has work left.
    int finished = 0;
    // The quiet one first: had it a timer, it would fire before the other's.
    quiet.vm->bootstrap(false, [&] { ++finished; });
    prompted.vm->bootstrap(false, [&] { ++finished; });
    ASSERT_TRUE(waitFor([&] { return finished == 2; }));
    ASSERT_TRUE(prompted.vm->permissionManager().hasMissingRequired());
    EXPECT_FALSE(prompted.vm->showPermissionsGuide()) << "not at once";
    // The guide opens from a timer after start-up has reported itself done, hence a second wait.
    ASSERT_TRUE(waitFor([&] { return prompted.vm->showPermissionsGuide(); }));
    // The quiet one lacks a permission as well, so its closed guide is due to the switch and not
    // to a complete set of permissions.
    EXPECT_TRUE(quiet.vm->permissionManager().hasMissingRequired());
    EXPECT_FALSE(quiet.vm->showPermissionsGuide());
}

// The test's own socket plays the gateway that is already there. The view model must show itself
// as running and published without an error, although it never opened a listener.
TEST_F(ViewModelLifecycle, SnapshotModeAdoptsAGatewayAlreadyListening) {
    HeldPort held(INADDR_LOOPBACK);
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // The gateway is not running yet, so this only stores the port that bootstrap will look at.
    vm.updatePort(held.port());
    ASSERT_TRUE(ZervaViewModel::isLocalPortOpen(held.port()));
    bool done = false;
    // The first argument, true, selects snapshot mode; the other tests pass false.
    vm.bootstrap(true, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(vm.isServerRunning());
    EXPECT_TRUE(vm.isBonjourPublished());
    EXPECT_FALSE(vm.serverError().has_value());
    // No listener and no traversal of its own (the scan still re-announces what it shows as running).
    for (const std::string& call : t.network->calls()) {
        // The record may hold other calls, so each entry is checked by its prefix, whatever port
        // or address follows it.
        EXPECT_EQ(call.rfind("startServer", 0), std::string::npos);
        EXPECT_EQ(call.rfind("startTraversal", 0), std::string::npos);
    }
}

// The real server; advertiser, traversal and cloud recorded.
class RealServerNetwork : public EngineGatewayNetwork {
public:
    using EngineGatewayNetwork::EngineGatewayNetwork;
    // The overrides note only the name of the call, without arguments. Starting and stopping the
    // server are not overridden, so these go through the base class to the real listener.
    void publish(const ZervaConfig&) override { calls.push_back("publish"); }
    void unpublish() override { calls.push_back("unpublish"); }
    void startTraversal(int64_t, const std::string&) override { calls.push_back("startTraversal"); }
    void stopTraversal() override { calls.push_back("stopTraversal"); }
    void startCloud(const std::string&, const std::string&) override { calls.push_back("startCloud"); }
    void stopRelay() override { calls.push_back("stopRelay"); }
    void stopCloud() override { calls.push_back("stopCloud"); }
    Calls calls;
};

// Takes the failure path with a real bind: the port is held on all addresses, so the view model's
// own listener cannot have it. The error must reach both the log and the window, and the steps
// that follow a successful start must not run.
TEST_F(ViewModelLifecycle, APortAlreadyBoundIsReportedAndNothingElseStarts) {
    HeldPort held(INADDR_ANY);
    // A plain pointer for looking at the calls; the view model owns the object, so it is valid
    // only while `t` lives.
    RealServerNetwork* network = nullptr;
    ZervaViewModel::Options options;
    options.makeNetwork = [&](HTTPWebSocketServer& server, BonjourAdvertiser& advertiser,
                              NATTraversalManager& nat, CloudE2EERelayClient& relay,
                              ZeroKnowledgePushDispatcher& push) {
        auto made = std::make_unique<RealServerNetwork>(server, advertiser, nat, relay, push);
        // The pointer is taken before the move, which leaves `made` empty.
        network = made.get();
        return std::unique_ptr<GatewayNetwork>(std::move(made));
    };
    TestViewModel t(std::move(options));
    ZervaViewModel& vm = *t.vm;
    vm.updatePort(held.port());
    vm.startServer();

    // startServer reports the failure before it returns, so no wait is needed.
    ASSERT_TRUE(vm.serverError().has_value());
    EXPECT_FALSE(vm.serverError()->empty());
    // The line is searched for by its prefix rather than taken from the front, so other log lines
    // do not disturb the check.
    const auto failed = std::find_if(vm.logs().begin(), vm.logs().end(), [](const PylonLogEntry& e) {
        return e.message.rfind("启动失败：", 0) == 0;
    });
    ASSERT_NE(failed, vm.logs().end());
    // The log keeps the system's words; the window says them in Chinese.
    EXPECT_EQ(failed->message, "启动失败：bind :" + std::to_string(held.port()) + ": Address already in use");
    EXPECT_EQ(*vm.serverError(), "端口 " + std::to_string(held.port()) + " 已被其他程序占用");
    EXPECT_EQ(failed->source, "Server");
    EXPECT_EQ(failed->level, PylonLogEntry::Level::error);
    EXPECT_EQ(network->calls, Calls{}) << "no advertisement and no traversal without a listener";
    EXPECT_FALSE(vm.server().isRunning());
}

// A stop with nothing to stop still leaves a line: emergencyStopAll writes it as information,
// stopSingleRun as a warning that names the run.
TEST_F(ViewModelLifecycle, StopsWriteTheirGuardLines) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.emergencyStopAll();
    EXPECT_EQ(vm.logs().front().message, "当前无运行中的远程任务");
    EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::info);
    EXPECT_EQ(vm.logs().front().source, "Guard");
    // The line shows at most the first eight characters of the id: "abcdefgh1234" is cut to
    // "abcdefgh", while "abcde" is shorter and stays whole.
    const std::pair<const char*, const char*> cases[] = {{"abcdefgh1234", "已手动停止远程任务（abcdefgh）"},
                                                         {"abcde", "已手动停止远程任务（abcde）"}};
    for (const auto& [id, line] : cases) {
        vm.stopSingleRun(id);
        EXPECT_EQ(vm.logs().front().message, line);
        EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::warning);
    }
}

TEST_F(ViewModelLifecycle, EmergencyStopCountsTheInterruptedTurnsAndRooms) {
    const std::unique_ptr<TestViewModel> working = codexWorkingUntilStopped();
    TestViewModel& t = *working;
    ZervaViewModel& vm = *t.vm;
    const AgentProfile codex = vm.router()->resolveAgent("codex");
    // The policy is passed with each turn, apart from the stored configuration, so it has to be
    // switched off here as well.
    SafetyPolicy unguarded;
    unguarded.enabled = false;
    for (const char* id : {"phone-turn-1", "phone-turn-2"}) {
        PylonSession session;
        session.id = id;
        session.agentID = "codex";
        // These turns are started on the coordinator directly, outside any room, and their events
        // are dropped; the view model learns of them through the coordinator's own reports.
        vm.coordinator()->runTurn(session, codex, "work", {}, unguarded, {}, [](const AgentTurnEvent&) {});
    }
    vm.createSpace("busy", "", {"codex"});
    vm.sendSpaceMessage("@codex work", {});
    // Three turns run: two from phones, one in the room; the coordinator's reports reach the view model.
    ASSERT_TRUE(waitFor([&] { return vm.liveActiveRuns().size() == 3; }));

    vm.emergencyStopAll();
    // Three turns are stopped, but the one in the room is counted as a space and not as an agent
    // task, which gives 2 and 1.
    EXPECT_EQ(vm.logs().front().message, "紧急停止完成：终止 2 个 Agent 任务、1 个协作空间");
    EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::warning);
    // Both the view model's list and the coordinator's are empty as soon as the stop returns,
    // without waiting for a later report.
    EXPECT_TRUE(vm.liveActiveRuns().empty());
    EXPECT_TRUE(vm.coordinator()->activeRunSnapshots().empty());
}

TEST_F(ViewModelLifecycle, RotatingTheTokenStoresItAndRekeysTheTunnel) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // A copy, since the rotation replaces the token in the configuration.
    const std::string old = vm.config().pairingToken;
    // A channel and a cookie the old token opened end with it.
    struct Channel : WebSocketClientSink {
        std::string id = "OLD-TOKEN-CHANNEL";
        // Stays 0 until the router closes the channel, so the close code also tells whether a
        // close took place.
        std::atomic<uint16_t> closedWith{0};
        const std::string& connectionID() const override { return id; }
        void sendJSON(const Json&) override {}
        void closeChannel(uint16_t code) override { closedWith = code; }
    };
    auto channel = std::make_shared<Channel>();
    vm.router()->registerWebSocket(channel, std::nullopt, std::nullopt);
    HTTPResponseKind login = vm.router()->handleHTTP(HTTPRequestData(
        "POST", "/auth/password-login", {}, Json{{"token", old}}.dump(), std::string("127.0.0.1")));
    ASSERT_EQ(login.asBuffered()->status, 200);
    const std::string setCookie = login.asBuffered()->headers.at("Set-Cookie");
    // A client sends back only the name and value of a cookie, so everything from the first
    // semicolon on is cut off.
    const HTTPRequestData withCookie("GET", "/api/chat/sessions",
                                     {{"cookie", setCookie.substr(0, setCookie.find(';'))}}, "",
                                     std::string("127.0.0.1"));
    // Without this check, the refusal after the rotation could come from a cookie that never
    // worked.
    ASSERT_TRUE(vm.router()->isAuthorized(withCookie));
    vm.rotatePairingToken();
    EXPECT_EQ(channel->closedWith, ZervaRouter::kClosePolicyViolation);
    EXPECT_FALSE(vm.router()->isAuthorized(withCookie));
    const std::string token = vm.config().pairingToken;
    EXPECT_NE(token, old);
    EXPECT_EQ(token.size(), 28u);
    EXPECT_EQ(vm.configStore()->current().pairingToken, token);
    // The tunnel gets the new token as the only network call: nothing is stopped, started or
    // announced again.
    EXPECT_EQ(t.network->calls(), Calls{"updatePairingToken " + token});
    EXPECT_EQ(vm.logs().front().message, "已轮换配对令牌");
    // The log says that the token was rotated but must not contain it.
    EXPECT_EQ(vm.logs().front().message.find(token), std::string::npos);
}

// The setting is stored whether or not the gateway runs. While it runs, a change is announced
// again with a single publish, and the listener is not restarted.
TEST_F(ViewModelLifecycle, LANTrustIsStoredAndRepublishedOnlyWhileRunning) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.setLANNoAuth(true);
    EXPECT_TRUE(vm.configStore()->current().allowLANNoAuth);
    EXPECT_EQ(t.network->calls(), Calls{});
    vm.setIsServerRunning(true);
    vm.setLANNoAuth(false);
    EXPECT_EQ(t.network->calls(), Calls{"publish 18787"});
}

} // namespace
} // namespace zerva
