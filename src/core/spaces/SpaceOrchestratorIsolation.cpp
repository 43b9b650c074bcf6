// Keeping room turns out of everything else: the hidden-session registry and the tests built on it, the
// agents' isolated "PYLON" workspaces, and the cutting of group-prompt text that an agent echoed.
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SpaceHiddenSessionRegistry.hpp"
#include "core/storage/SpaceIsolation.hpp"
#include "platform/Paths.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <array>

namespace zerva {

namespace {

// Used by sanitizeSpaceReply only when none of the cutPatterns match. The text after its last
// occurrence is kept, and its byte length is what gets skipped.
constexpr std::string_view kFallbackCutMarker = "☤ Hermes";

// The three kLeak lists hold literal phrases matched as plain substrings, so the full-width
// punctuation must match the group prompt's wording exactly. One entry found is enough for its
// list to count.
constexpr std::array<std::string_view, 2> kLeakIdentity = {"你正在多 AI 群聊协作空间", "的身份发言。"};
constexpr std::array<std::string_view, 2> kLeakWorkspace = {"专属隔离工作区（PYLON）：", "指定协作工作区："};
constexpr std::array<std::string_view, 3> kLeakStructure = {"空间成员列表：", "协作指挥规则",
                                                            "最近群聊记录："};

// An explicit home directory takes precedence over the platform's; both go through the same
// normalisation, so the paths built on either have one form.
std::string normalizedHome(const std::optional<std::string>& homeDirectory) {
    return NativeSessionReader::normalizePath(homeDirectory ? *homeDirectory
                                                            : Paths::homeDirectory().string());
}

// Lower-cased id; every user-perceived character other than a letter, a number, "-" or "_" becomes "-";
// outer "-" removed; "custom" when nothing is left.
std::string agentSlug(std::string_view id) {
    const std::string lowered = Text::lowercase(id);
    std::string slug;
    // Walking by grapheme rather than by byte turns a multi-byte symbol into one "-" instead of
    // several.
    Text::GraphemeCursor cursor(lowered);
    while (std::optional<std::string_view> next = cursor.next()) {
        const std::string_view character = *next;
        const std::u32string cps = Text::codepoints(character);
        // The first code point decides for the whole character, so a letter followed by combining
        // marks is kept with its marks.
        const bool keep = character == "-" || character == "_" ||
                          (!cps.empty() && Text::isLetterOrNumberCodepoint(cps.front()));
        slug += keep ? std::string(character) : std::string("-");
    }
    // Only the outer dashes go: "My Agent!" is lowered to "my agent!", becomes "my-agent-" and
    // ends as "my-agent". An id such as "!!!" becomes "---", has no other character and yields
    // "custom".
    const size_t begin = slug.find_first_not_of('-');
    if (begin == std::string::npos) return "custom";
    return slug.substr(begin, slug.find_last_not_of('-') - begin + 1);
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
    // Compiled once, on the first call, and shared by later calls. The first two patterns run to
    // the end of the sentence or line and take in the closing "。"; the third also needs 1 to 120
    // characters between its two fixed phrases.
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

// A blank id is ignored and returns nullopt, just like a registration without a warning. Trimming
// serves only this test; the registry receives the id as passed.
std::optional<std::string> SpaceOrchestrator::registerHiddenSessionID(std::string_view sessionID) {
    if (Text::trim(sessionID).empty()) return std::nullopt;
    auto registry = SpaceHiddenSessionRegistry::shared();
    std::optional<std::string> warning = registry->add(sessionID);
    // Asked after add, so that a failed write is reported in place of any warning that add
    // returned.
    if (Status written = registry->writeStatus(); !written.ok())
        return "隐藏会话登记未能写入磁盘：" + written.message();
    return warning;
}

bool SpaceOrchestrator::isSpaceSessionTitleOrPrompt(std::string_view text) {
    return SpaceIsolation::isSpaceSessionTitleOrPrompt(text);
}

bool SpaceOrchestrator::isHiddenSpaceSession(const PylonSession& session) {
    return SpaceIsolation::HiddenSessionTest()(session);
}

bool SpaceOrchestrator::isPylonSpaceWorkspace(std::string_view path,
                                              const std::optional<std::string>& homeDirectory) {
    return SpaceIsolation::isPylonSpaceWorkspace(path, homeDirectory);
}

std::string SpaceOrchestrator::agentRootDirectory(const AgentProfile& agent,
                                                  const std::optional<std::string>& homeDirectory) {
    const std::string home = normalizedHome(homeDirectory);
    // Kinds with a fixed folder ignore the agent's id. Any other agent gets a folder under
    // kCustomAgentsFolder named by its slug, so "My Agent" ends in "/my-agent".
    if (auto folder = SpaceIsolation::fixedRootFolder(agent.kind)) return home + "/" + std::string(*folder);
    return home + "/" + std::string(SpaceIsolation::kCustomAgentsFolder) + "/" + agentSlug(agent.id);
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
    // An existing README is left alone, which keeps a user's edits but also means that a changed
    // display name does not reach it.
    if (!fs->exists(readme)) fs->writeFileAtomic(readme, readmeText(agent.displayName), 0644);
    return path;
}

std::map<std::string, std::string>
SpaceOrchestrator::ensureAllPylonWorkspaces(const std::vector<AgentProfile>& agents,
                                            const std::optional<std::string>& homeDirectory) {
    std::map<std::string, std::string> paths;
    // Results are keyed by agent id; if an id occurs twice, the later agent's path replaces the
    // earlier one.
    for (const AgentProfile& agent : agents)
        paths[agent.id] = ensurePylonWorkspace(agent, homeDirectory);
    return paths;
}

bool SpaceOrchestrator::containsLeakedSpacePrompt(std::string_view reply) {
    // A workspace phrase alone is not enough: an identity or structure phrase must appear too, so
    // a reply that merely mentions its workspace is not cut.
    return containsAny(reply, kLeakWorkspace) &&
           (containsAny(reply, kLeakIdentity) || containsAny(reply, kLeakStructure));
}

std::string SpaceOrchestrator::sanitizeSpaceReply(std::string_view reply) {
    const std::string trimmed = Text::trim(reply);
    // Replies without a leak leave here with only their outer whitespace removed.
    if (trimmed.empty() || !containsLeakedSpacePrompt(trimmed)) return trimmed;
    std::optional<size_t> cut;
    for (const Regex& pattern : cutPatterns()) {
        const std::vector<Regex::Match> matches = pattern.findAll(trimmed);
        // Every pattern is tried and the furthest end of a last match wins, so the order does not
        // affect the result. With last matches ending at 40 and 95, the cut is at 95 and both
        // echoed instructions go.
        if (!matches.empty()) cut = std::max(cut.value_or(0), matches.back().end);
    }
    if (cut) return Text::trim(std::string_view(trimmed).substr(*cut));
    const size_t marker = trimmed.rfind(kFallbackCutMarker);
    // The prompt leaked but nothing shows where the answer starts, so the whole reply is dropped.
    // Callers must expect an empty string even for a non-empty reply.
    if (marker == std::string::npos) return std::string();
    return Text::trim(std::string_view(trimmed).substr(marker + kFallbackCutMarker.size()));
}

} // namespace zerva
