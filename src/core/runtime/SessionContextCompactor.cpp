/*
 * Filters a stored history down to non-blank user and assistant messages, measures it, and returns
 * it either whole or as one summary message followed by the latest messages. Both limits must hold
 * for the whole form; passing one is enough to fold.
 */
#include "core/runtime/SessionContextCompactor.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::SessionContextCompactor {

namespace {

constexpr size_t kRecentKept = 8;
constexpr size_t kOlderSummarised = 12;
constexpr size_t kExcerptChars = 180;

// Maps anything but a user message to assistant, which is right only because compact() has already
// dropped the other roles.
NativeConversationMessage converted(const PylonMessage& m) {
    return {m.role == PylonMessage::Role::user ? NativeConversationRole::user
                                               : NativeConversationRole::assistant,
            m.content};
}

} // namespace

std::vector<NativeConversationMessage> compact(const std::vector<PylonMessage>& history,
                                               int maxRecentMessages, int maxTotalChars) {
    std::vector<const PylonMessage*> kept;
    size_t total = 0;
    // Counted only one past the limit: beyond it the history is summarised whatever the rest holds.
    const size_t countLimit = static_cast<size_t>(std::max(maxTotalChars, 0)) + 1;
    for (const auto& m : history) {
        if (m.role != PylonMessage::Role::user && m.role != PylonMessage::Role::assistant) continue;
        if (Text::isBlank(m.content)) continue;
        // Points into `history`, which outlives the call, so long texts are not copied just to be
        // measured.
        kept.push_back(&m);
        for (Text::GraphemeCursor cursor(m.content); total < countLimit && cursor.next();)
            ++total;
    }
    std::vector<NativeConversationMessage> out;
    // Compared as signed numbers, so a negative limit is not turned into a huge unsigned one.
    if (static_cast<int64_t>(kept.size()) <= maxRecentMessages &&
        static_cast<int64_t>(total) <= maxTotalChars) {
        for (const auto* m : kept)
            out.push_back(converted(*m));
        return out;
    }
    const size_t recentCount = std::min(kept.size(), kRecentKept);
    const size_t olderCount = kept.size() - recentCount;
    std::vector<std::string> lines{"[历史对话自动压缩摘要 · 共 " + std::to_string(olderCount) + " 条]"};
    // The inner min keeps the unsigned subtraction from wrapping. Of 30 kept messages the last 8
    // stay whole, 22 are older, and indices 10 to 21 are excerpted; the heading still counts all
    // 22.
    for (size_t i = olderCount - std::min(olderCount, kOlderSummarised); i < olderCount; ++i) {
        const PylonMessage& m = *kept[i];
        std::string excerpt = Text::oneLinePrefix(m.content, kExcerptChars);
        lines.push_back("- " + std::string(m.role == PylonMessage::Role::user ? "用户" : "助手") + "：" +
                        excerpt);
    }
    out.emplace_back(NativeConversationRole::system, Text::join(lines, "\n"));
    for (size_t i = olderCount; i < kept.size(); ++i)
        out.push_back(converted(*kept[i]));
    return out;
}

} // namespace zerva::SessionContextCompactor
