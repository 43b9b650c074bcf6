#!/usr/bin/env python3
"""End-to-end tests of room turns against the real zervad: a posted message runs the mentioned members
(fake-room-agent, Claude stream-json), their replies and a hand-off reach the room stream, and a stop ends a
running member's process group. SharedRoomFile runs the gateway and `zervad --mcp` over one HOME: posts from
both sides all survive, on disk and in both views; beside the desktop app's gateway zervad refuses to start
and `zervad --mcp` goes through it. UnwrittenRooms: a room change the gateway cannot write is
answered 500 and is not kept."""
# groups: RoomTurns SharedRoomFile UnwrittenRooms
import fcntl
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading

from zerva_e2e import *  # noqa: F401,F403
from workspace_test import EventStream, TOKEN

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
AUTH = {"Authorization": "Bearer " + TOKEN}


def member(agent_id):
    return {"id": agent_id, "kind": "claudeCode", "displayName": agent_id, "enabled": True,
            "binaryPath": os.path.join(FIXTURES, "fake-room-agent"), "mode": "claudeStreamJSON",
            "autoApprove": False, "supportsWorkspaces": True}


class RoomTurns(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False,
                          "agents": [member("alpha"), member("beta"), member("gamma")],
                          "safetyPolicy": {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000,
                                           "serializePerAccount": False}})
        self.plan({})
        _, self.port = self.serve()
        status, _, self.room = request(self.port, "POST", "/api/zerva/spaces", AUTH,
                                       json.dumps({"name": "Team", "member_agent_ids": ["alpha", "beta", "gamma"],
                                                   "max_auto_hops": 4}))
        self.assertEqual(status, 200, self.room)
        self.path = "/api/zerva/spaces/" + self.room["id"]
        self.stream = EventStream(self.port, self.path + "/stream")
        self.addCleanup(self.stream.close)
        self.assertEqual(self.stream.event()["type"], "snapshot")

    def plan(self, plan):
        with open(os.path.join(self.home, "room-agents.json"), "w") as f:
            json.dump(plan, f)

    def post(self, text):
        status, _, answer = request(self.port, "POST", self.path + "/messages", AUTH, json.dumps({"text": text}))
        self.assertEqual(status, 200, answer)
        return answer

    def events_until_idle(self):
        events = []
        while not events or events[-1]["type"] != "room.idle":
            events.append(self.stream.event())
        return events

    def test_two_mentioned_members_answer_and_one_hands_off(self):
        self.plan({"alpha": {"reply": "alpha done, @gamma please check"}, "beta": {"reply": "beta done"},
                   "gamma": {"reply": "gamma checked"}})
        posted = self.post("@alpha @beta start")
        self.assertEqual(posted["targets"], ["alpha", "beta"])
        events = self.events_until_idle()
        kinds = [e["type"] for e in events]
        self.assertEqual((kinds[0], events[0]["message"]["content"]), ("message.added", "@alpha @beta start"))
        self.assertEqual(kinds.count("room.idle"), 1)

        def whose(e):
            return e.get("agent_id") or e.get("agent", {}).get("agent_id") or e.get("message", {}).get("sender_id")

        def index(kind, agent):
            for i, e in enumerate(events):
                if e["type"] == kind and whose(e) == agent:
                    return i
            self.fail("no %s of %s in %s" % (kind, agent, kinds))

        # Members running at once interleave on the stream: each one's own events keep their order.
        for agent in ["alpha", "beta", "gamma"]:
            start, delta = index("agent.start", agent), index("agent.delta", agent)
            reply, complete = index("message.added", agent), index("agent.complete", agent)
            self.assertLess(start, delta)
            self.assertLess(delta, reply)
            own = [i for i, e in enumerate(events) if whose(e) == agent]
            self.assertEqual(own[own.index(reply) + 1], complete, [kinds[i] for i in own])
        notice = index("message.added", "handoff")
        self.assertGreater(notice, index("agent.complete", "alpha"))
        self.assertEqual(events[notice]["message"]["content"], "alpha 指挥了 @gamma 接力处理（第 1 轮）")
        self.assertLess(notice, index("agent.start", "gamma"))
        self.assertEqual(events[-1], {"type": "room.idle", "room_id": self.room["id"], "live_agents": [],
                                      "is_running": False})

        status, _, room = request(self.port, "GET", self.path, AUTH)
        replies = {m["sender_id"]: m for m in room["messages"] if m["sender_type"] == "agent"}
        self.assertEqual({k: m["content"] for k, m in replies.items()},
                         {"alpha": "alpha done, @gamma please check", "beta": "beta done", "gamma": "gamma checked"})
        self.assertEqual((replies["gamma"]["hop_depth"], replies["gamma"]["triggered_by_sender_name"]), (1, "alpha"))
        self.assertEqual(replies["alpha"]["mentioned_agent_ids"], ["gamma"])
        self.assertEqual((room["is_running"], room["live_agents"]), (False, []))
        status, _, sessions = request(self.port, "GET", "/api/chat/sessions", AUTH)
        self.assertEqual(status, 200)
        self.assertFalse(any(s.get("id", "").startswith("space-") for s in sessions["sessions"]))

    def test_stop_ends_a_running_member_and_nothing_of_it_follows(self):
        self.plan({"alpha": {"reply": "never finished", "hang": True}, "beta": {"reply": "beta here"}})
        self.post("@alpha go")
        while True:
            event = self.stream.event()
            if event["type"] == "agent.delta":
                break
        self.assertEqual(event["agent_id"], "alpha")
        launched = [json.loads(line) for line in read_lines(os.path.join(self.home, "room-agents.log"))]
        self.assertEqual([l["id"] for l in launched], ["alpha"])

        status, _, answer = request(self.port, "POST", self.path + "/stop", AUTH)
        self.assertEqual((status, answer), (200, {"ok": True}))
        notice, idle = self.stream.event(), self.stream.event()
        self.assertEqual((notice["type"], notice["message"]["content"]), ("message.added", "已停止当前所有正在执行的 Agent"))
        self.assertEqual(idle["type"], "room.idle")

        def group_gone():
            try:
                os.killpg(launched[0]["pgid"], 0)
                return False
            except ProcessLookupError:
                return True
        wait_until(group_gone, "the stopped member's process group to end")

        # The next events belong to a new message: nothing of the stopped turn came in between.
        self.post("@beta after")
        events = self.events_until_idle()
        self.assertEqual((events[0]["type"], events[0]["message"]["content"]), ("message.added", "@beta after"))
        self.assertFalse([e for e in events if "alpha" in (e.get("agent_id"), e.get("agent", {}).get("agent_id"),
                                                           e.get("message", {}).get("sender_id"))])
        status, _, room = request(self.port, "GET", self.path, AUTH)
        self.assertEqual([m["content"] for m in room["messages"]],
                         ["@alpha go", "已停止当前所有正在执行的 Agent", "@beta after", "beta here"])


