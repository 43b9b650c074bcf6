// A large spaces.json (200 rooms of 100 messages of 10,000 characters, about 196 MiB) in a temporary home:
// how long the room engine takes to be made and to have its rooms, how long stopping every room takes
// (nothing ran in them, so no notice is written), with zervad how long after its start `/health` and the
// room list answer, and with the desktop app how long it takes to quit (SIGTERM until it has exited).
// Prints seconds; figures are for comparing runs on one machine.
#include "BenchSupport.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/spaces/RoomFile.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Process.hpp"
#include "platform/Random.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRooms = 200;
constexpr int kMessages = 100;
constexpr size_t kContent = 10000;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// This process's processor time in seconds, which a busy machine stretches less than the wall clock.
double processorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string writeRooms(const std::filesystem::path& dataRoot) {
    std::vector<SpaceRoom> rooms(kRooms);
    const Timestamp now = Dates::now();
    std::string content;
    while (content.size() < kContent)
        content += "a line of an agent's long answer with some code in it; ";
    content.resize(kContent);
    for (int r = 0; r < kRooms; ++r) {
        SpaceRoom& room = rooms[static_cast<size_t>(r)];
        room.id = Uuid::makeLower();
        room.name = "room " + std::to_string(r);
        room.memberAgentIDs = {"claude", "codex"};
        room.createdAt = room.updatedAt = now;
        for (int m = 0; m < kMessages; ++m) {
            SpaceMessage message;
            message.id = Uuid::makeLower();
            message.senderType = m % 2 ? SpaceMessage::SenderType::agent : SpaceMessage::SenderType::user;
            message.senderID = m % 2 ? "codex" : "user";
            message.senderName = m % 2 ? "Codex" : "我";
            message.content = content;
            message.createdAt = now;
            room.messages.push_back(std::move(message));
        }
    }
    std::vector<const SpaceRoom*> pointers;
    for (const SpaceRoom& room : rooms)
        pointers.push_back(&room);
    std::string text = RoomFile::encode(pointers);
    std::filesystem::create_directories(dataRoot);
    RoomFile(makePosixFileSystem(), dataRoot / RoomFile::kFileName).write(1, text);
    return text;
}

#if defined(ZERVAD_PATH) || defined(ZERVA_APP_PATH)
// The status of one request, 0 when there was no answer.
int statusOf(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char head[16] = {};
        if (::poll(&p, 1, 60000) > 0 && ::recv(fd, head, 12, MSG_WAITALL) == 12) status = std::atoi(head + 9);
    }
    ::close(fd);
    return status;
}
#endif

#ifdef ZERVAD_PATH
void measureZervad(const std::filesystem::path& home) {
    const uint16_t port = bench::freeLoopbackPort();
    ProcessSpec spec;
    spec.executable = ZERVAD_PATH;
    spec.arguments = {"--port", std::to_string(port)};
    spec.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    spec.workingDirectory = home.string();
    const SteadyClock::time_point started = SteadyClock::now();
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) {
        std::printf("zervad did not start\n");
        return;
    }
    while (statusOf(port, "GET /health HTTP/1.1\r\n\r\n") != 200 && secondsSince(started) < 120)
        ::usleep(5000);
    std::printf("zervad /health answered after      %.3f s\n", secondsSince(started));
    const std::string token = ConfigStore(home / ".config" / "Zerva").current().pairingToken;
    while (statusOf(port, "GET /api/zerva/spaces HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n") !=
               200 &&
           secondsSince(started) < 120)
        ::usleep(5000);
    std::printf("zervad room list answered after    %.3f s\n", secondsSince(started));
    child.value()->terminateGracefully(std::chrono::milliseconds(0), std::chrono::seconds(5));
    ProcessWaitOptions options;
    options.timeout = std::chrono::seconds(30);
    child.value()->wait(nullptr, options);
}
#endif

#ifdef ZERVA_APP_PATH
// The system notices in the file: each stop with a notice adds one to its room.
size_t storedNotices(const std::filesystem::path& dataRoot) {
    size_t notices = 0;
    for (const SpaceRoom& room : RoomFile(makePosixFileSystem(), dataRoot / RoomFile::kFileName).load().rooms)
        for (const SpaceMessage& message : room.messages)
            notices += message.senderType == SpaceMessage::SenderType::system;
    return notices;
}

