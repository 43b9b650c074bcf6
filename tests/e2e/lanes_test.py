#!/usr/bin/env python3
"""End-to-end tests of the worktree lane routes and of the session fork through zervad: lanes of a real
temporary repository listed, created, dry-merged, merged (with and without removal) and removed; forged
lane paths (another repository's lane or main tree, the main working tree, folders outside any lane)
refused with both repositories left as they were; forks over REST and over the channel, cut at a message,
with the agent taken from the header or the socket, and their folders stored as session.create stores
them."""
# groups: Worktrees Fork
import json
import os
import shutil
import subprocess
import tempfile
import urllib.parse

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "LanesTokenLanesTokenLanes"
OUTSIDE = "拒绝访问工作区外的路径"
UNKNOWN_LANE = "未找到该仓库的 Worktree 车道"
MAIN_TREE = "不能移除或合并主工作区。"
CLEAN = {"ok": True, "has_conflicts": False, "conflicting_files": [], "summary": "无冲突，可安全一键合并"}
LANE_KEYS = {"path", "name", "branch", "commit_hash", "is_main", "is_managed", "dirty_file_count"}


def repo_state(repo):
    """Everything a route could change in a repository: refs, HEAD, status and the lanes git knows."""
    return (git_in(repo, "for-each-ref"), git_in(repo, "rev-parse", "HEAD"), git_in(repo, "status", "--porcelain"),
            git_in(repo, "worktree", "list", "--porcelain"))


class GatewayCase(TokenCase):
    token = TOKEN

    def refused(self, status, message, method, path, body=None):
        got, _, answer = self.call(method, path, body)
        self.assertEqual((got, answer), (status, {"ok": False, "error": {"message": message}}), (path, body))


