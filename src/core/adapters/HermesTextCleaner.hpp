#pragma once
// Two pure text functions over everything the `hermes` program prints in one-shot mode: the answer cut out
// of the query echo, banner, rule lines and closing footer, and the Hermes session id that lets the next
// turn resume. Each label is recognised in its Chinese and its English form. No state; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace zerva::HermesTextCleaner {

// The answer lines, joined by line feeds and trimmed; possibly empty.
std::string cleanResponse(std::string_view output);

// The id from the first line that names one ("hermes --resume <id>", "会话：", "Session:", "session_id:").
std::optional<std::string> extractSessionID(std::string_view output);

} // namespace zerva::HermesTextCleaner
