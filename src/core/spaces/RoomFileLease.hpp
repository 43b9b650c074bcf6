#pragma once
// Who may own the room files ("spaces.json", "space_hidden_sessions.json"): the one process that holds an
// exclusive advisory lock (flock) on "spaces.lock" in the data root. A gateway (zervad, or the desktop app,
// which runs the same engine) holds it for its whole run and writes its program, pid and loopback port into
// the file, so `zervad --mcp` finds it and posts through it and the other program can name who holds it;
// `zervad --mcp` takes it only while no gateway runs, and only for as long as its own rooms have work. Each
// room engine keeps every room in memory and rewrites whole files, so two engines over one data root would
// wipe each other's changes: the lease makes one engine the only writer.
//
// Thread rule: a lease is owned by one thread at a time (move-only); the static members may be called from
// any thread. The lock ends with the process, so a crashed holder never blocks the next one.
#include "platform/FileSystem.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zerva {

class RoomFileLease {
public:
    static constexpr const char* kFileName = "spaces.lock";
    static constexpr const char* kGatewayRole = "gateway";
    static constexpr const char* kMCPRole = "mcp";
    // The programs that take it, as their holder records name them.
    static constexpr const char* kDaemonProgram = "zervad";
    static constexpr const char* kAppProgram = "zerva";

    // What the holder wrote into the file; all absent while it is still writing it.
    struct Holder {
        int64_t pid = 0;
        std::string role;        // kGatewayRole or kMCPRole
        std::string program;     // kDaemonProgram, kAppProgram, or empty when the holder did not say
        std::optional<int> port; // a gateway that listens on this loopback port
    };

    // The lease, or none while another process holds it or the file cannot be opened in `dataRoot` (made
    // with its parents when missing). Its holder record may have failed to be written (holderWritten()):
    // the lease holds all the same, and others see a holder they cannot name and wait for it.
    static std::optional<RoomFileLease> tryAcquire(const Path& dataRoot, const std::string& role,
                                                   const std::string& program);
    // The current holder, or none when nobody holds the lease.
    static std::optional<Holder> currentHolder(const Path& dataRoot);
    // Why the file cannot be opened in `dataRoot` (the folder, the file and the system's reason), or success
    // when it can be now.
    static Status openFailure(const Path& dataRoot);

    RoomFileLease(RoomFileLease&& other) noexcept;
    RoomFileLease& operator=(RoomFileLease&& other) noexcept;
    RoomFileLease(const RoomFileLease&) = delete;
    RoomFileLease& operator=(const RoomFileLease&) = delete;
    // Empties the file, then releases the lock.
    ~RoomFileLease();

    // Announces the port the holder's gateway listens on. A failed write is returned; the lease stays held.
    Status publishPort(int port);
    // Says again that no gateway of the holder listens (its listener was stopped); the lease stays held.
    Status withdrawPort();
    // Whether the record written at acquisition (pid and role) reached the file.
    const Status& holderWritten() const { return holderWritten_; }
    // The failure of a write to the file as the holder's log line: "无法写入 spaces.lock：" and the reason.
    static std::string writeFailureText(const Status& written);

private:
    RoomFileLease(int fd, std::string role, std::string program);
    Status writeHolder(const std::optional<int>& port);
    void release();

    int fd_ = -1;
    std::string role_;
    std::string program_;
    Status holderWritten_;
};

} // namespace zerva