class Worktrees(GatewayCase):
    def setUp(self):
        super().setUp()
        # The start-up scan keeps no workspace below /tmp; the test folder ctest gives never lies there.
        shutil.rmtree(self.home)
        self.home = tempfile.mkdtemp(prefix="zervad-e2e-lanes-", dir=tempfile.gettempdir())
        os.environ["GIT_CEILING_DIRECTORIES"] = os.path.dirname(self.home)
        self.repo = os.path.join(self.home, "code", "proj")
        make_repo(self.repo)
        # Another repository the phone may name as a folder, with a lane of its own.
        self.other = os.path.join(self.home, "code", "other")
        make_repo(self.other)
        self.other_lane = os.path.join(self.home, "code", "other-lane")
        git_in(self.other, "worktree", "add", "-q", "-b", "zerva/shared-name", self.other_lane)
        write(os.path.join(self.other_lane, "lane.txt"), "other lane\n")
        git_in(self.repo, "branch", "zerva/shared-name")
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "workspaces": [self.repo]})
        self.daemon, self.port = self.serve()
        self.lanes_root = os.path.join(self.home, ".config", "Zerva", "worktrees")

    def lanes(self, cwd=None):
        path = "/api/workspaces/worktrees" + ("?cwd=" + urllib.parse.quote(cwd) if cwd else "")
        answer = self.ok("GET", path)
        for lane in answer["worktrees"]:
            self.assertEqual(set(lane), LANE_KEYS)
        return answer

    def create(self, name):
        lane = self.ok("POST", "/api/workspaces/worktrees/create", {"cwd": self.repo, "name": name})["worktree"]
        self.assertEqual(set(lane), LANE_KEYS)
        return lane

    def branches(self, repo):
        return git_in(repo, "branch", "--format=%(refname:short)").split()

    def test_list_create_check_merge_and_remove(self):
        listed = self.lanes()
        self.assertEqual(listed["cwd"], self.repo)
        self.assertEqual([(l["path"], l["branch"], l["is_main"]) for l in listed["worktrees"]],
                         [(self.repo, "main", True)])

        kept = self.ok("POST", "/api/workspaces/worktrees/create",
                       {"name": "  Keep Me!! ", "base_ref": "   "})["worktree"]
        suffix = kept["branch"][-5:]
        self.assertEqual(kept["branch"], "zerva/keep-me-" + suffix)
        self.assertEqual(kept["path"], os.path.join(self.lanes_root, "proj-keep-me-" + suffix))
        self.assertEqual((kept["name"], kept["is_main"], kept["is_managed"], kept["dirty_file_count"]),
                         ("proj-keep-me-" + suffix, False, True, 0))
        self.daemon.wait_for(lambda: "已创建隔离车道 %s → %s" % (kept["branch"], kept["path"]) in self.daemon.stdout(),
                             "the create log line")
        gone = self.create("gone")
        write(os.path.join(kept["path"], "kept.txt"), "k\n")
        write(os.path.join(gone["path"], "gone.txt"), "g\n")

        listed = self.lanes(self.repo)["worktrees"]
        self.assertEqual(listed[0]["path"], self.repo)
        self.assertEqual(sorted((l["path"], l["branch"], l["dirty_file_count"], l["is_managed"]) for l in listed[1:]),
                         sorted((l["path"], l["branch"], 1, True) for l in [kept, gone]))

        self.assertEqual(self.ok("POST", "/api/workspaces/worktrees/check-conflicts",
                                 {"cwd": self.repo, "worktree_path": " %s " % kept["path"]}), CLEAN)
        # Kept after its merge when asked.
        merged = self.ok("POST", "/api/workspaces/worktrees/merge",
                         {"worktree_path": kept["path"], "commit_message": "lane work", "delete_after_merge": False})
        self.assertEqual((merged["merged_branch"], merged["target_branch"], merged["cleaned_up"]),
                         (kept["branch"], "main", False))
        self.assertEqual(set(merged), {"ok", "merged_branch", "target_branch", "cleaned_up", "output"})
        self.assertEqual(read(os.path.join(self.repo, "kept.txt")), "k\n")
        self.assertEqual(git_in(self.repo, "log", "-1", "--format=%s", "HEAD^2").strip(), "lane work")
        self.assertTrue(os.path.isdir(kept["path"]))
        # A flag that is not a JSON boolean counts as absent: the lane goes after its merge.
        merged = self.ok("POST", "/api/workspaces/worktrees/merge", {"worktree_path": gone["path"],
                                                                      "delete_after_merge": 0})
        self.assertIs(merged["cleaned_up"], True)
        self.assertEqual(git_in(self.repo, "log", "-1", "--format=%s").strip(), "Merge worktree lane " + gone["branch"])
        self.assertEqual(read(os.path.join(self.repo, "gone.txt")), "g\n")
        self.assertFalse(os.path.exists(gone["path"]))
        self.assertNotIn(gone["branch"], self.branches(self.repo))
        self.daemon.wait_for(lambda: "已合并车道 %s → main" % gone["branch"] in self.daemon.stdout(), "merge log")

        self.assertEqual(self.ok("POST", "/api/workspaces/worktrees/remove",
                                 {"cwd": self.repo, "worktree_path": kept["path"] + "/"}), {"ok": True})
        self.assertFalse(os.path.exists(kept["path"]))
        self.assertNotIn(kept["branch"], self.branches(self.repo))
        self.assertEqual([l["path"] for l in self.lanes()["worktrees"]], [self.repo])
        self.daemon.wait_for(lambda: "已清理并行车道：" + kept["name"] in self.daemon.stdout(), "remove log")

    def test_a_conflicting_lane_is_reported_and_its_merge_refused(self):
        lane = self.create("clash")
        write(os.path.join(lane["path"], "a.txt"), "lane\n")
        write(os.path.join(self.repo, "a.txt"), "main\n")
        git_in(self.repo, "commit", "-q", "-am", "main side")
        head = git_in(self.repo, "rev-parse", "HEAD")

        self.assertEqual(self.ok("POST", "/api/workspaces/worktrees/check-conflicts", {"worktree_path": lane["path"]}),
                         {"ok": True, "has_conflicts": True, "conflicting_files": ["a.txt"],
                          "summary": "检测到 1 个冲突文件"})
        status, _, answer = self.call("POST", "/api/workspaces/worktrees/merge", {"worktree_path": lane["path"]})
        self.assertEqual(status, 400)
        message = answer["error"]["message"]
        self.assertTrue(message.startswith("检测到合并冲突（") and message.endswith("），请先处理冲突后再合并。"), message)
        self.assertEqual(git_in(self.repo, "rev-parse", "HEAD"), head)
        self.assertEqual(git_in(self.repo, "status", "--porcelain"), "")
        self.assertEqual(read(os.path.join(lane["path"], "a.txt")), "lane\n")

    def test_forged_lane_paths_are_refused_and_touch_no_repository(self):
        own = self.create("own")
        before = repo_state(self.repo), repo_state(self.other), repo_state(self.other_lane)
        forged = [
            (self.other_lane, UNKNOWN_LANE),         # another repository's lane
            (self.other, UNKNOWN_LANE),              # another repository's main tree
            (self.repo, MAIN_TREE),                  # this repository's main tree
            ("~/code/proj/", MAIN_TREE),
            (os.path.join(self.home, ".ssh"), UNKNOWN_LANE),  # a folder outside any lane
            ("/etc", UNKNOWN_LANE),
            (self.lanes_root, UNKNOWN_LANE),
            (own["path"] + "/..", UNKNOWN_LANE),
        ]
        for path, message in forged:
            with self.subTest(worktree_path=path):
                self.refused(400, message, "POST", "/api/workspaces/worktrees/check-conflicts",
                             {"cwd": self.repo, "worktree_path": path})
                self.refused(400, message, "POST", "/api/workspaces/worktrees/merge",
                             {"cwd": self.repo, "worktree_path": path, "commit_message": "x"})
                # Not a lane of this repository: removal is refused too, and nothing is removed.
                self.refused(400, message, "POST", "/api/workspaces/worktrees/remove",
                             {"cwd": self.repo, "worktree_path": path})
        self.assertEqual((repo_state(self.repo), repo_state(self.other), repo_state(self.other_lane)), before)
        self.assertIn("zerva/shared-name", self.branches(self.repo))
        self.assertEqual(read(os.path.join(self.other_lane, "lane.txt")), "other lane\n")
        self.assertTrue(os.path.isdir(own["path"]))
        self.assertNotIn("已合并车道", self.daemon.stdout())
        self.assertNotIn("已清理并行车道", self.daemon.stdout())

    def test_removal_never_takes_uncommitted_work_a_lock_or_the_users_own_worktree(self):
        dirty = self.create("dirty")
        write(os.path.join(dirty["path"], "draft.txt"), "unsaved\n")
        locked = self.create("locked")
        git_in(self.repo, "worktree", "lock", locked["path"])
        mine = os.path.join(self.home, "code", "mine")
        git_in(self.repo, "worktree", "add", "-q", "-b", "mine", mine)
        write(os.path.join(mine, "mine.txt"), "my own\n")
        for lane in (dirty, locked):
            with self.subTest(lane=lane["name"]):
                status, _, answer = self.call("POST", "/api/workspaces/worktrees/remove", {"worktree_path": lane["path"]})
                self.assertEqual(status, 400, answer)
                self.assertTrue(answer["error"]["message"].startswith("未移除并行车道"), answer)
                self.assertTrue(os.path.isdir(lane["path"]))
                self.assertIn(lane["branch"], self.branches(self.repo))
        self.refused(400, "只能移除 Zerva 创建的并行车道，该 Worktree 未被移除", "POST",
                     "/api/workspaces/worktrees/remove", {"worktree_path": mine})
        self.assertEqual(read(os.path.join(dirty["path"], "draft.txt")), "unsaved\n")
        self.assertEqual(read(os.path.join(mine, "mine.txt")), "my own\n")
        self.assertEqual(git_in(self.repo, "worktree", "list", "--porcelain").count("worktree "), 4)
        self.assertNotIn("已清理并行车道", self.daemon.stdout())

    def test_conflict_checks_never_cost_the_user_a_checkpoint(self):
        mine = self.ok("POST", "/api/workspaces/checkpoints/create", {"cwd": self.repo, "label": "mine"})["checkpoint"]
        lane = self.create("checked")
        write(os.path.join(lane["path"], "lane.txt"), "work\n")
        for _ in range(27):
            self.assertEqual(self.ok("POST", "/api/workspaces/worktrees/check-conflicts",
                                     {"worktree_path": lane["path"]}), CLEAN)
        listed = self.ok("GET", "/api/workspaces/checkpoints?cwd=" + urllib.parse.quote(self.repo))["checkpoints"]
        self.assertEqual([c["id"] for c in listed], [mine["id"]])
        self.assertEqual(git_in(self.repo, "for-each-ref", "--format=%(refname)", "refs/zerva").split(),
                         ["refs/zerva/checkpoints/" + mine["id"]])

    def test_the_gateways_own_checkouts_commits_and_merges_run_no_hooks(self):
        marker = os.path.join(self.home, "hook-ran")
        hooks = os.path.join(self.repo, ".git", "hooks")
        for name in ("post-checkout", "pre-commit", "commit-msg", "pre-merge-commit", "post-merge"):
            write(os.path.join(hooks, name), "#!/bin/sh\necho %s >> '%s'\n" % (name, marker))
            os.chmod(os.path.join(hooks, name), 0o755)
        lane = self.create("hooked")
        write(os.path.join(lane["path"], "h.txt"), "h\n")
        self.ok("POST", "/api/workspaces/worktrees/merge", {"worktree_path": lane["path"]})
        self.assertEqual(read(os.path.join(self.repo, "h.txt")), "h\n")
        self.assertFalse(os.path.exists(marker), read_lines(marker))

    def test_nul_in_a_merge_message_is_refused(self):
        lane = self.create("nul")
        write(os.path.join(lane["path"], "x.txt"), "x\n")
        head = git_in(self.repo, "rev-parse", "HEAD")
        self.refused(400, "commit_message 不能包含 NUL 字符", "POST", "/api/workspaces/worktrees/merge",
                     {"worktree_path": lane["path"], "commit_message": "fix\u0000 hidden tail"})
        self.refused(400, "base_ref 不能包含 NUL 字符", "POST", "/api/workspaces/worktrees/create",
                     {"name": "y", "base_ref": "main\u0000x"})
        self.assertEqual(git_in(self.repo, "rev-parse", "HEAD"), head)
        self.assertTrue(os.path.isdir(lane["path"]))

    def test_folder_rule_blank_lane_path_and_methods(self):
        secret = os.path.join(self.home, ".ssh")
        make_repo(secret)
        before = repo_state(secret)
        for method, path, body in [
                ("GET", "/api/workspaces/worktrees?cwd=" + urllib.parse.quote(secret), None),
                ("POST", "/api/workspaces/worktrees/create", {"cwd": secret, "name": "x"}),
                ("POST", "/api/workspaces/worktrees/check-conflicts", {"cwd": secret, "worktree_path": ""}),
                ("POST", "/api/workspaces/worktrees/merge", {"cwd": "/etc", "worktree_path": self.other_lane}),
                ("POST", "/api/workspaces/worktrees/remove", {"cwd": "~/.ssh", "worktree_path": "x"})]:
            with self.subTest(path=path):
                self.refused(403, OUTSIDE, method, path, body)
        self.assertEqual(repo_state(secret), before)
        self.refused(400, "缺少 worktree_path", "POST", "/api/workspaces/worktrees/check-conflicts",
                     {"worktree_path": "  "})
        # A body that is no JSON object counts as empty: the first workspace and an empty name.
        self.refused(400, "请输入有效的分支/车道名称（仅支持字母、数字、-、_）。", "POST",
                     "/api/workspaces/worktrees/create", "[1]")
        self.refused(400, "当前目录不是 Git 仓库，无法创建并行 Worktree 车道。", "POST",
                     "/api/workspaces/worktrees/create", {"cwd": os.path.join(self.home, "code"), "name": "x"})
        self.assertEqual(self.lanes(os.path.join(self.home, "code"))["worktrees"], [])
        self.assertEqual(self.call("GET", "/api/workspaces/worktrees/create")[0], 404)
        self.assertEqual(self.call("POST", "/api/workspaces/worktrees", {})[0], 404)
        self.assertEqual(request(self.port, "GET", "/api/workspaces/worktrees", {})[0], 401)


