#pragma once
// A session's disk form written as text straight from the session, for the files that hold long replies:
// the bytes are those dumpPretty(Json(session)) gives, without the tree (which copies every text once more)
// and, with a borrowing writer, without even a copy of the long texts that need no escaping.
#include "core/models/PylonSession.hpp"
#include "platform/JsonPrettyWriter.hpp"

namespace zerva {

void writePylonSession(JsonPrettyWriter& out, const PylonSession& session);

} // namespace zerva
