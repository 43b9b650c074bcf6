// A large spaces.json (200 rooms of 100 messages of 10,000 characters, about 196 MiB) in a temporary home:
// how long the room engine takes to be made and to have its rooms, how long stopping every room takes
// (nothing ran in them, so no notice is written), with zervad how long after its start `/health` and the room list answer, and
// with the desktop app, in a window of its own under Xvfb, how long until the window shows its pages, the
// gateway answers /health and lists the rooms, and how long it takes to quit by SIGTERM and by closing its
// window.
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

#ifdef ZERVA_APP_PATH
#include "XWindowProbe.hpp"
#endif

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
// Seconds from zervad's start until /health answered; -1 when it did not start.
double measureZervad(const std::filesystem::path& home) {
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
        return -1;
    }
    while (statusOf(port, "GET /health HTTP/1.1\r\n\r\n") != 200 && secondsSince(started) < 120)
        ::usleep(5000);
    const double health = secondsSince(started);
    std::printf("zervad /health answered after      %.3f s\n", health);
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
    return health;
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

// Runs inside a network namespace of its own (the app publishes and probes the local network), under Xvfb
// when xvfb-run is there (else offscreen, without the window's figures): starts the app on the home's
// rooms; prints when its window first showed its pages, when its gateway answered /health (beside
// zervad's, `zervadHealth` seconds) and when it listed the rooms; then quits it by SIGTERM or, with
// `byClosing`, by closing its window, and prints the time until it has exited.
int measureAppRun(const std::filesystem::path& home, const std::string& appPath, bool byClosing,
                  double zervadHealth) {
    const std::filesystem::path dataRoot = home / ".config" / "Zerva";
    const uint16_t port = bench::freeLoopbackPort();
    ConfigStore(dataRoot).update([port](ZervaConfig& config) { config.port = port; });
    const std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const char* display = std::getenv("DISPLAY");
    const bool windowed = display != nullptr && *display != 0;
    ProcessSpec spec;
    spec.executable = appPath;
    spec.environment = {{"HOME", home.string()},
                        {"PATH", "/usr/bin:/bin"},
                        {"XDG_RUNTIME_DIR", runtime.string()},
                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home / "no-system-bus").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()}};
    if (windowed) {
        spec.environment["DISPLAY"] = display;
        if (const char* auth = std::getenv("XAUTHORITY")) spec.environment["XAUTHORITY"] = auth;
    } else {
        spec.environment["QT_QPA_PLATFORM"] = "offscreen";
    }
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
    const std::string token = ConfigStore(dataRoot).current().pairingToken;
    double health = -1, frame = windowed ? -1 : 0, rooms = -1;
    // A window the app has not drawn yet is black, its pages' paper is light.
    bench::XWindowProbe screen;
    unsigned long window = 0;
    while ((health < 0 || frame < 0 || rooms < 0) && secondsSince(started) < 120 && app->running()) {
        if (health < 0 && statusOf(port, "GET /health HTTP/1.1\r\n\r\n") == 200) health = secondsSince(started);
        if (frame < 0) {
            if (window == 0) window = screen.find("Zerva");
            if (window != 0 && screen.meanBrightness(window) > 0.2) frame = secondsSince(started);
        }
        // A room list waits inside the gateway until the rooms are loaded: asked for last.
        if (rooms < 0 && health >= 0 && frame >= 0 &&
            statusOf(port, "GET /api/zerva/spaces HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n") == 200)
            rooms = secondsSince(started);
        ::usleep(5000);
    }
    if (!app->running() || health < 0 || frame < 0 || rooms < 0) {
        app->terminateGracefully(std::chrono::milliseconds(0), std::chrono::seconds(5));
        waiter.join();
        std::printf("the app did not show its window, answer and list the rooms within 120 s\n");
        return 1;
    }
    if (windowed) std::printf("app window drawn after              %.3f s (goal 2 s)\n", frame);
    std::printf("app /health answered after          %.3f s (%.1f× zervad's %.3f s; goal 2 s)\n", health,
                zervadHealth > 0 ? health / zervadHealth : 0.0, zervadHealth);
    std::printf("app room list answered after        %.3f s\n", rooms);
    const size_t before = storedNotices(dataRoot);
    const SteadyClock::time_point quitting = SteadyClock::now();
    if (byClosing)
        screen.askToClose(window);
    else
        app->terminateGracefully(std::chrono::milliseconds(0), std::chrono::seconds(60));
    while (app->running() && secondsSince(quitting) < 90)
        ::usleep(1000);
    const double quit = secondsSince(quitting);
    waiter.join();
    std::printf("app quit (%s until exit) %.3f s (goal 2 s; notices in the file: %zu before, %zu after)\n",
                byClosing ? "window closed" : "SIGTERM      ", quit, before, storedNotices(dataRoot));
    return 0;
}

void measureApp(const std::filesystem::path& home, const std::string& appPath, double zervadHealth) {
    std::printf("app %s\n", appPath.c_str());
    // Inside: loopback only, then a private X server of the size of a desktop.
    const bool xvfb = std::filesystem::exists("/usr/bin/xvfb-run");
    const std::string script =
        xvfb ? "ip link set lo up 2>/dev/null; exec xvfb-run -a -s '-screen 0 1400x900x24' \"$@\""
             : "ip link set lo up 2>/dev/null; exec \"$@\"";
    for (const char* mode : {"--app-sigterm", "--app-close"}) {
        if (!xvfb && std::string(mode) == "--app-close") break;
        ProcessSpec spec;
        spec.executable = "/usr/bin/unshare";
        spec.arguments = {"-rn",        "sh",         "-c",          script,
                          "sh",         std::filesystem::read_symlink("/proc/self/exe").string(),
                          mode,         home.string(), appPath,       std::to_string(zervadHealth)};
        spec.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", home.string()}};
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
            std::printf("the app was not measured (a network namespace of its own needs unshare -rn): %s\n",
                        exit.stderrText.c_str());
    }
}
#endif

} // namespace

int main(int argc, char** argv) {
#ifdef ZERVA_APP_PATH
    if (argc == 5 && (std::string(argv[1]) == "--app-sigterm" || std::string(argv[1]) == "--app-close"))
        return measureAppRun(argv[2], argv[3], std::string(argv[1]) == "--app-close", std::atof(argv[4]));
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
    double zervadHealth = -1;
#ifdef ZERVAD_PATH
    zervadHealth = measureZervad(home);
#endif
#ifdef ZERVA_APP_PATH
    // With ZERVA_APP_BEFORE=<another zerva> that app is measured too, the two taking turns RUNS times.
    const char* before = std::getenv("ZERVA_APP_BEFORE");
    const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 1;
    for (int run = 0; run < runs; ++run) {
        if (before && *before) measureApp(home, before, zervadHealth);
        measureApp(home, ZERVA_APP_PATH, zervadHealth);
    }
#else
    (void)zervadHealth;
#endif
    std::filesystem::remove_all(home);
    return 0;
}
