#!/usr/bin/env python3
"""End-to-end tests of what zervad keeps when things go wrong around it: a kill -9 the moment a turn is
reported done, another program replacing or rewriting its files right after it wrote them, a full disk under
a damaged session file, agent output it cannot read whole, the ways the gateway itself ends, and a home or
configuration folder it cannot use as given."""
# groups: KillAtCompletion OutsideChanges DamagedOnFullDisk OddAgentLines Children Homes
import ctypes
import json
import os
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from full_disk import FullDisk
from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TOKEN = "DurableTokenDurableTokenDura"
AUTH = {"Authorization": "Bearer " + TOKEN}


def agent(agent_id, program):
    return {"id": agent_id, "kind": "claudeCode", "displayName": agent_id, "enabled": True,
            "binaryPath": os.path.join(FIXTURES, program), "mode": "claudeStreamJSON", "autoApprove": True,
            "supportsWorkspaces": True}


def config(default="claude", **extra):
    values = {"pairingToken": TOKEN, "allowLANNoAuth": False, "defaultAgentID": default,
              "agents": [agent("claude", "fake-claude"), agent("slow", "fake-claude-slow"),
                         agent("odd", "fake-claude-odd-lines")],
              "safetyPolicy": {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000,
                               "serializePerAccount": False}}
    values.update(extra)
    return values


class GatewayCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.home, ".config", "Zerva")
        self.sessions = os.path.join(self.data, "sessions")

    def socket(self, port):
        client = WSClient.with_ticket(port, TOKEN)
        self.addCleanup(client.close)
        return client

    def session_file(self, session_id):
        return os.path.join(self.sessions, session_id + ".json")

    def stored(self, session_id):
        with open(self.session_file(session_id)) as f:
            return json.load(f)

    def turn(self, ws, session_id, text, agent_id=None):
        """Submits a prompt and returns the payload of its turn.completed."""
        params = {"session_id": session_id, "text": text}
        if agent_id:
            params["agent_id"] = agent_id
        self.assertEqual(ws.result_of(ws.call("prompt.submit", params))["result"]["status"], "accepted")
        return ws.event("turn.completed")


class KillAtCompletion(GatewayCase):
    """A reply the phone was told is complete is on disk, even when the gateway dies that very moment."""

    ROUNDS = 20

    def test_a_kill_the_moment_turn_completed_arrives_loses_no_reply(self):
        self.seed_config(config())
        ids = []
        for round_number in range(self.ROUNDS):
            daemon, port = self.serve()
            ws = WSClient.with_ticket(port, TOKEN)
            session_id = ws.result_of(ws.call("session.create", {}))["result"]["session_id"]
            ws.call("prompt.submit", {"session_id": session_id, "text": "round %d" % round_number})
            ws.event("turn.completed")
            os.kill(daemon.proc.pid, signal.SIGKILL)
            daemon.proc.wait()
            ws.close()
            ids.append(session_id)
            stored = self.stored(session_id)
            self.assertEqual([m["role"] for m in stored["messages"]], ["user", "tool", "assistant"], round_number)
            self.assertEqual(stored["messages"][-1]["content"], "Hello world\n\nDone.")
        # After the restart every one of them is listed with its reply.
        _, port = self.serve()
        status, _, body = request(port, "GET", "/api/sessions?limit=100", AUTH)
        self.assertEqual(status, 200, body)
        self.assertEqual(sorted(s["id"] for s in body["sessions"]), sorted(ids))


# inotify through libc: the outside writer acts the moment the gateway's rename lands.
IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x08


class Inotify:
    def __init__(self, folder, mask):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise unittest.SkipTest("inotify refused: errno %d" % ctypes.get_errno())
        if self.libc.inotify_add_watch(self.fd, folder.encode(), mask) < 0:
            raise AssertionError("inotify_add_watch failed: errno %d" % ctypes.get_errno())

    def names(self, timeout):
        """The names of the events that arrive within `timeout` seconds (empty when none)."""
        import select
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        data = os.read(self.fd, 65536)
        names, at = [], 0
        while at < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, at)
            names.append(data[at + 16:at + 16 + length].rstrip(b"\0").decode())
            at += 16 + length
        return names

    def close(self):
        os.close(self.fd)


def replace_file(path, text):
    """What an editor or a sync tool does: a temporary beside it, renamed over it. Returns its inode."""
    temporary = path + ".outside"
    with open(temporary, "w") as f:
        f.write(text)
    inode = os.stat(temporary).st_ino
    os.rename(temporary, path)
    return inode


