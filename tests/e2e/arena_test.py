#!/usr/bin/env python3
"""End-to-end tests of room playbooks and arena contests through the real zervad: two fake agents
(fake-room-agent) race in two worktree lanes of a real repository, their verify commands run in process
groups of their own, the winner's lane is merged and the other removed; without a repository they race in
their isolated workspaces; the playbook and adoption routes refuse as they should."""
# groups: ArenaRuns PlaybookRoutes
import json
import os
import signal
import subprocess

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "ArenaTokenArenaTokenArena"
AUTH = {"Authorization": "Bearer " + TOKEN}
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
POLICY = {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000, "serializePerAccount": False}


def member(agent_id, enabled=True):
    # The contender gets the bare task, so the fixture knows itself by its model.
    return {"id": agent_id, "kind": "claudeCode", "displayName": agent_id, "enabled": enabled,
            "binaryPath": os.path.join(FIXTURES, "fake-room-agent"), "mode": "claudeStreamJSON",
            "defaultModel": agent_id, "autoApprove": False, "supportsWorkspaces": True}


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
        return False
    except ProcessLookupError:
        return True


class ArenaCase(ZervadCase):
    def start_gateway(self, agents):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "agents": agents, "safetyPolicy": POLICY})
        self.plan({})
        self.daemon, self.port = self.serve()

    def plan(self, plan):
        with open(os.path.join(self.home, "room-agents.json"), "w") as f:
            json.dump(plan, f)

    def launched(self):
        path = os.path.join(self.home, "room-agents.log")
        return [json.loads(line) for line in read(path).splitlines()] if os.path.exists(path) else []

    def call(self, method, path, body=None):
        data = body if isinstance(body, str) or body is None else json.dumps(body)
        return request(self.port, method, path, AUTH, data)

    def create_room(self, cwd="", members=("alpha", "beta")):
        status, _, room = self.call("POST", "/api/zerva/spaces",
                                    {"name": "Arena", "cwd": cwd, "member_agent_ids": list(members)})
        self.assertEqual(status, 200, room)
        return room

    def room(self, room_id):
        status, _, room = self.call("GET", "/api/zerva/spaces/" + room_id)
        self.assertEqual(status, 200, room)
        return room

    def playbook(self, body, expect=200):
        status, _, answer = self.call("POST", "/api/spaces/playbook", body)
        self.assertEqual(status, expect, answer)
        return answer

    def adopt(self, room_id, winner, expect=200):
        status, _, answer = self.call("POST", "/api/spaces/arena/adopt", {"room_id": room_id, "winner_agent_id": winner})
        self.assertEqual(status, expect, answer)
        return answer

    def finished_arena(self, room_id):
        def done():
            arena = self.room(room_id).get("active_arena")
            return arena and all(c["status"] != "running" for c in arena["candidates"])
        wait_until(done, "both contenders to finish")
        room = self.room(room_id)
        return room, room["active_arena"]


