#!/usr/bin/env python3
"""End-to-end tests of the prompt pipeline: prompt.submit over a real WebSocket to zervad, turns of
fake-claude and its slow variant, what the session file keeps, the queue, steering, push and interrupts."""
# groups: Turns Queue Steering PushRoutes GoalLoop LongReplies
import hashlib
import json
import os
import subprocess
import uuid

from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TOKEN = "PromptTokenPromptTokenPrompt"


def claude_profile(agent_id, fixture):
    return {"id": agent_id, "kind": "claudeCode", "displayName": agent_id, "enabled": True,
            "binaryPath": os.path.join(FIXTURES, fixture), "mode": "claudeStreamJSON", "autoApprove": True,
            "supportsWorkspaces": True}


class PromptCase(ZervadCase):
    policy = {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000, "serializePerAccount": False}

    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "defaultAgentID": "claude",
                          "agents": [claude_profile("claude", "fake-claude"),
                                     claude_profile("slow", "fake-claude-slow")],
                          "safetyPolicy": self.policy})
        self.sessions = {}

    def session(self, agent="claude", title="", cwd=None):
        """A stored session written before the daemon starts, working in HOME unless `cwd` is given."""
        session_id = str(uuid.uuid4())
        folder = os.path.join(self.home, ".config", "Zerva", "sessions")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, session_id + ".json"), "w") as f:
            json.dump({"id": session_id, "agentID": agent, "title": title, "cwd": cwd or self.home, "model": "",
                       "provider": "", "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z",
                       "revision": 1, "generation": 1, "messages": []}, f)
        return session_id

    def stored(self, session_id):
        """The session's file once it holds what the gateway serves: a turn's end is sent before its file
        is written, and the file follows at once."""
        path = os.path.join(self.home, ".config", "Zerva", "sessions", session_id + ".json")

        def read_file():
            with open(path) as f:
                return json.load(f)
        daemon = getattr(self, "daemon", None)
        if daemon is None or daemon.proc.poll() is not None:
            return read_file()
        status, _, answer = request(self.port, "GET", "/api/sessions/%s/mutation-snapshot" % session_id,
                                    {"Authorization": "Bearer " + TOKEN})
        if status != 200:
            return read_file()
        wait_until(lambda: read_file()["revision"] >= answer["runtime_revision"],
                   "the file of session %s to catch up with revision %d" % (session_id, answer["runtime_revision"]))
        return read_file()

    def socket(self):
        client = WSClient.with_ticket(self.port, TOKEN)
        client.seen = []
        self.addCleanup(client.close)
        return client

    def start_daemon(self):
        self.daemon, self.port = self.serve()

    def submit(self, ws, session_id, text, mode=None):
        params = {"session_id": session_id, "text": text}
        if mode:
            params["mode"] = mode
        return ws.result_of(ws.call("prompt.submit", params))["result"]

    def open_gate(self, name):
        open(os.path.join(self.home, "gate-" + name), "w").close()

    def started(self):
        """The names of the slow agent's turns, in the order they started."""
        try:
            with open(os.path.join(self.home, "fake-claude-slow.log")) as f:
                return [json.loads(line)["start"] for line in f]
        except FileNotFoundError:
            return []

    def events_of(self, ws, session_id=None):
        out = []
        for m in ws.seen:
            if m.get("method") == "event":
                payload = m["params"]["payload"]
                if session_id is None or payload.get("session_id") == session_id:
                    out.append(m["params"]["type"])
        return out


