#pragma once
// What the readers of the agents' own files share (settings readers, provider catalogs, ssh_config, Hermes
// gateways): bounded reads of other programs' small files and the trimming rules they apply. Stateless;
// any thread; failures give none.
#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::AgentFiles {

// Configuration files above this size count as unreadable.
inline constexpr uintmax_t kMaxConfigBytes = 4 * 1024 * 1024;

// The bytes of a regular file no larger than kMaxConfigBytes; none otherwise.
std::optional<std::string> readConfigBytes(const std::filesystem::path& path);
// readConfigBytes when they are valid UTF-8.
std::optional<std::string> readConfigText(const std::filesystem::path& path);
// The file parsed as JSON when its top level is an object.
std::optional<Json> readConfigObject(const std::filesystem::path& path);

inline constexpr std::string_view kQuoteSet = " \"'";
inline constexpr std::string_view kListSet = " \"'-";

// Appends `value` when it is not empty and not yet in `list` (exact comparison).
void appendOnce(std::vector<std::string>& list, const std::string& value);
// `model` in front of `models` when it is not empty and not yet present.
std::vector<std::string> withModelInFront(std::vector<std::string> models, const std::string& model);

} // namespace zerva::AgentFiles
