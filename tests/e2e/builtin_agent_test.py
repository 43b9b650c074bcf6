#!/usr/bin/env python3
"""End-to-end tests of the built-in agent behind the real zervad: a phone picks it over the WebSocket
channel, the scripted model (tests/fixtures/fake-llm-script.py) asks for tools that run in a temporary git
workspace, risky ones wait for the phone's approval, results and refusals reach the next model request,
long histories are compacted, the step limit closes the turn, and an interrupt ends a pending approval or
a running tool."""
# groups: Loop Serialized Risk Tools Limits
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TOKEN = "NativeTokenNativeTokenNative"
BUILT_IN = ["read_file", "write_file", "apply_patch", "delete_file", "list_files", "search_code", "git_status",
            "git_diff", "git_commit", "run_shell", "http_request"]
APPROVAL_ID = re.compile(r"^native-appr-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
STAMP = "2025-01-02T03:04:05Z"
LONG_ID = "0b6f3c1e-2222-4222-8333-944455556666"


def native_profile(agent_id, port, auto=False, workspaces=True, settings=None):
    runtime = {"provider_preset": "custom"}
    runtime.update(settings or {})
    return {"id": agent_id, "kind": "pylonAgent", "mode": "nativeRuntime", "displayName": agent_id,
            "enabled": True, "endpointURL": "http://127.0.0.1:%d/v1" % port, "defaultModel": "fake-model",
            "autoApprove": auto, "supportsWorkspaces": workspaces, "runtimeSettings": runtime}


def call(call_id, name, **arguments):
    return {"id": call_id, "name": name, "arguments": json.dumps(arguments)}


class BuiltInCase(ZervadCase):
    policy = {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000, "serializePerAccount": False,
              "maxToolStepsPerTurn": 1000}

    def setUp(self):
        super().setUp()
        self.side = tempfile.mkdtemp(prefix="zervad-e2e-builtin-")
        self.addCleanup(shutil.rmtree, self.side, True)
        self.log = os.path.join(self.side, "requests.jsonl")
        self.provider = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "fake-llm-script.py"),
                                          self.side, self.log], stdout=subprocess.PIPE)
        self.addCleanup(self.stop_provider)
        port = int(self.provider.stdout.readline())
        self.workspace = os.path.join(self.home, "ws")
        os.makedirs(self.workspace)
        for args in (["init", "-q", "-b", "main"], ["config", "user.email", "t@example.invalid"],
                     ["config", "user.name", "T"]):
            subprocess.run(["git", "-C", self.workspace] + args, check=True)
        with open(os.path.join(self.workspace, "hello.txt"), "w") as f:
            f.write("hello\nworld\n")
        subprocess.run(["git", "-C", self.workspace, "add", "-A"], check=True)
        subprocess.run(["git", "-C", self.workspace, "commit", "-q", "-m", "init"], check=True)
        mcp = {"id": "docs-srv.v2", "name": "文档服务", "transport": "stdio", "enabled": True, "command": "/bin/false",
               "arguments": [], "env": {}, "url": "", "bearerToken": "", "requiresApproval": False,
               "cachedTools": [{"name": "find page", "description": "Find", "inputSchemaJSON": "{}"},
                               {"name": "find.page", "description": "Later", "inputSchemaJSON": "{}"},
                               {"name": "查找", "description": "", "inputSchemaJSON": "{}"}]}
        off = dict(mcp, id="off", name="Off", enabled=False)
        self.prepare_files()
        self.seed_config({
            "pairingToken": TOKEN, "allowLANNoAuth": False, "defaultAgentID": "native",
            "workspaces": [self.workspace], "mcpServers": [mcp, off],
            "agents": [native_profile("native", port), native_profile("native-auto", port, auto=True),
                       native_profile("native-bare", port, workspaces=False),
                       native_profile("native-four", port, auto=True, settings={"max_steps": "4"})],
            "safetyPolicy": self.policy})
        self.daemon, self.port = self.serve()

    def prepare_files(self):
        pass

    def stop_provider(self):
        self.provider.kill()
        self.provider.wait()

    def script(self, name, steps):
        with open(os.path.join(self.side, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(steps, f, ensure_ascii=False)

    def socket(self):
        client = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(client.close)
        return client

    def session(self, ws, agent="native"):
        answer = ws.result_of(ws.call("session.create", {"agent_id": agent, "cwd": self.workspace}))
        result = answer["result"]
        return result.get("session_id") or result["id"]

    def submit(self, ws, sid, text):
        answer = ws.result_of(ws.call("prompt.submit", {"session_id": sid, "text": text}))
        self.assertIn(answer["result"]["status"], ("accepted", "queued"), answer)

    def event_of(self, ws, event_type, sid, **fields):
        """The oldest event of this type and session not returned before. An event may already have been read
        while waiting for something else (an answer's reply can come after the next card), so those read are
        looked at first. `fields` narrow it to a payload with those values."""
        def wanted(m):
            if m.get("method") != "event" or m["params"]["type"] != event_type:
                return False
            payload = m["params"]["payload"]
            return payload.get("session_id") == sid and all(payload.get(k) == v for k, v in fields.items())
        taken = ws.__dict__.setdefault("taken_events", set())
        for message in ws.seen:
            if id(message) not in taken and wanted(message):
                taken.add(id(message))
                return message["params"]["payload"]
        message = ws.wait_for(wanted, "%s of %s" % (event_type, sid))
        taken.add(id(message))
        return message["params"]["payload"]

    def events(self, ws, sid, event_type=None):
        return [m["params"] for m in ws.seen if m.get("method") == "event"
                and m["params"]["payload"].get("session_id") == sid
                and (event_type is None or m["params"]["type"] == event_type)]

    def failure_of(self, ws, sid):
        """The event that ends the session's turn, which must be its error."""
        message = ws.wait_for(lambda m: m.get("method") == "event" and m["params"]["type"] in ("error", "turn.completed")
                              and m["params"]["payload"].get("session_id") == sid, "the turn's end")
        self.assertEqual(message["params"]["type"], "error", message)
        return message

    def requests(self, scenario):
        """The bodies of the model requests of one scenario, in order."""
        out = []
        for line in read_lines(self.log):
            body = json.loads(json.loads(line)["body"])
            users = [m for m in body["messages"] if m["role"] == "user"]
            if users and users[-1]["content"].startswith("scenario:" + scenario):
                out.append(body)
        return out

    def tool_results(self, body):
        return {m["tool_call_id"]: m["content"] for m in body["messages"] if m["role"] == "tool"}

    def pending(self):
        status, _, body = request(self.port, "GET", "/api/approvals/pending", {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200)
        return body["approvals"]

    def answer_approval(self, ws, card, approved, message=None):
        params = {"approval_id": card["approval_id"], "approved": approved}
        if message is not None:
            params["message"] = message
        reply = ws.result_of(ws.call("approval.respond", params))
        self.assertTrue(reply["result"]["matched"], reply)


class Loop(BuiltInCase):
    def test_tool_list_prompt_and_a_read_reaching_the_model_then_the_streamed_answer(self):
        self.script("read", [{"reasoning": "看看", "text": "先读。",
                              "tool_calls": [call("c1", "read_file", path="hello.txt")]},
                             {"text": "文件写着 hello"}])
        ws = self.socket()
        sid = self.session(ws)
        self.submit(ws, sid, "scenario:read please")
        done = self.event_of(ws, "turn.completed", sid)
        # The phone's reply is everything the turn streamed.
        self.assertEqual(done["final_text"], "先读。文件写着 hello")
        kinds = [e["type"] for e in self.events(ws, sid) if e["type"] in (
            "reasoning.delta", "message.delta", "tool.start", "tool.complete", "approval.request", "turn.completed")]
        self.assertEqual(kinds, ["reasoning.delta", "message.delta", "tool.start", "tool.complete", "message.delta",
                                 "turn.completed"])
        first, second = self.requests("read")
        names = [t["function"]["name"] for t in first["tools"]]
        # One declaration per name: "find page" and "find.page" map alike, the later one stays.
        self.assertEqual(names, BUILT_IN + ["mcp__docs_srv_v2__find_page", "mcp__docs_srv_v2____"])
        self.assertEqual(first["tools"][11]["function"]["description"], "[文档服务 MCP] Later")
        for name in names:
            self.assertRegex(name, r"^[A-Za-z0-9_-]{1,64}$")
        system = first["messages"][0]["content"]
        root = os.path.realpath(self.workspace)
        self.assertIn("当前工作区根目录：`%s`" % root, system)
        self.assertIn("当前 Git 状态：\n分支: main\n工作树干净（无未提交改动）", system)
        self.assertTrue(system.endswith("已挂载外部 MCP 工具服务：文档服务。"), system)
        self.assertEqual([m["role"] for m in first["messages"]], ["system", "user"])
        self.assertEqual(self.tool_results(second), {"c1": "1: hello\n2: world\n3: "})
        self.assertEqual(second["messages"][2]["tool_calls"][0]["id"], "c1")

    def test_an_agent_without_workspaces_offers_no_tools(self):
        self.script("bare", [{"text": "只聊天"}])
        ws = self.socket()
        sid = self.session(ws, "native-bare")
        self.submit(ws, sid, "scenario:bare")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "只聊天")
        (body,) = self.requests("bare")
        self.assertFalse(body.get("tools"))
        self.assertNotIn("当前工作区根目录", body["messages"][0]["content"])
        self.assertIn("已挂载外部 MCP 工具服务：文档服务。", body["messages"][0]["content"])

    def test_a_risky_write_waits_for_approval_and_keeps_the_files_mode(self):
        secret = os.path.join(self.workspace, "secret.env")
        with open(secret, "w") as f:
            f.write("A=1\n")
        os.chmod(secret, 0o600)
        self.script("write", [{"tool_calls": [call("w1", "write_file", path="secret.env", content="A=2\n")]},
                              {"text": "写好了"}])
        ws = self.socket()
        sid = self.session(ws)
        self.submit(ws, sid, "scenario:write")
        card = self.event_of(ws, "approval.request", sid)
        self.assertRegex(card["approval_id"], APPROVAL_ID)
        self.assertEqual((card["tool_name"], card["title"], card["reason"], card["summary"]),
                         ("write_file", "确认写入工作区文件", "当前会话开启了「需审批」模式", os.path.realpath(secret)))
        self.assertEqual([p["approval_id"] for p in self.pending()], [card["approval_id"]])
        with open(secret) as f:
            self.assertEqual(f.read(), "A=1\n")
        self.answer_approval(ws, card, True)
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "写好了")
        with open(secret) as f:
            self.assertEqual(f.read(), "A=2\n")
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        self.assertEqual(self.pending(), [])

    def test_interrupt_while_an_approval_waits_settles_it_and_ends_the_turn_silently(self):
        self.script("stop", [{"tool_calls": [call("d1", "delete_file", path="hello.txt")]}, {"text": "never"}])
        ws = self.socket()
        sid = self.session(ws)
        self.submit(ws, sid, "scenario:stop")
        card = self.event_of(ws, "approval.request", sid)
        status, _, body = request(self.port, "POST", "/api/chat/interrupt", {"Authorization": "Bearer " + TOKEN},
                                  json.dumps({"session_id": sid}))
        self.assertEqual((status, body), (200, {"ok": True, "session_id": sid}))
        self.event_of(ws, "turn.stopped", sid)
        # The waiting call ends as refused, on the stream and on the stored card.
        refused = "用户拒绝执行此高风险操作：任务已取消"
        self.assertEqual(self.event_of(ws, "tool.complete", sid, tool_call_id="d1")["output"], refused)
        status, _, body = request(self.port, "GET", "/api/sessions/%s/messages" % sid,
                                  {"Authorization": "Bearer " + TOKEN, "X-Zerva-Agent": "native"})
        self.assertEqual(status, 200, body)
        cards = [m for m in body["messages"] if m["role"] == "tool"]
        self.assertEqual([(m["tool_name"], m["tool_status"], m["content"]) for m in cards],
                         [("delete_file", "done", "delete_file\n" + refused)])
        self.assertEqual(self.pending(), [])
        late = ws.result_of(ws.call("approval.respond", {"approval_id": card["approval_id"], "approved": True}))
        self.assertFalse(late["result"]["matched"])
        # Nothing more of that turn: the next turn of the session completes and the file is still there.
        self.script("after", [{"text": "next"}])
        self.submit(ws, sid, "scenario:after")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "next")
        self.assertEqual([e["type"] for e in self.events(ws, sid) if e["type"] in ("turn.completed", "error")],
                         ["turn.completed"])
        self.assertEqual(len(self.requests("stop")), 1)
        self.assertTrue(os.path.exists(os.path.join(self.workspace, "hello.txt")))

    def test_an_interrupt_ends_the_running_tool(self):
        pid_file = os.path.join(self.side, "shell.pid")
        self.script("sleep", [{"tool_calls": [call("s1", "run_shell", command="echo $$ > %s; exec sleep 60" % pid_file)]}])
        ws = self.socket()
        sid = self.session(ws, "native-auto")
        self.submit(ws, sid, "scenario:sleep")
        self.event_of(ws, "tool.start", sid)
        wait_until(lambda: read_lines(pid_file), "the shell's pid")
        pid = int(read_lines(pid_file)[0])
        self.assertFalse(process_ended(pid))
        request(self.port, "POST", "/api/chat/interrupt", {"Authorization": "Bearer " + TOKEN},
                json.dumps({"session_id": sid}))
        self.event_of(ws, "turn.stopped", sid)
        wait_until(lambda: process_ended(pid), "the tool's child to end")