class OutsideChanges(GatewayCase):
    """Another program (zervad --mcp, a sync tool, an editor) changes a file beside the gateway."""

    DELAYS = [0, 0, 0.001, 0.001, 0.005, 0.005, 0.02, 0.05]

    def test_a_session_file_replaced_right_after_each_write_keeps_every_outside_change(self):
        self.seed_config(config())
        _, port = self.serve()
        ws = self.socket(port)
        session_id = ws.result_of(ws.call("session.create", {}))["result"]["session_id"]
        self.turn(ws, session_id, "first")
        path = self.session_file(session_id)
        watch = Inotify(self.sessions, IN_MOVED_TO)
        self.addCleanup(watch.close)
        added = []
        stop = threading.Event()
        failures = []

        def outside_writer():
            own = None
            try:
                while not stop.is_set():
                    if os.path.basename(path) not in watch.names(0.05):
                        continue
                    try:
                        if os.stat(path).st_ino == own:
                            continue  # its own rename
                        with open(path) as f:
                            session = json.load(f)
                    except (OSError, ValueError):
                        continue
                    time.sleep(self.DELAYS[len(added) % len(self.DELAYS)])
                    text = "outside change %d" % len(added)
                    session["messages"].append({"id": "outside-%d" % len(added), "role": "user", "content": text,
                                                "createdAt": "2025-01-01T00:00:00Z"})
                    own = replace_file(path, json.dumps(session))
                    added.append(text)
            except Exception as error:  # reported by the test thread
                failures.append(error)

        writer = threading.Thread(target=outside_writer)
        writer.start()
        try:
            for n in range(len(self.DELAYS)):
                self.turn(ws, session_id, "turn %d" % n)
        finally:
            stop.set()
            writer.join()
        self.assertEqual(failures, [])
        self.assertGreaterEqual(len(added), len(self.DELAYS))
        # A read serves what the file holds, and the next turn writes over none of it.
        self.turn(ws, session_id, "last")
        contents = [m["content"] for m in self.stored(session_id)["messages"]]
        for text in added:
            self.assertIn(text, contents)
        status, _, page = request(port, "GET", "/api/sessions/%s/messages?limit=500&order=oldest" % session_id, AUTH)
        self.assertEqual(status, 200, page)
        served = json.dumps(page, ensure_ascii=False)
        for text in added:
            self.assertIn(text, served)

    def test_a_rewrite_in_place_that_keeps_size_mtime_and_inode_is_seen(self):
        self.seed_config(config())
        _, port = self.serve()
        ws = self.socket(port)
        session_id = ws.result_of(ws.call("session.create", {}))["result"]["session_id"]
        self.turn(ws, session_id, "the title")
        self.turn(ws, session_id, "note aaaa")
        path = self.session_file(session_id)
        before = os.stat(path)
        with open(path, "r+b") as f:
            text = f.read()
            self.assertEqual(text.count(b"note aaaa"), 1)
            f.seek(0)
            f.write(text.replace(b"note aaaa", b"note bbbb"))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(path)
        self.assertEqual((after.st_size, after.st_mtime_ns, after.st_ino),
                         (before.st_size, before.st_mtime_ns, before.st_ino))
        self.turn(ws, session_id, "second")
        contents = [m["content"] for m in self.stored(session_id)["messages"]]
        self.assertIn("note bbbb", contents)
        self.assertNotIn("note aaaa", contents)

    def test_spaces_json_changed_by_another_program_is_kept_aside_with_a_log_line(self):
        self.seed_config(config())
        daemon, port = self.serve()
        status, _, room = request(port, "POST", "/api/zerva/spaces", AUTH,
                                  json.dumps({"name": "Ours", "member_agent_ids": ["claude"]}))
        self.assertEqual(status, 200, room)
        rooms_file = os.path.join(self.data, "spaces.json")
        with open(rooms_file) as f:
            rooms = json.load(f)
        outside = json.loads(json.dumps(rooms[0]))
        outside["id"] = "outside-room"
        outside["name"] = "Theirs"
        replace_file(rooms_file, json.dumps(rooms + [outside]))
        with open(rooms_file) as f:
            theirs = f.read()
        status, _, _ = request(port, "POST", "/api/zerva/spaces", AUTH,
                               json.dumps({"name": "Ours again", "member_agent_ids": ["claude"]}))
        self.assertEqual(status, 200)
        backups = [n for n in os.listdir(self.data) if n.startswith("spaces.json.bak.")]
        self.assertEqual(len(backups), 1, os.listdir(self.data))
        with open(os.path.join(self.data, backups[0])) as f:
            self.assertEqual(f.read(), theirs)
        daemon.wait_for(lambda: "spaces.json 已被其他程序改动" in daemon.stdout(), "the log line")
        self.assertIn(backups[0], daemon.stdout())
        # Its own writes are its own: the next save sets nothing aside.
        status, _, _ = request(port, "POST", "/api/zerva/spaces", AUTH,
                               json.dumps({"name": "Third", "member_agent_ids": ["claude"]}))
        self.assertEqual(status, 200)
        self.assertEqual(len([n for n in os.listdir(self.data) if n.startswith("spaces.json.bak.")]), 1)


