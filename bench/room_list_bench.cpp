// The room list as GET /api/spaces answers it, over 10 and over 2,000 rooms (each with a few messages) in a
// temporary data root with 16 configured agents: the time of one list per room, the answer's bytes per room,
// and the resident memory the process keeps once the answer is gone. The answer as it was first built (every
// room copied with its history, a Json tree with each room's workspace map made again, then dumped) is
// measured in the same run. Goal: a room at 2,000 rooms costs within 2x what it costs at 10, and a list keeps
// no memory. Usage: room_list_bench [rooms, 2000 by default] [messages per room, 3 by default]
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string treeList(SpaceOrchestrator& rooms, const std::vector<AgentProfile>& agents) {
    Json list = Json::array();
    for (const SpaceRoom& room : rooms.listRooms())
        list.push_back(SpaceOrchestrator::roomSummaryJSON(room, rooms.liveAgents(room.id).size(),
                                                          rooms.isRoomRunning(room.id), agents));
    return dumpCompact(Json{{"spaces", std::move(list)}});
}

struct Figure {
    double microsecondsPerRoom = 0;
    size_t bytesPerRoom = 0;
    long keptKilobytes = 0;
};

template <typename List> Figure measure(List list, size_t roomCount, int rounds) {
    std::vector<double> times;
    size_t bytes = 0;
    (void)list(); // the first list's once-only costs (pages of the allocator) are not the list's own
    const long before = residentKilobytes();
    for (int i = 0; i < rounds; ++i) {
        const SteadyClock::time_point start = SteadyClock::now();
        const std::string text = list();
        times.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        bytes = text.size();
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2] / static_cast<double>(roomCount), bytes / roomCount,
            residentKilobytes() - before};
}

} // namespace

int main(int argc, char** argv) {
    const int many = argc > 1 ? std::max(20, std::atoi(argv[1])) : 2000;
    const int messages = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
    char pattern[] = "/tmp/zerva-room-list.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    ::setenv("HOME", pattern, 1);

    auto config = std::make_shared<ConfigStore>(root / "data");
    config->update([](ZervaConfig& c) {
        c.agents.clear();
        for (int i = 0; i < 16; ++i)
            c.agents.emplace_back("agent-" + std::to_string(i), AgentKind::customAgent);
    });
    const std::vector<AgentProfile> agents = config->current().agents;

    std::printf("room list, %d messages a room, 16 agents (median of the rounds; per room)\n", messages);
    std::printf("%8s %14s %14s %12s %12s %10s\n", "rooms", "us/room", "tree us/room", "bytes/room", "kept KB",
                "tree kept");
    Figure small, large;
    for (const int count : {10, many}) {
        const std::filesystem::path data = root / ("rooms-" + std::to_string(count));
        SpaceOrchestrator rooms(config, nullptr, data);
        rooms.waitUntilLoaded();
        for (int i = static_cast<int>(rooms.listRooms().size()); i < count; ++i) {
            auto room = rooms.createRoom("room " + std::to_string(i), i % 2 ? "/srv/app" : "", {"agent-1"}, true, 4);
            if (!room) return 1;
            for (int m = 0; m < messages; ++m)
                (void)rooms.postUserMessage(room->id, "a message of the room's history, number " + std::to_string(m),
                                            {});
        }
        const int rounds = count > 100 ? 21 : 201;
        const Figure now = measure(
            [&] { return SpaceOrchestrator::roomListText(rooms.listRoomSummaries(), agents); }, count, rounds);
        const Figure tree = measure([&] { return treeList(rooms, agents); }, count, rounds);
        std::printf("%8d %14.2f %14.2f %12zu %12ld %10ld\n", count, now.microsecondsPerRoom,
                    tree.microsecondsPerRoom, now.bytesPerRoom, now.keptKilobytes, tree.keptKilobytes);
        (count == 10 ? small : large) = now;
    }
    std::printf("a room at %d rooms / a room at 10: %.2f (goal: at most 2)\n", many,
                large.microsecondsPerRoom / small.microsecondsPerRoom);
    std::filesystem::remove_all(root);
    return 0;
}
