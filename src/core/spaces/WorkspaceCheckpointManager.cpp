/*
 * Saves the state of a work tree as a commit built through a temporary index, and writes such a
 * commit back over the work tree. The label, agent and counts travel as JSON in the commit
 * subject, so the refs and their commits are the whole store and a listing rebuilds the
 * checkpoints from them. Building the commit and storing its ref are separate steps: a restore can
 * build its backup, inspect it and still refuse without leaving a ref. Pruning follows the storing
 * of a ref, so the new checkpoint counts among those kept.
 */
#include "core/spaces/WorkspaceCheckpointManager.hpp"

#include "core/spaces/GitScope.hpp"
#include "core/spaces/WorkspaceFiles.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {

namespace {

using namespace std::chrono_literals;
using Outcome = WorkspaceCheckpointManager::Outcome<WorkspaceCheckpoint>;

// One identity for every checkpoint commit, so they never carry the user's.
const GitRunner::Environment kIdentity = {{"GIT_AUTHOR_NAME", "Zerva Checkpoint"},
                                          {"GIT_AUTHOR_EMAIL", "checkpoint@zerva.local"},
                                          {"GIT_COMMITTER_NAME", "Zerva Checkpoint"},
                                          {"GIT_COMMITTER_EMAIL", "checkpoint@zerva.local"}};

WorkspaceCheckpointError failed(std::string message) {
    return {WorkspaceCheckpointError::Kind::gitCommandFailed, std::move(message)};
}
WorkspaceCheckpointError notFound(std::string id) {
    return {WorkspaceCheckpointError::Kind::checkpointNotFound, std::move(id)};
}

// A temporary index file that is gone when the scope ends.
class TemporaryIndex {
public:
    // Only picks a name and creates no file: git writes the index on first use. The random part
    // keeps simultaneous calls apart.
    explicit TemporaryIndex(const char* prefix) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        path_ = (dir / (std::string(prefix) + Uuid::make() + ".idx")).string();
    }
    // Git writes an index through a ".lock" file beside it, which can be left behind when git is
    // killed, for instance on a timeout.
    ~TemporaryIndex() {
        ::unlink(path_.c_str());
        ::unlink((path_ + ".lock").c_str());
    }
    TemporaryIndex(const TemporaryIndex&) = delete;
    TemporaryIndex& operator=(const TemporaryIndex&) = delete;
    // Has to go with each git call that should work on this index; a call without it uses the
    // repository's own.
    GitRunner::Environment environment() const { return {{"GIT_INDEX_FILE", path_}}; }

private:
    std::string path_;
};

std::optional<std::string> repoRoot(const GitRunner& git, const std::string& folder) {
    return resolveRepoRoot(git, folder, 4s);
}

// For the steps of a restore before the first file is removed. Later failures go through `failed`,
// because the work tree may have changed by then.
WorkspaceCheckpointError unsafe(std::string message) {
    return {WorkspaceCheckpointError::Kind::restoreUnsafe, std::move(message)};
}

// A file that lists `paths` separated by NUL, gone when the scope ends (git reads long lists from it).
class PathListFile {
public:
    // NUL cannot occur in a path, so names with spaces or line breaks pass unharmed. Check ok()
    // before handing the path to git, as a short list would leave files out.
    explicit PathListFile(const std::vector<std::string>& paths) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        path_ = (dir / ("zerva-paths-" + Uuid::make() + ".lst")).string();
        std::string text;
        for (const auto& p : paths)
            text += p + '\0';
        // The "x" makes the open fail if the name already exists, so no existing file or link is
        // written through.
        FILE* f = std::fopen(path_.c_str(), "wbx");
        ok_ = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // Buffered text may reach the disk only at the close, so a full disk can show up here
        // first.
        if (f && std::fclose(f) != 0) ok_ = false;
    }
    ~PathListFile() { ::unlink(path_.c_str()); }
    PathListFile(const PathListFile&) = delete;
    PathListFile& operator=(const PathListFile&) = delete;
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
};

