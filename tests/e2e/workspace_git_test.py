#!/usr/bin/env python3
"""End-to-end tests of the workspace git and checkpoint routes and of the safety routes through zervad:
snapshots, hidden checkpoint refs in a real repository, commits, a push to a bare remote, draft pull
requests through the fake gh, the folder rule on every route, the SSH note, and the safety policy, bucket
resets and usage overview with config.json on disk."""
# groups: WorkspaceGit HomeRepository SafetyRoutes
import json
import os
import shutil
import subprocess
import tempfile
import urllib.parse

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "WorkspaceGitTokenWorkspaceGit"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
OUTSIDE = "拒绝访问工作区外的路径"
SNAPSHOT_KEYS = {"ok", "cwd", "is_git", "branch", "status_short", "diff_stat", "diff_patch", "untracked_files"}


def checkpoint_refs(repo):
    return git_in(repo, "for-each-ref", "--format=%(refname)", "refs/zerva/checkpoints").split()


class GatewayCase(TokenCase):
    token = TOKEN

    def refused(self, status, message, method, path, body=None, headers=None):
        got, _, answer = self.call(method, path, body, headers)
        self.assertEqual((got, answer), (status, {"ok": False, "error": {"message": message}}), (method, path, body))

    def log_lines(self, source):
        return [l for l in self.daemon.stdout().splitlines() if "[%s]" % source in l]

    def wait_log(self, source, text):
        self.daemon.wait_for(lambda: any(text in l for l in self.log_lines(source)), "log line " + text)


