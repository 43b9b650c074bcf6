// The write side of the workspace git services: commit, push and draft pull request.
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/spaces/GitScope.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "platform/Text.hpp"

namespace zerva::SpaceWorkspaceGit {

namespace {

// Why git must not change the repository that holds `folder`; none when it may.
std::optional<std::string> writeRefusal(const GitRunner& git, const std::string& folder) {
    // The scope is judged on the repository's top folder, so a folder deep inside a protected
    // repository is refused as well.
    auto root = resolveRepoRoot(git, folder, gitSeconds(2.5));
    if (!root) return std::nullopt; // not a repository: git itself says so
    return GitScope::forCurrentUser().writeRefusal(*root);
}

} // namespace

// The message is checked before git runs, and the scope before anything is staged. Staging uses
// the repository's own index, so when the commit step fails the changes stay staged.
CommitResult commitAll(const std::string& folder, const std::string& message, const GitRunner& git,
                       bool runHooks) {
    const std::string trimmed = Text::trim(message);
    if (trimmed.empty()) return {false, "", "请填写提交说明（Commit Message）"};
    if (containsNul(trimmed)) return {false, "", "提交说明不能包含 NUL 字符"};
    // The trailing true marks a refusal by scope; the other failures here leave that field at its
    // default.
    if (auto refusal = writeRefusal(git, folder)) return {false, "", *refusal, true};
    GitRun add = git.userCommand(folder, {"add", "-A"}, gitSeconds(8));
    if (!add.succeeded()) return {false, "", add.combinedOutput()};
    std::vector<std::string> args{"commit", "-m", trimmed};
    // Options for git itself must stand before the subcommand, hence the insert at the front: the
    // call becomes `-c core.hooksPath=/dev/null commit -m <message>`, and git finds no hooks
    // there.
    if (!runHooks) args.insert(args.begin(), {"-c", "core.hooksPath=/dev/null"});
    GitRun commit = git.userCommand(folder, args, gitSeconds(10));
    if (!commit.succeeded()) return {false, "", commit.combinedOutput()};
    // The commit already exists by now, so a hash that cannot be read is answered as empty, not as
    // a failure.
    std::string hash =
        Text::trim(git.git(folder, {"rev-parse", "--short", "HEAD"}, gitSeconds(2.5)).output().value_or(""));
    return {true, hash, commit.combinedOutput()};
}

PushResult pushCurrentBranch(const std::string& folder, const GitRunner& git) {
    if (auto refusal = writeRefusal(git, folder)) return {false, *refusal, true};
    const std::string branch = Text::trim(
        git.git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}, gitSeconds(2.5)).output().value_or(""));
    std::vector<std::string> args{"push"};
    // With no branch name to be had, a bare `git push` runs and git's own configuration picks the
    // target. A detached HEAD reads as "HEAD", which skips the name check.
    if (!branch.empty()) {
        // The name is the repository's, whoever made it: never an option ("--exec=…" would run a program).
        if (branch != "HEAD" && !isValidBranchName(branch))
            return {false, "分支名不合法，已拒绝推送：" + branch};
        args.insert(args.end(), {"-u", "--", "origin", branch});
    }
    GitRun push = git.userCommand(folder, args, gitSeconds(25));
    return {push.succeeded(), push.combinedOutput()};
}

DraftPRResult createDraftPR(const std::string& folder, const std::string& title, const std::string& body,
                            const GitRunner& git) {
    auto gh = LocalAgentEnvironment::findExecutable("gh");
    if (!gh) return {false, "", "本机未检测到 GitHub CLI (`gh`)，请先安装并执行 `gh auth login`。"};
    const std::string trimmedTitle = Text::trim(title);
    if (trimmedTitle.empty()) return {false, "", "请填写 Draft PR 标题"};
    if (containsNul(trimmedTitle) || containsNul(body)) return {false, "", "标题和正文不能包含 NUL 字符"};
    if (auto refusal = writeRefusal(git, folder)) return {false, "", *refusal, true};
    GitRun run = git.program(*gh,
                             {"pr", "create", "--draft", "--title", trimmedTitle, "--body",
                              body.empty() ? std::string("Created from PYLON mobile review.") : body},
                             folder, gitSeconds(25));
    // The exit code is looked at last, after a failed launch and a timeout are ruled out, since it
    // says nothing about `gh`'s own verdict in those cases.
    if (run.launchFailed) return {false, "", run.err};
    if (run.timedOut) return {false, "", "创建 Draft PR 超时"};
    // Output that is not valid UTF-8 is dropped whole, so the answer carries only valid text from
    // stdout.
    const std::string out = Text::isValidUtf8(run.out) ? Text::trim(run.out) : std::string();
    const std::string err = run.stderrTrimmed();
    if (run.exitCode != 0) return {false, "", err.empty() ? out : err};
    // Stays the whole output when no word of it begins with "http".
    std::string url = out;
    std::string piece;
    for (size_t i = 0; i <= out.size(); ++i) {
        // One step past the end reads as a space, so that the last word is closed too. For "ok
        // httpX", 8 characters long, i = 2 closes "ok" and i = 8 closes "httpX", which becomes the
        // url.
        char c = i < out.size() ? out[i] : ' ';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (Text::startsWith(piece, "http")) {
                url = piece;
                break;
            }
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    return {true, url, out};
}

} // namespace zerva::SpaceWorkspaceGit
