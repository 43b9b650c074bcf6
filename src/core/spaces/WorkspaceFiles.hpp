#pragma once
// Reading and removing files of a work tree by a path that git printed, without ever following a symbolic
// link: every folder on the way is opened with O_NOFOLLOW, so a link planted in the tree (to ~/.ssh, say)
// can neither be read through nor make a removal land outside the tree. Stateless; any thread.
#include <optional>
#include <string>

namespace zerva::WorkspaceFiles {

// The bytes of `relativePath` below `root` when it is a regular file of at most `maxBytes` bytes reached
// through real folders only; nullopt for a link (final entry or any parent), a folder, a device or FIFO,
// an absolute path or one with a ".." component, a larger file, or any error.
std::optional<std::string> readRegularFile(const std::string& root, const std::string& relativePath,
                                           size_t maxBytes);

// Whether something (a link counts, it is not followed) is at `relativePath` below `root`, reached through
// real folders only.
bool entryExists(const std::string& root, const std::string& relativePath);

// Removes the entry at `relativePath` below `root`: a file or link is unlinked (a link's target is left
// alone), a folder is removed with its contents, never descending into links. False when a parent is a
// link or missing, the path is unsafe, or a removal failed; `root` itself is never removed.
bool removeEntry(const std::string& root, const std::string& relativePath);

} // namespace zerva::WorkspaceFiles
