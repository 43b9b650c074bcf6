/*
 * Reads small files through one size-checked function, on which the text and JSON readers build,
 * and adds to string lists without repeating an entry. A caller gets the same empty result for a
 * missing, oversized or malformed file.
 */
#include "core/discovery/AgentFiles.hpp"

#include "platform/FileSystem.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::AgentFiles {

std::optional<std::string> readConfigBytes(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // Checking the size first avoids loading a huge file; the check after the read covers a file
    // that grew in between.
    if (ec || size > kMaxConfigBytes) return std::nullopt;
    auto bytes = makePosixFileSystem()->readFile(path);
    if (!bytes.ok() || bytes->size() > kMaxConfigBytes) return std::nullopt;
    return std::move(bytes.value());
}

std::optional<std::string> readConfigText(const std::filesystem::path& path) {
    auto bytes = readConfigBytes(path);
    if (!bytes || !Text::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<Json> readConfigObject(const std::filesystem::path& path) {
    auto bytes = readConfigBytes(path);
    if (!bytes) return std::nullopt;
    auto parsed = loose::parse(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

void appendOnce(std::vector<std::string>& list, const std::string& value) {
    if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
    list.push_back(value);
}

// A model already in the list keeps its place: "b" with {"a", "b"} leaves the order as it is,
// while "c" gives {"c", "a", "b"}.
std::vector<std::string> withModelInFront(std::vector<std::string> models, const std::string& model) {
    if (!model.empty() && std::find(models.begin(), models.end(), model) == models.end())
        models.insert(models.begin(), model);
    return models;
}

} // namespace zerva::AgentFiles
