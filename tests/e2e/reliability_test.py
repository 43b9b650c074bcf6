#!/usr/bin/env python3
"""End-to-end tests of what bad input and a failing disk do to zervad: JSON nested far too deep on HTTP,
on the live channel and in an agent's output, and session and configuration files that cannot be written
(a folder replaced by a file, a file replaced by a folder, descriptors exhausted, a full disk)."""
# groups: DeepJSON FailedWrites FullDiskWrites
import json
import os
import resource
import shutil
import signal
import socket
import time
import unittest

from full_disk import FullDisk
from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TOKEN = "ReliableTokenReliableTokenRe"
AUTH = {"Authorization": "Bearer " + TOKEN}


def nested(depth):
    return "[" * depth + "]" * depth


class ReliabilityCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config(fake_claude_config(TOKEN))
        self.daemon, self.port = self.serve()
        self.data = os.path.join(self.home, ".config", "Zerva")
        self.sessions = os.path.join(self.data, "sessions")

    def post(self, path, body):
        return request(self.port, "POST", path, AUTH, body if isinstance(body, str) else json.dumps(body))

    def socket(self):
        client = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(client.close)
        return client

    def assert_alive(self):
        self.assertEqual(request(self.port, "GET", "/health")[0], 200)
        self.assertIsNone(self.daemon.proc.poll())

    def stored_ids(self):
        status, _, body = request(self.port, "GET", "/api/sessions?limit=100", AUTH)
        self.assertEqual(status, 200)
        return [s["id"] for s in body["sessions"]]

    def session_file(self, session_id):
        return os.path.join(self.sessions, session_id + ".json")


class DeepJSON(ReliabilityCase):
    def test_bodies_nested_a_million_deep_answer_400_and_the_daemon_lives(self):
        body = '{"session_id":' + nested(1000000) + '}'
        for path in ["/api/chat/interrupt", "/api/push/register", "/api/sessions/fork", "/v1/chat/completions",
                     "/api/approvals/resolve", "/api/chat/sessions"]:
            status, _, answer = self.post(path, body)
            self.assertEqual((status, answer), (400, {"error": {"message": "JSON body nested deeper than 256 levels"}}),
                             path)
            self.assert_alive()
        # Nesting at the limit is still read as the body it is.
        status, _, answer = self.post("/api/chat/interrupt", {"session_id": "s1", "x": json.loads(nested(255))})
        self.assertEqual((status, answer), (200, {"ok": True, "session_id": "s1"}))

    def test_a_deep_channel_message_is_dropped_like_unreadable_text_and_the_socket_keeps_serving(self):
        ws = self.socket()
        deep = nested(100000)  # 200 KB
        ws.send('{"jsonrpc":"2.0","id":' + deep + ',"method":"session.create"}')
        ws.send('{"jsonrpc":"2.0","id":999,"method":"session.create","params":{"cwd":' + deep + '}}')
        answered = ws.result_of(ws.call("session.create", {}))
        self.assertIn("session_id", answered["result"])
        self.assertEqual([m["id"] for m in ws.seen if "id" in m], [answered["id"]])
        self.assert_alive()

    def test_a_deep_agent_line_is_skipped_and_the_turn_goes_on(self):
        ws = self.socket()
        session_id = ws.result_of(ws.call("session.create", {}))["result"]["session_id"]
        ws.seen.clear()
        submitted = ws.result_of(ws.call("prompt.submit", {"session_id": session_id, "text": "scenario:deepline"}))
        self.assertEqual(submitted["result"]["status"], "accepted")
        self.assertEqual(ws.event("turn.completed")["final_text"], "before after")
        deltas = [m["params"]["payload"]["delta"] for m in ws.seen
                  if m.get("method") == "event" and m["params"]["type"] == "message.delta"]
        self.assertEqual(deltas, ["before", " after"])
        self.assert_alive()


