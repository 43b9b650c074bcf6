#pragma once
// Which local paths the file routes (and the read checks of the workspace routes) may touch, and the exact
// path an operation must then act on. A path is resolved the way the kernel walks it: the longest existing
// prefix goes through realpath (so "link/.." climbs from the link's target, not from the link's folder),
// a dangling link is followed to its target, and only the part that does not exist yet is normalised as
// text. The rules compare that resolved text with folders resolved the same way, so a link can neither
// lead into a denied folder nor out of an allowed one; callers act on the returned path, never on the
// text they were given.
// The file routes then act through descriptors: the checked path is opened beneath the root folder that
// allows it with no link followed (PathBeneath), and the rules are checked again on where the opened item
// is, so a link swapped in between the check and the use is refused, never followed.
// A plain value built per request (it snapshots HOME, the data root, the temporary folder and the
// configured workspaces); const members are safe from any thread. Nothing throws.
#include "platform/FileDescriptor.hpp"
#include "platform/Status.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class WorkspacePathPolicy {
public:
    struct Folders {
        std::string home;
        std::string dataRoot;                 // the gateway's data root (denied, its media folder readable)
        std::string temp;                     // the user's temporary folder
        std::optional<std::string> tmpdir;    // $TMPDIR when set: a read root beside "/var/folders"
        std::vector<std::string> workspaces;  // configured workspaces, "~" already expanded
        std::vector<std::string> extraDenied; // further folders denied after the data root
    };

    // Resolves every folder (one that cannot be resolved is kept as standardised text); a workspace equal
    // to home is dropped.
    explicit WorkspacePathPolicy(const Folders& folders);

    // For this process: $HOME, the default data root, $TMPDIR (else "/tmp"), the given workspaces with "~"
    // expanded; `configFolder` is denied too when it differs from the default data root.
    static WorkspacePathPolicy forCurrentUser(const std::vector<std::string>& workspaces,
                                              const std::optional<std::string>& configFolder = std::nullopt);

    // The resolved path when the rules allow the operation there, else none (also when the path cannot be
    // resolved: a link loop, a folder that cannot be searched). Reads pass false for both flags; the
    // mutating file routes pass true for both.
    std::optional<std::string> checkedPath(std::string_view path, bool writeOperation,
                                           bool deleteOperation) const;
    bool isAllowedLocalFilePath(std::string_view path, bool writeOperation, bool deleteOperation) const {
        return checkedPath(path, writeOperation, deleteOperation).has_value();
    }
    // For removing an item: the item itself is what is removed, so a final symbolic link is not followed.
    // The item's path (its folder resolved) must pass the mutating rules, and when it is a link, the
    // link's target must pass the read rules. Returns the item's path.
    std::optional<std::string> checkedEntryPath(std::string_view path) const;

    // An opened item and where the kernel says it is (what the rules passed).
    struct OpenedItem {
        FileDescriptor fd;
        std::string path;
    };
    // An entry of an opened folder: `path` is the folder's path and the entry's name.
    struct OpenedEntry {
        FileDescriptor folder;
        std::string name;
        std::string path;
    };
    // Errors of the descriptor operations: permissionDenied where the rules refuse (before or after the
    // open, or a link met on the way), notFound, invalidArgument for a name too long, else the system's.

    // `path` checked as checkedPath does, then opened with open(2) `flags` as described above.
    Result<OpenedItem> openChecked(std::string_view path, bool writeOperation, bool deleteOperation,
                                   int flags) const;
    // The folder at `path` (checked for writing) made with the folders missing on the way, and opened.
    Result<OpenedItem> makeFolders(std::string_view path) const;
    // Where a file is written: `path` checked for writing as checkedPath does (a final link followed), its
    // folder made when missing and opened, the name kept. The name may be at most PathBeneath's limit.
    Result<OpenedEntry> openForWriting(std::string_view path) const;
    // What a removal removes: the entry checkedEntryPath allows, its folder opened (a final link is the
    // entry itself; its target checked again on the link now there).
    Result<OpenedEntry> openForRemoval(std::string_view path) const;

    // The rules on an already resolved path.
    bool allowsResolved(const std::string& resolved, bool writeOperation, bool deleteOperation) const;

    // `path` made absolute (against the current folder) and resolved as described above; none when the
    // walk fails for another reason than a missing item, and for a path with a control byte.
    static std::optional<std::string> resolve(std::string_view path);
    // Like resolve, but a last component that is a name is kept as it is (its folder is resolved).
    static std::optional<std::string> resolveEntry(std::string_view path);
    // Absolute path text without ".", "..", repeated or trailing "/"; ".." at the root stays at the root.
    static std::string standardize(std::string_view absolutePath);
    // The path as its user named it: made absolute (against the current folder) and standardised, links
    // kept. What answers show; never what the checks or the operations use.
    static std::string lexicalPath(std::string_view path);

    const std::vector<std::string>& mediaFolders() const { return media_; }
    const std::vector<std::string>& deniedFolders() const { return denied_; }
    const std::vector<std::string>& readRoots() const { return readRoots_; }
    const std::vector<std::string>& writeRoots() const { return writeRoots_; }

private:
    // The longest root (media folder or read root for reads, write root otherwise) that holds `resolved`.
    std::optional<std::string> rootOf(const std::string& resolved, bool mutating) const;
    // `folder` (resolved, inside a root) opened beneath it, made when `make`; the rules checked again on
    // the opened folder with `name` beside it (the folder itself when `name` is empty).
    Result<OpenedItem> openFolder(const std::string& folder, const std::string& name, bool writeOperation,
                                  bool deleteOperation, bool make) const;

    std::string home_;
    std::vector<std::string> media_, denied_, readRoots_, writeRoots_;
};

} // namespace zerva
