#pragma once
// Turns the newline-delimited JSON that Claude Code prints in its streaming mode into turn events. One
// parser lives for one turn and is fed every standard-output line in order; it keeps just enough state to
// stream text without doubling it, to put paragraph breaks around tool calls, to name tool results after
// their tools and to report an error once. Every piece of the reply goes out as a text delta, which its
// consumers keep: a completion carries a text of its own only when the reply came in the result line alone,
// so a long reply is not held a second time here. Pure: never throws, never logs; an unknown line gives
// nothing.
// Thread rule: not synchronised; the owner feeds it under its own lock.
#include "core/adapters/AgentTurnEvent.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class ClaudeStreamParser {
public:
    // One line as the program printed it: ill-formed UTF-8 in it reads as U+FFFD.
    std::vector<AgentTurnEvent> parseLine(std::string_view line);

    // The user-facing text of an error result: the login hint for authentication errors, else the
    // trimmed text, else a generic failure text.
    static std::string humanizeClaudeError(std::string_view text);

    // Whether a line of this "type" only repeats, in its long "text" and "result" values, text that has
    // streamed: the reader may leave those values out (see JsonLineSkimmer). An error's long text is then
    // lost with them, which only costs its message.
    bool repeatsStreamedText(std::string_view type) const;
    // From how long the reader leaves such a value out.
    static constexpr size_t kLeftOutValueBytes = size_t(64) << 10;

    // The cause of the last failed API call the program said it retries ("HTTP 529 overloaded_error"),
    // or "" when none failed: what a turn that runs out of time was waiting for.
    const std::string& lastRetryCause() const { return lastRetryCause_; }
    // The status a retry line shows while the turn waits, e.g. "API 请求失败（HTTP 500 server_error），
    // 0.6 秒后重试（第 1/10 次）" and a line feed.
    static std::string retryStatus(const Json& line);

    // A stream event line carrying a text or thinking delta, read without a tree; none for any other line
    // and for one the skim cannot read, which is then parsed whole. Lone surrogate escapes and ill-formed
    // UTF-8 in its strings read as U+FFFD.
    struct Delta {
        std::string sessionID;
        bool thinking = false;
        std::string text;
        std::string thinkingText;
    };
    static std::optional<Delta> skimDelta(std::string_view line);

private:
    void parseControlRequest(const Json& obj, std::vector<AgentTurnEvent>& out);
    void parseStreamEvent(const Json& obj, std::vector<AgentTurnEvent>& out);
    void parseAssistant(const Json& obj, std::vector<AgentTurnEvent>& out);
    void parseUser(const Json& obj, std::vector<AgentTurnEvent>& out);
    void parseResult(const Json& obj, std::vector<AgentTurnEvent>& out);
    void parseSystem(const Json& obj, std::vector<AgentTurnEvent>& out);
    void textDelta(std::string text, std::vector<AgentTurnEvent>& out);
    void thinkingDelta(std::string thinking, std::vector<AgentTurnEvent>& out);
    void startTool(const Json& block, std::vector<AgentTurnEvent>& out);
    // Appends text to the reply, after a blank line when a tool call came since the last text.
    void emitText(std::string text, std::vector<AgentTurnEvent>& out);

    // Whether any text delta was emitted.
    bool streamedAny() const { return streamedAny_; }

    bool streamedAny_ = false;
    bool textSinceCompletion_ = false; // a text delta came since the last completion
    std::string streamedTail_;         // the last two bytes of the text emitted since then
    bool sawStreamDelta_ = false;      // a text delta came since the last complete assistant message
    bool sawThinkingDelta_ = false;
    bool needsParagraphBreak_ = false;
    bool failedEmitted_ = false;
    std::map<std::string, std::string> emittedToolNames_; // tool-use id -> name
    std::string lastRetryCause_;
};

} // namespace zerva