class FailedWrites(ReliabilityCase):
    def log_lines(self, what):
        return [l for l in self.daemon.stdout().splitlines() if "[Storage]" in l and what in l]

    def test_an_unwritable_sessions_folder_answers_500_and_is_caught_up_later_and_at_shutdown(self):
        shutil.rmtree(self.sessions, ignore_errors=True)
        with open(self.sessions, "w") as f:  # a file where the folder belongs stops root too
            f.write("not a folder")
        status, _, answer = self.post("/api/chat/sessions", {})
        self.assertEqual(status, 500)
        self.assertTrue(answer["error"]["message"].startswith("会话未能写入磁盘："), answer)
        self.assertIn(self.sessions + "/", answer["error"]["message"])
        self.daemon.wait_for(lambda: self.log_lines(self.sessions + "/"), "the failed write in the log")
        ws = self.socket()
        refused = ws.result_of(ws.call("session.create", {}))
        self.assertEqual(refused["error"]["code"], -32603)
        self.assertIn("会话未能写入磁盘", refused["error"]["message"])
        unsaved = self.stored_ids()
        self.assertEqual(len(unsaved), 2)  # both changes are kept in memory

        os.remove(self.sessions)
        os.mkdir(self.sessions)
        status, _, created = self.post("/api/chat/sessions", {})
        self.assertEqual(status, 200)
        for session_id in unsaved + [created["id"]]:
            self.assertTrue(os.path.exists(self.session_file(session_id)), session_id)

        # A rename that fails is written when the daemon stops.
        shutil.rmtree(self.sessions)
        with open(self.sessions, "w") as f:
            f.write("not a folder")
        status, _, _ = request(self.port, "PATCH", "/api/sessions/" + created["id"], AUTH,
                               json.dumps({"title": "kept at shutdown"}))
        self.assertEqual(status, 500)
        os.remove(self.sessions)
        os.mkdir(self.sessions)
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        with open(self.session_file(created["id"])) as f:
            self.assertEqual(json.load(f)["title"], "kept at shutdown")

    def test_a_configuration_change_answered_500_is_rolled_back_and_never_written_later(self):
        config = self.config_path()
        os.remove(config)
        os.makedirs(os.path.join(config, "in-the-way"))  # rename cannot replace a folder that holds something
        status, _, answer = self.post("/api/model/set", {"model": "m-2"})
        self.assertEqual(status, 500)
        self.assertTrue(answer["error"]["message"].startswith("配置未能写入磁盘："), answer)
        self.assertIn(config, answer["error"]["message"])
        self.daemon.wait_for(lambda: self.log_lines(config), "the failed write in the log")
        shutil.rmtree(config)
        # The next change is written without the one that failed.
        status, _, _ = self.post("/api/agent/settings", {"agent_id": "claude", "settings": {"auto_approve": "false"}})
        self.assertEqual(status, 200)
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        with open(config) as f:
            agents = {a["id"]: a for a in json.load(f)["agents"]}
        self.assertNotEqual(agents["claude"].get("defaultModel"), "m-2")
        self.assertFalse(agents["claude"]["autoApprove"])
        self.assertEqual([n for n in os.listdir(self.data) if ".tmp-" in n], [])

    # Under the sanitizers the server itself fails once descriptors run out (a timer set up on the first
    # connection); that belongs to the server's own descriptor handling, so this test waits for it there.
    @unittest.skipIf(os.environ.get("ZERVA_SANITIZED"), "the server does not survive EMFILE under sanitizers yet")
    def test_exhausted_descriptors_answer_500_and_the_session_is_written_once_they_are_back(self):
        pid = self.daemon.proc.pid
        fd_dir = "/proc/%d/fd" % pid

        def descriptors():
            return {int(n) for n in os.listdir(fd_dir)}

        def sockets():
            # By inode, not by number: the daemon opens and closes descriptors of its own meanwhile (the
            # advertiser looking for the system bus), so the accepted socket may reuse a number seen before.
            found = set()
            for n in os.listdir(fd_dir):
                try:
                    target = os.readlink(os.path.join(fd_dir, n))
                except FileNotFoundError:
                    continue
                if target.startswith("socket:"):
                    found.add(target)
            return found

        before = sockets()
        # One connection the daemon has accepted, its request complete but for the last byte.
        body = b"{}"
        head = ("POST /api/chat/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (TOKEN, len(body))).encode()
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        self.addCleanup(conn.close)
        conn.sendall(head + body[:-1])
        deadline = time.monotonic() + DEADLINE
        while not sockets() - before:
            self.assertLess(time.monotonic(), deadline, "the connection was never accepted")
            time.sleep(0.01)  # polling /proc: there is nothing to block on
        # Lower the soft limit to the lowest free descriptor: the next open() fails with EMFILE.
        used = descriptors()
        lowest_free = next(n for n in range(len(used) + 1) if n not in used)
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        try:
            conn.sendall(body[-1:])
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                answer += chunk
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        status_line = answer.split(b"\r\n", 1)[0].decode()
        self.assertIn(" 500 ", status_line, answer)
        self.assertIn("Too many open files", answer.decode("utf-8", "replace"))
        (unsaved,) = self.stored_ids()
        self.assertFalse(os.path.exists(self.session_file(unsaved)))

        status, _, created = self.post("/api/chat/sessions", {})
        self.assertEqual(status, 200)
        self.assertTrue(os.path.exists(self.session_file(unsaved)))
        self.assertTrue(os.path.exists(self.session_file(created["id"])))


class FullDiskWrites(ZervadCase):
    """The data folder on a small tmpfs of the test's own that runs full while the daemon works."""

    def setUp(self):
        super().setUp()
        self.disk = FullDisk(self, os.path.join(self.home, ".config", "Zerva"), size="4m")
        slow = {"id": "slow", "kind": "claudeCode", "displayName": "slow", "enabled": True,
                "binaryPath": os.path.join(FIXTURES, "fake-claude-slow"), "mode": "claudeStreamJSON",
                "autoApprove": True, "supportsWorkspaces": True}
        late = dict(slow, id="late", displayName="late", binaryPath=os.path.join(FIXTURES, "fake-late-session-agent"))
        with open(self.disk.path("config.json"), "w") as f:
            json.dump({"pairingToken": TOKEN, "allowLANNoAuth": False, "defaultAgentID": "slow", "agents": [slow, late],
                       "safetyPolicy": {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000,
                                        "serializePerAccount": False}}, f)
        self.daemon, self.port = self.serve(prefix=self.disk.prefix())

    def overview(self):
        status, _, answer = request(self.port, "GET", "/api/safety/overview", AUTH)
        self.assertEqual(status, 200, answer)
        return answer

    def test_a_turn_the_full_disk_refuses_is_reported_and_reaches_the_ledger_once_there_is_room(self):
        ws = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(ws.close)
        session_id = ws.result_of(ws.call("session.create", {}))["result"]["session_id"]
        submitted = ws.result_of(ws.call("prompt.submit", {"session_id": session_id, "text": "gate:full"}))
        self.assertEqual(submitted["result"]["status"], "accepted")
        wait_until(lambda: os.path.exists(os.path.join(self.home, "fake-claude-slow.log")), "the turn to start")
        self.disk.fill()
        with open(os.path.join(self.home, "gate-full"), "w"):
            pass
        ws.event("turn.completed")
        self.daemon.wait_for(lambda: "[Budget] 用量账本未能写入磁盘：" in self.daemon.stdout(), "the failure in the log")
        overview = self.overview()
        self.assertTrue(overview["usage_write_error"].startswith("用量账本未能写入磁盘："), overview)
        self.assertIn("usage_cost.json", overview["usage_write_error"])
        self.assertEqual(overview["usage"]["today_turns"], 1)  # the budget still counts the turn
        self.assertFalse(os.path.exists(self.disk.path("usage_cost.json")))

        # Once there is room the ledger the daemon showed is on disk, and a restart reads it back.
        self.disk.free()
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        with open(self.disk.path("usage_cost.json")) as f:
            self.assertEqual(json.load(f)["sessions"][session_id]["turnCount"], 1)
        self.daemon, self.port = self.serve(prefix=self.disk.prefix())
        overview = self.overview()
        self.assertNotIn("usage_write_error", overview)
        self.assertEqual(overview["usage"]["today_turns"], 1)

    def test_a_room_session_named_on_a_full_disk_is_reported_and_stays_hidden_after_a_restart(self):
        status, _, room = request(self.port, "POST", "/api/zerva/spaces", AUTH,
                                  json.dumps({"name": "Team", "member_agent_ids": ["late"]}))
        self.assertEqual(status, 200, room)
        status, _, posted = request(self.port, "POST", "/api/zerva/spaces/%s/messages" % room["id"], AUTH,
                                    json.dumps({"text": "@late go"}))
        self.assertEqual(status, 200, posted)
        wait_until(lambda: os.path.exists(os.path.join(self.home, "late-agent.log")), "the member to start")
        self.disk.fill()  # the member names its session only now
        with open(os.path.join(self.home, "gate-late"), "w"):
            pass
        self.daemon.wait_for(lambda: "隐藏会话登记未能写入磁盘：" in self.daemon.stdout(), "the failure in the log")
        with open(self.disk.path("space_hidden_sessions.json")) as f:
            self.assertNotIn("d00dfeed-late-session", json.load(f))  # what the disk refused

        self.disk.free()
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        with open(self.disk.path("space_hidden_sessions.json")) as f:
            hidden = json.load(f)
        self.assertIn("d00dfeed-late-session", hidden)
        self.assertTrue(any(h.startswith("space-") for h in hidden), hidden)

    def test_a_phone_key_on_a_full_disk_answers_500_and_is_stored_when_sent_again(self):
        import base64
        key = base64.b64encode(os.urandom(32)).decode()
        body = json.dumps({"device_id": "phone-1", "e2ee_pub_key": key})
        self.disk.fill()
        status, _, answer = request(self.port, "POST", "/api/push/register", AUTH, body)
        self.assertEqual(status, 500, answer)
        self.assertTrue(answer["error"]["message"].startswith("设备公钥未能写入磁盘："), answer)
        self.disk.free()
        status, _, answer = request(self.port, "POST", "/api/push/register", AUTH, body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        with open(self.disk.path("relay_paired_devices.json")) as f:
            self.assertEqual(json.load(f)["devices"], {"phone-1": key})

    def test_a_configuration_change_on_a_full_disk_answers_500_and_is_not_kept(self):
        self.disk.fill()
        status, _, answer = request(self.port, "POST", "/api/model/set", AUTH, json.dumps({"model": "m-full"}))
        self.assertEqual(status, 500, answer)
        self.assertTrue(answer["error"]["message"].startswith("配置未能写入磁盘："), answer)
        self.disk.free()
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        with open(self.disk.path("config.json")) as f:
            agents = {a["id"]: a for a in json.load(f)["agents"]}
        self.assertNotEqual(agents["slow"].get("defaultModel"), "m-full")


if __name__ == "__main__":
    main([DeepJSON, FailedWrites, FullDiskWrites])
