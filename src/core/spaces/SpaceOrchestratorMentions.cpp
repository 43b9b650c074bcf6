// Reading "@name" mentions of a room's agents from message texts.
#include "core/spaces/SpaceOrchestrator.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <array>

namespace zerva {

namespace {

// Spelled in lower case because the body they are searched in is lower-cased first. They go
// through firstMentionRange like agent names, so "@all" is not found in "@allison", while "@全员" is
// found with Chinese text right behind it.
constexpr std::array<std::string_view, 4> kEveryone = {"@all", "@everyone", "@全员", "@所有人"};

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Aliases of a kind besides "@" + id, display name and raw value; "@claude" of claudeCode is added by the
// caller when no candidate is a claudeAI.
std::vector<std::string_view> kindAliases(AgentKind kind) {
    // Each alias must be in lower case, since the caller adds it unchanged and searches a
    // lower-cased body. The views point at string literals, so they outlive the returned vector.
    switch (kind) {
    case AgentKind::antigravity:
        return {"@agy", "@antigravity"};
    case AgentKind::gemini:
        return {"@gemini"};
    case AgentKind::codex:
        return {"@codex"};
    case AgentKind::gpt:
        return {"@chatgpt", "@gpt"};
    case AgentKind::hermes:
        return {"@hermes"};
    case AgentKind::opencode:
        return {"@opencode"};
    case AgentKind::claudeCode:
        return {"@claude-code", "@claudecode"};
    case AgentKind::claudeAI:
        return {"@claude"};
    case AgentKind::cursor:
        return {"@cursor"};
    case AgentKind::geminiCLI:
        return {"@gemini-cli", "@geminicli"};
    case AgentKind::aider:
        return {"@aider"};
    case AgentKind::goose:
        return {"@goose"};
    case AgentKind::copilotCLI:
        // The longer form needs its own entry: "@copilot" does not match inside "@copilot-cli",
        // because a hyphen behind a token rejects the hit.
        return {"@copilot", "@copilot-cli"};
    case AgentKind::amp:
        return {"@amp"};
    case AgentKind::qwenCode:
        return {"@qwen", "@qwen-code"};
    case AgentKind::kimiCLI:
        return {"@kimi", "@kimi-cli"};
    case AgentKind::droid:
        return {"@droid"};
    case AgentKind::openhands:
        return {"@openhands"};
    case AgentKind::windsurf:
        return {"@windsurf"};
    case AgentKind::kiro:
        return {"@kiro"};
    case AgentKind::zed:
        return {"@zed"};
    case AgentKind::cline:
        return {"@cline", "@roo"};
    case AgentKind::pylonNative:
    case AgentKind::customAgent:
    case AgentKind::customAI:
        return {};
    }
    return {};
}

// The lazy match ends a block at the nearest closing fence, so text between two blocks survives,
// and dotAll lets it cross lines. An opening fence that is not closed matches nothing and its text
// stays in.
const Regex& fencedBlock() {
    static const Regex regex = Regex::compile("```.*?```", Regex::dotAll | Regex::unicodeProperties).value();
    return regex;
}

const Regex& inlineCode() {
    static const Regex regex = Regex::compile("`[^`\\n]+`", Regex::unicodeProperties).value();
    return regex;
}

} // namespace

std::string SpaceOrchestrator::stripNonMentionMarkdown(std::string_view text) {
    // Fenced blocks go first: inline code replaced before them could pair a fence's backticks with
    // one inside the block and break the fence. The blank put in their place keeps neighbours
    // apart, so "@co`x`dex" does not become "@codex".
    const std::string withoutCode = inlineCode().replaceAll(fencedBlock().replaceAll(text, " "), " ");
    std::vector<std::string> kept;
    for (std::string& line : Text::split(withoutCode, '\n')) {
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '>') continue;
        kept.push_back(std::move(line));
    }
    return Text::join(kept, "\n");
}

