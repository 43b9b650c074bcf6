#pragma once
// Opening a path inside a folder by descriptor, so that what is used is what was checked: every name on
// the way is looked up from the folder's own descriptor and no symbolic link is followed, on the way or at
// the end, so a link swapped in after a check (by another user in /tmp, a repository's own processes)
// makes the open fail instead of leading elsewhere. openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS
// where the kernel has it, else a walk of O_NOFOLLOW opens from the folder's descriptor. The checks that
// follow look at the opened item itself (fstat, and pathOf for where it is).
//
// Errors: a link or a climb out of the folder on the way is permissionDenied, a missing name notFound, a
// name longer than the file system allows invalidArgument. Stateless; any thread.
#include "platform/FileDescriptor.hpp"
#include "platform/Status.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace zerva::PathBeneath {

// The folder at `absolute`, a path with no link in it (the caller resolved it), opened as a directory
// (O_RDONLY | O_DIRECTORY) without following a link anywhere on the way.
Result<FileDescriptor> openRoot(const std::string& absolute);

// `relative` below the folder `rootFd` with open(2) `flags` (O_CLOEXEC always added); names are
// separated by "/" and none may be empty, "." or ".."; the empty text opens the folder itself again.
Result<FileDescriptor> open(int rootFd, std::string_view relative, int flags, mode_t mode = 0);
// The same by the walk alone (what open falls back to where openat2 is missing or refused).
Result<FileDescriptor> openByWalk(int rootFd, std::string_view relative, int flags, mode_t mode = 0);

// The folder `relative` below `rootFd`, each missing folder on the way made with `mode`, opened as a
// directory; a name on the way that is a link or not a folder fails.
Result<FileDescriptor> makeFolders(int rootFd, std::string_view relative, mode_t mode);

// Where the kernel says the item of `fd` is now.
Result<std::string> pathOf(int fd);

// `name` in the folder `dirFd` replaced with `data`: written to a short-named temporary beside it (so a
// name as long as the file system allows still has one), fsynced, renamed over the name (a link there is
// replaced, never followed), the folder fsynced. On failure the temporary is removed and the old item
// kept. A new file gets `mode`.
Status replaceFile(int dirFd, const std::string& name, std::string_view data, mode_t mode);

// `name` in the folder `dirFd` removed: a file or link itself, a folder with all inside it, every folder
// entered by descriptor without following a link.
Status removeEntry(int dirFd, const std::string& name);

// The longest name one folder entry may have.
inline constexpr size_t kMaxNameBytes = 255;

} // namespace zerva::PathBeneath
