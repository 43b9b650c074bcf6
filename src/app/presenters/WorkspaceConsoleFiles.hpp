#pragma once
// The workspace console's file rules: the root folder of a panel, going up without leaving it, the
// listing (hidden entries skipped, folders first, natural order) and the text preview. The preview opens
// without following a link and without blocking, reads only a regular file and never more than the limit
// plus one byte, so a FIFO, a device or a file that grew since it was listed can neither hang nor flood
// its caller. Blocking file work: call previewBody off the main thread. Pure otherwise.
#include <cstdint>
#include <string>
#include <vector>

namespace zerva::WorkspaceConsoleFiles {

// A file of this many bytes or more is not previewed.
inline constexpr int64_t kPreviewByteLimit = 512000;
// A previewed text shows at most this many characters.
inline constexpr size_t kPreviewCharacterLimit = 12000;
inline constexpr const char* kPreviewNote = "(二进制文件或体积超过 512 KB，暂不预览全文)";

struct Item {
    std::string name;
    std::string path;
    bool isDirectory = false;
    int64_t size = 0;
    bool operator==(const Item&) const = default;
};

// The panel's root: "~" expanded (an empty or blank path means the home folder), trailing "/" dropped
// (the file system root stays "/").
std::string rootFolder(const std::string& rootPath);

// One folder up from `current`, but never above `root`: a folder that is the root, lies outside it or
// whose parent would leave it gives the root.
std::string parentWithin(const std::string& current, const std::string& root);

// The direct entries of `folder`, hidden ones (names beginning with ".") left out, folders first, then by
// natural order of the names. A link counts as a file of its own size. Empty when the folder cannot be
// listed.
std::vector<Item> list(const std::string& folder);

// The preview text of the file at `path`: the UTF-8 text cut to its first 12000 characters; the note for
// anything else (a listed size at the limit or above, not a regular file, a link, unreadable, a read that
// reached the limit, not UTF-8).
std::string previewBody(const std::string& path, int64_t listedSize);

// `path` with the home folder written "~": only the home folder itself, or a path continuing it with "/".
std::string abbreviateHome(const std::string& path, const std::string& home);

// Palette role of one unified-diff line: "statusPositive", "statusDanger", "accent" or "inkSoft".
std::string diffRole(const std::string& line);

} // namespace zerva::WorkspaceConsoleFiles
