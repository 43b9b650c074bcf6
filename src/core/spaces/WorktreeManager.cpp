/*
 * Runs git to list, create, dry-merge, merge and remove second working trees of a repository. The
 * operations first resolve the repository's top folder; the ones that change its branches or trees
 * also ask GitScope for a refusal, and the ones given a lane path look it up in git's own list
 * through listedLane. From there on they use the path as git lists it. Expected failures travel as
 * WorktreeError values in an Outcome, and description() turns them into text for the user.
 */
#include "core/spaces/WorktreeManager.hpp"

#include "core/spaces/GitScope.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace zerva {

namespace {

using namespace std::chrono_literals;
using WorktreeManager::Outcome;

// What a failed lane operation says about a git run that overran its limit.
constexpr std::string_view kTimeout = "git command timeout";

WorktreeError gitFailed(std::string message) {
    return {WorktreeError::Kind::gitFailed, {}, std::move(message)};
}
WorktreeError simpleError(WorktreeError::Kind kind) {
    return {kind, {}, {}};
}

// The gateway's own operations run none of the repository's hooks (a lane's checkout, its finishing
// commit and its merge are not the user's commits). Their checkouts still run the repository's filters,
// so the files a lane or a merge writes are the ones git itself would write.
const std::vector<std::string> kNoHooks{"-c", "core.hooksPath=/dev/null"};

// Puts the options first, since git takes "-c" only before the subcommand.
std::vector<std::string> withoutHooks(const std::vector<std::string>& args) {
    std::vector<std::string> out = kNoHooks;
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// The repository's top folder, when the gateway may change it.
Outcome<std::string> writableRoot(const GitRunner& git, const std::string& path) {
    auto root = resolveRepoRoot(git, path, 5s);
    if (!root) return simpleError(WorktreeError::Kind::notAGitRepository);
    if (auto refusal = GitScope::forCurrentUser().writeRefusal(*root))
        return WorktreeError{WorktreeError::Kind::protectedRepository, {}, *refusal};
    return *root;
}

// Leaves "\n" alone, as callers have already split at it; a line of only blanks or "\r" comes back
// empty, which listWorktrees relies on when counting.
std::string trimNonNewlineSpace(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\v\f");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// The lane's branch as HEAD names it ("HEAD" when detached, "" when unreadable).
std::string laneBranch(const GitRunner& git, const std::string& lane) {
    return git.git(lane, {"rev-parse", "--abbrev-ref", "HEAD"}, 5s).trimmedStdout();
}

// Unavailable output becomes "", so a tree whose status cannot be read counts zero changed files.
std::string dirtyCountSource(const GitRunner& git, const std::string& folder) {
    return git.git(folder, {"status", "--porcelain"}, 5s).stdoutText().value_or("");
}

bool isTreeID(const std::string& line) {
    if (line.size() != 40 && line.size() != 64) return false;
    return line.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// `merge-tree --write-tree --name-only` prints the tree id, the conflicted file names, an empty line and
// then messages; only the names are files.
std::vector<std::string> conflictedNames(const std::string& out) {
    std::vector<std::string> names;
    auto lines = Text::split(out, '\n');
    // Without a tree id on the first line the merge produced no result to list, and the lines may
    // be an error text; they are not taken for file names.
    if (lines.empty() || !isTreeID(Text::trim(lines[0]))) return names;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) break;
        names.push_back(lines[i]);
    }
    return names;
}

// The working trees that `git worktree list` names for the repository at `root`, in git's order, without
// their dirty counts; empty when git fails.
std::vector<WorktreeLane> listedTrees(const GitRunner& git, const std::string& root,
                                      const std::optional<std::string>& baseDirectory) {
    std::vector<WorktreeLane> lanes;
    GitRun list = git.git(root, {"worktree", "list", "--porcelain"}, 5s);
    auto listed = list.stdoutText();
    if (list.exitCode != 0 || !listed) return lanes;
    // worktreesRootDirectory also creates the folder, so even a listing may make it. Without a
    // base directory, as listedLane calls this, isManaged is judged against the data root's lanes
    // folder.
    const std::string managedPrefix =
        NativeSessionReader::normalizePath(WorktreeManager::worktreesRootDirectory(baseDirectory));
    const std::string normalizedRoot = NativeSessionReader::normalizePath(root);

    std::string text = *listed;
    size_t start = 0;
    bool first = true;
    // Walks blocks separated by an empty line. A block "worktree /r/x", "HEAD 0123456789ab...",
    // "branch refs/heads/zerva/fix-1a2b3" gives path "/r/x", hash "01234567" and branch
    // "zerva/fix-1a2b3"; one without a branch line is "detached".
    for (;;) {
        size_t at = text.find("\n\n", start);
        std::string block = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        std::string path, head, branch;
        for (const auto& raw : Text::split(block, '\n')) {
            std::string line = trimNonNewlineSpace(raw);
            if (Text::startsWith(line, "worktree "))
                path = line.substr(9);
            else if (Text::startsWith(line, "HEAD "))
                head = line.substr(5);
            else if (Text::startsWith(line, "branch ")) {
                branch = line.substr(7);
                if (Text::startsWith(branch, "refs/heads/")) branch = branch.substr(11);
            }
        }
        // Text after the last separator may be empty; a block with no path adds no lane and does
        // not use up `first`.
        if (!path.empty()) {
            WorktreeLane lane;
            lane.path = path;
            const std::string normalized = NativeSessionReader::normalizePath(path);
            // Git lists the main tree first. A root that is itself a second working tree also
            // counts as main, so the folder the caller works from cannot be taken for one of its
            // lanes.
            lane.isMain = first || normalized == normalizedRoot;
            lane.isManaged = Text::startsWith(normalized, managedPrefix);
            lane.branch = branch.empty() ? "detached" : branch;
            lane.commitHash = head.substr(0, 8);
            lanes.push_back(std::move(lane));
            first = false;
        }
        if (at == std::string::npos) break;
        start = at + 2;
    }
    return lanes;
}

// The folder a path leads to: git lists working trees with their links resolved, while a caller may
// name one through a link (a linked home folder, say).
std::string canonicalFolder(const std::string& path) {
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
    // folder already gone can still be compared.
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? NativeSessionReader::normalizePath(path)
              : NativeSessionReader::normalizePath(canonical.lexically_normal().string());
}

bool samePath(const std::string& a, const std::string& b) {
    return NativeSessionReader::normalizePath(a) == NativeSessionReader::normalizePath(b) ||
           canonicalFolder(a) == canonicalFolder(b);
}

// The repository's own second working tree at `lanePath`, as git lists it; the main tree and any other
// path are refused.
Outcome<WorktreeLane> listedLane(const GitRunner& git, const std::string& root, const std::string& lanePath) {
    const std::string lane = SessionStore::expandTilde(lanePath);
    // Tested before the search so that the main tree gets its own error; entries marked isMain are
    // skipped below and would end as unknownLane.
    if (samePath(lane, root)) return simpleError(WorktreeError::Kind::cannotModifyMainWorktree);
    for (auto& known : listedTrees(git, root, std::nullopt))
        if (!known.isMain && samePath(known.path, lane)) return known;
    return simpleError(WorktreeError::Kind::unknownLane);
}

} // namespace

// Snake-case form with a derived "name"; it is not what from_json reads, which is the camel-case
// form of to_json.
Json WorktreeLane::jsonDict() const {
    return {{"path", path},
            {"name", std::filesystem::path(path).filename().string()},
            {"branch", branch},
            {"commit_hash", commitHash},
            {"is_main", isMain},
            {"is_managed", isManaged},
            {"dirty_file_count", dirtyFileCount}};
}

void to_json(Json& j, const WorktreeLane& lane) {
    j = {{"path", lane.path},     {"branch", lane.branch},       {"commitHash", lane.commitHash},
         {"isMain", lane.isMain}, {"isManaged", lane.isManaged}, {"dirtyFileCount", lane.dirtyFileCount}};
}

void from_json(const Json& j, WorktreeLane& lane) {
    // Fields are filled in order, so a missing key leaves `lane` partly overwritten when the error
    // is thrown.
    strict::decodeAs(j, "WorktreeLane", [&](const Json& o) {
        lane.path = strict::reqString(o, "path");
        lane.branch = strict::reqString(o, "branch");
        lane.commitHash = strict::reqString(o, "commitHash");
        lane.isMain = strict::reqBool(o, "isMain");
        lane.isManaged = strict::reqBool(o, "isManaged");
        lane.dirtyFileCount = strict::reqInt(o, "dirtyFileCount");
        return 0;
    });
}

// "ok" says that the check gave an answer, and stays true when there are conflicts.
Json WorktreeConflictCheck::jsonDict() const {
    return {{"ok", true},
            {"has_conflicts", hasConflicts},
            {"conflicting_files", conflictingFiles},
            {"summary", summary}};
}

Json WorktreeMergeResult::jsonDict() const {
    return {{"ok", true},
            {"merged_branch", mergedBranch},
            {"target_branch", targetBranch},
            {"cleaned_up", cleanedUp},
            {"output", output}};
}

std::string WorktreeError::description() const {
    switch (kind) {
    // At most five entries are shown; the min keeps the end iterator within a shorter list.
    // mergeAndCleanup stores git's whole output as a single entry.
    case Kind::mergeConflict: {
        std::vector<std::string> head(conflicts.begin(),
                                      conflicts.begin() + std::min<long>(5, conflicts.size()));
        return "检测到合并冲突（" + Text::join(head, ", ") + "），请先处理冲突后再合并。";
    }
    case Kind::gitFailed:
        return "Git Worktree 操作失败：" + message;
    case Kind::notAGitRepository:
        return "当前目录不是 Git 仓库，无法创建并行 Worktree 车道。";
    case Kind::invalidName:
        return "请输入有效的分支/车道名称（仅支持字母、数字、-、_）。";
    case Kind::unknownLane:
        return "未找到该仓库的 Worktree 车道";
    case Kind::notManagedLane:
        return "只能移除 Zerva 创建的并行车道，该 Worktree 未被移除";
    case Kind::laneNotRemoved:
        return "未移除并行车道（车道内有未提交的改动或已被锁定）：" + message;
    case Kind::protectedRepository:
        return message;
    // Shares the return after the switch, so a new Kind without its own case would also be
    // described as the main tree.
    case Kind::cannotModifyMainWorktree:
        break;
    }
    return "不能移除或合并主工作区。";
}

namespace WorktreeManager {

std::string worktreesRootDirectory(const std::optional<std::string>& baseDirectory) {
    std::filesystem::path dir =
        (baseDirectory ? std::filesystem::path(*baseDirectory) : Paths::dataRoot()) / "worktrees";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir.string();
}

// Works by code point, so a multi-byte character is judged whole and replaced by a single "-". "
// Fix: Login--UI " becomes "fix: login--ui", then "fix--login--ui", then "fix-login-ui". The cut
// to 32 comes last and can leave a "-" at the end.
std::string sanitizeSlug(const std::string& name) {
    std::u32string out;
    for (char32_t cp : Text::codepoints(Text::lowercase(Text::trim(name))))
        out.push_back(Text::isLetterOrNumberCodepoint(cp) || cp == U'-' || cp == U'_' ? cp : U'-');
    std::string slug = Text::replaceAll(Text::fromCodepoints(out), "--", "-");
    size_t b = slug.find_first_not_of("-_");
    if (b == std::string::npos) return {};
    slug = slug.substr(b, slug.find_last_not_of("-_") - b + 1);
    return Text::graphemePrefix(slug, 32);
}

std::vector<WorktreeLane> listWorktrees(const std::string& repoPath,
                                        const std::optional<std::string>& baseDirectory,
                                        const GitRunner& git) {
    auto root = resolveRepoRoot(git, repoPath, 5s);
    if (!root) return {};
    std::vector<WorktreeLane> lanes = listedTrees(git, *root, baseDirectory);
    for (auto& lane : lanes)
        for (const auto& piece : Text::split(dirtyCountSource(git, lane.path), '\n'))
            if (!trimNonNewlineSpace(piece).empty()) ++lane.dirtyFileCount;
    return lanes;
}

Outcome<WorktreeLane> createWorktree(const std::string& repoPath, const std::string& name,
                                     const std::optional<std::string>& baseRef,
                                     const std::optional<std::string>& baseDirectory, const GitRunner& git) {
    auto root = writableRoot(git, repoPath);
    if (!root) return root.error();
    const std::string slug = sanitizeSlug(name);
    if (slug.empty()) return simpleError(WorktreeError::Kind::invalidName);
    std::string repoSlug = sanitizeSlug(std::filesystem::path(*root).filename().string());
    if (repoSlug.empty()) repoSlug = "repo";
    // Five characters of a fresh UUID let the same name be used again. Repository "App", name
    // "Login" and suffix "1a2b3" give folder "app-login-1a2b3" and branch "zerva/login-1a2b3";
    // removeWorktree later looks for that "zerva/" prefix.
    const std::string suffix = Text::asciiLower(Uuid::make().substr(0, 5));
    const std::string folder = (std::filesystem::path(worktreesRootDirectory(baseDirectory)) /
                                (repoSlug + "-" + slug + "-" + suffix))
                                   .string();
    const std::string branch = "zerva/" + slug + "-" + suffix;
    std::string base = baseRef ? Text::trim(*baseRef) : std::string();
    if (base.empty()) base = "HEAD";
    // git reads a leading "-" as an option even after "--" ("-f" is --force), so such a base never reaches
    // it; what remains must name a commit.
    if (base.front() == '-') return gitFailed("基准分支不能以 \"-\" 开头：" + base);
    // "^{commit}" follows a tag to its commit and fails for a tree or blob, so a bad base is
    // reported before a branch or folder exists.
    if (git.git(*root, {"rev-parse", "--verify", "--quiet", "--end-of-options", base + "^{commit}"}, 5s)
            .exitCode != 0)
        return gitFailed("无法解析基准分支：" + base);

    GitRun add =
        git.userCommand(*root, withoutHooks({"worktree", "add", "-b", branch, "--", folder, base}), 15s);
    if (add.exitCode != 0) return gitFailed(add.combinedOutput(kTimeout));
    WorktreeLane lane;
    lane.path = folder;
    lane.branch = branch;
    // Git chooses this length, while listedTrees cuts at 8, so the same lane can compare unequal
    // after a new listing.
    lane.commitHash = git.git(folder, {"rev-parse", "--short", "HEAD"}, 5s).trimmedStdout();
    lane.isManaged = true;
    return lane;
}

Outcome<WorktreeConflictCheck> checkMergeConflicts(const std::string& repoPath,
                                                   const std::string& worktreePath, const GitRunner& git) {
    auto root = resolveRepoRoot(git, repoPath, 5s);
    // No repository is an answer here rather than an error: hasConflicts is false, and just the
    // summary tells it from a merge without conflicts.
    if (!root) return WorktreeConflictCheck{false, {}, "非 Git 仓库"};
    // The lane's state is written into its repository's objects: only a lane of this one may be read.
    auto known = listedLane(git, *root, worktreePath);
    if (!known) return known.error();
    const std::string& lane = known->path;
    std::string laneSide;
    // A commit under no ref: a check never takes the place of one of the user's checkpoints.
    if (auto commit = WorkspaceCheckpointManager::workTreeCommit(lane, git))
        laneSide = *commit;
    else {
        // This fallback leaves out uncommitted changes. The hash is taken in the lane because the
        // merge below runs in the root, where HEAD can be another commit.
        GitRun head = git.git(lane, {"rev-parse", "HEAD"}, 5s);
        laneSide = head.stdoutText() ? head.trimmedStdout() : "HEAD";
    }
    GitRun mainHead = git.git(*root, {"rev-parse", "HEAD"}, 5s);
    const std::string mainSide = mainHead.stdoutText() ? mainHead.trimmedStdout() : "HEAD";
    // With --write-tree the merge happens in the object store, and neither index nor working files
    // change. Any non-zero exit is reported as a conflict, with names when the output begins with
    // a tree id.
    GitRun merge = git.git(*root, {"merge-tree", "--write-tree", "--name-only", mainSide, laneSide}, 8s);
    if (merge.exitCode == 0) return WorktreeConflictCheck{false, {}, "无冲突，可安全一键合并"};
    auto names = conflictedNames(merge.stdoutText().value_or(""));
    if (names.empty()) return WorktreeConflictCheck{true, {}, "存在合并冲突"};
    std::string summary = "检测到 " + std::to_string(names.size()) + " 个冲突文件";
    return WorktreeConflictCheck{true, std::move(names), std::move(summary)};
}

// Order matters: the checkpoint comes before the main tree changes, the lane's commit before the
// merge, because a merge takes committed state, and removal last. A failed checkpoint does not
// stop the merge. A failure after the lane's commit leaves that commit on the lane's branch, where
// a second attempt finds it.
Outcome<WorktreeMergeResult> mergeAndCleanup(const std::string& repoPath, const std::string& worktreePath,
                                             const std::string& commitMessage, bool deleteAfterMerge,
                                             const GitRunner& git) {
    auto root = writableRoot(git, repoPath);
    if (!root) return root.error();
    // The lane is committed into and its branch merged: another repository's folder must never be.
    auto known = listedLane(git, *root, worktreePath);
    if (!known) return known.error();
    const std::string& lane = known->path;

    (void)WorkspaceCheckpointManager::createCheckpoint(*root, "Worktree Merge", "合并并行车道前自动备份",
                                                       false, git);
    const std::string branch = laneBranch(git, lane);
    // A detached lane answers "HEAD": there is no branch to merge, and in the main tree that name
    // would mean its own commit.
    if (branch.empty() || branch == "HEAD") return gitFailed("无法解析 Worktree 分支名");
    if (!isValidBranchName(branch)) return gitFailed("Worktree 分支名不合法：" + branch);

    if (!git.git(lane, {"status", "--porcelain"}, 5s).trimmedStdout().empty()) {
        const std::string message =
            Text::isBlank(commitMessage) ? "chore(worktree): finalize lane " + branch : commitMessage;
        auto commit = SpaceWorkspaceGit::commitAll(lane, message, git, /*runHooks=*/false);
        if (!commit.ok) return gitFailed(commit.output);
    }
    // Read for the report; the merge itself goes into whatever the main tree has checked out.
    // "main" is just a label for an unreadable answer.
    GitRun target = git.git(*root, {"rev-parse", "--abbrev-ref", "HEAD"}, 5s);
    const std::string targetBranch = target.stdoutText() ? target.trimmedStdout() : "main";

    GitRun merge = git.userCommand(
        *root,
        withoutHooks({"merge", "--no-ff", "-m", "Merge worktree lane " + branch, "--end-of-options", branch}),
        15s);
    // Any failed merge ends here, not just a conflict, and is reported as mergeConflict with git's
    // output as the one entry. The abort backs out a merge left in progress; its own outcome is
    // not looked at.
    if (merge.exitCode != 0) {
        git.userCommand(*root, {"merge", "--abort"}, 5s);
        return WorktreeError{WorktreeError::Kind::mergeConflict, {merge.combinedOutput(kTimeout)}, {}};
    }
    // Comes after the merge, so that "branch -d" finds the commits merged. The outcome is ignored:
    // a lane git keeps does not turn a finished merge into an error.
    if (deleteAfterMerge) (void)removeWorktree(*root, lane, true, git);
    return WorktreeMergeResult{branch, targetBranch, deleteAfterMerge, merge.combinedOutput(kTimeout)};
}

Outcome<GitDone> removeWorktree(const std::string& repoPath, const std::string& worktreePath,
                                bool deleteBranch, const GitRunner& git) {
    auto root = writableRoot(git, repoPath);
    if (!root) return root.error();
    auto known = listedLane(git, *root, worktreePath);
    if (!known) return known.error();
    // Only a lane the gateway made (in its lanes folder); the user's own working trees are theirs.
    if (!known->isManaged) return simpleError(WorktreeError::Kind::notManagedLane);
    const std::string& lane = known->path;

    // Read now, as the lane's HEAD cannot be asked once its folder is gone.
    const std::string branch = laneBranch(git, lane);
    // Never forced: git keeps a lane with uncommitted changes or a lock, and so does the gateway.
    GitRun removed = git.git(*root, {"worktree", "remove", "--", lane}, 10s);
    if (removed.exitCode != 0)
        return WorktreeError{WorktreeError::Kind::laneNotRemoved, {}, removed.combinedOutput(kTimeout)};
    // "-d": a branch whose commits were never merged stays.
    if (deleteBranch && Text::startsWith(branch, "zerva/"))
        git.git(*root, {"branch", "-d", "--", branch}, 5s);
    // Success means the tree is gone; the branch deletion's outcome is not checked and the branch
    // may remain.
    return GitDone{};
}

} // namespace WorktreeManager
} // namespace zerva