class Serialized(BuiltInCase):
    policy = dict(BuiltInCase.policy, serializePerAccount=True)

    def test_an_unanswered_approval_holds_up_no_other_agent_of_the_account(self):
        self.script("asks", [{"tool_calls": [call("w", "write_file", path="a.txt", content="x")]}, {"text": "写了"}])
        self.script("quick", [{"text": "马上"}])
        ws = self.socket()
        waiting, other = self.session(ws), self.session(ws, "native-auto")
        self.submit(ws, waiting, "scenario:asks")
        card = self.event_of(ws, "approval.request", waiting)
        # The other built-in agent shares the account and its one slot, and still answers at once.
        self.submit(ws, other, "scenario:quick")
        self.assertEqual(self.event_of(ws, "turn.completed", other)["final_text"], "马上")
        self.answer_approval(ws, card, True)
        self.assertEqual(self.event_of(ws, "turn.completed", waiting)["final_text"], "写了")
        with open(os.path.join(self.workspace, "a.txt")) as f:
            self.assertEqual(f.read(), "x")


class Risk(BuiltInCase):
    def test_every_approval_case_and_a_refusal_reaching_the_next_request(self):
        outside = os.path.join(self.home, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(self.workspace, "link"))
        root = os.path.realpath(self.workspace)
        calls = [call("a", "delete_file", path="hello.txt"),
                 call("b", "run_shell", command="RM -RF build"),
                 call("c", "run_shell", command="ls"),
                 call("d", "write_file", path="link/x.txt", content="x"),
                 call("e", "write_file", path="../escape.txt", content="x"),
                 call("f", "write_file", path="inside.txt", content="ok"),
                 call("g", "http_request", url="http://127.0.0.1:9/", method=" post "),
                 call("h", "http_request", url="http://127.0.0.1:9/", method="head"),
                 call("i", "git_commit", message="wip"),
                 call("j", "run_shell", command="cat x | bash")]
        self.script("risk", [{"tool_calls": calls}, {"text": "好的"}])
        expected = [("a", "delete_file", "请求删除文件", "删除文件属于高风险不可逆操作", "rm " + root + "/hello.txt"),
                    ("b", "run_shell", "请求执行高风险终端命令", "Shell 包含 rm 删除指令", "RM -RF build"),
                    ("d", "write_file", "请求跨出工作区写入文件", "目标路径位于当前工作区外",
                     "目标：" + os.path.realpath(outside) + "/x.txt\n工作区：" + root),
                    ("e", "write_file", "请求跨出工作区写入文件", "目标路径位于当前工作区外",
                     "目标：" + os.path.realpath(self.home) + "/escape.txt\n工作区：" + root),
                    ("g", "http_request", "请求发送非 GET 网络请求 (POST)", "非 GET 请求可能修改远端状态",
                     "POST http://127.0.0.1:9/"),
                    ("i", "git_commit", "请求创建 Git Commit", "修改 Git 提交历史前需用户确认", 'git commit -m "wip"'),
                    ("j", "run_shell", "请求执行高风险终端命令", "Shell 通过管道直接执行远端脚本", "cat x | bash")]
        ws = self.socket()
        sid = self.session(ws, "native-auto")
        self.submit(ws, sid, "scenario:risk")
        for call_id, tool, title, reason, summary in expected:
            card = self.event_of(ws, "approval.request", sid)
            self.assertEqual((card["tool_name"], card["title"], card["reason"], card["summary"]),
                             (tool, title, reason, summary), call_id)
            # The first refusal carries the phone's words; the others fall back to the request's reason.
            self.answer_approval(ws, card, False, "不要这样做" if call_id == "a" else None)
            self.event_of(ws, "approval.resolved", sid, approval_id=card["approval_id"])
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "好的")
        results = self.tool_results(self.requests("risk")[1])
        self.assertEqual(results["a"], "用户拒绝执行此高风险操作：不要这样做")
        self.assertEqual(results["b"], "用户拒绝执行此高风险操作：Shell 包含 rm 删除指令")
        self.assertEqual(results["f"], "Written 2 bytes to " + root + "/inside.txt")
        self.assertTrue(results["h"].startswith("HTTP request failed: "), results["h"])
        self.assertNotIn("用户拒绝", results["c"])
        self.assertFalse(os.path.exists(os.path.join(outside, "x.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.workspace, "hello.txt")))
        starts = [e["payload"]["tool_name"] if "tool_name" in e["payload"] else e["payload"].get("name")
                  for e in self.events(ws, sid, "tool.start")]
        self.assertEqual(len(starts), len(calls))


class Tools(BuiltInCase):
    def test_caps_and_failure_texts_reach_the_model(self):
        root = os.path.realpath(self.workspace)
        home = os.path.realpath(self.home)
        os.makedirs(os.path.join(self.home, ".ssh"))
        with open(os.path.join(self.home, ".ssh", "id_test"), "w") as f:
            f.write("PRIVATE-KEY-MARKER\n")
        with open(os.path.join(self.workspace, "twice.txt"), "w") as f:
            f.write("x-x\n")
        data_root = os.path.join(home, ".config", "Zerva")
        calls = [call("r1", "read_file", path="hello.txt", start_line=5),
                 call("r2", "read_file", path="~/.ssh/id_test"),
                 call("r3", "read_file", path=data_root + "/config.json"),
                 call("w1", "write_file", path="new/deep/file.txt", content=""),
                 call("p1", "apply_patch", path="twice.txt", target="x", replacement="yy"),
                 call("p2", "apply_patch", path="twice.txt", target="zzz", replacement=""),
                 call("l1", "list_files", path=data_root),
                 call("l2", "list_files", path="~/.ssh"),
                 call("s1", "search_code", query="PRIVATE-KEY-MARKER", path="~/.ssh"),
                 call("s2", "search_code", query=TOKEN, path=data_root),
                 call("s3", "search_code", query=TOKEN, path="~"),
                 call("s4", "search_code", query="PRIVATE-KEY-MARKER", path="~"),
                 call("u1", "http_request", url="ftp://example.invalid/x"),
                 call("x1", "no_such_tool"),
                 call("x2", "mcp__nope__tool"),
                 call("d1", "delete_file", path="."),
                 call("d2", "delete_file", path="~"),
                 call("g1", "git_status"),
                 call("m1", "run_shell", command="echo out; echo err >&2; exit 3")]
        self.script("tools", [{"tool_calls": calls}, {"text": "完成"}])
        ws = self.socket()
        sid = self.session(ws, "native-auto")
        self.submit(ws, sid, "scenario:tools")
        for _ in range(2):  # the two deletions always ask; approved, they are still refused
            self.answer_approval(ws, self.event_of(ws, "approval.request", sid), True)
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "完成")
        results = self.tool_results(self.requests("tools")[1])
        denied = "Access denied to protected credential/system path: "
        self.assertEqual(results["r1"], "File has only 3 lines")
        self.assertEqual(results["r2"], denied + home + "/.ssh/id_test")
        self.assertEqual(results["r3"], denied + data_root + "/config.json")
        self.assertEqual(results["w1"], "Written 0 bytes to " + root + "/new/deep/file.txt")
        self.assertEqual(results["p1"], "Applied patch cleanly to " + root + "/twice.txt")
        with open(os.path.join(self.workspace, "twice.txt")) as f:
            self.assertEqual(f.read(), "yy-yy\n")
        self.assertEqual(results["p2"], "Target snippet not found verbatim in " + root + "/twice.txt")
        self.assertEqual(results["l1"], denied + data_root)
        self.assertEqual(results["l2"], denied + home + "/.ssh")
        self.assertEqual(results["s1"], denied + home + "/.ssh")
        self.assertEqual(results["s2"], denied + data_root)
        # A search from the home folder never shows what lies in the protected folders below it.
        self.assertEqual(results["s3"], "No matches found for '%s'." % TOKEN)
        self.assertEqual(results["s4"], "No matches found for 'PRIVATE-KEY-MARKER'.")
        self.assertEqual(results["u1"], "Invalid http/https URL")
        self.assertEqual(results["x1"], "Unknown native tool: no_such_tool")
        self.assertEqual(results["x2"], "Unknown native tool: mcp__nope__tool")
        self.assertEqual(results["d1"], "Refused deletion of protected or workspace root path: " + root)
        self.assertEqual(results["d2"], "Refused deletion of protected or workspace root path: " + home)
        self.assertTrue(results["g1"].startswith("分支: main\n"), results["g1"])
        self.assertEqual(results["m1"], "out\nerr")
        self.assertTrue(os.path.isdir(self.workspace))


    def test_reads_of_devices_pipes_sockets_huge_files_and_credentials_are_refused_and_the_gateway_stays(self):
        import socket
        root = os.path.realpath(self.workspace)
        home = os.path.realpath(self.home)
        os.mkfifo(os.path.join(self.workspace, "pipe"))
        with open(os.path.join(self.workspace, "huge.txt"), "wb") as f:
            f.truncate(100 << 20)
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(self.workspace, "sock"))
        listener.listen(1)
        secrets = [".claude/.credentials.json", ".codex/auth.json", ".config/gh/hosts.yml", ".git-credentials",
                   ".netrc", ".config/gcloud/application_default_credentials.json"]
        for secret in secrets:
            path = os.path.join(self.home, secret)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("token\rSECRET-CREDENTIAL\n")
        calls = [call("z", "read_file", path="/dev/zero"), call("f", "read_file", path="pipe"),
                 call("h", "read_file", path="huge.txt"), call("k", "read_file", path="sock"),
                 call("e", "read_file", path="/proc/self/environ"),
                 call("q", "search_code", query="SECRET-CREDENTIAL", path="~")]
        calls += [call("c%d" % i, "read_file", path="~/" + secret) for i, secret in enumerate(secrets)]
        self.script("devices", [{"tool_calls": calls}, {"text": "读完"}])
        ws = self.socket()
        sid = self.session(ws, "native-auto")
        self.submit(ws, sid, "scenario:devices")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "读完")
        results = self.tool_results(self.requests("devices")[1])
        odd = "Not a regular file (device, FIFO, socket or folder): "
        self.assertEqual(results["z"], odd + "/dev/zero")
        self.assertEqual(results["f"], odd + root + "/pipe")
        self.assertEqual(results["k"], odd + root + "/sock")
        self.assertEqual(results["h"], "File too large to read (limit 4 MiB): " + root + "/huge.txt")
        self.assertTrue(results["e"].startswith("Access denied to protected credential/system path: /proc/"),
                        results["e"])
        self.assertEqual(results["q"], "No matches found for 'SECRET-CREDENTIAL'.")
        for i, secret in enumerate(secrets):
            self.assertEqual(results["c%d" % i],
                             "Access denied to protected credential/system path: " + home + "/" + secret)
        self.assertNotIn("SECRET-CREDENTIAL", "".join(v for k, v in results.items() if k != "q"))
        # The gateway keeps answering.
        status, _, body = request(self.port, "GET", "/health")
        self.assertEqual(status, 200, body)


    def test_credential_files_by_kind_reach_the_model_only_after_the_user_says_so(self):
        root = os.path.realpath(self.workspace)
        home = os.path.realpath(self.home)
        kinds = ["~/.bash_history", "~/.zsh_history", "~/.psql_history", "~/.pgpass", "~/.my.cnf", "~/.vault-token",
                 "~/.s3cfg", "~/.config/rclone/rclone.conf", "~/.config/chromium/Default/Cookies",
                 "~/.config/google-chrome/Default/Login Data", "~/.mozilla/firefox/p.default/logins.json",
                 "~/.mozilla/firefox/p.default/key4.db", "~/.mozilla/firefox/p.default/cookies.sqlite",
                 "profile/Default/Cookies", ".python_history", "old/Zerva/config.json"]
        paths = []
        for kind in kinds:
            path = os.path.join(home, kind[2:]) if kind.startswith("~/") else os.path.join(root, kind)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("SECRET-KIND")
            paths.append(path)
        with open(os.path.join(self.workspace, "notes.txt"), "w") as f:
            f.write("SECRET-KIND in plain notes\n")
        for agent in ("native", "native-auto"):
            with self.subTest(agent=agent):
                scenario = "kinds-" + agent
                calls = [call("r%d" % i, "read_file", path=kind) for i, kind in enumerate(kinds)]
                calls.append(call("s", "search_code", query="SECRET-KIND", path=root))
                self.script(scenario, [{"tool_calls": calls}, {"text": "读完"}])
                ws = self.socket()
                sid = self.session(ws, agent)
                self.submit(ws, sid, "scenario:" + scenario)
                for i, path in enumerate(paths):
                    card = self.event_of(ws, "approval.request", sid)
                    self.assertEqual((card["tool_name"], card["title"], card["summary"]),
                                     ("read_file", "请求读取凭据文件", path), kinds[i])
                    self.answer_approval(ws, card, i == 0)
                self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "读完")
                results = self.tool_results(self.requests(scenario)[1])
                self.assertEqual(results["r0"], "1: SECRET-KIND")
                for i in range(1, len(kinds)):
                    self.assertTrue(results["r%d" % i].startswith("用户拒绝执行此高风险操作："), results["r%d" % i])
                # The search finds the plain notes and nothing of the credential files.
                self.assertEqual(results["s"], root + "/notes.txt:1:SECRET-KIND in plain notes")


