#pragma once
// The rooms of `zervad --mcp`. The room files have one owner at a time (RoomFileLease): while a gateway runs,
// every room tool goes to it over loopback with the pairing token, so its engine stays the only writer and
// its phones see the post and the turns live; while none runs, this process takes the lease, builds a room
// engine of its own over the files as they are then, and gives both up as soon as its rooms are idle, so a
// gateway starting later loads everything. A call finding the lease held by another `zervad --mcp` (or a
// gateway that has not announced its port yet) waits for it up to `ownerWait`, then fails with a clear text.
//
// Thread rule: any thread. One releaser thread gives the local engine up once it is idle; the destructor
// joins it and destroys the engine before the lease is released.
#include "core/mcp/SpaceRoomAccess.hpp"
#include "core/models/PylonLogEntry.hpp"
#include "platform/FileSystem.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace zerva {

class AgentExecutionCoordinator;
class ConfigStore;
class HttpClient;
class RoomFileLease;
class SpaceOrchestrator;

class MCPSpaceRooms final : public SpaceRoomAccess {
public:
    struct Options {
        Path dataRoot;
        std::shared_ptr<ConfigStore> configStore;
        std::shared_ptr<AgentExecutionCoordinator> coordinator;
        std::shared_ptr<HttpClient> http;
        LogCallback onLog;
        std::chrono::milliseconds ownerWait{std::chrono::seconds(10)};
        std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    };

    explicit MCPSpaceRooms(Options options);
    ~MCPSpaceRooms() override;
    MCPSpaceRooms(const MCPSpaceRooms&) = delete;
    MCPSpaceRooms& operator=(const MCPSpaceRooms&) = delete;

    RoomAccessOutcome<std::vector<SpaceRoomLine>> listRooms() override;
    RoomAccessOutcome<bool> postUserMessage(const std::string& roomID, const std::string& text) override;

    // Whether this process owns the room files right now (tests).
    bool ownsRoomFiles() const;

    struct GatewayAnswer {
        long status = 0;
        std::string body;
    };

private:
    struct Local;
    // Runs `local` on this process's engine when it owns (or can take) the files, else `remote` on the
    // gateway's port; waits for a busy owner as described above.
    template <typename T>
    RoomAccessOutcome<T> withRooms(const std::function<RoomAccessOutcome<T>(SpaceOrchestrator&)>& local,
                                   const std::function<RoomAccessOutcome<T>(int port)>& remote);
    std::shared_ptr<SpaceOrchestrator> localEngine();
    void endCall();
    void runReleaser(std::stop_token stop);
    // The gateway's answer to one room route, or why it could not be reached.
    RoomAccessOutcome<GatewayAnswer> callGateway(int port, const std::string& method, const std::string& path,
                                                 const std::string& body);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::unique_ptr<Local> local_; // guarded by mutex_
    int callsInFlight_ = 0;        // guarded by mutex_
    bool checkIdle_ = false;       // guarded by mutex_
    std::jthread releaser_;        // last: stopped and joined first
};

} // namespace zerva
