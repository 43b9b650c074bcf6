/*
 * Reads a folder's git snapshot on a worker, hands the result back to the main thread and
 * announces it only when it differs from the stored one.
 */
#include "app/presenters/SpaceGitSnapshotLoader.hpp"

#include "app/services/MainThreadHop.hpp"
#include "platform/Text.hpp"

namespace zerva {

SpaceGitSnapshotLoader::SpaceGitSnapshotLoader(Reader reader, QObject* parent)
    : QObject(parent), reader_(std::move(reader)) {
    if (!reader_)
        reader_ = [git = GitRunner()](const std::string& folder) { return SpaceWorkspaceGit::snapshot(folder, git); };
}

SpaceGitSnapshotLoader::~SpaceGitSnapshotLoader() {
    // Joined here because a running load still uses this object.
    work_.stopAndJoin();
}

void SpaceGitSnapshotLoader::refresh(const std::string& folder) {
    wanted_ = Text::trim(folder);
    if (wanted_.empty()) return store(std::nullopt);
    // The worker gets copies, so wanted_ is touched on the main thread only.
    work_.start([this, folder = wanted_, reader = reader_](std::stop_token) {
        std::optional<Snapshot> read = reader(folder);
        hopTo(this, [this, folder, read = std::move(read)]() mutable {
            // After "/a" and then "/b" are asked for, a late "/a" result fails this test and is
            // dropped.
            if (folder == wanted_) store(std::move(read));
        });
    });
}

void SpaceGitSnapshotLoader::store(std::optional<Snapshot> value) {
    if (value == snapshot_) return;
    snapshot_ = std::move(value);
    emit snapshotChanged();
}

} // namespace zerva