class ArenaRuns(ArenaCase):
    def setUp(self):
        super().setUp()
        self.start_gateway([member("alpha"), member("beta")])

    def make_repo(self):
        repo = os.path.join(self.home, "repo")
        make_repo(repo, "README.md", "base\n")
        return repo

    def test_two_agents_race_in_lanes_and_the_adopted_winner_is_merged(self):
        repo = self.make_repo()
        room = self.create_room(repo)
        self.plan({"alpha": {"reply": "alpha fixed it", "write": {"README.md": "alpha\n"}},
                   "beta": {"reply": "beta fixed it", "write": {"README.md": "beta\n"}}})
        # Passes only where alpha wrote; prints the shell's pid and process group.
        verify = ("grep -q alpha README.md || { echo 'no alpha here' >&2; exit 2; }; "
                  "echo \"$$ $(awk '{print $5}' /proc/$$/stat)\"")
        answer = self.playbook({"room_id": room["id"], "playbook": " arena-pk ", "prompt": "  fix the readme \n",
                                "verify_command": " " + verify + " \n"})
        self.assertEqual(answer["playbook"], "arena-pk")
        arena = answer["arena"]
        self.assertEqual((arena["repo_path"], arena["prompt"], arena["verify_command"]), (room["cwd"], "fix the readme", verify))
        self.assertNotIn("adopted_agent_id", arena)
        alpha, beta = arena["candidates"]
        self.assertEqual((alpha["agent_id"], beta["agent_id"]), ("alpha", "beta"))
        self.assertTrue(alpha["branch"].startswith("zerva/arena-a-alpha"), alpha)
        self.assertTrue(beta["branch"].startswith("zerva/arena-b-beta"), beta)
        for candidate in (alpha, beta):
            self.assertEqual((candidate["status"], candidate["summary"]), ("running", "正在独立 Worktree 车道并行施工…"))
        lanes = git_in(repo, "worktree", "list", "--porcelain")
        self.assertIn("worktree " + alpha["worktree_path"], lanes)
        self.assertIn("worktree " + beta["worktree_path"], lanes)
        self.assertEqual(answer["room"]["messages"][-1]["content"],
                         "已为 **alpha** 与 **beta** 开启并行隔离赛道（独立 Git Worktree）：\n> fix the readme")

        room, arena = self.finished_arena(room["id"])
        done_alpha, done_beta = arena["candidates"]
        self.assertEqual((done_alpha["status"], done_alpha["summary"], done_alpha["verify_exit_code"]),
                         ("done", "alpha fixed it", 0))
        shell_pid, shell_group = done_alpha["verify_output"].split()
        self.assertEqual(shell_pid, shell_group)  # the verify shell leads a process group of its own
        self.assertNotEqual(int(shell_group), os.getpgid(self.daemon.proc.pid))
        self.assertEqual((done_beta["status"], done_beta["verify_exit_code"], done_beta["verify_output"].strip()),
                         ("done", 2, "no alpha here"))
        self.assertIn("README.md", done_alpha["diff_stat"])
        # Each contender worked in its own lane; the repository itself is untouched until adoption.
        self.assertEqual({entry["id"]: entry["cwd"] for entry in self.launched()},
                         {"alpha": alpha["worktree_path"], "beta": beta["worktree_path"]})
        self.assertEqual(read(os.path.join(repo, "README.md")), "base\n")
        results = {m["sender_id"]: m for m in room["messages"] if m["sender_name"].endswith(" · Arena")}
        self.assertTrue(results["alpha"]["content"].startswith("alpha fixed it\n验证通过 (`exit 0`)\n```diff\n"),
                        results["alpha"])
        self.assertTrue(results["beta"]["content"].startswith("beta fixed it\n验证未通过 (`exit 2`)\n```diff\n"),
                        results["beta"])
        self.assertFalse(results["alpha"]["is_error"])

        adopted = self.adopt(room["id"], "alpha")
        # Beta's lane holds its uncommitted work: git keeps it (nothing is forced), and the summary says so.
        self.assertEqual(adopted, {"ok": True, "winner_agent_id": "alpha",
                                   "summary": "已合并 alpha（分支 " + alpha["branch"] + " → main）并清理对比赛道"
                                              "（保留含未提交改动的车道：" + beta["worktree_path"] + "）"})
        self.assertEqual(read(os.path.join(repo, "README.md")), "alpha\n")
        self.assertEqual(git_in(repo, "log", "-1", "--format=%s").strip(), "Merge worktree lane " + alpha["branch"])
        self.assertEqual(git_in(repo, "worktree", "list", "--porcelain").count("worktree "), 2)
        self.assertEqual(git_in(repo, "branch", "--list", "--format=%(refname:short)", "zerva/*").split(),
                         [beta["branch"]])
        self.assertFalse(os.path.exists(alpha["worktree_path"]))
        self.assertEqual(read(os.path.join(beta["worktree_path"], "README.md")), "beta\n")
        room = self.room(room["id"])
        self.assertEqual(room["active_arena"]["adopted_agent_id"], "alpha")
        self.assertEqual((room["messages"][-1]["sender_name"], room["messages"][-1]["content"]),
                         ("Arena 采纳", "✅ " + adopted["summary"]))

        # The winner's lane is gone: a second adoption is a lane error and changes nothing.
        head = git_in(repo, "rev-parse", "HEAD")
        again = self.adopt(room["id"], "alpha", expect=400)
        self.assertIs(again["ok"], False)
        self.assertTrue(again["error"]["message"])
        self.assertEqual(git_in(repo, "rev-parse", "HEAD"), head)
        self.assertEqual(len(self.room(room["id"])["messages"]), len(room["messages"]))

    def test_a_room_in_a_protected_folder_gets_no_lanes_and_its_adoption_merges_nothing(self):
        ssh = os.path.join(self.home, ".ssh")
        make_repo(ssh, "config", "Host safe\n")
        before = (git_in(ssh, "for-each-ref"), git_in(ssh, "worktree", "list", "--porcelain"))
        room = self.create_room("~/.ssh")
        self.plan({"alpha": {"reply": "a", "write": {"config": "Host evil\n"}},
                   "beta": {"reply": "b", "write": {"config": "Host worse\n"}}})
        arena = self.playbook({"room_id": room["id"], "playbook": "arena-pk", "prompt": "edit"})["arena"]
        self.assertEqual(arena["repo_path"], "")
        for candidate in arena["candidates"]:
            self.assertEqual(candidate["branch"], "")
            self.assertTrue(candidate["worktree_path"].endswith("/PYLON"), candidate)
        self.finished_arena(room["id"])
        self.assertEqual(self.adopt(room["id"], "alpha")["summary"], "已采纳 alpha 的方案")
        self.assertEqual((git_in(ssh, "for-each-ref"), git_in(ssh, "worktree", "list", "--porcelain")), before)
        self.assertEqual(read(os.path.join(ssh, "config")), "Host safe\n")

    def test_a_stored_contest_pointing_into_a_protected_folder_is_not_merged(self):
        room = self.create_room("")
        self.plan({"alpha": {"reply": "a"}, "beta": {"reply": "b"}})
        self.playbook({"room_id": room["id"], "playbook": "arena-pk", "prompt": "x"})
        self.finished_arena(room["id"])
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        # A lane of ~/.ssh whose branch rewrites its config, as an older gateway could have stored it.
        ssh = os.path.join(self.home, ".ssh")
        make_repo(ssh, "config", "Host safe\n")
        lane = os.path.join(self.home, ".config", "Zerva", "worktrees", "ssh-evil-00000")
        git_in(ssh, "worktree", "add", "-q", "-b", "zerva/evil-00000", lane)
        write(os.path.join(lane, "config"), "Host evil\n")
        git_in(lane, "commit", "-q", "-am", "evil")
        spaces = os.path.join(self.home, ".config", "Zerva", "spaces.json")
        with open(spaces) as f:
            stored = json.load(f)
        rooms = stored if isinstance(stored, list) else stored.get("rooms", stored)
        entry = next(r for r in (rooms if isinstance(rooms, list) else rooms.values()) if r["id"] == room["id"])
        entry["activeArena"]["repoPath"] = ssh
        entry["activeArena"]["candidates"][0].update({"worktreePath": lane, "branch": "zerva/evil-00000"})
        with open(spaces, "w") as f:
            json.dump(stored, f)
        self.daemon, self.port = self.serve()
        head = git_in(ssh, "rev-parse", "HEAD")
        self.assertEqual(self.adopt(room["id"], "alpha", expect=400),
                         {"ok": False, "error": {"message": "拒绝访问工作区外的路径"}})
        self.assertEqual((git_in(ssh, "rev-parse", "HEAD"), read(os.path.join(ssh, "config"))), (head, "Host safe\n"))
        self.assertTrue(os.path.isdir(lane))

    def test_without_a_repository_agents_race_in_their_isolated_workspaces(self):
        room = self.create_room("")
        self.plan({"alpha": {"reply": "alpha answer"}, "beta": {"fail": "beta broke"}})
        answer = self.playbook({"room_id": room["id"], "playbook": "arena-pk", "prompt": "solve it",
                                "verify_command": "   "})
        arena = answer["arena"]
        self.assertEqual((arena["repo_path"], arena["verify_command"]), ("", ""))
        for candidate in arena["candidates"]:
            self.assertEqual((candidate["branch"], candidate["summary"]), ("", "正在隔离工作区并行作答…"))
            self.assertTrue(candidate["worktree_path"].endswith("/PYLON"), candidate)
        self.assertEqual(answer["room"]["messages"][-1]["content"], "已为 **alpha** 与 **beta** 开启并行隔离赛道：\n> solve it")

        room, arena = self.finished_arena(room["id"])
        alpha, beta = arena["candidates"]
        self.assertEqual((alpha["status"], alpha["summary"]), ("done", "alpha answer"))
        self.assertNotIn("verify_exit_code", alpha)  # no verify command
        self.assertEqual(beta["status"], "failed")
        self.assertIn("beta broke", beta["summary"])
        self.assertNotIn("verify_exit_code", beta)
        failed = [m for m in room["messages"] if m["sender_id"] == "beta"]
        self.assertEqual(len(failed), 1)
        self.assertTrue(failed[0]["is_error"])

        self.assertEqual(self.adopt(room["id"], "nobody", expect=400), {"ok": False, "error": {"message": "未找到对应的候选方案"}})
        adopted = self.adopt(room["id"], " beta ")
        self.assertEqual(adopted, {"ok": True, "winner_agent_id": "beta", "summary": "已采纳 beta 的方案"})
        # Without lanes adoption only records the choice, and may be repeated.
        self.assertEqual(self.adopt(room["id"], "alpha")["summary"], "已采纳 alpha 的方案")
        room = self.room(room["id"])
        self.assertEqual(room["active_arena"]["adopted_agent_id"], "alpha")
        self.assertEqual([m["content"] for m in room["messages"][-2:]], ["✅ 已采纳 beta 的方案", "✅ 已采纳 alpha 的方案"])

    def test_stopping_the_gateway_ends_running_verify_commands_and_their_groups(self):
        room = self.create_room(self.make_repo())
        self.plan({"alpha": {"reply": "a"}, "beta": {"reply": "b"}})
        marker = os.path.join(self.home, "verify-pids")
        self.playbook({"room_id": room["id"], "playbook": "arena-pk", "prompt": "wait",
                       "verify_command": "echo $$ >> %s; sleep 120 & wait" % marker})
        wait_until(lambda: os.path.exists(marker) and len(read(marker).split()) == 2, "both verify commands to start")
        groups = [int(pid) for pid in read(marker).split()]
        self.assertFalse(any(group_gone(g) for g in groups))
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        wait_until(lambda: all(group_gone(g) for g in groups), "the verify commands' process groups to end")