class Limits(BuiltInCase):
    def prepare_files(self):
        folder = os.path.join(self.home, ".config", "Zerva", "sessions")
        os.makedirs(folder)
        messages = [{"id": "m%d" % i, "role": "user" if i % 2 else "assistant", "content": "第%d条\n消息" % i,
                     "createdAt": STAMP} for i in range(1, 15)]
        stored = {"id": LONG_ID, "agentID": "native", "title": "Long", "cwd": self.workspace, "model": "",
                  "provider": "native", "createdAt": STAMP, "updatedAt": STAMP, "revision": 1, "generation": 1,
                  "messages": messages}
        with open(os.path.join(folder, LONG_ID + ".json"), "w") as f:
            json.dump(stored, f, ensure_ascii=False)

    def test_the_fifteenth_message_compacts_the_history(self):
        ws = self.socket()
        sid = LONG_ID
        self.script("long", [{"text": "收到"}])
        self.submit(ws, sid, "scenario:long")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "收到")
        (body,) = self.requests("long")
        messages = body["messages"]
        summary = messages[1]
        self.assertEqual(summary["role"], "system")
        self.assertEqual(summary["content"].split("\n"),
                         ["[历史对话自动压缩摘要 · 共 7 条]"] +
                         ["- %s：第%d条 消息" % ("用户" if i % 2 else "助手", i) for i in range(1, 8)])
        self.assertEqual([m["content"] for m in messages[2:]],
                         ["第%d条\n消息" % i for i in range(8, 15)] + ["scenario:long"])

    def test_the_step_limit_closes_the_turn_with_its_notice(self):
        self.script("loop", [{"text": "第一步", "tool_calls": [call("c", "read_file", path="hello.txt")]},
                             {"tool_calls": [call("c", "read_file", path="hello.txt")]}])
        ws = self.socket()
        sid = self.session(ws, "native-four")
        self.submit(ws, sid, "scenario:loop")
        notice = "（已达到单轮最大工具执行步数限制 4 步）"
        done = self.event_of(ws, "turn.completed", sid)
        self.assertEqual(done["final_text"], "第一步\n\n" + notice)
        deltas = [e["payload"]["delta"] for e in self.events(ws, sid, "message.delta")]
        self.assertEqual(deltas[-1], "\n\n" + notice)
        self.assertEqual(len(self.requests("loop")), 4)
        self.assertEqual(len(self.events(ws, sid, "tool.complete")), 4)

    def test_an_error_inside_the_stream_fails_the_turn_and_cools_the_account_down(self):
        error = {"error": {"type": "rate_limit_exceeded", "message": "Rate limit reached, try again in 45s"}}
        self.script("limited", [{"tool_calls": [call("c", "git_status")]},
                                {"raw": 'data: {"choices":[{"delta":{"content":"半"}}]}\n\n'
                                        "data: " + json.dumps(error) + "\n\n"}])
        ws = self.socket()
        sid = self.session(ws, "native-auto")
        self.submit(ws, sid, "scenario:limited")
        message = self.failure_of(ws, sid)
        self.assertEqual(message["params"]["payload"]["message"],
                         "[本地 / 自定义服务] 触发上游限流（rate limit），已自动进入 45 秒保护冷却，避免高频重试触发风控。\n"
                         "原始提示：模型服务返回错误：rate_limit_exceeded: Rate limit reached, try again in 45s")
        status, _, body = request(self.port, "GET", "/api/safety/overview", {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200, body)
        (local,) = [b for b in body["buckets"] if b["bucket"] == "localCustom"]
        self.assertEqual((local["state"], local["reason"], local["consecutive_rate_limits"]),
                         ("cooling_down", "rate limit", 1), local)

    def test_a_provider_failure_fails_the_turn(self):
        self.script("broken", [{"tool_calls": [call("c", "git_diff")]}, {"status": 500, "body": "upstream down"}])
        ws = self.socket()
        sid = self.session(ws, "native-auto")
        self.submit(ws, sid, "scenario:broken")
        message = self.failure_of(ws, sid)
        self.assertIn("500", json.dumps(message["params"]["payload"], ensure_ascii=False))
        results = self.tool_results(self.requests("broken")[1])
        self.assertEqual(results["c"], "Working tree has no unstaged diffs.")


if __name__ == "__main__":
    main([Loop, Serialized, Risk, Tools, Limits])
