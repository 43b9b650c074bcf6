/*
 * Runs git in a workspace folder and turns its text output into a snapshot, a shortened diff, a
 * per-file review and a Markdown card. The reads first get a ReadScope, which decides whether the
 * folder may be shown at all, and pass their status and diff arguments through scoped so that git
 * stays inside it. detailedReview joins three outputs, status, line counts and patches, by the
 * path relative to the folder. formatDiffCard runs no git: it compares two snapshots taken before
 * and after a turn. No state is kept between calls.
 */
#include "core/spaces/SpaceWorkspaceGit.hpp"

#include "core/spaces/GitScope.hpp"
#include "core/spaces/WorkspaceFiles.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <sys/stat.h>

namespace zerva::SpaceWorkspaceGit {

namespace {

// Follows links, so a link to a missing target counts as absent, as does a path that cannot be
// examined.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

namespace {

// Applies to one run, not to a whole call: snapshot makes five such runs in a row and can so spend
// 12.5 s on them.
constexpr auto kStatusLimit = gitSeconds(2.5);
constexpr auto kFullDiffLimit = gitSeconds(4);
// An untracked file larger than this is not shown (its patch would be cut to 60 lines anyway).
constexpr size_t kMaxUntrackedFileBytes = 16u << 20;

std::string trimBlanksAndTabs(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Takes off line ends but no blanks, because in a patch a last line holding a single blank is the
// context line of an empty source line.
std::string trimNewlines(std::string_view s) {
    size_t b = s.find_first_not_of("\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of("\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::string firstLines(const std::vector<std::string>& lines, size_t n) {
    std::vector<std::string> head(lines.begin(),
                                  lines.begin() + static_cast<long>(std::min(n, lines.size())));
    return Text::join(head, "\n");
}

// Trailing slashes are dropped first, so "/work/app/" gives "app"; "/" alone gives an empty text.
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The whole text must be a number that fits, otherwise the count is 0. This covers the "-" that
// git prints for binary files in place of line counts.
int64_t parseCount(const std::string& s) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

// Splits at `sep`, at most `maxPieces` pieces, dropping empty ones (the last piece keeps any later `sep`).
std::vector<std::string> splitNonEmpty(std::string_view s, char sep, size_t maxPieces) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s[pos] == sep) {
            ++pos;
            continue;
        }
        // The last allowed piece takes the rest of the text unsplit, so a tab inside the third
        // numstat field does not cut the path short.
        if (out.size() + 1 == maxPieces) {
            out.emplace_back(s.substr(pos));
            break;
        }
        size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) at = s.size();
        out.emplace_back(s.substr(pos, at - pos));
        pos = at;
    }
    return out;
}

// What a read run may look at: the folder's repository, the folder's place in it ("" or "sub/") and the
// pathspecs that keep git inside the folder and out of protected folders.
struct ReadScope {
    std::string root;
    std::string prefix;
    std::vector<std::string> pathspecs;
};

// Asks git for the top folder and the prefix in one run, which prints one line for each; at the
// top of the repository the prefix is empty. The prefix is kept untrimmed because it is later
// compared with the start of status paths. Without a value callers must show nothing.
std::optional<ReadScope> readScope(const GitRunner& git, const std::string& folder) {
    auto out = git.git(folder, {"rev-parse", "--show-toplevel", "--show-prefix"}, kStatusLimit).output();
    if (!out) return std::nullopt;
    auto lines = Text::split(*out, '\n');
    if (lines.empty() || Text::trim(lines[0]).empty()) return std::nullopt;
    ReadScope scope;
    scope.root = Text::trim(lines[0]);
    scope.prefix = lines.size() > 1 ? lines[1] : std::string();
    auto specs = GitScope::forCurrentUser().readPathspecs(scope.root, scope.prefix);
    if (!specs) return std::nullopt;
    scope.pathspecs = std::move(*specs);
    return scope;
}

// `args` limited to the scope (the runner keeps diffs free of the repository's diff programs).
std::vector<std::string> scoped(std::vector<std::string> args, const ReadScope& scope) {
    // The option has to stand before "--", after which git reads pathspecs only: {"diff", "HEAD"}
    // becomes diff --relative HEAD -- followed by the pathspecs. Status gets no such option, so
    // detailedReview strips the prefix from its paths itself.
    if (!args.empty() && args[0] == "diff") args.insert(args.begin() + 1, "--relative");
    args.push_back("--");
    args.insert(args.end(), scope.pathspecs.begin(), scope.pathspecs.end());
    return args;
}

int riskRank(const std::string& level) {
    if (level == "core") return 0;
    if (level == "config") return 1;
    if (level == "test") return 2;
    if (level == "docs") return 3;
    return 9;
}

// Keyed by path, with additions before deletions: "3", "1" and "src/a.cpp" between tabs give
// counts["src/a.cpp"] = {3, 1}. Lines without three fields are skipped.
std::map<std::string, std::pair<int64_t, int64_t>> parseNumstat(const std::string& text) {
    std::map<std::string, std::pair<int64_t, int64_t>> counts;
    for (const auto& line : Text::split(text, '\n')) {
        auto pieces = splitNonEmpty(line, '\t', 3);
        if (pieces.size() != 3) continue;
        counts[pieces[2]] = {parseCount(pieces[0]), parseCount(pieces[1])};
    }
    return counts;
}

std::map<std::string, std::string> parsePatches(const std::string& text, int maxLines) {
    std::map<std::string, std::string> patches;
    std::vector<std::string> pieces;
    // The leading line end ties the marker to the start of a line. Changed and context lines begin
    // with "+", "-" or a blank, so a file that contains this text does not split its own patch.
    const std::string marker = "\ndiff --git ";
    size_t start = 0;
    for (;;) {
        size_t at = text.find(marker, start);
        std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // The search consumed the marker, so the pieces after the first get their header back; the
        // first still has its own.
        if (!pieces.empty()) piece = "diff --git " + piece;
        pieces.push_back(std::move(piece));
        if (at == std::string::npos) break;
        start = at + marker.size();
    }
    for (const auto& piece : pieces) {
        std::string firstLine = piece.substr(0, piece.find('\n'));
        size_t b = firstLine.find(" b/");
        // The path comes from the header line: "diff --git a/x.cpp b/x.cpp" gives "x.cpp". Empty
        // input leaves one empty piece, which is dropped here.
        if (b == std::string::npos) continue;
        std::string path = Text::trim(std::string_view(firstLine).substr(b + 3));
        auto lines = Text::split(piece, '\n');
        const size_t limit = static_cast<size_t>(std::max(maxLines, 0));
        // Header lines count towards the limit too. A patch of 200 lines with a limit of 120 keeps
        // its first 120 and a note that names both numbers.
        if (lines.size() > limit)
            patches[path] = firstLines(lines, limit) + "\n... (共 " + std::to_string(lines.size()) +
                            " 行，已折叠显示前 " + std::to_string(limit) + " 行)";
        else
            patches[path] = trimNewlines(piece);
    }
    return patches;
}

} // namespace

std::string Snapshot::promptContext() const {
    std::vector<std::string> lines;
    // An unreadable branch leaves its line out. Status lines past the 20th are cut without a note,
    // unlike in diffPatch.
    if (!branch.empty()) lines.push_back("分支: " + branch);
    if (!statusShort.empty())
        lines.push_back(firstLines(Text::split(statusShort, '\n'), 20));
    else
        lines.push_back("工作树干净（无未提交改动）");
    return Text::join(lines, "\n");
}

Json FileDiffItem::jsonDict() const {
    return {{"path", path},           {"status", status},       {"risk_level", riskLevel},
            {"additions", additions}, {"deletions", deletions}, {"patch", patch}};
}

Json ReviewSummary::jsonDict() const {
    return {
        {"total_files", totalFiles}, {"total_additions", totalAdditions}, {"total_deletions", totalDeletions},
        {"core_files", coreFiles},   {"config_files", configFiles},       {"test_files", testFiles},
        {"docs_files", docsFiles}};
}

std::optional<Snapshot> snapshot(const std::string& folder, const GitRunner& git) {
    const std::string path = Text::trim(folder);
    if (path.empty() || !pathExists(path)) return std::nullopt;
    // The printed word is compared as well, since git can succeed and answer "false", for example
    // inside the .git folder.
    auto inside = git.git(path, {"rev-parse", "--is-inside-work-tree"}, kStatusLimit).output();
    if (!inside || Text::trim(*inside) != "true") return std::nullopt;
    // A folder inside a protected folder shows nothing; one that holds such folders leaves them out.
    auto scope = readScope(git, path);
    if (!scope) return std::nullopt;
    Snapshot s;
    s.branch =
        Text::trim(git.git(path, {"rev-parse", "--abbrev-ref", "HEAD"}, kStatusLimit).output().value_or(""));
    // Trimming also takes the leading blank of the first line, turning " M a.cpp" into "M a.cpp".
    // Code that needs the fixed status columns has to use untrimmed output, as detailedReview
    // does.
    s.statusShort =
        Text::trim(git.git(path, scoped({"status", "--short"}, *scope), kStatusLimit).output().value_or(""));
    s.diffStat = Text::trim(
        git.git(path, scoped({"diff", "--stat", "--no-color"}, *scope), kStatusLimit).output().value_or(""));
    for (const auto& line : Text::split(s.statusShort, '\n')) {
        std::string t = trimBlanksAndTabs(line);
        if (Text::startsWith(t, "?? "))
            s.untrackedFiles.push_back(trimBlanksAndTabs(std::string_view(t).substr(3)));
    }
    return s;
}

std::optional<std::string> diffPatch(const std::string& folder, int maxLines, const GitRunner& git) {
    const std::string path = Text::trim(folder);
    if (path.empty() || !pathExists(path)) return std::nullopt;
    auto scope = readScope(git, path);
    if (!scope) return std::nullopt;
    auto out = git.git(path, scoped({"diff", "--no-color"}, *scope), kStatusLimit).output();
    if (!out || out->empty()) return std::nullopt;
    auto lines = Text::split(*out, '\n');
    // A negative limit counts as 0, which leaves just the note.
    const size_t limit = static_cast<size_t>(std::max(maxLines, 0));
    if (lines.size() > limit)
        return firstLines(lines, limit) + "\n... (共 " + std::to_string(lines.size()) +
               " 行差异，已截断显示前 " + std::to_string(limit) + " 行)";
    return trimNewlines(*out);
}

ReviewSummary detailedReview(const std::string& folder, int maxFiles, int maxPatchLinesPerFile,
                             const GitRunner& git) {
    ReviewSummary summary;
    const std::string root = Text::trim(folder);
    if (root.empty() || !pathExists(root)) return summary;

    auto scope = readScope(git, root);
    if (!scope) return summary;

    // Status paths are the repository's (top-relative); the diffs print them relative to the folder, as
    // the review shows them.
    const std::string status =
        git.git(root, scoped({"status", "--porcelain"}, *scope), kStatusLimit).output().value_or("");
    // Comparing with HEAD covers staged and unstaged changes together. In a repository without a
    // commit HEAD does not resolve and the run fails, so the plain diff against the index stands
    // in. The patches below follow the same order.
    auto numstat =
        git.git(root, scoped({"diff", "HEAD", "--numstat", "--no-color"}, *scope), kStatusLimit).output();
    if (!numstat)
        numstat = git.git(root, scoped({"diff", "--numstat", "--no-color"}, *scope), kStatusLimit).output();
    const auto counts = parseNumstat(numstat.value_or(""));
    auto patchText = git.git(root, scoped({"diff", "HEAD", "--no-color"}, *scope), kFullDiffLimit).output();
    if (!patchText)
        patchText = git.git(root, scoped({"diff", "--no-color"}, *scope), kFullDiffLimit).output();
    const auto patches = parsePatches(patchText.value_or(""), maxPatchLinesPerFile);

    const size_t maxItems = static_cast<size_t>(std::max(maxFiles, 0));
    const size_t newFileLines = static_cast<size_t>(std::clamp(maxPatchLinesPerFile, 0, 60));
    for (const auto& line : Text::split(status, '\n')) {
        // A porcelain line is two status columns, a blank and the path from offset 3, so fewer
        // than four characters hold no path. " M src/a.cpp" gives the code "M" and the path
        // "src/a.cpp".
        if (line.size() < 4) continue;
        std::string code = trimBlanksAndTabs(std::string_view(line).substr(0, 2));
        std::string rest = Text::trim(std::string_view(line).substr(3));
        std::string path = rest;
        // A rename reads "old -> new"; the new name is the one that exists in the work tree.
        if (size_t arrow = rest.find(" -> "); arrow != std::string::npos) path = rest.substr(arrow + 4);
        while (!path.empty() && path.front() == '"')
            path.erase(0, 1);
        while (!path.empty() && path.back() == '"')
            path.pop_back();
        // Two forms of the path are needed: with the prefix "sub/", "sub/a.cpp" stays whole for
        // reading the file below the repository root and becomes "a.cpp" for the lookups and the
        // display. An entry for the folder itself, "sub/", becomes empty and is skipped.
        const std::string repoPath = path;
        if (Text::startsWith(path, scope->prefix)) path = path.substr(scope->prefix.size());
        if (path.empty()) continue;
        if (code.empty()) code = "M";

        FileDiffItem item;
        item.path = path;
        item.status = code;
        item.riskLevel = classifyRisk(path);
        // Classes are counted before the maxItems check, so files beyond the cap are still in the
        // totals.
        if (item.riskLevel == "core") ++summary.coreFiles;
        if (item.riskLevel == "config") ++summary.configFiles;
        if (item.riskLevel == "test") ++summary.testFiles;
        if (item.riskLevel == "docs") ++summary.docsFiles;
        if (auto it = counts.find(path); it != counts.end()) {
            item.additions = it->second.first;
            item.deletions = it->second.second;
        }
        if (auto it = patches.find(path); it != patches.end()) item.patch = it->second;

        // Git's diff leaves untracked files out, so their patch is built here from the file's
        // content, with each line marked as added.
        if (code == "??" && item.patch.empty()) {
            // Only a regular file reached through real folders: a link must never carry another file's
            // bytes (a key in ~/.ssh, say) to the phone.
            auto bytes = WorkspaceFiles::readRegularFile(scope->root, repoPath, kMaxUntrackedFileBytes);
            // A file that cannot be read, is too large or is not UTF-8 stays listed with an empty
            // patch and 0 additions.
            if (bytes && Text::isValidUtf8(*bytes)) {
                auto lines = Text::split(*bytes, '\n');
                item.additions = static_cast<int64_t>(lines.size());
                std::vector<std::string> shown;
                for (size_t i = 0; i < std::min(newFileLines, lines.size()); ++i)
                    shown.push_back("+" + lines[i]);
                item.patch = Text::join(shown, "\n");
                // With a limit of 120 lines per file, newFileLines is clamped to 60, so a new file
                // of 300 lines shows 60 and this note gives the 300.
                if (lines.size() > 60)
                    item.patch += "\n... (新增文件共 " + std::to_string(lines.size()) + " 行)";
            }
        }
        // Must come before the push below, which moves the item away.
        summary.totalAdditions += item.additions;
        summary.totalDeletions += item.deletions;
        if (summary.files.size() < maxItems) summary.files.push_back(std::move(item));
    }
    // Orders the items kept by the cap above; within a class the stable sort leaves them as git
    // listed them.
    std::stable_sort(summary.files.begin(), summary.files.end(),
                     [](const FileDiffItem& a, const FileDiffItem& b) {
                         return riskRank(a.riskLevel) < riskRank(b.riskLevel);
                     });
    // The sum misses no counted file, because classifyRisk returns one of these four classes for
    // whatever path it gets.
    summary.totalFiles = summary.coreFiles + summary.configFiles + summary.testFiles + summary.docsFiles;
    return summary;
}

// The first matching class wins, in the order docs, test, config, core: "docs/api.json" is docs,
// "tests/data.json" is test and "src/app.json" is config. Reordering the checks would move such
// files. The path is lower-cased first, so the patterns must be in lower case and "README" matches
// too.
std::string classifyRisk(const std::string& rawPath) {
    const std::string path = Text::lowercase(rawPath);
    const std::string name = lastComponent(path);
    auto endsWithAny = [&](std::initializer_list<const char*> suffixes) {
        return std::any_of(suffixes.begin(), suffixes.end(),
                           [&](const char* s) { return Text::endsWith(path, s); });
    };
    using Text::contains, Text::startsWith, Text::endsWith;
    if (startsWith(path, "docs/") || contains(path, "/docs/") || endsWithAny({".md", ".txt", ".rst"}) ||
        startsWith(name, "readme") || startsWith(name, "license") || startsWith(name, "changelog"))
        return "docs";
    if (contains(path, "tests/") || contains(path, "/test/") || startsWith(name, "test_") ||
        endsWith(name, "tests.swift") || endsWith(name, "test.swift") || contains(path, ".spec.") ||
        contains(path, ".test."))
        return "test";
    if (endsWithAny(
            {".json", ".yml", ".yaml", ".plist", ".toml", ".xcconfig", ".entitlements", ".conf", ".env"}) ||
        name == "package.swift" || name == "dockerfile" || name == "makefile" ||
        startsWith(path, "scripts/") || contains(path, "/scripts/"))
        return "config";
    // Unrecognised files fall into the class that riskRank puts first, so an unknown type is shown
    // early rather than late.
    return "core";
}

std::optional<std::string> formatDiffCard(const std::string& agentName, const std::string& workspacePath,
                                          const std::optional<Snapshot>& before, const Snapshot& after) {
    // The branch is not compared, so switching branches alone posts no card. Without an earlier
    // snapshot a dirty folder gets one.
    if (before && before->statusShort == after.statusShort && before->diffStat == after.diffStat)
        return std::nullopt;
    // A turn that leaves the folder clean, for example by committing its work, posts nothing
    // either.
    if (after.statusShort.empty() && after.diffStat.empty()) return std::nullopt;
    const std::string fence = "```";
    std::vector<std::string> blocks;
    std::string header = "**" + agentName + "** 更新了工作区 `" + lastComponent(workspacePath) + "`";
    if (!after.branch.empty()) header += " (" + after.branch + ")";
    blocks.push_back(header);
    bool statBlock = false, untrackedBlock = false;
    if (!after.diffStat.empty()) {
        // Git prints its total as the last stat line, so a stat of more than 18 lines loses it
        // here.
        blocks.push_back(fence + "diff\n" + firstLines(Text::split(after.diffStat, '\n'), 18) + "\n" + fence);
        statBlock = true;
    }
    std::vector<std::string> shown;
    for (const auto& f : after.untrackedFiles)
        if (!before || std::find(before->untrackedFiles.begin(), before->untrackedFiles.end(), f) ==
                           before->untrackedFiles.end())
            shown.push_back(f);
    // When no untracked name is new since the earlier snapshot, the whole current list is used
    // instead.
    if (shown.empty()) shown = after.untrackedFiles;
    if (!shown.empty()) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < std::min<size_t>(10, shown.size()); ++i)
            lines.push_back("+ " + shown[i]);
        std::string block = "新增未跟踪文件：\n" + fence + "\n" + Text::join(lines, "\n");
        // The number is the full count, not the remainder: 14 files give 10 lines and a note
        // saying 14.
        if (shown.size() > 10) block += "\n…等共 " + std::to_string(shown.size()) + " 个新增文件";
        blocks.push_back(block + "\n" + fence);
        untrackedBlock = true;
    }
    // Needed for changes that neither block shows, such as staged ones: the stat compares with the
    // index and stays empty for them, while the status still lists them.
    if (!after.statusShort.empty() && !statBlock && !untrackedBlock)
        blocks.push_back(fence + "\n" + firstLines(Text::split(after.statusShort, '\n'), 15) + "\n" + fence);
    return Text::join(blocks, "\n\n");
}

} // namespace zerva::SpaceWorkspaceGit