class Turns(PromptCase):
    policy = dict(PromptCase.policy, maxToolStepsPerTurn=2)

    def test_a_turn_streams_its_events_stores_its_messages_and_titles_once(self):
        sid = self.session()
        self.start_daemon()
        ws = self.socket()
        self.assertEqual(self.submit(ws, sid, "scenario:reply first"), {"status": "accepted", "session_id": sid})
        done = ws.event("turn.completed")
        self.assertEqual(done, {"session_id": sid, "final_text": "Hello world\n\nDone."})
        kinds = [t for t in self.events_of(ws, sid) if t != "session.title"]
        self.assertEqual(kinds, ["reasoning.delta", "message.delta", "message.delta", "tool.start", "tool.complete",
                                 "message.delta", "turn.completed"])
        self.assertEqual(self.events_of(ws, sid).count("session.title"), 1)
        stored = self.stored(sid)
        self.assertEqual(stored["title"], "scenario:reply first")
        self.assertEqual(stored["externalSessionID"], "5d1f0e2a-fake-session")
        roles = [(m["role"], m["content"]) for m in stored["messages"]]
        self.assertEqual(roles, [("user", "scenario:reply first"), ("tool", "Bash\na.txt\nb.txt"),
                                 ("assistant", "Hello world\n\nDone.")])
        self.assertEqual(stored["messages"][2]["reasoning"], "Let me look.")

        ws.seen.clear()
        self.submit(ws, sid, "scenario:reply again")
        ws.event("turn.completed")
        self.assertNotIn("session.title", self.events_of(ws))

    def test_a_prompt_in_a_repository_first_takes_a_hidden_checkpoint(self):
        repo = os.path.join(self.home, "proj")
        os.makedirs(repo)

        def git(*args):
            return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout

        git("init", "-q", "-b", "main")
        git("config", "user.name", "T")
        git("config", "user.email", "t@example.invalid")
        with open(os.path.join(repo, "a.txt"), "w") as f:
            f.write("a\n")
        git("add", "-A")
        git("commit", "-q", "-m", "initial")
        with open(os.path.join(repo, "wip.txt"), "w") as f:
            f.write("unsaved work\n")
        sid = self.session(cwd=repo)
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "  scenario:reply first  ")
        ws.event("turn.completed")
        refs = git("for-each-ref", "--format=%(objectname) %(contents:subject)", "refs/zerva/checkpoints/")
        self.assertEqual(len(refs.splitlines()), 1, refs)
        commit, subject = refs.split(" ", 1)
        meta = json.loads(subject)
        self.assertEqual((meta["agentName"], meta["label"], meta["isPreRollback"]),
                         ("claude", "scenario:reply first", False))
        self.assertEqual(git("show", commit + ":wip.txt"), "unsaved work\n")
        self.assertEqual(git("status", "--porcelain"), "?? wip.txt\n")  # the user's index is untouched

    def test_a_failed_turn_sends_error_and_keeps_only_the_prompt(self):
        sid = self.session(title="t")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "scenario:crash")
        error = ws.event("error")
        self.assertEqual(error["session_id"], sid)
        self.assertNotIn("code", error)
        self.assertTrue(error["message"])
        self.assertEqual([m["content"] for m in self.stored(sid)["messages"]], ["scenario:crash"])

    def test_the_tool_step_breaker_stops_the_turn_and_frees_the_session(self):
        sid = self.session(agent="slow", title="t")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "tools:5")
        error = ws.event("error")
        self.assertEqual(error["code"], "max_tool_steps")
        self.assertEqual(error["message"], "单轮工具调用步数已超过上限（2 步），已自动硬熔断停止任务以防失控。")
        self.assertEqual(self.events_of(ws, sid).count("tool.start"), 2)
        # The stopped run says nothing more, and the session takes the next prompt.
        self.submit(ws, sid, "name:after")
        self.assertEqual(ws.event("turn.completed")["final_text"], "ok")

    def test_an_image_named_twice_is_announced_and_stored_once(self):
        sid = self.session(agent="slow", title="t")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "media")
        done = ws.event("turn.completed")
        path = os.path.join(self.home, "pic.png")
        self.assertEqual(done["images"], [path])
        media = [m["params"]["payload"] for m in ws.seen
                 if m.get("method") == "event" and m["params"]["type"] == "media.generated"]
        self.assertEqual(media, [{"session_id": sid, "path": path, "is_thinking": False}])
        images = [m for m in self.stored(sid)["messages"] if m["content"] == "@image:<" + path + ">"]
        self.assertEqual(len(images), 1)
        self.assertEqual(images[0]["role"], "assistant")


