#pragma once
// Turns the stream-json lines of the Antigravity command-line agent ("agy --output-format stream-json")
// into turn events. The agent reports numbered steps whose text grows over successive lines; the parser
// keeps the last text per step and emits only the new part, puts a bold title before each reasoning step,
// tracks running tool steps, and maps approval, question, result and error lines to their events.
// Pure: never throws, never logs; an unusable line gives nothing.
// Thread rule: not synchronised; one parser per run of the agent, fed one line at a time under a lock.
#include "core/adapters/AgentTurnEvent.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva {

class AgyStreamParser {
public:
    std::vector<AgentTurnEvent> parseLine(std::string_view line);

    // Appends the step's bold title to the reasoning stream the first time the step has one.
    void emitThinkingTitleIfNeeded(const Json& step, int64_t stepIndex, std::vector<AgentTurnEvent>& out);

private:
    void parseStep(const Json& step, std::vector<AgentTurnEvent>& out);
    void parseRequest(const Json& obj, std::vector<AgentTurnEvent>& out);
    void parseResult(const Json& obj, std::vector<AgentTurnEvent>& out);
    void appendThinking(int64_t stepIndex, const std::string& delta, std::vector<AgentTurnEvent>& out);
    void emitReply(const std::string& piece, std::vector<AgentTurnEvent>& out);

    std::map<int64_t, std::string> lastResponseTextByStep_;
    std::string accumulatedResponseText_; // every reply delta emitted, separators included
    std::map<int64_t, std::string> lastThinkingTextByStep_;
    std::set<int64_t> titledThinkingSteps_;
    std::map<int64_t, std::pair<std::string, std::string>> activeTools_; // step -> (id, name)
};

} // namespace zerva