SOURCE_ID = "5d1b7c2a-aaaa-4bbb-8ccc-0123456789ab"
UNTITLED_ID = "5d1b7c2a-aaaa-4bbb-8ccc-0123456789ac"


def stored_session(session_id, agent, messages, title):
    stamp = "2025-01-02T03:04:05Z"
    return {"id": session_id, "agentID": agent, "title": title, "cwd": "/work/app", "model": "model-x",
            "provider": agent, "externalSessionID": "native-1", "createdAt": stamp, "updatedAt": stamp,
            "revision": 7, "generation": 4,
            "messages": [{"id": m, "role": "user" if i % 2 == 0 else "assistant", "content": "text %d" % i,
                          "createdAt": stamp} for i, m in enumerate(messages)]}


class Fork(SharedDaemonCase):
    home_prefix = "zervad-e2e-fork-"

    @classmethod
    def prepare_home(cls, home):
        root = os.path.join(home, ".config", "Zerva")
        os.makedirs(os.path.join(root, "sessions"))
        ssh = {"id": "box", "label": "Box", "transport": "ssh", "endpoint": "me@devbox", "source": "手动添加",
               "sshHost": "devbox", "sshUser": "me", "defaultCwd": "/srv/app"}
        with open(os.path.join(root, "config.json"), "w") as f:
            json.dump({"defaultAgentID": "remote",
                       "agents": [{"id": "first", "kind": "customAgent", "displayName": "First", "enabled": True},
                                  {"id": "remote", "kind": "customAgent", "displayName": "Remote", "enabled": True,
                                   "supportsWorkspaces": True, "remoteTargets": [ssh],
                                   "activeRemoteTargetID": "box"}]}, f)
        for session_id, title in [(SOURCE_ID, "Source"), (UNTITLED_ID, "")]:
            with open(os.path.join(root, "sessions", session_id + ".json"), "w") as f:
                json.dump(stored_session(session_id, "codex", ["m1", "m2", "m2", "m3"], title), f)

    def fork(self, body, headers=None):
        status, _, answer = request(self.port, "POST", "/api/sessions/fork",
                                    dict({"Authorization": "Bearer " + self.token}, **(headers or {})),
                                    json.dumps(body))
        self.assertEqual(status, 200, answer)
        self.assertEqual(set(answer), {"ok", "session_id", "stored_session_id", "agent_id", "title", "cwd", "model",
                                       "message_count"})
        self.assertEqual(answer["stored_session_id"], answer["session_id"])
        return answer

    def stored(self, session_id):
        with open(os.path.join(self.shared_home, ".config", "Zerva", "sessions", session_id + ".json")) as f:
            return json.load(f)

    def agent_model(self, agent_id):
        with open(os.path.join(self.shared_home, ".config", "Zerva", "config.json")) as f:
            return next(a for a in json.load(f)["agents"] if a["id"] == agent_id).get("defaultModel", "")

    def test_cut_copy_and_stored_session(self):
        for up_to, ids in [(None, ["m1", "m2", "m2", "m3"]), ("m1", ["m1"]), (" m2 ", ["m1", "m2"]),
                           ("nowhere", ["m1", "m2", "m2", "m3"])]:
            with self.subTest(up_to=up_to):
                body = {"session_id": " %s " % SOURCE_ID}
                if up_to is not None:
                    body["up_to_message_id"] = up_to
                answer = self.fork(body)
                self.assertEqual((answer["agent_id"], answer["title"], answer["cwd"], answer["model"],
                                  answer["message_count"]), ("codex", "Source · 分叉", "/work/app", "model-x", len(ids)))
                stored = self.stored(answer["session_id"])
                source = self.stored(SOURCE_ID)
                self.assertEqual(stored["messages"], source["messages"][:len(ids)])
                self.assertEqual((stored["revision"], stored["generation"], stored["provider"]), (1, 1, "codex"))
                self.assertIsNone(stored.get("externalSessionID"))
        # The source is unchanged.
        self.assertEqual(self.stored(SOURCE_ID)["revision"], 7)
        self.daemon.wait_for(lambda: "[Fork] 已分叉会话至 " in self.daemon.stdout() and
                             "（保留 1 条上下文）" in self.daemon.stdout(), "the fork log line")

    def test_agent_from_header_target_or_default_and_titles(self):
        by_header = self.fork({"session_id": SOURCE_ID}, {"x-zerva-agent": "claude-code"})
        self.assertEqual((by_header["agent_id"], by_header["model"]), ("claude-code", self.agent_model("claude-code")))
        # The body's agent wins over the header's; an unknown one falls back to the configured default.
        by_body = self.fork({"session_id": SOURCE_ID, "target_agent_id": "codex"}, {"x-zerva-agent": "claude-code"})
        self.assertEqual((by_body["agent_id"], by_body["model"]), ("codex", "model-x"))
        self.assertEqual(self.fork({"session_id": SOURCE_ID, "target_agent_id": "nobody"})["agent_id"], "remote")

        untitled = self.fork({"session_id": UNTITLED_ID})
        self.assertEqual(untitled["title"], "会话 · 分叉")
        self.assertEqual(self.fork({"session_id": untitled["session_id"]})["title"], "会话 · 分叉 · 分叉")

        for body in [{}, {"session_id": 5}, {"session_id": "  "}]:
            status, _, answer = request(self.port, "POST", "/api/sessions/fork",
                                        {"Authorization": "Bearer " + self.token}, json.dumps(body))
            self.assertEqual((status, answer), (404, {"ok": False, "error": {"message": "未找到原会话："}}))

    def test_folders_are_stored_as_session_create_stores_them(self):
        home = self.shared_home
        for target, cwd, expected in [
                ("codex", "  ~/proj \n", os.path.join(home, "proj")),   # a local agent: "~" expanded
                ("codex", "~", home),
                ("codex", "   ", "/work/app"),                           # blank: the source's folder
                ("remote", "~/srv", "~/srv"),                            # an SSH target's folder as written
                ("claude", "/tmp/x", "")]:                               # no workspaces: a plain chat
            with self.subTest(target=target, cwd=cwd):
                answer = self.fork({"session_id": SOURCE_ID, "target_agent_id": target, "cwd": cwd})
                self.assertEqual((answer["agent_id"], answer["cwd"]), (target, expected))
                self.assertEqual(self.stored(answer["session_id"])["cwd"], expected)

    def test_fork_over_the_channel(self):
        client = WSClient.with_ticket(self.port, self.token, agent="claude-code")
        self.addCleanup(client.close)
        client.wait_for(lambda m: m.get("params", {}).get("type") == "settings.changed", "settings frame")
        request_id = client.call("session.fork", {"session_id": SOURCE_ID, "up_to_message_id": "m2", "cwd": "~/w"})
        result = client.result_of(request_id)["result"]
        self.assertEqual((result["ok"], result["agent_id"], result["message_count"], result["cwd"]),
                         (True, "claude-code", 2, os.path.join(self.shared_home, "w")))
        self.assertEqual(self.stored(result["session_id"])["agentID"], "claude-code")
        for params in [{"session_id": "no-such-session"}, {}, {"session_id": "../" + SOURCE_ID}]:
            request_id = client.call("session.fork", params)
            self.assertEqual(client.result_of(request_id),
                             {"jsonrpc": "2.0", "id": request_id, "error": {"code": -32004, "message": "分叉会话失败"}})


if __name__ == "__main__":
    main(["Worktrees", "Fork"])
