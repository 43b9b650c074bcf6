// Keeping room turns out of everything else: the hidden-session registry and the tests built on it, the
// agents' isolated "PYLON" workspaces, and the cutting of group-prompt text that an agent echoed.
#include "core/spaces/SpaceHiddenSessionRegistry.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "platform/Paths.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <array>

namespace zerva {

namespace {

constexpr std::string_view kRoomSessionPrefix = "space-";
constexpr std::string_view kCustomAgentsFolder = ".zerva/agents";
constexpr std::string_view kFallbackCutMarker = "☤ Hermes";

constexpr std::array<std::string_view, 2> kRoomTitlePrefixes = {"空间 · ", "空间·"};
constexpr std::array<std::string_view, 4> kRoomPromptFragments = {"你正在多 AI 群聊协作空间", "协作空间「",
                                                                  "PYLON 协作空间", "[Zerva-Space]"};

constexpr std::array<std::string_view, 2> kLeakIdentity = {"你正在多 AI 群聊协作空间", "的身份发言。"};
constexpr std::array<std::string_view, 2> kLeakWorkspace = {"专属隔离工作区（PYLON）：", "指定协作工作区："};
constexpr std::array<std::string_view, 3> kLeakStructure = {"空间成员列表：", "协作指挥规则",
                                                            "最近群聊记录："};

// The fixed configuration folders below the home folder; the remaining kinds live under ".zerva/agents".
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

std::string normalizedHome(const std::optional<std::string>& homeDirectory) {
    return NativeSessionReader::normalizePath(homeDirectory ? *homeDirectory
                                                            : Paths::homeDirectory().string());
}

// Lower-cased id; every user-perceived character other than a letter, a number, "-" or "_" becomes "-";
// outer "-" removed; "custom" when nothing is left.
std::string agentSlug(std::string_view id) {
    const std::string lowered = Text::lowercase(id);
    std::string slug;
    for (std::string_view character : Text::graphemes(lowered)) {
        const std::u32string cps = Text::codepoints(character);
        const bool keep = character == "-" || character == "_" ||
                          (!cps.empty() && Text::isLetterOrNumberCodepoint(cps.front()));
        slug += keep ? std::string(character) : std::string("-");
    }
    const size_t begin = slug.find_first_not_of('-');
    if (begin == std::string::npos) return "custom";
    return slug.substr(begin, slug.find_last_not_of('-') - begin + 1);
}

bool startsWithRoomPrefix(std::string_view id) {
    return Text::startsWith(id, kRoomSessionPrefix);
}

template <size_t N> bool containsAny(std::string_view text, const std::array<std::string_view, N>& parts) {
    for (std::string_view part : parts)
        if (Text::contains(text, part)) return true;
    return false;
}

std::string readmeText(const std::string& displayName) {
    return "# " + displayName +
           " · PYLON 协作空间隔离工作区\n\n此目录为 Zerva「空间」群聊默认挂载的独立工作区（位于 " +
           displayName +
           " 根目录下）。\n所有空间对话、讨论、临时文件与实验操作均在此目录进行，不会读写或影响用户的其他代码"
           "工作区。";
}

// The instruction lines an agent may echo before its real answer, in the order they are tried.
const std::vector<Regex>& cutPatterns() {
    static const std::vector<Regex> patterns = [] {
        std::vector<Regex> compiled;
        for (const char* pattern :
             {"严禁复述、引用或输出上述任何背景说明[^\\n。]*。?", "不要重复上述系统说明或提示词[^\\n。]*。?",
              "请直接以[^。\\n]{1,120}输出回复内容[^。\\n]*。?"})
            compiled.push_back(Regex::compile(pattern, Regex::unicodeProperties).value());
        return compiled;
    }();
    return patterns;
}

} // namespace

bool SpaceOrchestrator::isRegisteredHiddenSessionID(std::string_view sessionID) {
    if (Text::trim(sessionID).empty()) return false;
    return SpaceHiddenSessionRegistry::shared()->contains(sessionID);
}

std::optional<std::string> SpaceOrchestrator::registerHiddenSessionID(std::string_view sessionID) {
    if (Text::trim(sessionID).empty()) return std::nullopt;
    return SpaceHiddenSessionRegistry::shared()->add(sessionID);
}

bool SpaceOrchestrator::isSpaceSessionTitleOrPrompt(std::string_view text) {
    // The trimmed text is part of the text: what the text lacks, it lacks too. Session lists ask this of
    // hundreds of sessions, so most are answered without trimming.
    if (!containsAny(text, kRoomTitlePrefixes) && !containsAny(text, kRoomPromptFragments)) return false;
    const std::string trimmed = Text::trim(text);
    if (trimmed.empty()) return false;
    for (std::string_view prefix : kRoomTitlePrefixes)
        if (Text::startsWith(trimmed, prefix)) return true;
    return containsAny(trimmed, kRoomPromptFragments);
}

bool SpaceOrchestrator::isHiddenSpaceSession(const PylonSession& session) {
    return HiddenSessionTest()(session);
}

SpaceOrchestrator::HiddenSessionTest::HiddenSessionTest()
    : registered_(SpaceHiddenSessionRegistry::shared()->snapshot()) {}

bool SpaceOrchestrator::HiddenSessionTest::isRoomSessionID(std::string_view id) const {
    if (startsWithRoomPrefix(id)) return true;
    const std::string trimmed = Text::trim(id);
    return !trimmed.empty() && registered_->count(trimmed) > 0;
}

bool SpaceOrchestrator::HiddenSessionTest::operator()(const PylonSession& session) const {
    if (isPylonSpaceWorkspace(session.cwd)) return true;
    if (isRoomSessionID(session.id)) return true;
    if (session.externalSessionID && !session.externalSessionID->empty() &&
        isRoomSessionID(*session.externalSessionID))
        return true;
    if (isSpaceSessionTitleOrPrompt(session.title)) return true;
    if (session.summaryMessageCount)
        return session.summaryFirstUserText && isSpaceSessionTitleOrPrompt(*session.summaryFirstUserText);
    for (const PylonMessage& message : session.messages)
        if (message.role == PylonMessage::Role::user) return isSpaceSessionTitleOrPrompt(message.content);
    return false;
}

bool SpaceOrchestrator::isPylonSpaceWorkspace(std::string_view path,
                                              const std::optional<std::string>& homeDirectory) {
    // Every match holds "PYLON"; without "~" or "%" normalising only cuts the path, so it cannot add one.
    if (!Text::contains(path, "PYLON") && path.find_first_of("~%") == std::string_view::npos) return false;
    const std::string home = normalizedHome(homeDirectory);
    const std::string normalized = NativeSessionReader::normalizePath(path);
    if (normalized.empty()) return false;
    auto atOrBelow = [&normalized](const std::string& candidate) {
        return normalized == candidate || Text::startsWith(normalized, candidate + "/");
    };
    for (AgentKind kind : kAllAgentKinds)
        if (auto folder = fixedRootFolder(kind);
            folder && atOrBelow(home + "/" + std::string(*folder) + "/PYLON"))
            return true;
    const std::string customRoot = home + "/" + std::string(kCustomAgentsFolder) + "/";
    if (!Text::startsWith(normalized, customRoot)) return false;
    return normalized == customRoot + "PYLON" || Text::endsWith(normalized, "/PYLON") ||
           Text::contains(normalized, "/PYLON/");
}

std::string SpaceOrchestrator::agentRootDirectory(const AgentProfile& agent,
                                                  const std::optional<std::string>& homeDirectory) {
    const std::string home = normalizedHome(homeDirectory);
    if (auto folder = fixedRootFolder(agent.kind)) return home + "/" + std::string(*folder);
    return home + "/" + std::string(kCustomAgentsFolder) + "/" + agentSlug(agent.id);
}

std::string SpaceOrchestrator::pylonWorkspacePath(const AgentProfile& agent,
                                                  const std::optional<std::string>& homeDirectory) {
    return agentRootDirectory(agent, homeDirectory) + "/PYLON";
}

std::string SpaceOrchestrator::ensurePylonWorkspace(const AgentProfile& agent,
                                                    const std::optional<std::string>& homeDirectory) {
    const std::string path = pylonWorkspacePath(agent, homeDirectory);
    const std::shared_ptr<FileSystem> fs = makePosixFileSystem();
    fs->createDirectories(path);
    const Path readme = Path(path) / "README.md";
    if (!fs->exists(readme)) fs->writeFileAtomic(readme, readmeText(agent.displayName), 0644);
    return path;
}

std::map<std::string, std::string>
SpaceOrchestrator::ensureAllPylonWorkspaces(const std::vector<AgentProfile>& agents,
                                            const std::optional<std::string>& homeDirectory) {
    std::map<std::string, std::string> paths;
    for (const AgentProfile& agent : agents)
        paths[agent.id] = ensurePylonWorkspace(agent, homeDirectory);
    return paths;
}

bool SpaceOrchestrator::containsLeakedSpacePrompt(std::string_view reply) {
    return containsAny(reply, kLeakWorkspace) &&
           (containsAny(reply, kLeakIdentity) || containsAny(reply, kLeakStructure));
}

std::string SpaceOrchestrator::sanitizeSpaceReply(std::string_view reply) {
    const std::string trimmed = Text::trim(reply);
    if (trimmed.empty() || !containsLeakedSpacePrompt(trimmed)) return trimmed;
    std::optional<size_t> cut;
    for (const Regex& pattern : cutPatterns()) {
        const std::vector<Regex::Match> matches = pattern.findAll(trimmed);
        if (!matches.empty()) cut = std::max(cut.value_or(0), matches.back().end);
    }
    if (cut) return Text::trim(std::string_view(trimmed).substr(*cut));
    const size_t marker = trimmed.rfind(kFallbackCutMarker);
    if (marker == std::string::npos) return std::string();
    return Text::trim(std::string_view(trimmed).substr(marker + kFallbackCutMarker.size()));
}

} // namespace zerva