class MCPPipe:
    """`zervad --mcp` over the case's HOME, called one tool at a time."""

    def __init__(self, case):
        self.daemon = case.start(["--mcp"], stdin=subprocess.PIPE)
        self.last_id = 0

    def call(self, name, arguments=None):
        self.last_id += 1
        request_id = self.last_id
        message = {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                   "params": {"name": name, "arguments": arguments or {}}}
        self.daemon.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.daemon.proc.stdin.flush()

        def answers():
            return [a for a in (json.loads(line) for line in self.daemon.lines) if a.get("id") == request_id]
        self.daemon.wait_for(lambda: answers(), "the answer to MCP call %d" % request_id)
        result = answers()[0]["result"]
        return result["content"][0]["text"], result["isError"]

    def post(self, room_id, content):
        text, is_error = self.call("pylon_post_space_message",
                                   {"room_id": room_id, "content": content, "sender_name": "IDE"})
        assert not is_error, text
        return text

    def message_counts(self):
        """Room id -> message count, as pylon_list_spaces reports them."""
        text, is_error = self.call("pylon_list_spaces")
        assert not is_error, text
        counts = {}
        for line in text.splitlines():
            fields = line[2:].split(" | ")
            counts[fields[0]] = int(fields[-1][len("messages="):])
        return counts

    def close(self):
        self.daemon.proc.stdin.close()
        return self.daemon.finish()