// Returns the byte range, end exclusive, of the first occurrence whose neighbours allow it. The
// comparison is case-sensitive, so callers lower-case both sides. For "@claude" in "@claude-code
// @claude" the hit at 0 fails on the hyphen at 7, and the next one gives {13, 20}.
std::optional<std::pair<size_t, size_t>> SpaceOrchestrator::firstMentionRange(std::string_view token,
                                                                              std::string_view text) {
    if (text.empty() || token.empty()) return std::nullopt;
    // Only ASCII letters and digits glue a mention to its neighbours: a byte of a longer UTF-8 sequence
    // (Chinese punctuation included) is a boundary, and a token that starts with "@" only ever matches at
    // the start of a character.
    size_t from = 0;
    while (from <= text.size()) {
        const size_t begin = text.find(token, from);
        if (begin == std::string_view::npos) return std::nullopt;
        const size_t end = begin + token.size();
        const bool leftOK = begin == 0 || !isAsciiAlnum(static_cast<unsigned char>(text[begin - 1]));
        const unsigned char after = end < text.size() ? static_cast<unsigned char>(text[end]) : 0;
        // Hyphen and underscore count on the right, where they would continue a longer name, but
        // not on the left: "-@codex" still matches.
        const bool rightOK = end == text.size() || !(isAsciiAlnum(after) || after == '-' || after == '_');
        if (leftOK && rightOK) return std::make_pair(begin, end);
        from = end;
    }
    return std::nullopt;
}

// Finds the earliest alias hit of each candidate, then orders the ids by that position: "@codex
// ask @gemini" gives codex at 0 and gemini at 11. An everyone token sets mentionsAll and adds no
// ids.
SpaceOrchestrator::Mentions
SpaceOrchestrator::parseMentionedAgentIDs(std::string_view text, const std::vector<AgentProfile>& candidates,
                                          const std::optional<std::string>& excludingSelfID, bool allowAll) {
    Mentions found;
    if (text.empty()) return found;
    const std::string body = Text::lowercase(stripNonMentionMarkdown(text));
    if (allowAll)
        found.mentionsAll = std::any_of(kEveryone.begin(), kEveryone.end(), [&body](std::string_view token) {
            return firstMentionRange(token, body).has_value();
        });

    // "@claude" means the chat product whenever one takes part, the excluded agent included.
    const bool hasClaudeAI = std::any_of(candidates.begin(), candidates.end(),
                                         [](const AgentProfile& a) { return a.kind == AgentKind::claudeAI; });
    std::vector<std::pair<size_t, std::string>> positions; // first mention, agent id
    for (const AgentProfile& agent : candidates) {
        if (excludingSelfID && Text::equalsIgnoringCase(agent.id, *excludingSelfID)) continue;
        std::vector<std::string> aliases = {"@" + Text::lowercase(agent.id),
                                            "@" + Text::lowercase(agent.displayName),
                                            "@" + Text::lowercase(rawValue(agent.kind))};
        for (std::string_view alias : kindAliases(agent.kind))
            aliases.emplace_back(alias);
        if (agent.kind == AgentKind::claudeCode && !hasClaudeAI) aliases.emplace_back("@claude");
        std::optional<size_t> earliest;
        for (const std::string& alias : aliases) {
            // An empty id or display name gives a bare "@", which would otherwise match a lone at
            // sign.
            if (Text::graphemeCount(alias) < 2) continue;
            if (auto range = firstMentionRange(alias, body))
                earliest = std::min(earliest.value_or(range->first), range->first);
        }
        if (earliest) positions.emplace_back(*earliest, agent.id);
    }
    // Two agents of one kind share its aliases and so can have the same position; the stable sort
    // keeps them in candidate order.
    std::stable_sort(positions.begin(), positions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Candidates may repeat an id, so just its earliest entry is kept.
    for (auto& [position, id] : positions)
        if (!id.empty() &&
            std::find(found.agentIDs.begin(), found.agentIDs.end(), id) == found.agentIDs.end())
            found.agentIDs.push_back(std::move(id));
    return found;
}

} // namespace zerva
