// Creating rooms one after another in a temporary data root, as a phone or a script would: the time of one
// createRoom (acknowledged only once spaces.json holds the room) over the first and the last 100 calls of a
// loop of 2,000, and their ratio. The floor, measured in the same run, is one atomic write of a file that
// holds a single room (the same fsyncs and rename, nothing else). Goal: the end of the loop within 2x of its
// start. Usage: room_create_bench [calls] [messages per room, 0 by default]
#include "core/spaces/RoomFile.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "platform/FileSystem.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zerva;
using SteadyClock = std::chrono::steady_clock;

double millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(200, std::atoi(argv[1])) : 2000;
    const int messages = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    const int window = 100;
    char pattern[] = "/tmp/zerva-room-create.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;

    std::vector<double> times;
    double encodeAll = 0;
    size_t fileBytes = 0;
    std::string lastText; // the file as the loop left it
    {
        SpaceOrchestrator rooms(nullptr, nullptr, root / "data");
        rooms.waitUntilLoaded();
        for (int i = 0; i < calls; ++i) {
            const SteadyClock::time_point start = SteadyClock::now();
            auto room = rooms.createRoom("room " + std::to_string(i), "", {}, true, 4);
            times.push_back(millisecondsSince(start));
            if (!room) {
                std::printf("createRoom failed: %s\n", room.error().description.c_str());
                return 1;
            }
            for (int m = 0; m < messages; ++m)
                (void)rooms.postUserMessage(room->id, "a message of the room's history " + std::to_string(m),
                                            {});
        }
        // What every save of the last call would cost on top if each room were encoded again.
        const std::vector<SpaceRoom> all = rooms.listRooms();
        std::vector<const SpaceRoom*> pointers;
        for (const SpaceRoom& room : all)
            pointers.push_back(&room);
        const SteadyClock::time_point start = SteadyClock::now();
        const std::string text = RoomFile::encode(pointers);
        encodeAll = millisecondsSince(start);
        fileBytes = text.size();
        lastText = text;
    }
    auto fs = makePosixFileSystem();
    const std::string oneRoom(400, 'r');
    // The same writes of one room's file, and of the whole file the loop's end writes: what the disk alone
    // costs at either end.
    std::vector<double> floor, lastFloor;
    for (int i = 0; i < window; ++i) {
        SteadyClock::time_point start = SteadyClock::now();
        (void)fs->writeFileAtomic(root / "floor.json", oneRoom, 0600);
        floor.push_back(millisecondsSince(start));
        start = SteadyClock::now();
        (void)fs->writeFileAtomic(root / "floor-last.json", lastText, 0600);
        lastFloor.push_back(millisecondsSince(start));
    }
    std::filesystem::remove_all(root);

    auto mean = [](const std::vector<double>& v, size_t from, size_t count) {
        double sum = 0;
        for (size_t i = from; i < from + count; ++i)
            sum += v[i];
        return sum / static_cast<double>(count);
    };
    const double first = mean(times, 0, window);
    const double last = mean(times, times.size() - window, window);
    const double floorMean = mean(floor, 0, window);
    const double lastFloorMean = mean(lastFloor, 0, window);
    std::printf("createRoom in a loop of %d (each room with %d more messages)\n", calls, messages);
    std::printf("  first %d calls  %8.3f ms a call  (%.2fx the floor)\n", window, first, first / floorMean);
    std::printf("  last %d calls   %8.3f ms a call  (%.2fx the floor)\n", window, last, last / floorMean);
    std::printf("  end/start       %8.2f           (goal: at most 2)\n", last / first);
    std::printf("  floor: one atomic write of one room's file  %.3f ms\n", floorMean);
    std::printf("  floor at the end: one atomic write of the whole last file  %.3f ms (%.2fx the first floor; "
                "the last calls %.2fx it)\n",
                lastFloorMean, lastFloorMean / floorMean, last / lastFloorMean);
    std::printf("  encoding all %zu rooms again (%.0f KB), which a save no longer does: %.3f ms\n",
                times.size(), static_cast<double>(fileBytes) / 1000, encodeAll);
    return 0;
}