class SharedRoomFile(ZervadCase):
    def data_root(self):
        return os.path.join(self.home, ".config", "Zerva")

    def stored_contents(self, room_id):
        with open(os.path.join(self.data_root(), "spaces.json")) as f:
            rooms = {room["id"]: room for room in json.load(f)}
        return [m["content"] for m in rooms[room_id]["messages"]]

    def shown_contents(self, port, room_id):
        status, _, room = request(port, "GET", "/api/zerva/spaces/" + room_id, AUTH)
        self.assertEqual(status, 200, room)
        return [m["content"] for m in room["messages"]]

    def phone_post(self, port, room_id, text):
        status, _, answer = request(port, "POST", "/api/zerva/spaces/%s/messages" % room_id, AUTH,
                                    json.dumps({"text": text}))
        self.assertEqual(status, 200, answer)

    def lease_free(self):
        with open(os.path.join(self.data_root(), "spaces.lock"), "a") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            fcntl.flock(f, fcntl.LOCK_UN)
            return True

    def test_posts_of_the_phone_and_an_ide_all_survive_and_run_in_the_gateway(self):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "agents": [member("alpha")],
                          "safetyPolicy": {"enabled": False}})
        with open(os.path.join(self.home, "room-agents.json"), "w") as f:
            json.dump({"alpha": {"reply": "alpha answered"}}, f)
        gateway, port = self.serve()
        status, _, room = request(port, "POST", "/api/zerva/spaces", AUTH,
                                  json.dumps({"name": "Shared", "member_agent_ids": ["alpha"]}))
        self.assertEqual(status, 200, room)
        room_id = room["id"]
        stream = EventStream(port, "/api/zerva/spaces/%s/stream" % room_id)
        self.addCleanup(stream.close)
        self.assertEqual(stream.event()["type"], "snapshot")
        ide = MCPPipe(self)

        def until_idle():
            events = []
            while not events or events[-1]["type"] != "room.idle":
                events.append(stream.event())
            return events

        expected = []
        for side, text in [("phone", "phone one"), ("ide", "ide one"), ("phone", "phone two"), ("ide", "ide two")]:
            if side == "phone":
                self.phone_post(port, room_id, text)
                expected.append(text)
            else:
                ide.post(room_id, text)
                expected.append("[IDE] " + text)
            # The gateway's own stream shows the IDE's post and runs its turn: one engine for both.
            events = until_idle()
            self.assertEqual(events[0]["message"]["content"], expected[-1])
            self.assertIn("alpha answered", [e["message"]["content"] for e in events if e["type"] == "message.added"])
            expected.append("alpha answered")

        self.assertEqual(self.shown_contents(port, room_id), expected)
        self.assertEqual(self.stored_contents(room_id), expected)
        self.assertEqual(ide.message_counts()[room_id], len(expected))
        with open(os.path.join(self.data_root(), "spaces.lock")) as f:
            self.assertEqual(json.load(f), {"pid": gateway.proc.pid, "role": "gateway", "program": "zervad",
                                            "port": port})
        self.assertEqual(ide.close(), 0)
        self.assertEqual(gateway.finish(signal.SIGTERM), 0)
        self.assertEqual(self.stored_contents(room_id), expected)

    def hold_lease_as_the_app(self, port):
        """Takes the data root's lease as the desktop app's gateway takes it; closing the file releases it."""
        os.makedirs(self.data_root(), exist_ok=True)
        lock = open(os.path.join(self.data_root(), "spaces.lock"), "a+")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        lock.truncate(0)
        lock.write(json.dumps({"pid": os.getpid(), "role": "gateway", "program": "zerva", "port": port}) + "\n")
        lock.flush()
        return lock

    def data_files(self):
        found = {}
        for name in sorted(os.listdir(self.data_root())):
            with open(os.path.join(self.data_root(), name), "rb") as f:
                found[name] = f.read()
        return found

    def test_zervad_refuses_to_start_beside_the_app_and_leaves_its_files_alone(self):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "agents": []})
        lock = self.hold_lease_as_the_app(free_port())
        before = self.data_files()
        gateway = self.start(["--port", str(free_port())])
        self.assertEqual(gateway.finish(), 1)
        self.assertEqual(gateway.stderr().strip().splitlines()[-1],
                         "Failed to start server: 另一个 Zerva 网关（pid %d）正在使用数据目录 %s"
                         % (os.getpid(), self.data_root()))
        self.assertNotIn("Zerva Daemon (zervad) running", gateway.stdout())
        self.assertEqual(self.data_files(), before)
        # Once the app is gone, zervad takes the data root.
        lock.close()
        gateway, _ = self.serve()
        self.assertEqual(gateway.finish(signal.SIGTERM), 0)

    def test_zervad_mcp_beside_the_app_goes_through_its_gateway_and_writes_no_room(self):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "agents": []})
        seen = []

        class AppGateway(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                seen.append((self.path, self.headers.get("Authorization")))
                body = json.dumps({"spaces": [{"id": "app-room", "name": "App", "cwd": "",
                                               "member_agent_ids": [], "message_count": 7}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AppGateway)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.hold_lease_as_the_app(server.server_address[1])
        ide = MCPPipe(self)
        self.assertEqual(ide.message_counts(), {"app-room": 7})
        self.assertEqual(seen, [("/api/zerva/spaces", "Bearer " + TOKEN)])
        self.assertEqual(ide.close(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.data_root(), "spaces.json")))

    def test_zervad_mcp_owns_the_files_only_while_no_gateway_runs(self):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "agents": []})
        ide = MCPPipe(self)
        room_id = list(ide.message_counts())[0]
        ide.post(room_id, "before the gateway")
        wait_until(self.lease_free, "zervad --mcp to give the room files up")

        gateway, port = self.serve()
        self.phone_post(port, room_id, "from the phone")
        ide.post(room_id, "while the gateway runs")
        expected = ["[IDE] before the gateway", "from the phone", "[IDE] while the gateway runs"]
        self.assertEqual(self.shown_contents(port, room_id), expected)
        self.assertEqual(self.stored_contents(room_id), expected)
        self.assertEqual(gateway.finish(signal.SIGTERM), 0)

        ide.post(room_id, "after the gateway")
        expected.append("[IDE] after the gateway")
        self.assertEqual(ide.message_counts()[room_id], len(expected))
        self.assertEqual(self.stored_contents(room_id), expected)
        self.assertEqual(ide.close(), 0)

    def test_a_gateway_starting_while_zervad_mcp_runs_turns_waits_for_them(self):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "agents": [member("alpha")],
                          "safetyPolicy": {"enabled": False}})
        with open(os.path.join(self.home, "room-agents.json"), "w") as f:
            json.dump({"alpha": {"reply": "never finished", "hang": True}}, f)
        ide = MCPPipe(self)
        room_id = list(ide.message_counts())[0]
        ide.post(room_id, "@alpha go")  # its turn runs inside zervad --mcp, which keeps the files meanwhile
        wait_until(lambda: os.path.exists(os.path.join(self.home, "room-agents.log")), "alpha to start")
        self.assertFalse(self.lease_free())

        port = free_port()
        gateway = self.start(["--port", str(port)])
        gateway.wait_for(lambda: any("等待 zervad --mcp" in line for line in gateway.lines),
                         "the gateway to wait for zervad --mcp")
        self.assertEqual(ide.close(), 0)  # its turn is interrupted and the files are given up
        gateway.banner()
        self.assertEqual(self.shown_contents(port, room_id), ["[IDE] @alpha go"])
        self.assertEqual(gateway.finish(signal.SIGTERM), 0)