class Queue(PromptCase):
    def test_quick_prompts_queue_and_run_in_order(self):
        sid = self.session(agent="slow", title="t")
        self.start_daemon()
        ws = self.socket()
        self.assertEqual(self.submit(ws, sid, "gate:one")["status"], "accepted")
        queued = self.submit(ws, sid, "gate:two")
        self.assertEqual((queued["status"], queued["queue_position"], queued["queue_count"], queued["desktop_running"]),
                         ("queued", 1, 1, False))
        self.assertEqual(ws.event("prompt.queued")["queue_id"], queued["queue_id"])
        self.assertEqual(self.submit(ws, sid, "gate:three")["queue_position"], 2)
        snapshot = ws.event("queue.updated")  # the one after the third prompt
        self.assertEqual([p["text"] for p in snapshot["queued_prompts"]], ["gate:two", "gate:three"])

        self.open_gate("one")
        self.assertEqual(ws.event("turn.completed")["final_text"], "working one done one")
        dequeued = ws.event("prompt.dequeued")
        self.assertEqual(dequeued, {"session_id": sid, "queue_id": queued["queue_id"], "queue_count": 1,
                                    "text": "gate:two"})
        self.open_gate("two")
        self.assertEqual(ws.event("turn.completed")["final_text"], "working two done two")
        self.assertEqual(ws.event("prompt.dequeued")["queue_count"], 0)
        self.open_gate("three")
        self.assertEqual(ws.event("turn.completed")["final_text"], "working three done three")
        self.assertEqual(self.started(), ["one", "two", "three"])

    def test_a_queued_prompt_whose_socket_left_runs_on_the_fallback_socket(self):
        sid = self.session(agent="slow", title="t")
        self.start_daemon()
        first = self.socket()
        self.assertEqual(self.submit(first, sid, "gate:a")["status"], "accepted")
        first.event("message.delta")
        second = self.socket()
        self.assertEqual(self.submit(second, sid, "name:orphan")["status"], "queued")
        second.close()
        self.open_gate("a")
        self.assertEqual(first.event("turn.completed")["final_text"], "working a done a")
        self.assertEqual(first.event("prompt.dequeued")["text"], "name:orphan")
        self.assertEqual(first.event("turn.completed")["final_text"], "ok")


class Steering(PromptCase):
    def test_steer_keeps_the_queue_behind_the_corrective_turn(self):
        sid = self.session(agent="slow", title="t")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "gate:old")
        ws.event("message.delta")
        self.assertEqual(self.submit(ws, sid, "name:waiting")["status"], "queued")
        self.assertEqual(self.submit(ws, sid, "gate:fix", mode="Steer ")["status"], "steer")
        self.assertEqual(ws.event("turn.steered"), {"session_id": sid, "mode": "steer"})
        # The replaced turn is gone; the waiting prompt must not start while the corrective turn runs.
        self.assertEqual(ws.event("message.delta")["delta"], "working fix")
        self.assertEqual(self.submit(ws, sid, "name:later")["status"], "queued")
        self.assertEqual(self.started(), ["old", "fix"])
        self.open_gate("fix")
        self.assertEqual(ws.event("turn.completed")["final_text"], "working fix done fix")
        self.assertEqual(ws.event("prompt.dequeued")["text"], "name:waiting")
        ws.event("turn.completed")
        self.assertEqual(ws.event("prompt.dequeued")["text"], "name:later")
        ws.event("turn.completed")
        self.assertEqual(self.started(), ["old", "fix", "waiting", "later"])
        users = [m["content"] for m in self.stored(sid)["messages"] if m["role"] == "user"]
        self.assertEqual(users, ["gate:old", "[中途纠偏指令] 请立刻按以下调整继续处理：\ngate:fix", "name:waiting",
                                 "name:later"])

    def test_interrupt_drops_the_queue_and_runs_at_once(self):
        sid = self.session(agent="slow", title="t")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "gate:old")
        ws.event("message.delta")
        self.submit(ws, sid, "name:dropped1")
        self.submit(ws, sid, "name:dropped2")
        self.assertEqual(self.submit(ws, sid, "name:now", mode="interrupt"), {"status": "interrupt", "session_id": sid})
        self.assertEqual(ws.event("turn.completed")["final_text"], "ok")
        # Nothing was left to drain: the next prompt starts at once.
        self.assertEqual(self.submit(ws, sid, "name:next")["status"], "accepted")
        ws.event("turn.completed")
        self.assertEqual(self.started(), ["old", "now", "next"])
        self.assertNotIn("prompt.dequeued", self.events_of(ws))