class DamagedOnFullDisk(ZervadCase):
    """A session file with a message that does not decode, on a disk that has no room for its copy."""

    def test_the_damaged_file_stays_the_write_is_refused_and_reported(self):
        disk = FullDisk(self, os.path.join(self.home, ".config", "Zerva"), size="4m")
        os.makedirs(disk.path("sessions"))
        with open(disk.path("config.json"), "w") as f:
            json.dump(config(), f)
        damaged = {"id": "mixed", "agentID": "claude", "title": "mixed", "cwd": "", "model": "", "provider": "",
                   "revision": 1, "generation": 1, "createdAt": "2025-01-01T00:00:00Z",
                   "updatedAt": "2025-01-01T00:00:00Z",
                   "messages": [{"id": "m1", "role": "user", "content": "kept words",
                                 "createdAt": "2025-01-01T00:00:00Z"},
                                {"id": "m2", "role": "bogus", "content": "unreadable words",
                                 "createdAt": "2025-01-01T00:00:01Z"}]}
        original = json.dumps(damaged)
        with open(disk.path("sessions", "mixed.json"), "w") as f:
            f.write(original)
        daemon, port = self.serve(prefix=disk.prefix())
        ws = WSClient.with_ticket(port, TOKEN)
        self.addCleanup(ws.close)
        disk.fill()
        ws.call("prompt.submit", {"session_id": "mixed", "text": "on a full disk"})
        daemon.wait_for(lambda: "could not be saved aside first" in daemon.stdout(), "the refused write in the log")
        self.assertIn("mixed.json", daemon.stdout())
        # The file is where it was, as it was, and nothing was moved aside.
        with open(disk.path("sessions", "mixed.json")) as f:
            self.assertEqual(f.read(), original)
        self.assertEqual([n for n in os.listdir(disk.path("sessions")) if ".bak." in n], [])
        ws.close()
        os.kill(daemon.proc.pid, signal.SIGKILL)
        daemon.proc.wait()
        disk.free()
        _, port = self.serve(prefix=disk.prefix())
        status, _, body = request(port, "GET", "/api/sessions/mixed/messages?limit=50&order=oldest", AUTH)
        self.assertEqual(status, 200, body)
        self.assertIn("kept words", json.dumps(body, ensure_ascii=False))


class OddAgentLines(GatewayCase):
    """Agent output the gateway cannot take as it is still leaves its trace in the stored reply."""

    def test_a_line_over_32_mib_leaves_a_mark_and_a_lone_surrogate_is_replaced(self):
        self.seed_config(config(default="odd"))
        _, port = self.serve()
        ws = self.socket(port)
        for prompt in ("long", "surrogate"):
            with self.subTest(prompt):
                session_id = ws.result_of(ws.call("session.create", {}))["result"]["session_id"]
                final = self.turn(ws, session_id, prompt)["final_text"]
                reply = self.stored(session_id)["messages"][-1]["content"]
                self.assertEqual(final, reply)
                if prompt == "surrogate":
                    self.assertEqual(reply, "before half \ufffd pair after")
                    continue
                # The line's whole length, its JSON around the 33 MiB of text included, where it was.
                marked = re.fullmatch(r"before \n\n\[…智能体的一行输出过长（(\d+) 字节），未能读取，此处内容缺失\]\n\n after",
                                      reply)
                self.assertIsNotNone(marked, reply[:300])
                self.assertGreater(int(marked.group(1)), 33 << 20)


