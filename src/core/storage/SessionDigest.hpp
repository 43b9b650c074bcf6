#pragma once
// SessionDigest: what the session index keeps of one session (its summary and the texts search reads),
// made either from the whole session or straight from the text of its file. The second form reads the
// fields the digest needs and checks the rest without building a JSON value or any message, and accepts
// exactly the files that loose::parse followed by decodePylonSession accept (same escapes, numbers, UTF-8
// rules, nesting limit, duplicate keys where the last one counts, text after a NUL byte ignored, the same
// messages left out); on them it yields what `of` yields for the decoded session, with the count of the
// messages left out. Loading the index at start goes through it.
#include "core/models/PylonSession.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zerva {

struct SessionDigest {
    PylonSession summary;           // summaryOf(session)
    std::string searchText;         // message contents, lower-cased, each followed by a line feed
    std::string lastMessageSnippet; // the start of the last message's content (empty without messages)
    int64_t skippedMessages = 0;    // messages of the file that did not decode and were left out

    static SessionDigest of(const PylonSession& session);
    // The digest of a session file's text, or nullopt when the text does not decode as a session. Without
    // `searchText` that field stays empty (the file is checked all the same).
    static std::optional<SessionDigest> decode(std::string_view fileText, bool searchText = true);

    bool operator==(const SessionDigest&) const = default;
};

// `session` without its messages, their count kept in summaryMessageCount.
PylonSession summaryOf(const PylonSession& session);

} // namespace zerva