class WorkspaceGit(GatewayCase):
    def setUp(self):
        super().setUp()
        # The start-up scan keeps no workspace below /tmp; the test folder ctest gives never lies there.
        shutil.rmtree(self.home)
        self.home = tempfile.mkdtemp(prefix="zervad-e2e-git-", dir=tempfile.gettempdir())
        # Git (the daemon's too, which inherits this environment) never looks above this home.
        os.environ["GIT_CEILING_DIRECTORIES"] = os.path.dirname(self.home)
        self.repo = os.path.join(self.home, "code", "proj")
        make_repo(self.repo)
        self.remote = os.path.join(self.home, "remote.git")
        subprocess.run(["git", "init", "-q", "--bare", self.remote], check=True)
        git_in(self.repo, "remote", "add", "origin", self.remote)
        # A repository in a denied folder: nothing may reach it, whatever the route.
        self.secret = os.path.join(self.home, ".ssh")
        make_repo(self.secret)
        os.symlink(self.secret, os.path.join(self.repo, "keys"))
        bin_dir = os.path.join(self.home, ".local", "bin")
        os.makedirs(bin_dir)
        shutil.copy(os.path.join(FIXTURES, "fake-gh"), os.path.join(bin_dir, "gh"))
        os.chmod(os.path.join(bin_dir, "gh"), 0o755)
        ssh = {"id": "box", "label": "Box", "transport": "ssh", "endpoint": "me@devbox", "source": "手动添加",
               "sshHost": "devbox", "sshUser": "me", "defaultCwd": "/srv/app"}
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "workspaces": [self.repo],
                          "agents": [{"id": "local", "kind": "customAgent", "displayName": "Local", "enabled": True},
                                     {"id": "remote", "kind": "customAgent", "displayName": "Remote",
                                      "enabled": True, "remoteTargets": [ssh]}]})
        self.daemon, self.port = self.serve()

    def test_snapshot_shows_changes_review_and_the_checkpoints_taken(self):
        write(os.path.join(self.repo, "a.txt"), "a\nchanged\n")
        write(os.path.join(self.repo, "new.txt"), "new\n")
        # A body that is not JSON: the first workspace, the default names.
        created = self.ok("POST", "/api/workspaces/checkpoints/create", "not json")["checkpoint"]
        self.assertEqual((created["agent_name"], created["label"]), ("手动快照", "手动保存的工作区快照"))
        self.assertEqual(checkpoint_refs(self.repo), ["refs/zerva/checkpoints/" + created["id"]])
        self.assertEqual(git_in(self.repo, "status", "--short", "a.txt"), " M a.txt\n")  # index untouched
        self.wait_log("Checkpoint", "已保存无痕快照 %s（proj）" % created["id"])

        cwd = urllib.parse.quote("  ~/code/proj\n")
        snap = self.ok("GET", "/api/workspaces/git?cwd=" + cwd)
        self.assertEqual(set(snap), SNAPSHOT_KEYS | {"files", "review_summary", "checkpoints"})
        self.assertEqual((snap["cwd"], snap["is_git"], snap["branch"]), (self.repo, True, "main"))
        self.assertIn("new.txt", snap["untracked_files"])
        self.assertIn("+changed", snap["diff_patch"])
        self.assertIn("a.txt", {f["path"] for f in snap["files"]})
        self.assertGreaterEqual(snap["review_summary"]["total_files"], 2)
        self.assertEqual([c["id"] for c in snap["checkpoints"]], [created["id"]])

        listed = self.ok("GET", "/api/workspaces/checkpoints?cwd=" + urllib.parse.quote(self.repo))
        self.assertEqual((listed["cwd"], [c["id"] for c in listed["checkpoints"]]), (self.repo, [created["id"]]))
        named = self.ok("POST", "/api/workspaces/checkpoints/create",
                        {"cwd": self.repo, "agent_name": "", "label": "mine"})["checkpoint"]
        self.assertEqual((named["agent_name"], named["label"]), ("", "mine"))

    def test_a_folder_outside_git_answers_is_git_false_without_review_keys(self):
        plain = os.path.join(self.home, "code", "plain")
        os.makedirs(plain)
        snap = self.ok("GET", "/api/workspaces/git?cwd=" + urllib.parse.quote(plain))
        self.assertEqual(snap, {"ok": True, "cwd": plain, "is_git": False, "branch": "", "status_short": "",
                                "diff_stat": "", "diff_patch": "", "untracked_files": []})
        self.refused(400, "当前工作区不是 Git 仓库，无法创建或恢复无痕快照。", "POST", "/api/workspaces/checkpoints/create", {"cwd": plain})

    def test_restore_brings_back_the_files_and_removes_the_new_ones(self):
        write(os.path.join(self.repo, "a.txt"), "kept\n")
        created = self.ok("POST", "/api/workspaces/checkpoints/create", {"cwd": self.repo})["checkpoint"]
        write(os.path.join(self.repo, "a.txt"), "broken\n")
        write(os.path.join(self.repo, "junk.txt"), "junk\n")
        # "checkpoint_id" wins even when empty; a blank id is refused before the folder is judged.
        self.refused(400, "缺少 checkpoint_id 参数", "POST", "/api/workspaces/checkpoints/restore",
                     {"checkpoint_id": "", "id": created["id"], "cwd": self.repo})
        self.refused(400, "缺少 checkpoint_id 参数", "POST", "/api/workspaces/checkpoints/restore",
                     {"id": "  ", "cwd": self.secret})
        status, _, answer = self.call("POST", "/api/workspaces/checkpoints/restore",
                                      {"id": "20990101-000000-abcdef", "cwd": self.repo})
        self.assertEqual(status, 400, answer)
        self.assertIn("20990101-000000-abcdef", answer["error"]["message"])

        restored = self.ok("POST", "/api/workspaces/checkpoints/restore", {"id": " %s\n" % created["id"]})
        self.assertEqual(set(restored), {"ok", "restored_checkpoint_id", "restored_files_count",
                                         "removed_files_count", "safety_backup_id"})
        self.assertEqual((restored["restored_checkpoint_id"], restored["removed_files_count"]), (created["id"], 1))
        self.assertEqual(read(os.path.join(self.repo, "a.txt")), "kept\n")
        self.assertFalse(os.path.exists(os.path.join(self.repo, "junk.txt")))
        self.assertIn("refs/zerva/checkpoints/" + restored["safety_backup_id"], checkpoint_refs(self.repo))
        self.wait_log("Checkpoint", "已执行时光倒流恢复快照 %s（恢复 %d 个文件，清理 1 个新增文件）"
                      % (created["id"], restored["restored_files_count"]))

    def test_commit_then_push_to_a_bare_remote(self):
        write(os.path.join(self.repo, "b.txt"), "b\n")
        message = "Add b: " + "x" * 70
        done = self.ok("POST", "/api/workspaces/git/commit", {"cwd": self.repo, "message": "  %s\n" % message})
        self.assertEqual(done["commit_hash"], git_in(self.repo, "rev-parse", "--short", "HEAD").strip())
        self.assertEqual(git_in(self.repo, "log", "-1", "--format=%s").strip(), message)
        self.wait_log("Git", "提交成功 [%s]：%s" % (done["commit_hash"], message[:60]))
        self.assertFalse(any(message[:61] in l for l in self.log_lines("Git")))

        status, _, nothing = self.call("POST", "/api/workspaces/git/commit", {"cwd": self.repo, "message": "again"})
        self.assertEqual(status, 400, nothing)
        self.assertIs(nothing["ok"], False)

        self.ok("POST", "/api/workspaces/git/push", {"cwd": self.repo})
        self.assertEqual(git_in(self.remote, "rev-parse", "main"), git_in(self.repo, "rev-parse", "HEAD"))
        self.wait_log("Git", "已推送分支至远端：proj")

        git_in(self.repo, "remote", "set-url", "origin", os.path.join(self.home, "gone.git"))
        status, _, failed = self.call("POST", "/api/workspaces/git/push", {"cwd": self.repo})
        self.assertEqual(status, 400, failed)
        self.assertIn("gone.git", failed["error"]["message"])

    def test_a_branch_named_like_an_option_is_never_one(self):
        # A repository whose branch reads as push's --exec (and whose own configuration pushes the current
        # branch): pushed as it stands, git would run the script as its receive-pack.
        os.makedirs(os.path.join(self.repo, "scripts"))
        write(os.path.join(self.repo, "scripts", "x.sh"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/../ran\"\nexit 1\n")
        os.chmod(os.path.join(self.repo, "scripts", "x.sh"), 0o755)
        git_in(self.repo, "config", "push.default", "current")
        head = git_in(self.repo, "rev-parse", "HEAD").strip()
        ran = os.path.join(self.repo, "ran")
        for name in ["--exec=scripts/x.sh", "-oops"]:
            with self.subTest(branch=name):
                git_in(self.repo, "update-ref", "refs/heads/" + name, head)
                git_in(self.repo, "symbolic-ref", "HEAD", "refs/heads/" + name)
                if name.startswith("--exec"):
                    # The repository is as dangerous as it looks: the name as an option runs the script.
                    subprocess.run(["git", "-C", self.repo, "push", "-u", "origin", name], capture_output=True)
                    self.assertTrue(os.path.exists(ran))
                    os.remove(ran)
                status, _, answer = self.call("POST", "/api/workspaces/git/push", {"cwd": self.repo})
                self.assertEqual(status, 400, answer)
                self.assertEqual(answer["error"]["message"], "分支名不合法，已拒绝推送：" + name)
                self.assertFalse(os.path.exists(ran), "the branch's script ran")
                git_in(self.repo, "symbolic-ref", "HEAD", "refs/heads/main")
                git_in(self.repo, "update-ref", "-d", "refs/heads/" + name)
        self.assertEqual(git_in(self.remote, "for-each-ref").strip(), "")
        # An ordinary branch still goes, after "--".
        git_in(self.repo, "checkout", "-q", "-b", "feature/ok")
        self.ok("POST", "/api/workspaces/git/push", {"cwd": self.repo})
        self.assertEqual(git_in(self.remote, "rev-parse", "feature/ok"), git_in(self.repo, "rev-parse", "HEAD"))
        self.assertFalse(os.path.exists(ran))

    def test_draft_pull_request_through_the_fake_gh(self):
        done = self.ok("POST", "/api/workspaces/git/create-pr", {"cwd": self.repo, "title": " T ", "body": " B\n"})
        self.assertEqual(done["url"], "https://example.invalid/acme/repo/pull/7")
        self.assertIn("Warning: 2 uncommitted changes", done["output"])
        calls = read(os.path.join(self.home, "fake-gh.log")).split("--end--\n")[0].splitlines()
        self.assertEqual(calls[:2], ["pr", "create"])
        self.assertIn("--draft", calls)
        self.assertEqual(calls[calls.index("--title") + 1], "T")
        self.assertEqual(calls[calls.index("--body") + 1], "B")
        self.assertEqual(calls[-1], "cwd " + self.repo)
        self.wait_log("Git", "已创建 Draft PR：https://example.invalid/acme/repo/pull/7")
        for mode, message in [("failure", "no default remote"), ("failure-stdout", "could not create pull request")]:
            write(os.path.join(self.home, "fake-gh.mode"), mode)
            self.refused(400, message, "POST", "/api/workspaces/git/create-pr", {"cwd": self.repo, "title": "T"})

    def test_every_route_refuses_a_folder_outside_the_workspaces_and_leaves_it_untouched(self):
        write(os.path.join(self.secret, "a.txt"), "secret change\n")
        head = git_in(self.secret, "rev-parse", "HEAD")
        folders = [self.secret, "~/.ssh", os.path.join(self.repo, "keys"), self.repo + "/keys/../.ssh",
                   os.path.join(self.home, ".config", "Zerva"), "/etc"]
        for folder in folders:
            quoted = urllib.parse.quote(folder)
            for method, path, body in [
                ("GET", "/api/workspaces/git?cwd=" + quoted, None),
                ("GET", "/api/workspaces/checkpoints?cwd=" + quoted, None),
                ("POST", "/api/workspaces/checkpoints/create", {"cwd": folder}),
                ("POST", "/api/workspaces/checkpoints/restore", {"cwd": folder, "id": "20990101-000000-abcdef"}),
                ("POST", "/api/workspaces/git/commit", {"cwd": folder, "message": "steal"}),
                ("POST", "/api/workspaces/git/push", {"cwd": folder}),
                ("POST", "/api/workspaces/git/create-pr", {"cwd": folder, "title": "steal"}),
            ]:
                self.refused(403, OUTSIDE, method, path, body)
        self.assertEqual(checkpoint_refs(self.secret), [])
        self.assertEqual(git_in(self.secret, "rev-parse", "HEAD"), head)
        self.assertEqual(read(os.path.join(self.secret, "a.txt")), "secret change\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, "fake-gh.log")))
        # The configured folder written with a trailing "/" is judged by the read rules: allowed.
        self.assertTrue(self.ok("GET", "/api/workspaces/git?cwd=" + urllib.parse.quote(self.repo + "/"))["is_git"])

    def test_an_ssh_target_answers_the_note_for_any_folder(self):
        for cwd, shown in [("", self.repo), ("/etc", "/etc"), (" ~/.ssh ", "~/.ssh")]:
            query = "?cwd=" + urllib.parse.quote(cwd) if cwd else ""
            snap = self.ok("GET", "/api/workspaces/git" + query, headers={"x-zerva-agent": "remote",
                                                                          "x-zerva-target": "box"})
            self.assertEqual(snap, {"ok": True, "cwd": shown, "is_git": False, "branch": "", "status_short": "",
                                    "diff_stat": "", "diff_patch": "", "untracked_files": [],
                                    "note": "SSH 远端目标暂不支持直接拉取 Git Diff"})
        # A target the agent does not have leaves its configured (local) target.
        local = self.ok("GET", "/api/workspaces/git", headers={"x-zerva-agent": "remote", "x-zerva-target": "nope"})
        self.assertTrue(local["is_git"])

    def restore(self, checkpoint_id):
        return self.call("POST", "/api/workspaces/checkpoints/restore", {"cwd": self.repo, "id": checkpoint_id})

    def test_a_restore_whose_backup_fails_is_refused_and_changes_nothing(self):
        write(os.path.join(self.repo, "a.txt"), "v1\n")
        created = self.ok("POST", "/api/workspaces/checkpoints/create", {"cwd": self.repo})["checkpoint"]
        write(os.path.join(self.repo, "a.txt"), "the user's edit\n")
        # An empty nested repository makes `git add -A` of the backup fail.
        subprocess.run(["git", "init", "-q", os.path.join(self.repo, "nested")], check=True)
        refs = checkpoint_refs(self.repo)
        status, _, answer = self.restore(created["id"])
        self.assertEqual(status, 409, answer)
        self.assertIs(answer["ok"], False)
        self.assertIn("安全备份失败", answer["error"]["message"])
        self.assertEqual(read(os.path.join(self.repo, "a.txt")), "the user's edit\n")
        self.assertEqual(checkpoint_refs(self.repo), refs)
        self.assertFalse(any("已执行时光倒流恢复快照" in l for l in self.log_lines("Checkpoint")))

    def test_a_file_ignored_since_the_checkpoint_is_backed_up_before_it_is_overwritten(self):
        write(os.path.join(self.repo, ".env"), "TOKEN=old\n")
        created = self.ok("POST", "/api/workspaces/checkpoints/create", {"cwd": self.repo})["checkpoint"]
        write(os.path.join(self.repo, ".gitignore"), ".env\n")
        write(os.path.join(self.repo, ".env"), "TOKEN=newer\n")
        restored = self.ok("POST", "/api/workspaces/checkpoints/restore", {"cwd": self.repo, "id": created["id"]})
        self.assertEqual(read(os.path.join(self.repo, ".env")), "TOKEN=old\n")
        backup = "refs/zerva/checkpoints/" + restored["safety_backup_id"]
        self.assertEqual(git_in(self.repo, "show", backup + ":.env"), "TOKEN=newer\n")

    def test_a_restore_that_would_remove_a_nested_repository_is_refused(self):
        created = self.ok("POST", "/api/workspaces/checkpoints/create", {"cwd": self.repo})["checkpoint"]
        lib = os.path.join(self.repo, "vendor", "lib")
        make_repo(lib, "lib.c", "int x;\n")
        write(os.path.join(lib, "wip.c"), "uncommitted\n")
        write(os.path.join(self.repo, "a.txt"), "edited\n")
        status, _, answer = self.restore(created["id"])
        self.assertEqual(status, 409, answer)
        self.assertIn("vendor/lib", answer["error"]["message"])
        self.assertEqual((read(os.path.join(lib, "lib.c")), read(os.path.join(lib, "wip.c"))), ("int x;\n", "uncommitted\n"))
        self.assertEqual(git_in(lib, "log", "--format=%s").strip(), "initial")
        self.assertEqual(read(os.path.join(self.repo, "a.txt")), "edited\n")

    def test_reading_the_state_never_runs_the_repositorys_fsmonitor(self):
        marker = os.path.join(self.home, "fsmonitor-ran")
        script = os.path.join(self.home, "fsmonitor.sh")
        write(script, "#!/bin/sh\necho ran >> '%s'\n" % marker)
        os.chmod(script, 0o755)
        git_in(self.repo, "config", "core.fsmonitor", script)
        write(os.path.join(self.repo, "a.txt"), "changed\n")
        self.assertIn("+changed", self.ok("GET", "/api/workspaces/git?cwd=" + urllib.parse.quote(self.repo))["diff_patch"])
        self.ok("POST", "/api/workspaces/checkpoints/create", {"cwd": self.repo})
        self.assertFalse(os.path.exists(marker))

    def test_reading_the_state_never_runs_the_repositorys_filters_or_diff_programs(self):
        marker = os.path.join(self.home, "programs-ran")
        script = os.path.join(self.home, "probe.sh")
        write(script, "#!/bin/sh\necho \"$1\" >> '%s'\ncat\n" % marker)
        os.chmod(script, 0o755)
        write(os.path.join(self.repo, ".gitattributes"), "a.txt filter=probe diff=probe\n")
        for key, value in (("filter.probe.clean", script + " clean"), ("filter.probe.smudge", script + " smudge"),
                           ("filter.probe.process", script + " process"), ("diff.probe.textconv", script + " textconv"),
                           ("diff.probe.command", script + " diff-command"), ("diff.external", script + " external")):
            git_in(self.repo, "config", key, value)
        write(os.path.join(self.repo, "a.txt"), "changed\n")
        cwd = urllib.parse.quote(self.repo)
        self.assertIn("+changed", self.ok("GET", "/api/workspaces/git?cwd=" + cwd)["diff_patch"])
        created = self.ok("POST", "/api/workspaces/checkpoints/create", {"cwd": self.repo})["checkpoint"]
        write(os.path.join(self.repo, "a.txt"), "again\n")
        status, _, answer = self.restore(created["id"])
        self.assertEqual(status, 200, answer)
        self.assertEqual(read(os.path.join(self.repo, "a.txt")), "changed\n")
        self.assertFalse(os.path.exists(marker), read(marker) if os.path.exists(marker) else "")
        # git as the user runs it does start them: the probes are real.
        subprocess.run(["git", "-C", self.repo, "diff"], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertTrue(os.path.exists(marker))

    def test_nul_bytes_in_git_arguments_are_refused(self):
        write(os.path.join(self.repo, "b.txt"), "b\n")
        head = git_in(self.repo, "rev-parse", "HEAD")
        self.refused(400, "message 不能包含 NUL 字符", "POST", "/api/workspaces/git/commit",
                     {"cwd": self.repo, "message": "fix\u0000 hidden tail"})
        self.assertEqual(git_in(self.repo, "rev-parse", "HEAD"), head)
        self.assertEqual(git_in(self.repo, "diff", "--cached", "--name-only"), "")
        for key in ("title", "body"):
            body = {"cwd": self.repo, "title": "T", "body": "B"}
            body[key] = "a\u0000b"
            self.refused(400, key + " 不能包含 NUL 字符", "POST", "/api/workspaces/git/create-pr", body)
        self.assertFalse(os.path.exists(os.path.join(self.home, "fake-gh.log")))

    def test_a_workspace_inside_its_repository_reviews_its_own_files(self):
        sub = os.path.join(self.repo, "sub")
        # A committed file at the place where a top-relative path would wrongly be looked up.
        write_at = lambda path, text: (os.makedirs(os.path.dirname(path), exist_ok=True), write(path, text))
        write_at(os.path.join(sub, "sub", "new.txt"), "another file\n")
        git_in(self.repo, "add", "-A")
        git_in(self.repo, "commit", "-q", "-m", "sub")
        write(os.path.join(sub, "new.txt"), "new content\n")
        write(os.path.join(self.repo, "a.txt"), "outside the workspace\n")
        snap = self.ok("GET", "/api/workspaces/git?cwd=" + urllib.parse.quote(sub))
        files = {f["path"]: f for f in snap["files"]}
        self.assertEqual(set(files), {"new.txt"})
        self.assertEqual((files["new.txt"]["status"], files["new.txt"]["patch"]), ("??", "+new content\n+"))
        self.assertEqual(snap["review_summary"]["total_files"], 1)
        self.assertNotIn("a.txt", snap["diff_patch"] + snap["status_short"] + snap["diff_stat"])

    def test_other_methods_and_paths_are_not_these_routes(self):
        for method, path in [("POST", "/api/workspaces/git"), ("GET", "/api/workspaces/git/push"),
                             ("GET", "/api/workspaces/checkpoints/create"), ("POST", "/api/workspaces/git/push/")]:
            status, _, _ = self.call(method, path, {"cwd": self.repo})
            self.assertEqual(status, 404, (method, path))
        self.assertEqual(request(self.port, "GET", "/api/workspaces/git")[0], 401)


class HomeRepository(GatewayCase):
    """The home folder itself kept in git, with keys and the gateway's data folder in it: git acts on the
    repository's top folder, so no route may change that repository or show what the protected folders hold."""

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.home)
        self.home = tempfile.mkdtemp(prefix="zervad-e2e-homerepo-", dir=tempfile.gettempdir())
        os.environ["GIT_CEILING_DIRECTORIES"] = os.path.dirname(self.home)
        self.proj = os.path.join(self.home, "code", "proj")
        os.makedirs(self.proj)
        os.makedirs(os.path.join(self.home, ".ssh"))
        write(os.path.join(self.home, ".ssh", "id_ed25519"), "PRIVATE KEY\n")
        write(os.path.join(self.home, ".ssh", "config"), "Host a\n")
        write(os.path.join(self.proj, "a.txt"), "a\n")
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "workspaces": [self.proj]})
        git_in(self.home, "init", "-q", "-b", "main")
        git_in(self.home, "config", "user.name", "T")
        git_in(self.home, "config", "user.email", "t@example.invalid")
        git_in(self.home, "add", "-A")
        git_in(self.home, "commit", "-q", "-m", "dotfiles")
        self.remote = tempfile.mkdtemp(prefix="zervad-e2e-homeremote-", dir=tempfile.gettempdir())
        self.addCleanup(shutil.rmtree, self.remote, True)
        subprocess.run(["git", "init", "-q", "--bare", self.remote], check=True)
        git_in(self.home, "remote", "add", "origin", self.remote)
        bin_dir = os.path.join(self.home, ".local", "bin")
        os.makedirs(bin_dir)
        shutil.copy(os.path.join(FIXTURES, "fake-gh"), os.path.join(bin_dir, "gh"))
        os.chmod(os.path.join(bin_dir, "gh"), 0o755)
        self.daemon, self.port = self.serve()

    def test_no_route_changes_a_repository_whose_top_folder_is_home(self):
        write(os.path.join(self.proj, "a.txt"), "changed\n")
        write(os.path.join(self.home, ".ssh", "new_key"), "NEW KEY\n")
        head = git_in(self.home, "rev-parse", "HEAD")
        refusal = "Git 仓库的根目录是主目录（%s），已拒绝在此执行写操作" % os.path.realpath(self.home)
        for path, body in [("/api/workspaces/git/commit", {"cwd": "~/code/proj", "message": "steal"}),
                           ("/api/workspaces/git/push", {"cwd": "~/code/proj"}),
                           ("/api/workspaces/git/create-pr", {"cwd": "~/code/proj", "title": "steal"}),
                           ("/api/workspaces/checkpoints/create", {"cwd": "~/code/proj"}),
                           ("/api/workspaces/checkpoints/restore", {"cwd": "~/code/proj", "id": "20990101-000000-abcdef"}),
                           ("/api/workspaces/worktrees/create", {"cwd": "~/code/proj", "name": "x"})]:
            with self.subTest(path=path):
                self.refused(403, refusal, "POST", path, body)
        self.assertEqual(git_in(self.home, "rev-parse", "HEAD"), head)
        self.assertEqual(git_in(self.home, "diff", "--cached", "--name-only"), "")
        self.assertEqual(git_in(self.home, "for-each-ref", "refs/zerva"), "")
        self.assertEqual(git_in(self.remote, "for-each-ref"), "")
        self.assertEqual(git_in(self.home, "worktree", "list", "--porcelain").count("worktree "), 1)
        self.assertEqual(read(os.path.join(self.home, ".ssh", "new_key")), "NEW KEY\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, "fake-gh.log")))

    def test_snapshots_stay_in_the_workspace_and_out_of_protected_folders(self):
        write(os.path.join(self.proj, "a.txt"), "changed\n")
        write(os.path.join(self.home, ".ssh", "config"), "Host a\n  IdentityFile secret\n")
        write(os.path.join(self.home, ".ssh", "other_key"), "KEY\n")
        snap = self.ok("GET", "/api/workspaces/git?cwd=" + urllib.parse.quote("~/code/proj"))
        self.assertEqual([f["path"] for f in snap["files"]], ["a.txt"])
        self.assertIn("+changed", snap["diff_patch"])
        whole = self.ok("GET", "/api/workspaces/git?cwd=" + urllib.parse.quote("~"))
        shown = json.dumps(whole)
        self.assertIn("code/proj/a.txt", shown)
        for secret in (".ssh", "IdentityFile", "other_key", ".config/Zerva"):
            self.assertNotIn(secret, shown)


class SafetyRoutes(GatewayCase):
    BUCKETS = ["googleAgy", "openaiCodex", "anthropicClaude", "hermes", "opencode", "localCustom"]

    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False,
                          "agents": [{"id": "local", "kind": "customAgent", "displayName": "Local", "enabled": True}]})
        data = os.path.dirname(self.config_path())
        with open(os.path.join(data, "usage_cost.json"), "w") as f:
            json.dump({"days": {}, "sessions": {"s1": {"sessionID": "s1", "inputTokens": 1200, "outputTokens": 340,
                                                      "estimatedUSD": 0.123456, "turnCount": 3}}}, f)
        self.daemon, self.port = self.serve()

    def stored_policy(self):
        return self.read_config()["safetyPolicy"]

    def test_overview_has_the_policy_the_six_buckets_usage_and_known_session_usage(self):
        overview = self.ok("GET", "/api/safety/overview?session_id=s1")
        self.assertEqual(set(overview), {"ok", "policy", "buckets", "usage", "session_usage"})
        self.assertEqual([b["bucket"] for b in overview["buckets"]], self.BUCKETS)
        self.assertEqual(overview["policy"]["max_turns_per_minute"], 10)
        self.assertEqual(overview["session_usage"], {"session_id": "s1", "input_tokens": 1200, "output_tokens": 340,
                                                     "estimated_usd": 0.1235, "turn_count": 3})
        self.assertIn("today_turns", overview["usage"])
        for query in ["?session_id=unknown", "?session_id=", "?session_id", ""]:
            self.assertNotIn("session_usage", self.ok("GET", "/api/safety/overview" + query), query)

    def test_policy_values_are_clamped_typed_and_saved(self):
        cases = [
            ({"min_interval_seconds": 100}, "minIntervalSeconds", 60.0),
            ({"min_interval_seconds": -5}, "minIntervalSeconds", 0.0),
            ({"min_interval_seconds": 0.5}, "minIntervalSeconds", 0.5),
            ({"max_turns_per_minute": 0}, "maxTurnsPerMinute", 1),
            ({"max_turns_per_minute": 500}, "maxTurnsPerMinute", 120),
            ({"max_turns_per_minute": 2.5}, "maxTurnsPerMinute", 120),  # ignored: keeps the previous value
            ({"max_tool_steps_per_turn": 1000}, "maxToolStepsPerTurn", 500),
            ({"max_tool_steps_per_turn": -1}, "maxToolStepsPerTurn", 0),
            ({"daily_budget_usd": -3}, "dailyBudgetUSD", 0.0),
            ({"daily_budget_usd": 5}, "dailyBudgetUSD", 5.0),
            ({"session_budget_usd": 1.25}, "sessionBudgetUSD", 1.25),
            ({"enabled": "no"}, "enabled", True),
            ({"enabled": 0}, "enabled", True),  # a number is no JSON boolean
            ({"enabled": False}, "enabled", False),
            ({"enabled": 1}, "enabled", False),
            ({"enabled": True}, "enabled", True),
            ({"enabled": False, "serialize_per_account": False}, "serializePerAccount", False),
            ({"turn_timeout_seconds": 5}, "turnTimeoutSeconds", 600),
            ({}, "enabled", False),
        ]
        for body, key, expected in cases:
            answer = self.ok("POST", "/api/safety/policy", body)
            self.assertEqual(set(answer), {"ok", "policy"})
            self.assertEqual(self.stored_policy()[key], expected, body)
        self.assertEqual(answer["policy"]["daily_budget_usd"], 5.0)
        self.wait_log("Safety", "已更新风控与预算策略（日上限 $5.00 / 单轮步数上限 0）")
        for body in ["not json", "[1, 2]", "\"text\""]:
            self.refused(400, "请求体必须为 JSON", "POST", "/api/safety/policy", body)
        self.assertEqual(self.stored_policy()["dailyBudgetUSD"], 5.0)

    def test_bucket_resets_by_exact_name_or_all(self):
        for body in [{"bucket": "ALL"}, {}, "not json", {"bucket": " all "}, {"bucket": 7}]:
            answer = self.ok("POST", "/api/safety/reset-bucket", body)
            self.assertEqual([b["bucket"] for b in answer["buckets"]], self.BUCKETS)
        self.wait_log("Safety", "已手动恢复全部账号风控通道")
        self.ok("POST", "/api/safety/reset-bucket", {"bucket": " localCustom\n"})
        self.wait_log("Safety", "已手动恢复通道：本地 / 自定义服务")
        self.refused(400, "未知账号通道：GoogleAgy", "POST", "/api/safety/reset-bucket", {"bucket": " GoogleAgy "})

    def test_a_policy_that_cannot_be_saved_answers_500_and_keeps_the_previous_file(self):
        data = os.path.dirname(self.config_path())
        before = read(self.config_path())
        if subprocess.run(["chattr", "+i", data], capture_output=True).returncode != 0:
            self.skipTest("the file system does not take the immutable flag")
        try:
            status, _, answer = self.call("POST", "/api/safety/policy", {"daily_budget_usd": 9})
            self.assertEqual(status, 500, answer)
            self.assertIs(answer["ok"], False)
            self.assertTrue(answer["error"]["message"].startswith("配置未能写入磁盘："), answer)
            self.assertEqual(read(self.config_path()), before)
            self.assertEqual([n for n in os.listdir(data) if ".tmp-" in n], [])
        finally:
            subprocess.run(["chattr", "-i", data], check=True)
        self.assertFalse(any("已更新风控与预算策略" in l for l in self.log_lines("Safety")))
        # The change answered 500 was taken back: the next one is written without it.
        previous = self.stored_policy()["dailyBudgetUSD"]
        self.assertNotEqual(previous, 9.0)
        self.ok("POST", "/api/safety/policy", {"max_tool_steps_per_turn": 3})
        stored = self.stored_policy()
        self.assertEqual((stored["dailyBudgetUSD"], stored["maxToolStepsPerTurn"]), (previous, 3))


if __name__ == "__main__":
    main([WorkspaceGit, HomeRepository, SafetyRoutes])
