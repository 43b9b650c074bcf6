#pragma once
// Turns the JSON event lines that Codex prints in its "exec --json" mode into turn events. Codex reports
// each piece of work as an item whose text may arrive again, grown, at its start, updates and completion;
// the parser keeps the last text seen per item so that only the new part is emitted, and keeps the reply
// text of the turn for the final `completed`. Pure apart from the media collector it is given: never
// throws, never logs; an unknown line gives nothing.
// Thread rule: not synchronised; the owner feeds it one line at a time under its own lock.
#include "core/adapters/AgentTurnEvent.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class CodexStreamParser {
public:
    // Walks a completed item for image files and appends every path not yet in `seen` to `found`, in the
    // order found (the shape of CodexWorkMedia::collectPaths without a working folder).
    using MediaCollector =
        std::function<void(const Json& value, std::vector<std::string>& found, std::set<std::string>& seen)>;

    // Without a collector, completed items yield no media events.
    explicit CodexStreamParser(MediaCollector collectMedia = {});

    std::vector<AgentTurnEvent> parseLine(std::string_view line);

private:
    void parseItem(const Json& obj, const std::string& kind, std::vector<AgentTurnEvent>& out);
    void agentText(const std::string& id, const std::string& text, std::vector<AgentTurnEvent>& out);
    void reasoning(const std::string& id, const Json& item, const std::string& text,
                   std::vector<AgentTurnEvent>& out);

    MediaCollector collectMedia_;
    std::map<std::string, std::string> itemTexts_; // item id -> last text taken from it
    std::string latestAgentText_;                  // every textDelta emitted, breaks included
};

} // namespace zerva