class UnwrittenRooms(ZervadCase):
    def test_room_changes_that_cannot_reach_the_file_are_refused_and_not_kept(self):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "agents": [member("alpha")]})
        gateway, port = self.serve()
        status, _, room = request(port, "POST", "/api/zerva/spaces", AUTH, json.dumps({"name": "Team"}))
        self.assertEqual(status, 200, room)
        path = "/api/zerva/spaces/" + room["id"]

        def rooms():
            status, _, answer = request(port, "GET", "/api/zerva/spaces", AUTH)
            self.assertEqual(status, 200, answer)
            return sorted((r["id"], r["name"], r["message_count"]) for r in answer["spaces"])
        before = rooms()
        # A folder in the file's place: no rename replaces it, whoever runs the gateway.
        spaces = os.path.join(self.home, ".config", "Zerva", "spaces.json")
        with open(spaces) as f:
            saved = f.read()
        os.remove(spaces)
        os.makedirs(os.path.join(spaces, "in-the-way"))
        # A stop of the room, where nothing runs, writes nothing and so is no change here.
        changes = [("POST", "/api/zerva/spaces", {"name": "Lost"}), ("PATCH", path, {"name": "Lost"}),
                   ("POST", path + "/messages", {"text": "lost"}),
                   ("POST", path + "/clear", None), ("DELETE", path, None),
                   ("POST", "/api/spaces/playbook", {"room_id": room["id"], "prompt": "lost"})]
        for method, target, body in changes:
            status, _, answer = request(port, method, target, AUTH, None if body is None else json.dumps(body))
            self.assertEqual(status, 500, (method, target, answer))
            self.assertIn("协作空间未能写入磁盘", answer["error"]["message"], (method, target))
        self.assertEqual(rooms(), before)

        shutil.rmtree(spaces)
        with open(spaces, "w") as f:
            f.write(saved)
        status, _, answer = request(port, "PATCH", path, AUTH, json.dumps({"name": "Kept"}))
        self.assertEqual(status, 200, answer)
        self.assertEqual(gateway.finish(signal.SIGTERM), 0)
        _, port = self.serve()
        self.assertEqual(rooms(), sorted((i, "Kept" if i == room["id"] else n, c) for i, n, c in before))


if __name__ == "__main__":
    main(["RoomTurns", "SharedRoomFile", "UnwrittenRooms"])