std::string localTimeStamp() {
    std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// The keys must match those readStoredMeta asks for: a renamed or missing one makes existing
// checkpoints fall back to their raw subject as label.
Json storedMeta(const WorkspaceCheckpoint& c) {
    return {{"id", c.id},
            {"agentName", c.agentName},
            {"label", c.label},
            {"branch", c.branch},
            {"changedFileCount", c.changedFileCount},
            {"isPreRollback", c.isPreRollback}};
}

// Fills the checkpoint's metadata from a commit subject; false when it is not a whole StoredMeta.
bool readStoredMeta(const std::string& subject, WorkspaceCheckpoint& c) {
    // May return false with some fields already filled, so the caller has to reset them. The "id"
    // must be present but is not copied, because the ref's name is what identifies a checkpoint.
    auto json = loose::parse(subject);
    if (!json || !json->is_object()) return false;
    try {
        strict::reqString(*json, "id");
        c.agentName = strict::reqString(*json, "agentName");
        c.label = strict::reqString(*json, "label");
        c.branch = strict::reqString(*json, "branch");
        c.changedFileCount = strict::reqInt(*json, "changedFileCount");
        c.isPreRollback = strict::reqBool(*json, "isPreRollback");
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

// Relies on the list being newest first. With 27 checkpoints and keep = 25, the refs at positions
// 25 and 26 are deleted. Beyond 200 the surplus goes over several calls. Only refs are deleted;
// the commits remain until git collects them.
void pruneOldCheckpoints(const GitRunner& git, const std::string& root, int keep) {
    auto all = WorkspaceCheckpointManager::listCheckpoints(root, 200, git);
    for (size_t i = static_cast<size_t>(keep); i < all.size(); ++i)
        git.git(root, {"update-ref", "-d", WorkspaceCheckpointManager::kRefPrefix + all[i].id}, 4s);
}

// The checkpoint commit of the work tree's current state, not yet under any ref: the tree of `git add -A`
// into a temporary index (plus `forced`, added even when git ignores them), its parent the HEAD commit.
Outcome buildCheckpointCommit(const GitRunner& git, const std::string& root, const std::string& agentName,
                              const std::string& label, bool isPreRollback,
                              const std::vector<std::string>& forced = {}) {
    TemporaryIndex index("zerva-ckpt-");
    const auto indexEnv = index.environment();
    // Empty in a repository without commits. The temporary index then starts empty and the
    // checkpoint commit gets no parent.
    std::string parent = git.git(root, {"rev-parse", "--verify", "HEAD"}, 4s).trimmedStdout();
    // Starting from HEAD's tree keeps files that are tracked although an ignore rule matches them;
    // `add -A` into an empty index would leave those out.
    if (!parent.empty()) git.git(root, {"read-tree", parent}, 4s, indexEnv);

    GitRun add = git.git(root, {"add", "-A"}, 8s, indexEnv);
    if (!add.succeeded()) {
        std::string err = add.timedOut ? "timeout" : add.stderrTrimmed();
        return failed(err.empty() ? "git add -A failed" : err);
    }
    if (!forced.empty()) {
        PathListFile list(forced);
        if (!list.ok()) return failed("无法写入临时文件");
        auto env = indexEnv;
        // Takes each listed path literally. Without it a file named "*.log" would act as a pattern
        // and force in other ignored files.
        env["GIT_LITERAL_PATHSPECS"] = "1";
        GitRun addForced = git.git(
            root, {"add", "-f", "--pathspec-from-file=" + list.path(), "--pathspec-file-nul"}, 8s, env);
        if (!addForced.succeeded()) {
            std::string err = addForced.timedOut ? "timeout" : addForced.stderrTrimmed();
            return failed(err.empty() ? "git add -f failed" : err);
        }
    }
    GitRun writeTree = git.git(root, {"write-tree"}, 5s, indexEnv);
    const std::string tree = writeTree.trimmedStdout();
    if (!writeTree.succeeded() || tree.empty()) return failed("git write-tree failed");

    WorkspaceCheckpoint c;
    c.branch = git.git(root, {"rev-parse", "--abbrev-ref", "HEAD"}, 4s).trimmedStdout();
    if (auto status = git.git(root, {"status", "--porcelain"}, 4s).stdoutText())
        for (const auto& line : Text::split(*status, '\n'))
            if (line.find_first_not_of(" \t") != std::string::npos) ++c.changedFileCount;
    // The random tail tells apart checkpoints taken within the same second.
    c.id = localTimeStamp() + "-" + Text::asciiLower(Uuid::make().substr(0, 6));
    c.label = Text::oneLinePrefix(label, 120);
    c.agentName = Text::trim(agentName);
    c.isPreRollback = isPreRollback;

    // The JSON must stay on one line, because listCheckpoints reads back only the commit's
    // subject.
    std::string message = dumpCompact(storedMeta(c));
    std::vector<std::string> args{"commit-tree", tree, "-m", message};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    // The identity variables also let the commit succeed where the user has no git name or email
    // configured.
    GitRun commit = git.git(root, args, 4s, kIdentity);
    c.commitHash = commit.trimmedStdout();
    if (!commit.succeeded() || c.commitHash.empty()) return failed("git commit-tree failed");
    // This is the clock after the commit, while a listing takes the date from git, so the two can
    // differ slightly for the same checkpoint.
    c.createdAt = Dates::now();
    return c;
}

// Until this runs no ref leads to the commit, so listings do not show it and git may collect it in
// time.
std::optional<WorkspaceCheckpointError> storeRef(const GitRunner& git, const std::string& root,
                                                 const WorkspaceCheckpoint& c) {
    if (!git.git(root, {"update-ref", WorkspaceCheckpointManager::kRefPrefix + c.id, c.commitHash}, 4s)
             .succeeded())
        return failed("git update-ref failed");
    return std::nullopt;
}

Outcome createAtRoot(const GitRunner& git, const std::string& root, const std::string& agentName,
                     const std::string& label, bool isPreRollback) {
    auto c = buildCheckpointCommit(git, root, agentName, label, isPreRollback);
    if (!c) return c;
    if (auto refused = storeRef(git, root, *c)) return *refused;
    pruneOldCheckpoints(git, root, WorkspaceCheckpointManager::kKeptCheckpoints);
    return c;
}

struct TreeEntry {
    std::string mode;
    std::string path;
};

// Every entry of a tree, recursively (`git ls-tree -r -z --full-tree`); none when git fails.
std::optional<std::vector<TreeEntry>> treeEntries(const GitRunner& git, const std::string& root,
                                                  const std::string& tree) {
    GitRun run = git.git(root, {"ls-tree", "-r", "-z", "--full-tree", tree}, 8s);
    // A cut or partial list counts as failure: restoreCheckpoint would otherwise miss files that
    // it has to back up or that are in its way.
    if (!run.succeeded() || run.timedOut || run.outputCut) return std::nullopt;
    std::vector<TreeEntry> entries;
    for (const auto& record : Text::split(run.out, '\0')) {
        // A record reads "100644 blob <hash>", a tab, then the path. Searching for the first tab
        // keeps a path that itself contains tabs whole, and -z makes git leave names unquoted.
        size_t tab = record.find('\t');
        if (record.empty() || tab == std::string::npos) continue;
        entries.push_back({record.substr(0, record.find(' ')), record.substr(tab + 1)});
    }
    return entries;
}

// The mode git gives a nested repository's entry. Such an entry holds a commit id and none of the
// files.
constexpr const char* kGitlinkMode = "160000";

} // namespace

Json WorkspaceCheckpoint::jsonDict() const {
    return {{"id", id},
            {"commit_hash", commitHash},
            {"created_at", Dates::toIso8601(createdAt)},
            {"created_at_unix", Dates::unixWholeSeconds(createdAt)},
            {"agent_name", agentName},
            {"label", label},
            {"branch", branch},
            {"changed_file_count", changedFileCount},
            {"is_pre_rollback", isPreRollback}};
}

Json WorkspaceCheckpointRestoreResult::jsonDict() const {
    Json j = {{"ok", true},
              {"restored_checkpoint_id", restoredCheckpointID},
              {"restored_files_count", restoredFilesCount},
              {"removed_files_count", removedFilesCount}};
    if (safetyBackupID) j["safety_backup_id"] = *safetyBackupID;
    return j;
}

// A protected repository's detail is already a full sentence from GitScope, so it gets no prefix.
// The missing-repository case leaves the switch for the last return.
std::string WorkspaceCheckpointError::description() const {
    switch (kind) {
    case Kind::checkpointNotFound:
        return "未找到快照 " + detail + "。";
    case Kind::gitCommandFailed:
        return "快照操作失败：" + detail;
    case Kind::restoreUnsafe:
        return "无法安全恢复快照，未做任何改动：" + detail;
    case Kind::protectedRepository:
        return detail;
    case Kind::notAGitRepository:
        break;
    }
    return "当前工作区不是 Git 仓库，无法创建或恢复无痕快照。";
}

namespace WorkspaceCheckpointManager {

bool isValidCheckpointID(const std::string& id) {
    if (id.empty() || id.front() == '-') return false;
    // The unsigned type matters: std::isalnum is undefined for negative values, which bytes of
    // non-ASCII text would be with a signed char.
    for (unsigned char ch : id)
        if (!std::isalnum(ch) && ch != '-' && ch != '_') return false;
    return true;
}

Outcome<WorkspaceCheckpoint> createCheckpoint(const std::string& folder, const std::string& agentName,
                                              const std::string& label, bool isPreRollback,
                                              const GitRunner& git) {
    auto root = repoRoot(git, folder);
    if (!root) return WorkspaceCheckpointError{WorkspaceCheckpointError::Kind::notAGitRepository, ""};
    // Comes before anything is written, as even an unreferenced checkpoint adds objects to the
    // repository.
    if (auto refusal = GitScope::forCurrentUser().writeRefusal(*root))
        return WorkspaceCheckpointError{WorkspaceCheckpointError::Kind::protectedRepository, *refusal};
    return createAtRoot(git, *root, agentName, label, isPreRollback);
}

Outcome<std::string> workTreeCommit(const std::string& folder, const GitRunner& git) {
    auto root = repoRoot(git, folder);
    if (!root) return WorkspaceCheckpointError{WorkspaceCheckpointError::Kind::notAGitRepository, ""};
    // The agent name and label are mere fillers, since no ref leads a listing to this commit. With
    // nothing holding it, use the hash soon: git may collect the commit later.
    auto c = buildCheckpointCommit(git, *root, "Worktree", "conflict-check", false);
    if (!c) return c.error();
    return c->commitHash;
}

std::vector<WorkspaceCheckpoint> listCheckpoints(const std::string& folder, int limit, const GitRunner& git) {
    std::vector<WorkspaceCheckpoint> out;
    auto root = resolveRepoRoot(git, folder);
    if (!root || limit <= 0) return out;
    // A control character that does not turn up in ref names, hashes or numbers, so the first
    // three fields split cleanly.
    const std::string sep = "\x1f";
    GitRun run = git.git(*root,
                         {"for-each-ref", "--sort=-creatordate",
                          "--format=%(refname)" + sep + "%(objectname)" + sep + "%(creatordate:unix)" + sep +
                              "%(contents:subject)",
                          kRefPrefix},
                         4s);
    auto text = run.stdoutText();
    if (!run.succeeded() || !text) return out;
    const std::string prefix = kRefPrefix;
    for (const auto& rawLine : Text::split(*text, '\n')) {
        std::string line = Text::trim(rawLine);
        if (line.empty()) continue;
        auto pieces = Text::split(line, '\x1f');
        if (pieces.size() < 4) continue;
        WorkspaceCheckpoint c;
        c.id = Text::startsWith(pieces[0], prefix) ? pieces[0].substr(prefix.size()) : pieces[0];
        c.commitHash = pieces[1];
        int64_t seconds = 0;
        auto [ptr, ec] = std::from_chars(pieces[2].data(), pieces[2].data() + pieces[2].size(), seconds);
        // The number must fill the whole field; an empty or partly numeric date falls back to the
        // current time and the entry is still listed.
        c.createdAt = ec == std::errc() && ptr == pieces[2].data() + pieces[2].size()
                          ? Dates::fromUnixSeconds(static_cast<double>(seconds))
                          : Dates::now();
        // A subject holding the separator is rejoined: only the first three fields are git's own.
        std::vector<std::string> subjectParts(pieces.begin() + 3, pieces.end());
        const std::string subject = Text::join(subjectParts, sep);
        // A commit under the prefix without our JSON is still listed, with its subject as label.
        // Each field is set again because readStoredMeta may have filled some before it failed.
        if (!readStoredMeta(subject, c)) {
            c.agentName = "Agent";
            c.label = subject;
            c.branch.clear();
            c.changedFileCount = 0;
            c.isPreRollback = false;
        }
        out.push_back(std::move(c));
        // Counted here and not by git, so skipped lines do not use up the limit.
        if (out.size() >= static_cast<size_t>(limit)) break;
    }
    return out;
}

// The order is what protects the files: look up the checkpoint, find what it will overwrite, build
// and verify a backup, store its ref, and only then remove and write files. Up to the stored ref
// each failure leaves the work tree as it was. If git fails after that, the work tree may be half
// restored, but the backup is already listed as a checkpoint and can be restored in turn.
Outcome<WorkspaceCheckpointRestoreResult>
restoreCheckpoint(const std::string& folder, const std::string& checkpointID, const GitRunner& git) {
    auto root = repoRoot(git, folder);
    if (!root) return WorkspaceCheckpointError{WorkspaceCheckpointError::Kind::notAGitRepository, ""};
    const std::string id = Text::trim(checkpointID);
    // Only ids of our own form: "abc~1" or "x^{tree}" would resolve to some other revision.
    if (id.empty() || Text::contains(id, "..") || Text::contains(id, "/") || !isValidCheckpointID(id))
        return notFound(checkpointID);
    if (auto refusal = GitScope::forCurrentUser().writeRefusal(*root))
        return WorkspaceCheckpointError{WorkspaceCheckpointError::Kind::protectedRepository, *refusal};

    // Resolves to the tree's hash once; the later steps use that hash and no longer need the ref.
    GitRun lookup = git.git(*root, {"rev-parse", "--verify", kRefPrefix + id + "^{tree}"}, 4s);
    const std::string checkpointTree = lookup.trimmedStdout();
    if (!lookup.succeeded() || checkpointTree.empty()) return notFound(id);

    // Every file the checkout will write over must be in the safety backup, also one git now ignores; a
    // folder where the checkpoint has a file would be deleted whole by the checkout.
    auto checkpointEntries = treeEntries(git, *root, checkpointTree);
    if (!checkpointEntries) return unsafe("无法读取快照内容");
    std::vector<std::string> overwritten;
    // Holds both parent folders and full paths, so that a file standing in the way of many entries
    // is listed once.
    std::set<std::string> seen;
    for (const auto& entry : *checkpointEntries) {
        if (entry.mode == kGitlinkMode) continue; // the checkout leaves nested repositories alone
        // A file where the checkpoint has a folder is removed by the checkout to make room.
        for (size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1)) {
            // For "a/b/c.txt" this gives "a", then "a/b". If "a" is now a plain file, it is lost
            // when the folder is made, so it must be in the backup too.
            const std::string folder = entry.path.substr(0, slash);
            if (WorkspaceFiles::entryKind(*root, folder) == WorkspaceFiles::EntryKind::file &&
                seen.insert(folder).second)
                overwritten.push_back(folder);
        }
        if (!seen.insert(entry.path).second) continue;
        switch (WorkspaceFiles::entryKind(*root, entry.path)) {
        case WorkspaceFiles::EntryKind::folder:
            return unsafe("快照中的文件 " + entry.path + " 在工作区中现为文件夹");
        case WorkspaceFiles::EntryKind::file:
            overwritten.push_back(entry.path);
            break;
        // Nothing stands at this path, so writing it destroys nothing.
        case WorkspaceFiles::EntryKind::none:
            break;
        }
    }

    // The backup is made first and stored only once the restore is known to be safe. Files `git add -A`
    // left out (ignored ones) are added by name in a second pass, so the usual backup costs one pass.
    const std::string backupLabel = "恢复快照 " + id + " 前自动备份";
    std::vector<std::string> forced;
    std::optional<WorkspaceCheckpoint> backup;
    std::string backupTree;
    std::vector<TreeEntry> backupEntries;
    // Say "build.log" was saved untracked and has been ignored since. Pass 0 leaves it out, so it
    // goes into `forced`; pass 1 adds it with `-f` and the check finds it. A file still missing
    // after pass 1 ends the restore.
    for (int pass = 0; pass < 2; ++pass) {
        auto built = buildCheckpointCommit(git, *root, "时光倒流备份", backupLabel, true, forced);
        if (!built) return unsafe("安全备份失败（" + built.error().description() + "）");
        backup = *built;
        backupTree =
            git.git(*root, {"rev-parse", "--verify", backup->commitHash + "^{tree}"}, 4s).trimmedStdout();
        auto entries = backupTree.empty() ? std::nullopt : treeEntries(git, *root, backupTree);
        if (!entries) return unsafe("无法读取安全备份");
        backupEntries = std::move(*entries);
        std::set<std::string> backedUp;
        // A nested repository's entry does not count as backed up, since its files are not in the
        // commit.
        for (const auto& entry : backupEntries)
            if (entry.mode != kGitlinkMode) backedUp.insert(entry.path);
        std::vector<std::string> missing;
        for (const auto& path : overwritten)
            if (!backedUp.count(path)) missing.push_back(path);
        if (missing.empty()) break;
        if (pass == 1) return unsafe("安全备份未包含 " + missing.front());
        forced = std::move(missing);
    }

    // What the restore removes: entries of the backup that the checkpoint lacks. A nested repository is
    // recorded only as its commit id, so removing it would lose its files.
    std::set<std::string> inCheckpoint;
    // Nested repositories are included here, so one that the checkpoint also records is not taken
    // for something to remove.
    for (const auto& entry : *checkpointEntries)
        inCheckpoint.insert(entry.path);
    std::vector<std::string> added;
    // Walks the backup, not the disk: an ignored file that the checkpoint lacks and nothing
    // overwrites is in neither tree and stays where it is.
    for (const auto& entry : backupEntries) {
        if (inCheckpoint.count(entry.path)) continue;
        if (entry.mode == kGitlinkMode) return unsafe("嵌套仓库 " + entry.path + " 不在快照中，恢复会删除它");
        added.push_back(entry.path);
    }

    // Must come before the first removal. A failure here still counts as unsafe, because no file
    // has been touched.
    if (auto refused = storeRef(git, *root, *backup)) return unsafe(refused->description());
    // The new backup can push out the oldest checkpoint, even the one being restored. That does
    // not stop this restore, which works from `checkpointTree`.
    pruneOldCheckpoints(git, *root, kKeptCheckpoints);

    WorkspaceCheckpointRestoreResult result;
    result.restoredCheckpointID = id;
    result.safetyBackupID = backup->id;
    // Goes before the checkout, so that added files are out of the way of folders the checkpoint
    // needs. An entry that cannot be removed is just not counted.
    for (const auto& path : added)
        if (WorkspaceFiles::removeEntry(*root, path)) ++result.removedFilesCount;

    // A fresh index holding just the checkpoint's tree. The user's own index and HEAD stay as they
    // are, so the restored files show up in git as ordinary changes against them.
    TemporaryIndex index("zerva-restore-");
    const auto indexEnv = index.environment();
    if (!git.git(*root, {"read-tree", checkpointTree}, 4s, indexEnv).succeeded())
        return failed("git read-tree failed");
    // `-a` writes out each entry of the index and `-f` replaces files that exist; without `-f`
    // changed files would be kept.
    GitRun checkout = git.git(*root, {"checkout-index", "-a", "-f"}, 10s, indexEnv);
    if (!checkout.succeeded()) {
        std::string err = checkout.timedOut ? "timeout" : checkout.stderrTrimmed();
        return failed(err.empty() ? "git checkout-index failed" : err);
    }

    // Stands if the comparison fails. Otherwise the count is the paths that differ between
    // checkpoint and backup, including removed ones: two files edited and one added since give 3
    // here and 1 in removedFilesCount.
    result.restoredFilesCount = 1;
    if (auto changed =
            git.git(*root, {"diff-tree", "-r", "--name-only", checkpointTree, backupTree}, 4s).stdoutText()) {
        result.restoredFilesCount = 0;
        for (const auto& line : Text::split(*changed, '\n'))
            if (!line.empty()) ++result.restoredFilesCount;
    }
    return result;
}

} // namespace WorkspaceCheckpointManager
} // namespace zerva