// Runs inside a network namespace of its own (the app publishes and probes the local network): starts the
// app offscreen on the home's rooms, waits until its gateway lists them, then times SIGTERM until exit.
int measureAppQuit(const std::filesystem::path& home, const std::string& appPath) {
    const std::filesystem::path dataRoot = home / ".config" / "Zerva";
    const uint16_t port = bench::freeLoopbackPort();
    ConfigStore(dataRoot).update([port](ZervaConfig& config) { config.port = port; });
    const std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ProcessSpec spec;
    spec.executable = appPath;
    spec.environment = {{"HOME", home.string()},
                        {"PATH", "/usr/bin:/bin"},
                        {"QT_QPA_PLATFORM", "offscreen"},
                        {"XDG_RUNTIME_DIR", runtime.string()},
                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home / "no-system-bus").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()}};
    spec.workingDirectory = home.string();
    spec.mergeStderr = true;
    const SteadyClock::time_point started = SteadyClock::now();
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) {
        std::printf("the app did not start\n");
        return 1;
    }
    std::shared_ptr<Process> app = child.value();
    // Its output is drained all along, so the app never blocks on a full pipe.
    std::thread waiter([app] {
        ProcessWaitOptions options;
        options.timeout = std::chrono::minutes(5);
        app->wait([](const std::string&) {}, options);
    });
    while (statusOf(port, "GET /health HTTP/1.1\r\n\r\n") != 200 && secondsSince(started) < 120 &&
           app->running())
        ::usleep(5000);
    const std::string token = ConfigStore(dataRoot).current().pairingToken;
    while (statusOf(port, "GET /api/zerva/spaces HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n") !=
               200 &&
           secondsSince(started) < 120 && app->running())
        ::usleep(5000);
    if (!app->running()) {
        waiter.join();
        std::printf("the app ended before its gateway listed the rooms\n");
        return 1;
    }
    std::printf("app room list answered after       %.3f s\n", secondsSince(started));
    const size_t before = storedNotices(dataRoot);
    const SteadyClock::time_point quitting = SteadyClock::now();
    app->terminateGracefully(std::chrono::milliseconds(0), std::chrono::seconds(60));
    while (app->running() && secondsSince(quitting) < 90)
        ::usleep(1000);
    const double quit = secondsSince(quitting);
    waiter.join();
    std::printf("app quit (SIGTERM until exit)      %.3f s (notices in the file: %zu before, %zu after)\n",
                quit, before, storedNotices(dataRoot));
    return 0;
}

void measureApp(const std::filesystem::path& home, const std::string& appPath) {
    std::printf("app %s\n", appPath.c_str());
    ProcessSpec spec;
    spec.executable = "/usr/bin/unshare";
    spec.arguments = {"-rn",        "sh",
                      "-c",         "ip link set lo up 2>/dev/null; exec \"$@\"",
                      "sh",         std::filesystem::read_symlink("/proc/self/exe").string(),
                      "--app-quit", home.string(),
                      appPath};
    spec.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto child = makePosixProcessLauncher()->spawn(spec);
    if (!child.ok()) {
        std::printf("unshare did not start\n");
        return;
    }
    ProcessWaitOptions options;
    options.timeout = std::chrono::minutes(8);
    ProcessExit exit =
        child.value()->wait([](const std::string& line) { std::printf("%s\n", line.c_str()); }, options);
    if (exit.status != 0 || exit.signaled)
        std::printf(
            "the app's quit was not measured (a network namespace of its own needs unshare -rn): %s\n",
            exit.stderrText.c_str());
}
#endif

} // namespace

int main(int argc, char** argv) {
#ifdef ZERVA_APP_PATH
    if (argc == 4 && std::string(argv[1]) == "--app-quit") return measureAppQuit(argv[2], argv[3]);
#endif
    (void)argc;
    (void)argv;
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("zerva-room-bench-" + Uuid::makeLower().substr(0, 8));
    const std::filesystem::path dataRoot = home / ".config" / "Zerva";
    const std::string text = writeRooms(dataRoot);
    std::printf("spaces.json: %.1f MiB, %d rooms of %d messages\n",
                static_cast<double>(text.size()) / (1 << 20), kRooms, kMessages);

    SteadyClock::time_point start = SteadyClock::now();
    double processor = processorSeconds();
    RoomFile::Loaded loaded = RoomFile(makePosixFileSystem(), dataRoot / RoomFile::kFileName).load();
    std::printf("read and decode                    %.3f s (%zu rooms; processor %.3f s)\n",
                secondsSince(start), loaded.rooms.size(), processorSeconds() - processor);

    {
        auto config = std::make_shared<ConfigStore>(dataRoot);
        auto coordinator = AgentExecutionCoordinator::make();
        start = SteadyClock::now();
        SpaceOrchestrator rooms(config, coordinator, dataRoot);
        std::printf("room engine made                   %.3f s\n", secondsSince(start));
        rooms.waitUntilLoaded();
        std::printf("rooms loaded                       %.3f s\n", secondsSince(start));
        std::vector<std::string> ids;
        for (const SpaceRoom& room : rooms.listRooms())
            ids.push_back(room.id);
        start = SteadyClock::now();
        processor = processorSeconds();
        (void)rooms.stopRooms(ids, true);
        std::printf("every idle room stopped            %.3f s (no notice, no write; processor %.3f s)\n",
                    secondsSince(start), processorSeconds() - processor);
        coordinator->shutdown(std::chrono::seconds(5));
    }
#ifdef ZERVAD_PATH
    measureZervad(home);
#endif
#ifdef ZERVA_APP_PATH
    // With ZERVA_APP_BEFORE=<another zerva> that app is measured too, the two taking turns RUNS times.
    const char* before = std::getenv("ZERVA_APP_BEFORE");
    const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 1;
    for (int run = 0; run < runs; ++run) {
        if (before && *before) measureApp(home, before);
        measureApp(home, ZERVA_APP_PATH);
    }
#endif
    std::filesystem::remove_all(home);
    return 0;
}