class GoalLoop(PromptCase):
    def verify(self, ws, sid, command, rounds):
        ws.result_of(ws.call("prompt.submit", {"session_id": sid, "text": "scenario:reply make it pass",
                                               "goal_verify_command": command, "goal_max_rounds": rounds}))
        ws.event("turn.completed")
        return [m["params"]["payload"] for m in ws.seen
                if m.get("method") == "event" and m["params"]["type"] == "tool.complete"
                and m["params"]["payload"]["tool_call_id"].startswith("goal-verify-")]

    def test_a_round_that_fails_is_fed_back_and_the_next_pass_is_stored(self):
        sid = self.session()
        self.start_daemon()
        ws = self.socket()
        command = "test -f marker || { touch marker; echo not yet; exit 1; }"
        checks = self.verify(ws, sid, command, 3)
        self.assertEqual([c["name"] for c in checks], ["自动验收 #1/3 (exit 1)", "自动验收 #2/3 (exit 0)"])
        self.assertEqual(checks[0]["output"], "not yet")
        self.assertEqual(self.events_of(ws, sid).count("turn.completed"), 1)
        messages = self.stored(sid)["messages"]
        users = [m["content"] for m in messages if m["role"] == "user"]
        self.assertEqual(len(users), 2)
        self.assertTrue(users[1].startswith("[自动验收第 1/3 轮未通过 · exit 1]\n验收命令：`" + command + "`"))
        self.assertEqual([m["content"] for m in messages if m["role"] == "system"],
                         ["✅ 自动验收通过（第 2/3 轮，`" + command + "` 返回 0）。"])

    def test_a_command_that_never_passes_stops_at_the_round_limit(self):
        sid = self.session()
        self.start_daemon()
        ws = self.socket()
        checks = self.verify(ws, sid, "echo boom >&2; exit 3", 2)
        self.assertEqual([c["name"] for c in checks], ["自动验收 #1/2 (exit 3)", "自动验收 #2/2 (exit 3)"])
        self.assertEqual(checks[-1]["output"], "boom")
        self.assertFalse([m for m in self.stored(sid)["messages"] if m["role"] == "system"])


class PushRoutes(PromptCase):
    def post(self, path, body=None):
        data = body if isinstance(body, str) or body is None else json.dumps(body)
        return request(self.port, "POST", path, {"Authorization": "Bearer " + TOKEN}, data)

    def test_registration_and_test_push_answer_not_signed_in(self):
        self.start_daemon()
        status, _, body = self.post("/api/push/register", {"device_id": "D-1", "e2ee_pub_key": "key", "sandbox": "true"})
        self.assertEqual((status, body), (200, {"ok": True, "cloud_synced": False,
                                          "detail": "Zerva 尚未登录云账号，已暂存设备推送身份"}))
        status, _, body = self.post("/api/push/register", {"device_id": "D-1"})
        self.assertEqual((status, body), (400, {"error": {"message": "缺少 device_id 或 e2ee_pub_key"}}))
        status, _, body = self.post("/api/push/test")
        self.assertEqual((status, body), (200, {"ok": False, "delivered": 0, "detail": "Zerva 尚未登录云账号"}))
        self.assertEqual(request(self.port, "POST", "/api/push/test")[0], 401)
        status, _, body = self.post("/api/chat/interrupt")
        self.assertEqual((status, body), (200, {"ok": True, "interrupted_count": 0}))

    def test_remote_interrupt_of_one_turn_then_of_all(self):
        one = self.session(agent="slow", title="one")
        two = self.session(agent="slow", title="two")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, one, "gate:one")
        self.submit(ws, one, "name:queued")
        self.submit(ws, two, "gate:two")
        ws.wait_for(lambda m: m.get("method") == "event" and m["params"]["type"] == "message.delta"
                    and m["params"]["payload"]["session_id"] == two, "second turn")
        status, _, body = self.post("/api/chat/interrupt", {"session_id": " " + one + " "})
        self.assertEqual((status, body), (200, {"ok": True, "session_id": one}))
        # The socket running the turn sees it end, then the stopped session serves its queue.
        self.assertEqual(ws.event("turn.stopped"), {"session_id": one})
        self.assertEqual(ws.event("prompt.dequeued")["text"], "name:queued")
        self.assertEqual(ws.event("turn.completed")["session_id"], one)
        # The finished run of the first session may still be winding down, so it may be counted too.
        status, _, body = self.post("/api/chat/interrupt", {"session_id": "   "})
        self.assertEqual((status, body["ok"]), (200, True))
        self.assertIn(body["interrupted_count"], (1, 2))
        self.assertEqual(ws.event("turn.stopped"), {"session_id": two})
        self.assertEqual(self.submit(ws, two, "name:fresh")["status"], "accepted")
        self.assertEqual(ws.event("turn.completed")["session_id"], two)