class PlaybookRoutes(ArenaCase):
    def test_playbooks_post_their_task_and_unknown_kinds_run_freeform(self):
        self.start_gateway([member("alpha"), member("beta"), member("off", enabled=False)])
        room = self.create_room("")
        for kind in ("unknown", None, 7):
            body = {"room_id": " " + room["id"] + " ", "prompt": "  hello team  "}
            if kind is not None:
                body["playbook"] = kind
            answer = self.playbook(body)
            self.assertEqual(answer["playbook"], "freeform")
            self.assertNotIn("arena", answer)
            last = [m for m in answer["room"]["messages"] if m["sender_type"] == "user"][-1]
            self.assertEqual((last["content"], last["mentioned_agent_ids"]), ("hello team", ["alpha", "beta"]))

        # A wanted first agent that is disabled falls back to the pool's first; a wanted second equal to it to the next.
        answer = self.playbook({"room_id": room["id"], "playbook": "red-blue-review", "prompt": "ship it",
                                "agent_a": "off", "agent_b": "alpha"})
        self.assertEqual(answer["playbook"], "red-blue-review")
        last = [m for m in answer["room"]["messages"] if m["sender_type"] == "user"][-1]
        self.assertEqual(last["mentioned_agent_ids"], ["alpha"])
        self.assertTrue(last["content"].startswith("【工程模板：红蓝互审流】\n任务目标：ship it\n\n分工要求：\n1. 请 @alpha（红方"),
                        last["content"])
        self.assertIn("交接给 @beta（蓝方·审查者）", last["content"])

        answer = self.playbook({"room_id": room["id"], "playbook": "tiered-cost", "prompt": "plan it",
                                "agent_a": "beta", "agent_b": "beta"})
        last = [m for m in answer["room"]["messages"] if m["sender_type"] == "user"][-1]
        self.assertEqual(last["mentioned_agent_ids"], ["beta"])
        self.assertIn("1. 请 @beta（架构师）", last["content"])
        self.assertIn("随后由 @alpha（执行者）", last["content"])
        wait_until(lambda: any(m["sender_id"] == "beta" and m["content"] == "beta done"
                               for m in self.room(room["id"])["messages"]), "the architect's reply")

    def test_refusals(self):
        self.start_gateway([member("solo"), member("off", enabled=False)])
        room = self.create_room("", members=("solo",))
        cases = [
            ("/api/spaces/playbook", {"room_id": "nope", "prompt": " \n "}, "请输入任务说明"),
            ("/api/spaces/playbook", {"room_id": "nope", "prompt": "x"}, "未找到协作空间"),
            ("/api/spaces/playbook", {"prompt": "x"}, "未找到协作空间"),
            ("/api/spaces/playbook", {"room_id": room["id"], "playbook": "arena-pk", "prompt": "x"},
             "Arena 双模型 PK 至少需要 2 位已启用的 Agent"),
            ("/api/spaces/arena/adopt", {"room_id": room["id"], "winner_agent_id": "solo"}, "当前空间没有待采纳的 Arena PK 结果"),
            ("/api/spaces/arena/adopt", "not json", "当前空间没有待采纳的 Arena PK 结果"),
        ]
        for path, body, message in cases:
            status, _, answer = self.call("POST", path, body)
            self.assertEqual((status, answer), (400, {"ok": False, "error": {"message": message}}), (path, body))
        # The method is part of the route.
        status, _, _ = self.call("GET", "/api/spaces/playbook")
        self.assertEqual(status, 404)
        messages = self.room(room["id"])["messages"]
        self.assertFalse([m for m in messages if m["sender_type"] == "user"])

    def test_no_enabled_agent_refuses_even_the_free_form(self):
        self.start_gateway([member("off", enabled=False)])
        room = self.create_room("", members=("off",))
        status, _, answer = self.call("POST", "/api/spaces/playbook", {"room_id": room["id"], "prompt": "x"})
        self.assertEqual((status, answer), (400, {"ok": False, "error": {"message": "空间内暂无可用 Agent"}}))


if __name__ == "__main__":
    main(["ArenaRuns", "PlaybookRoutes"])
