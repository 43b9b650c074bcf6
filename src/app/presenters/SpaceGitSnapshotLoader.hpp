#pragma once
// The git state of the shown room's folder, loaded off the main thread. A blank folder clears the snapshot
// at once and runs nothing; any other is read on a worker (each git command bounded by the engine's time
// limit) and its result lands on the main thread, kept only while that folder is still the one asked for
// last. The previous snapshot stays while a load runs. Main-thread object; the destructor waits for the
// loads still running.
#include "app/viewmodel/BackgroundWork.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"

#include <QObject>
#include <functional>
#include <optional>
#include <string>

namespace zerva {

class SpaceGitSnapshotLoader : public QObject {
    Q_OBJECT
public:
    using Snapshot = SpaceWorkspaceGit::Snapshot;
    // Reads one folder; called on a worker thread.
    using Reader = std::function<std::optional<Snapshot>(const std::string& folder)>;

    // No reader: SpaceWorkspaceGit::snapshot through the engine's git runner.
    explicit SpaceGitSnapshotLoader(Reader reader = {}, QObject* parent = nullptr);
    ~SpaceGitSnapshotLoader() override;

    void refresh(const std::string& folder);
    const std::optional<Snapshot>& snapshot() const { return snapshot_; }

signals:
    void snapshotChanged();

private:
    void store(std::optional<Snapshot> value);

    Reader reader_;
    std::string wanted_;
    std::optional<Snapshot> snapshot_;
    BackgroundWork work_; // last: joined first
};

} // namespace zerva
