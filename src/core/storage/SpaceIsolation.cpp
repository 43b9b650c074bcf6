/*
 * Decides whether a session or folder belongs to a room turn by comparing paths, ids and texts
 * with fixed markers. HiddenSessionTest joins the checks: the working folder first, then the
 * session's ids, its title and its first user message, and one hit is enough. The ids come from a
 * registry snapshot taken at construction, so the calls share no changing state and need no lock.
 * The path and text checks first look for a substring that every match must hold, so that most
 * sessions are turned away cheaply.
 */
#include "core/storage/SpaceIsolation.hpp"

#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SpaceHiddenSessionRegistry.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <array>

namespace zerva::SpaceIsolation {
namespace {

// The hyphen is part of the marker: "space-12" matches, "spaceship" does not.
constexpr std::string_view kRoomSessionPrefix = "space-";
constexpr std::array<std::string_view, 2> kRoomTitlePrefixes = {"空间 · ", "空间·"};
// These count anywhere in a text, whereas the title prefixes count only at its start.
constexpr std::array<std::string_view, 4> kRoomPromptFragments = {"你正在多 AI 群聊协作空间", "协作空间「",
                                                                  "PYLON 协作空间", "[Zerva-Space]"};

// Held by every title prefix and prompt fragment except the last fragment.
constexpr std::string_view kRoomMarkerCore = "空间";
// The quick scan in isSpaceSessionTitleOrPrompt looks for the last fragment by position, so it has
// to stay last. A fragment added before it must hold kRoomMarkerCore, or that scan rejects its
// texts.
static_assert(kRoomPromptFragments.back() == "[Zerva-Space]");

template <size_t N> bool containsAny(std::string_view text, const std::array<std::string_view, N>& parts) {
    for (std::string_view part : parts)
        if (Text::contains(text, part)) return true;
    return false;
}

} // namespace

// Folders are relative, without a slash at either end, because the caller joins them with "/". The
// views point at string literals and so stay valid.
std::optional<std::string_view> fixedRootFolder(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
        return ".gemini/antigravity";
    case AgentKind::gemini:
    case AgentKind::geminiCLI:
        return ".gemini";
    case AgentKind::codex:
    case AgentKind::gpt:
        return ".codex";
    case AgentKind::hermes:
        return ".hermes";
    case AgentKind::opencode:
        return ".opencode";
    case AgentKind::claudeCode:
    case AgentKind::claudeAI:
        return ".claude";
    case AgentKind::cursor:
        return ".cursor";
    case AgentKind::aider:
        return ".aider";
    case AgentKind::goose:
        return ".config/goose";
    case AgentKind::copilotCLI:
        return ".copilot";
    case AgentKind::amp:
        return ".amp";
    case AgentKind::qwenCode:
        return ".qwen";
    case AgentKind::kimiCLI:
        return ".kimi";
    case AgentKind::droid:
        return ".factory";
    case AgentKind::openhands:
        return ".openhands";
    case AgentKind::windsurf:
        return ".codeium/windsurf";
    case AgentKind::kiro:
        return ".kiro";
    case AgentKind::zed:
        return ".config/zed";
    case AgentKind::cline:
        return ".cline";
    case AgentKind::pylonNative:
    case AgentKind::customAgent:
    case AgentKind::customAI:
        return std::nullopt;
    }
    return std::nullopt;
}

bool isSpaceSessionTitleOrPrompt(std::string_view text) {
    // The trimmed text is part of the text: what the text lacks, it lacks too. Session lists ask this of
    // hundreds of sessions, so most are answered without trimming, and by two scans: every marker holds
    // one of these two.
    if (!Text::contains(text, kRoomMarkerCore) && !Text::contains(text, kRoomPromptFragments.back()))
        return false;
    if (!containsAny(text, kRoomTitlePrefixes) && !containsAny(text, kRoomPromptFragments)) return false;
    // Leading blanks would hide a title prefix: "  空间·x" matches only once trimmed. A prefix
    // further inside, as in "关于空间·x", gets this far but fails the startsWith test.
    const std::string trimmed = Text::trim(text);
    if (trimmed.empty()) return false;
    for (std::string_view prefix : kRoomTitlePrefixes)
        if (Text::startsWith(trimmed, prefix)) return true;
    return containsAny(trimmed, kRoomPromptFragments);
}

bool isPylonSpaceWorkspace(std::string_view path, const std::optional<std::string>& homeDirectory) {
    // Every match holds "PYLON"; without "~" or "%" normalising only cuts the path, so it cannot add one.
    // Two single-byte finds: find_first_of looks each byte up in its set, a call per byte.
    if (!Text::contains(path, "PYLON") && path.find('~') == std::string_view::npos &&
        path.find('%') == std::string_view::npos)
        return false;
    const std::string home =
        NativeSessionReader::normalizePath(homeDirectory ? *homeDirectory : Paths::homeDirectory().string());
    const std::string normalized = NativeSessionReader::normalizePath(path);
    if (normalized.empty()) return false;
    // The added "/" keeps siblings out: with home "/home/u", "/home/u/.codex/PYLON/a" matches and
    // "/home/u/.codex/PYLON2" does not.
    auto atOrBelow = [&normalized](const std::string& candidate) {
        return normalized == candidate || Text::startsWith(normalized, candidate + "/");
    };
    for (AgentKind kind : kAllAgentKinds)
        if (auto folder = fixedRootFolder(kind);
            folder && atOrBelow(home + "/" + std::string(*folder) + "/PYLON"))
            return true;
    const std::string customRoot = home + "/" + std::string(kCustomAgentsFolder) + "/";
    // Custom agents have no fixed folder name, so a "PYLON" folder counts at any depth here, as in
    // "/home/u/.zerva/agents/x/PYLON/y". Outside this root such a folder proves nothing.
    if (!Text::startsWith(normalized, customRoot)) return false;
    return normalized == customRoot + "PYLON" || Text::endsWith(normalized, "/PYLON") ||
           Text::contains(normalized, "/PYLON/");
}

HiddenSessionTest::HiddenSessionTest() : registered_(SpaceHiddenSessionRegistry::shared()->snapshot()) {}

bool HiddenSessionTest::isRoomSessionID(std::string_view id) const {
    if (Text::startsWith(id, kRoomSessionPrefix)) return true;
    if (registered_->empty()) return false;
    // The registry's add() stores ids trimmed, so the lookup trims too; the prefix test above
    // takes the id as given.
    const std::string trimmed = Text::trim(id);
    return !trimmed.empty() && registered_->count(trimmed) > 0;
}

bool HiddenSessionTest::operator()(const PylonSession& session) const {
    if (isPylonSpaceWorkspace(session.cwd)) return true;
    if (isRoomSessionID(session.id)) return true;
    if (session.externalSessionID && !session.externalSessionID->empty() &&
        isRoomSessionID(*session.externalSessionID))
        return true;
    if (isSpaceSessionTitleOrPrompt(session.title)) return true;
    // A session with a summary count is judged by the flag stored with it, and its messages are
    // not looked at.
    if (session.summaryMessageCount) return session.summaryFirstUserMarksRoom;
    // The first user message alone decides: a marker in a later one does not hide the session.
    for (const PylonMessage& message : session.messages)
        if (message.role == PylonMessage::Role::user) return isSpaceSessionTitleOrPrompt(message.content);
    return false;
}

} // namespace zerva::SpaceIsolation
