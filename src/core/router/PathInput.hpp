#pragma once
// The first rule on every path that comes from outside (phones, outside clients, the built-in agent's
// model): it may hold no control byte. A NUL ends the text the kernel sees, so the checks would judge one
// path and the operation touch another ("<root>/\0" is the root folder itself); the other control bytes
// name nothing a user types. The router refuses such a request with 400 before any route looks at it.
// Pure functions; any thread.
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zerva::PathInput {

// A byte below 0x20, or DEL.
bool hasControlByte(std::string_view text);
// The first member of `object` (top level) that carries a path and is a string holding a control byte
// (white space around the path, which the routes trim, does not count).
std::optional<std::string> refusedMember(const Json& object);
// The same over a request: its path queries, then the path members of its JSON body.
std::optional<std::string> refusedField(const HTTPRequestData& request);
// The text and the 400 answer for a refused field.
std::string refusalMessage(const std::string& field);
HTTPResponseKind refusal(const std::string& field);

} // namespace zerva::PathInput