KEPT_BYTES = 4 << 20  # what a stored message keeps of a longer text


class LongReplies(PromptCase):
    def long_reply(self, name):
        """What the slow agent logged of its long reply: bytes and sha256 of the text."""
        def logged():
            for line in read_lines(os.path.join(self.home, "fake-claude-slow-long.log")):
                entry = json.loads(line)
                if entry["long"] == name:
                    return entry
            return None
        wait_until(lambda: logged() is not None, "the long reply's record")
        return logged()

    def streamed(self, ws, sid):
        """Reads up to the turn's end; the text of its deltas and the end event's payload."""
        done = ws.event("turn.completed")
        deltas = [m["params"]["payload"]["delta"] for m in ws.seen if m.get("method") == "event"
                  and m["params"]["type"] == "message.delta" and m["params"]["payload"]["session_id"] == sid]
        return "".join(deltas), done

    def first_delta(self, ws, sid):
        ws.wait_for(lambda m: m.get("method") == "event" and m["params"]["type"] == "message.delta"
                    and m["params"]["payload"]["session_id"] == sid, "the long reply's first delta")

    def test_a_long_reply_streams_and_is_stored_whole_while_other_sessions_are_written(self):
        sid = self.session(agent="slow", title="long")
        other = self.session(title="other")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "long:3000000:3000 pause:big")
        self.first_delta(ws, sid)
        # Halfway through the long reply, another session runs a whole turn and stores it.
        self.submit(ws, other, "scenario:reply meanwhile")
        self.assertEqual(ws.event("turn.completed")["session_id"], other)
        self.assertEqual([m["role"] for m in self.stored(other)["messages"]], ["user", "tool", "assistant"])
        self.assertEqual([m["role"] for m in self.stored(sid)["messages"]], ["user"])
        self.open_gate("big")
        text, done = self.streamed(ws, sid)
        expected = self.long_reply("big")
        digest = hashlib.sha256(text.encode()).hexdigest()
        self.assertEqual((len(text.encode()), digest), (expected["bytes"], expected["sha256"]))
        self.assertEqual(done["final_text"], text)
        reply = self.stored(sid)["messages"][-1]
        self.assertEqual(reply["role"], "assistant")
        self.assertEqual(hashlib.sha256(reply["content"].encode()).hexdigest(), expected["sha256"])

    def test_a_reply_longer_than_a_message_keeps_streams_whole_and_is_stored_cut_and_marked(self):
        sid = self.session(agent="slow", title="longer")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "long:6000000:600 name:cut")
        text, done = self.streamed(ws, sid)
        expected = self.long_reply("cut")
        self.assertEqual(hashlib.sha256(text.encode()).hexdigest(), expected["sha256"])
        stored = self.stored(sid)["messages"][-1]["content"]
        notice_at = stored.rindex("\n\n[…内容过长")
        kept = stored[:notice_at].encode()
        self.assertEqual(stored[notice_at:], "\n\n[…内容过长，只保存了前 %d 字节，原文共 %d 字节]"
                         % (len(kept), expected["bytes"]))
        self.assertLessEqual(len(stored.encode()), KEPT_BYTES)
        self.assertGreater(len(kept), KEPT_BYTES - 200)
        self.assertTrue(text.encode().startswith(kept))
        self.assertEqual(done["final_text"], stored)

    def test_a_prompt_longer_than_a_message_keeps_reaches_the_agent_whole_and_is_stored_cut(self):
        # 5 MiB moves into its message, the part cut off going on beside it; 9 MiB has its kept start copied.
        # Either way the agent ("-p" reading its standard input) gets every byte, Chinese cut nowhere.
        sizes = (5 << 20, 9 << 20)
        sids = [self.session(title="prompt %d" % size) for size in sizes]
        self.start_daemon()
        ws = self.socket()
        unit = "一段很长的提示 with ASCII words\n"
        for size, sid in zip(sizes, sids):
            prompt = "scenario:reply " + unit * (size // len(unit.encode()) + 1) + "end"
            self.assertEqual(self.submit(ws, sid, prompt)["status"], "accepted")
            self.assertEqual(ws.event("turn.completed")["session_id"], sid)
            digests = [json.loads(line).get("prompt_sha256")
                       for line in read_lines(os.path.join(self.home, "fake-claude.log"))]
            self.assertIn(hashlib.sha256(prompt.encode()).hexdigest(), digests, size)
            stored = self.stored(sid)["messages"][0]["content"]
            notice_at = stored.rindex("\n\n[…内容过长")
            self.assertEqual(stored[notice_at:], "\n\n[…内容过长，只保存了前 %d 字节，原文共 %d 字节]"
                             % (len(stored[:notice_at].encode()), len(prompt.encode())))
            self.assertTrue(prompt.startswith(stored[:notice_at]))
            self.assertGreater(len(stored[:notice_at].encode()), KEPT_BYTES - 200)

    NODE_CLIENT = """
const WebSocket = require('ws');
const crypto = require('crypto');
const [url, sid] = process.argv.slice(1);
const ws = new WebSocket(url);
let deltas = '';
ws.on('open', () => ws.send(JSON.stringify(
  {jsonrpc: '2.0', id: 1, method: 'prompt.submit', params: {session_id: sid, text: 'long:1500000:1500 name:npm'}})));
ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.method !== 'event' || m.params.payload.session_id !== sid) return;
  if (m.params.type === 'message.delta') deltas += m.params.payload.delta;
  if (m.params.type === 'turn.completed') {
    const digest = (t) => crypto.createHash('sha256').update(t, 'utf8').digest('hex');
    console.log(JSON.stringify({final: digest(m.params.payload.final_text), deltas: digest(deltas),
                                bytes: Buffer.byteLength(m.params.payload.final_text)}));
    ws.close();
  }
});
ws.on('error', (e) => { console.error(String(e)); process.exit(1); });
"""

    def test_a_long_end_event_reaches_the_npm_ws_client_whole(self):
        node, modules = node_modules_with("ws")
        sid = self.session(agent="slow", title="npm")
        self.start_daemon()
        status, _, body = request(self.port, "POST", "/api/auth/ws-ticket", {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200, body)
        result = subprocess.run([node, "-e", self.NODE_CLIENT, "ws://127.0.0.1:%d/?ticket=%s" % (
            self.port, body["ticket"]), sid], capture_output=True, text=True, timeout=DEADLINE,
            env=dict(os.environ, NODE_PATH=modules))
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout)
        expected = self.long_reply("npm")
        self.assertEqual(seen, {"final": expected["sha256"], "deltas": expected["sha256"],
                                "bytes": expected["bytes"]})

    def test_sigterm_during_a_long_stream_stops_the_gateway_and_its_agent(self):
        sid = self.session(agent="slow", title="stopped")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "long:3000000:3000 pause:never")
        self.first_delta(ws, sid)
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        ends = read_lines(os.path.join(self.home, "fake-claude-slow-ends.log"))
        self.assertEqual(ends, [])  # the agent was stopped, not left to finish


if __name__ == "__main__":
    main([Turns, Queue, Steering, PushRoutes, GoalLoop, LongReplies])
