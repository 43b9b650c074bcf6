#pragma once
// The ids of the agent sessions that belong to room turns, kept in "space_hidden_sessions.json" (a compact
// JSON array of strings in ascending order) so that they stay hidden from the session lists across
// restarts. The file is read at first use; the set only grows, and every new id rewrites the file with the
// ids another process wrote meanwhile kept (the room files change owner between the gateway and
// `zervad --mcp`).
//
// Thread rule: every member may be called from any thread; one mutex serialises loading, lookups, insertion
// and the write, which runs while it is held. No callback is called.
#include "platform/FileSystem.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zerva {

class SpaceHiddenSessionRegistry {
public:
    static constexpr const char* kFileName = "space_hidden_sessions.json";

    // The registry file inside `dataRoot`.
    explicit SpaceHiddenSessionRegistry(Path dataRoot,
                                        std::shared_ptr<FileSystem> fileSystem = makePosixFileSystem());

    // The one registry of the process for the current data root (rooms and session lists share it). A
    // process whose data root changes (tests moving HOME) gets the registry of the new root.
    static std::shared_ptr<SpaceHiddenSessionRegistry> shared();

    using IDs = std::set<std::string, std::less<>>;

    // The id trimmed; a blank id is never registered.
    bool contains(std::string_view sessionID);
    // The registered ids as they are now (loaded at first use); later additions do not change it, so a
    // caller checking many sessions asks once.
    std::shared_ptr<const IDs> snapshot();
    // Adds the trimmed id (a blank one is ignored) and rewrites the file when it is new, or when an earlier
    // write failed. A failed write shows in writeStatus(), which the caller checks; the id stays registered
    // in memory (hiding a room's session is never wrong) and goes to the file with the next write. An
    // undecodable file found at load is copied to "space_hidden_sessions.json.bak.<unix seconds>" before
    // the first write; the returned text is then a warning for the caller's log, once. While that copy
    // cannot be made the file is left untouched (and writeStatus() says so).
    std::optional<std::string> add(std::string_view sessionID);
    // Ok when the file holds every registered id; else why the latest write failed.
    Status writeStatus();
    // Writes the ids when the file is behind them; the outcome.
    Status flush();

    const Path& fileURL() const { return fileURL_; }

private:
    void loadLocked();
    // Writes the ids (keeping a damaged file aside first); the warning to log, once.
    std::optional<std::string> writeLocked();
    // The ids in the file (none in it when it is missing); none when it cannot be read or decoded.
    std::optional<IDs> readFileLocked() const;

    std::shared_ptr<FileSystem> fs_;
    Path dataRoot_;
    Path fileURL_;
    std::mutex mutex_;
    std::shared_ptr<const IDs>
        ids_;                     // none until first use, replaced (never changed) by add; guarded by mutex_
    bool damagedUnsaved_ = false; // guarded by mutex_
    Status writeStatus_;          // guarded by mutex_
};

} // namespace zerva
