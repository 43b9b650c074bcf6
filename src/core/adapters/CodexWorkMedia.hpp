#pragma once
// Finds the images a Codex agent made or looked at: file paths inside JSON items, inline image data (data
// URLs or bare Base64) inside JSON items, and paths written into prose. Inline data is written once into
// the staging folder under the data root, named by the SHA-256 of its bytes, and reported by that path.
// A family of functions without state; safe from any thread, also concurrently (equal bytes give equal
// names and the atomic write leaves one whole file). Nothing throws: a failure yields no path.
#include "platform/Json.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::CodexWorkMedia {

// Where inline images are staged: the data root followed by "CodexWorkMedia".
std::filesystem::path stagingDirectory();

// Walks `value` (any JSON value; null for none) and appends to `into` every local image path it finds that
// is not yet in `seen` (inserting it there), in the order found. Paths from JSON are not checked for
// existence. `cwd` resolves relative paths; without one they are skipped.
void collectPaths(const Json& value, const std::optional<std::string>& cwd, std::vector<std::string>& into,
                  std::set<std::string>& seen);
// The same, starting from an empty list and set.
std::vector<std::string> collectPaths(const Json& value, const std::optional<std::string>& cwd);

// Image files named in a text (under "~", the temporary folders, "/Users", "/home" or the home folder) that
// exist, each once, in the order of first appearance, unexpanded.
std::vector<std::string> extractPathsFromText(std::string_view text, const std::optional<std::string>& cwd);

// A candidate path made usable: none for web and data URLs and for non-images; a file URL becomes its path;
// absolute and "~/" paths stay as they are; others are joined to `cwd` (none without one). No existence
// check.
std::optional<std::string> resolveImagePath(std::string_view candidate,
                                            const std::optional<std::string>& cwd);

// Whether the last path component's extension names an image; false for text holding line breaks or ">".
bool isImagePath(std::string_view path);

// Stages a data URL ("data:image/png;base64,...") or bare Base64 image data and returns the staged file's
// path; none for unknown image types, fewer than 16 bytes, text above 24 MiB, or a failed write.
std::optional<std::string> stageDataURLOrBase64(std::string_view text,
                                                const std::optional<std::string>& mimeHint);

} // namespace zerva::CodexWorkMedia
