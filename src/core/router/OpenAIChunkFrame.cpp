/*
 * Builds a streamed chunk by joining a constant head, the quoted key and text, and a tail the
 * constructor prepared once, so a record needs no JSON tree.
 */
#include "core/router/OpenAIChunkFrame.hpp"

#include "platform/JsonPrettyWriter.hpp"

namespace zerva {

OpenAIChunkFrame::OpenAIChunkFrame(std::string_view id, int64_t created, std::string_view model) {
    tail_ = R"(},"finish_reason":null,"index":0}],"created":)";
    tail_ += std::to_string(created);
    tail_ += R"(,"id":)";
    JsonPrettyWriter::appendQuoted(tail_, id);
    tail_ += R"(,"model":)";
    JsonPrettyWriter::appendQuoted(tail_, model);
    tail_ += R"(,"object":"chat.completion.chunk"})";
    tail_ += "\n\n";
}

std::string OpenAIChunkFrame::textChunk(std::string_view key, std::string_view text) const {
    std::string record;
    // The 3 is the key's two quotes and the colon, which is exact as long as the key needs no
    // escaping.
    record.reserve(kRecordHead.size() + key.size() + 3 + JsonPrettyWriter::quotedSize(text) + tail_.size());
    record += kRecordHead;
    JsonPrettyWriter::appendQuoted(record, key);
    record += ':';
    JsonPrettyWriter::appendQuoted(record, text);
    record += tail_;
    return record;
}

} // namespace zerva