def children_of(pid):
    """The pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


class Children(GatewayCase):
    """No agent outlives the gateway, however the gateway ends."""

    def running_agent(self):
        # An agent that hears nothing: its pipes closing or a hang-up would not end it.
        program = os.path.join(self.home, "stubborn-agent")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ntrap '' HUP PIPE\nexec sleep 1000 </dev/null >/dev/null 2>&1\n")
        os.chmod(program, 0o755)
        stubborn = dict(agent("stubborn", "fake-claude"), binaryPath=program)
        self.seed_config(config(default="stubborn", agents=[stubborn]))
        daemon, port = self.serve()
        ws = self.socket(port)
        session_id = ws.result_of(ws.call("session.create", {}))["result"]["session_id"]
        ws.call("prompt.submit", {"session_id": session_id, "text": "wait"})
        wait_until(lambda: children_of(daemon.proc.pid), "the agent process")
        agents = children_of(daemon.proc.pid)
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in agents if not process_ended(p)])
        return daemon, agents

    def test_sighup_stops_the_gateway_as_sigterm_does_and_its_agent_with_it(self):
        daemon, agents = self.running_agent()
        self.assertEqual(daemon.finish(signal.SIGHUP), 0)
        for pid in agents:
            wait_until(lambda: process_ended(pid), "agent %d to end" % pid)

    def test_after_kill_9_of_the_gateway_its_agent_ends_too(self):
        daemon, agents = self.running_agent()
        os.kill(daemon.proc.pid, signal.SIGKILL)
        daemon.proc.wait()
        for pid in agents:
            wait_until(lambda: process_ended(pid), "agent %d to end" % pid)


class Homes(GatewayCase):
    """Homes, configuration folders and workspaces the gateway cannot take as given."""

    def test_a_home_whose_name_is_not_utf8_gets_every_request_answered(self):
        home = os.fsencode(self.home) + b"/h\xff\xfe"
        os.makedirs(home + b"/.config/Zerva")
        with open(home + b"/.config/Zerva/config.json", "w") as f:
            json.dump(config(), f)
        port = free_port()
        self.start(["--port", str(port)], env={"HOME": home}).banner()
        ws = self.socket(port)
        for params in ({}, {"cwd": "~"}):
            answer = ws.result_of(ws.call("session.create", params))
            self.assertIn("不是有效的 UTF-8", answer["error"]["message"], answer)
        # A folder of its own still works.
        folder = tempfile.mkdtemp(dir=self.home)
        answer = ws.result_of(ws.call("session.create", {"cwd": folder}))
        self.assertEqual(answer["result"]["cwd"], folder, answer)
        status, _, body = request(port, "POST", "/api/chat/sessions", AUTH, "{}")
        self.assertEqual(status, 400, body)
        self.assertIn("不是有效的 UTF-8", body["error"]["message"])

    def test_a_relative_xdg_config_home_is_ignored(self):
        self.seed_config(config())
        port = free_port()
        self.start(["--port", str(port)], env={"XDG_CONFIG_HOME": "relative/config"}).banner()
        self.assertFalse(os.path.exists(os.path.join(self.home, "relative")))
        self.assertTrue(os.path.isdir(self.sessions))
        status, _, _ = request(port, "GET", "/api/sessions", AUTH)
        self.assertEqual(status, 200)  # the configured token: the config read is ours

    def test_a_workspace_under_tmp_stays_configured_said_and_protected(self):
        workspace = tempfile.mkdtemp(prefix="zerva-e2e-workspace-", dir="/tmp")
        self.addCleanup(lambda: os.path.isdir(workspace) and os.rmdir(workspace))
        other = tempfile.mkdtemp(prefix="zerva-e2e-other-", dir="/tmp")
        self.addCleanup(lambda: os.path.isdir(other) and os.rmdir(other))
        self.seed_config(config(workspaces=[workspace]))
        # Without TMPDIR, so that /tmp is a writable root: only the workspace's protection keeps it.
        port = free_port()
        daemon = self.start(["--port", str(port)], env={"TMPDIR": None})
        daemon.banner()
        daemon.wait_for(lambda: "工作区 " + workspace in daemon.stdout(), "the workspace's line")
        self.assertIn("按配置保留", daemon.stdout())
        self.assertEqual(self.read_config()["workspaces"][0], workspace)
        status, _, body = request(port, "DELETE", "/api/files", AUTH, json.dumps({"path": workspace}))
        self.assertEqual(status, 403, body)
        self.assertTrue(os.path.isdir(workspace))
        status, _, body = request(port, "DELETE", "/api/files", AUTH, json.dumps({"path": other}))
        self.assertEqual(status, 200, body)
        self.assertFalse(os.path.exists(other))


if __name__ == "__main__":
    main([KillAtCompletion, OutsideChanges, DamagedOnFullDisk, OddAgentLines, Children, Homes])
