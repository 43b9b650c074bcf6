#pragma once
// AgentAdapterManifestRegistry: every adapter manifest on this machine, the ten built-ins merged with the
// user's files in the "manifests" folder of the data root. Keeps no cache: each call reads the folder again,
// so a file dropped in by hand shows on the next call.
//
// Thread rule: no lock; any thread. Writes are atomic, so a concurrent loadAll sees the old or the new file.
// Failure rule: loadAll never fails (unreadable or undecodable files are skipped, never changed or removed);
// importManifest and deleteUserManifest report typed errors and write nothing when a check fails.
#include "core/adapters/AgentAdapterManifest.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Status.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zerva {

// Why an import failed. `missingIdOrName` is the "Zerva.Manifest" error with code 400.
struct ManifestError {
    enum class Kind { undecodable, missingIdOrName, fileSystem };
    Kind kind = Kind::undecodable;
    std::string message;

    static constexpr std::string_view domain = "Zerva.Manifest";
    // 400 for documents the caller must fix, 500 when the folder or file could not be written.
    int code() const { return kind == Kind::fileSystem ? 500 : 400; }
    std::string description() const { return message; }
};

// A manifest, or the ManifestError that explains why there is none.
class ManifestImport {
public:
    ManifestImport(AgentAdapterManifest manifest) : state_(std::move(manifest)) {}
    ManifestImport(ManifestError error) : state_(std::move(error)) {}
    bool ok() const { return std::holds_alternative<AgentAdapterManifest>(state_); }
    explicit operator bool() const { return ok(); }
    const AgentAdapterManifest& value() const { return std::get<AgentAdapterManifest>(state_); }
    const AgentAdapterManifest* operator->() const { return &value(); }
    const ManifestError& error() const { return std::get<ManifestError>(state_); }

private:
    std::variant<AgentAdapterManifest, ManifestError> state_;
};

namespace AgentAdapterManifestRegistry {

// The ten compiled-in manifests in their fixed order; built once, thread-safe.
const std::vector<AgentAdapterManifest>& builtInManifests();
// "<data root>/manifests".
Path defaultManifestsDirectory();

// Built-ins first; a user file with a built-in id replaces it in place, new ids follow in file-name order
// (of several files with one id the last wins, at the first one's place). Only names ending in ".json" (any
// letter case) are read. A user file's source "builtin" or "" becomes "user".
std::vector<AgentAdapterManifest> loadAll(const Path& manifestsDir, std::shared_ptr<FileSystem> fs = nullptr);
std::optional<AgentAdapterManifest> manifest(std::string_view id, const Path& manifestsDir,
                                             std::shared_ptr<FileSystem> fs = nullptr);

// Decodes `bytes`, cleans the id (trimmed, every user-perceived character outside [a-zA-Z0-9._-] becomes one
// "-"), refuses an empty id or blank name, marks the source "imported" and writes "<id>.json" (pretty,
// sorted keys) atomically, replacing a file of that name. Returns the manifest as written.
ManifestImport importManifest(std::string_view bytes, const Path& manifestsDir,
                              std::shared_ptr<FileSystem> fs = nullptr);
// The manifest importManifest would write, with the same checks; writes nothing.
ManifestImport decodeManifest(std::string_view bytes);
// Removes "<cleaned id>.json"; a missing file is an error (notFound), and so is an id that cleans to "".
Status deleteUserManifest(std::string_view id, const Path& manifestsDir,
                          std::shared_ptr<FileSystem> fs = nullptr);

// The id cleaning of import, without the trimming (exposed for the delete route and tests).
std::string cleanManifestID(std::string_view id);

} // namespace AgentAdapterManifestRegistry
} // namespace zerva
