#pragma once
// The stored conversation of a session as the built-in agent's model sees it: user and assistant messages
// only, and when the history is long the older ones folded into one summary of short excerpts while the
// most recent stay word for word. Pure; any thread.
#include "core/models/PylonSession.hpp"
#include "core/runtime/NativeConversation.hpp"

#include <vector>

namespace zerva::SessionContextCompactor {

// Unchanged while at most `maxRecentMessages` messages of at most `maxTotalChars` characters in all are
// kept; otherwise a system summary of up to 12 older messages (180 characters each) and the last 8.
std::vector<NativeConversationMessage> compact(const std::vector<PylonMessage>& history,
                                               int maxRecentMessages, int maxTotalChars);

} // namespace zerva::SessionContextCompactor
