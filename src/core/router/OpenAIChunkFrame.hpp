#pragma once
// The "chat.completion.chunk" records of one streamed completion that carry a delta's text: the bytes around
// the text are written once per stream, so a token costs its own escaping and one copy into the record.
#include <cstdint>
#include <string>
#include <string_view>

namespace zerva {

class OpenAIChunkFrame {
public:
    OpenAIChunkFrame(std::string_view id, int64_t created, std::string_view model);

    // The record ZervaRouter::sseChunk makes for the delta {key: text} with no finish reason, in the same
    // bytes. `key` is a plain name ("content", "reasoning_content").
    std::string textChunk(std::string_view key, std::string_view text) const;

private:
    // Keys sort as sseChunk's Json tree dumps them: "choices" before "created", "id", "model", "object",
    // and in a choice "delta" before "finish_reason" and "index".
    static constexpr std::string_view kRecordHead = R"(data: {"choices":[{"delta":{)";

    std::string tail_; // after the delta: its finish reason, index and the completion's own fields
};

} // namespace zerva
