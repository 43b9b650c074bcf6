#pragma once
// Where the workspace git services let git act. Git works on a repository's top folder whatever folder it
// is started in, so the folder rule of the workspace routes holds for that top folder too: a repository
// whose top folder is the home folder, lies in a protected folder or holds one (the gateway's data folder,
// ~/.ssh and the others of WorkspacePathPolicy, system folders) is refused for writes, and reads are
// limited to the workspace folder with the protected folders inside it left out. The gateway's own lanes
// (below the data folder's "worktrees") are its own repositories' second trees and stay allowed.
// A plain value built from the current user's folders; const members are safe from any thread.
#include "core/spaces/GitRunner.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

class GitScope {
public:
    struct Folders {
        std::string home;
        std::vector<std::string> protectedFolders;
        std::string lanesFolder; // the gateway's lanes; exempt from the protected folders
    };

    // Every folder is resolved (links followed) the way git reports a top folder.
    explicit GitScope(const Folders& folders);
    // $HOME, the protected folders of the file routes and `dataRoot` (default: the data root) with its
    // "worktrees".
    static GitScope forCurrentUser(const std::optional<std::string>& dataRoot = std::nullopt);

    // None when git may change the repository whose top folder is `root` (as git printed it); otherwise
    // the text that says why not.
    std::optional<std::string> writeRefusal(const std::string& root) const;

    // The pathspecs (to follow "--") that keep a read run started in the folder `prefix` (as
    // `rev-parse --show-prefix` printed it, "" for the top folder) of the repository at `root` inside that
    // folder and out of every protected folder; none when the folder itself lies in a protected folder.
    std::optional<std::vector<std::string>> readPathspecs(const std::string& root,
                                                          const std::string& prefix) const;

private:
    bool isLane(const std::string& path) const;
    std::string home_;
    std::vector<std::string> protected_;
    std::string lanes_;
};

// The top folder of the repository holding `path` ("~" expanded, white space trimmed); none when the path
// is empty, missing or not inside a work tree, or git fails within `limit`.
std::optional<std::string> resolveRepoRoot(const GitRunner& git, const std::string& path,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace zerva
