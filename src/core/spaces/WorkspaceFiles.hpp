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

// What is at `relativePath` below `root`, reached through real folders only: nothing, a folder, or a file
// (anything else, a link included; it is not followed).
enum class EntryKind { none, file, folder };
EntryKind entryKind(const std::string& root, const std::string& relativePath);
bool entryExists(const std::string& root, const std::string& relativePath);

// Unlinks the file or link at `relativePath` below `root` (a link's target is left alone). A folder is
// never removed. False when a parent is a link or missing, the path is unsafe, the entry is a folder, or
// the removal failed.
bool removeEntry(const std::string& root, const std::string& relativePath);

} // namespace zerva::WorkspaceFiles
