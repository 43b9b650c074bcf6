#!/usr/bin/env python3
"""End-to-end tests of the workspace routes (matrix and per-agent project lists) and the room routes with
their event stream, against the real zervad."""
# groups: Workspaces Spaces SpacesAcrossRestarts SpaceSessionIsolation
import json
import os
import re
import signal
import socket

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "WorkspaceTokenWorkspaceToken"
AUTH = {"Authorization": "Bearer " + TOKEN}


def agent(agent_id, name, **extra):
    profile = {"id": agent_id, "kind": "customAgent", "displayName": name, "enabled": True,
               "supportsWorkspaces": True}
    profile.update(extra)
    return profile


def session_file(session_id, agent_id, cwd):
    return {"id": session_id, "agentID": agent_id, "title": "t", "cwd": cwd, "model": "", "provider": "",
            "createdAt": "2025-01-01T00:00:00Z", "updatedAt": "2025-01-01T00:00:00Z", "revision": 1,
            "generation": 1, "messages": []}


class EventStream:
    """GET of a room stream on a raw socket; yields the event-stream records one by one."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                           % (path, port, TOKEN)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("stream closed before its head: %r" % self.buffer)
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        self.status = lines[0]
        self.headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}

    def record(self):
        """The next record without its blank line, or None when the server ended the stream."""
        while b"\n\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        record, self.buffer = self.buffer.split(b"\n\n", 1)
        return record.decode()

    def event(self):
        """The next event object, skipping keep-alive comments."""
        while True:
            record = self.record()
            if record is None:
                raise AssertionError("stream ended")
            if record.startswith(":"):
                continue
            assert record.startswith("data: "), record
            return json.loads(record[len("data: "):])

    def close(self):
        self.sock.close()


class Workspaces(ZervadCase):
    def setUp(self):
        super().setUp()
        self.one = os.path.join(self.home, "code", "one")
        self.two = os.path.join(self.home, "code", "Two")
        self.three = os.path.join(self.home, "code", "three")
        for folder in (self.one, self.two, self.three, os.path.join(self.home, ".codex", "PYLON")):
            os.makedirs(folder)
        remote = {"id": "ssh:dev@box", "label": "dev@box", "transport": "ssh", "endpoint": "dev@box",
                  "source": "手动添加", "sshHost": "box", "sshUser": "dev", "defaultCwd": "/srv/app"}
        self.seed_config({
            "pairingToken": TOKEN, "allowLANNoAuth": False,
            "workspaces": [self.three, self.two, "~/code/one/", self.one, os.path.join(self.home, "missing"),
                           os.path.join(self.home, ".codex", "PYLON")],
            "agents": [agent("alpha", "Alpha", defaultModel="m1", availableModels=["m1", "m2"]),
                       agent("beta", "Beta"),
                       agent("off", "Off", enabled=False),
                       agent("chatty", "Chatty", supportsWorkspaces=False),
                       agent("remote", "Remote", remoteTargets=[remote], activeRemoteTargetID="ssh:dev@box")],
        })
        sessions = os.path.join(self.home, ".config", "Zerva", "sessions")
        os.makedirs(sessions)
        for number, (agent_id, cwd) in enumerate([("alpha", self.two), ("alpha", self.two), ("beta", self.two),
                                                   ("alpha", self.three), ("off", self.one)]):
            with open(os.path.join(sessions, "s%d.json" % number), "w") as f:
                json.dump(session_file("s%d" % number, agent_id, cwd), f)
        self.ssh_log = install_failing_ssh(self.home)
        _, self.port = self.serve()

    def get(self, path):
        status, _, body = request(self.port, "GET", path, AUTH)
        self.assertEqual(status, 200, body)
        return body

    def test_matrix_lists_user_workspaces_with_per_agent_counts(self):
        self.assertEqual(request(self.port, "GET", "/api/zerva/workspaces/matrix")[0], 401)
        entries = self.get("/api/zerva/workspaces/matrix")["workspaces"]
        self.assertEqual([e["primary_path"] for e in entries], [self.two, self.three, self.one])
        top = entries[0]
        self.assertEqual(set(top), {"name", "slug", "primary_path", "total_sessions", "detected_agent_count",
                                    "shared_agent_count", "agents"})
        self.assertEqual((top["name"], top["slug"], top["total_sessions"], top["detected_agent_count"]),
                         ("Two", "Two", 3, 2))
        self.assertEqual(top["shared_agent_count"], len(top["agents"]))
        ids = [a["agent_id"] for a in top["agents"]]
        self.assertEqual(ids[:2], ["alpha", "beta"])
        self.assertNotIn("off", ids)
        self.assertNotIn("chatty", ids)
        self.assertEqual(top["agents"][0], {"agent_id": "alpha", "kind": "customAgent", "display_name": "Alpha",
                                            "default_model": "m1", "available_models": ["m1", "m2"],
                                            "session_count": 2, "has_native_sessions": False})
        self.assertEqual(entries[2]["total_sessions"], 0)  # a disabled agent's sessions do not count

    def test_project_list_of_an_agent_with_sessions_keeps_its_folders(self):
        for path in ["/api/chat/workspaces?agent=alpha", "/a/alpha/api/chat/workspaces"]:
            body = self.get(path)
            self.assertEqual([p["primary_path"] for p in body["projects"]], [self.two, self.three])
            self.assertEqual(body["default_cwd"], self.two)
            self.assertEqual((body["repos"], body["home"], body["supports_workspaces"], body["interaction_mode"],
                              body["agent_id"]), ([], "", True, "workspace", "alpha"))
            self.assertEqual(len(body), 7)

    def test_project_list_without_sessions_is_the_whole_matrix(self):
        body = self.get("/api/chat/workspaces?agent=remote&target=local")
        self.assertEqual([p["primary_path"] for p in body["projects"]], [self.two, self.three, self.one])
        self.assertEqual(body["agent_id"], "remote")

    def test_agent_without_workspaces_gets_the_chat_answer(self):
        self.assertEqual(self.get("/api/chat/workspaces?agent=chatty"),
                         {"projects": [], "repos": [], "home": "", "default_cwd": "", "supports_workspaces": False,
                          "interaction_mode": "chat"})

    def test_ssh_target_offers_its_default_folder_first(self):
        body = self.get("/api/chat/workspaces?agent=remote")
        self.assertEqual(body["default_cwd"], "/srv/app")
        self.assertEqual(body["projects"], [{
            "name": "app", "slug": "app", "primary_path": "/srv/app", "total_sessions": 0,
            "detected_agent_count": 1, "shared_agent_count": 1, "remote_host": "dev@box",
            "agents": [{"agent_id": "remote", "kind": "customAgent", "display_name": "Remote",
                        "default_model": body["projects"][0]["agents"][0]["default_model"],
                        "available_models": body["projects"][0]["agents"][0]["available_models"],
                        "session_count": 0, "has_native_sessions": False}]}])
        self.assertEqual(body["remote_target"]["id"], "ssh:dev@box")
        calls = read_lines(self.ssh_log)
        self.assertEqual(len(calls), 1)
        self.assertTrue(calls[0].startswith("-o BatchMode=yes -o ConnectTimeout=3 -o StrictHostKeyChecking=accept-new "
                                            "dev@box { ls -d "), calls)
        self.get("/api/chat/workspaces?agent=remote")  # a failed probe is not remembered
        self.assertEqual(len(read_lines(self.ssh_log)), 2)
        self.assertEqual((body["interaction_mode"], body["supports_workspaces"]), ("workspace", True))
        self.assertNotIn("agent_id", body)


class Spaces(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False})
        _, self.port = self.serve()

    def call(self, method, path, body=None):
        data = body if isinstance(body, str) or body is None else json.dumps(body)
        status, _, answer = request(self.port, method, path, AUTH, data)
        return status, answer

    def create(self, body):
        status, room = self.call("POST", "/api/zerva/spaces", body)
        self.assertEqual(status, 200, room)
        return room

    def test_create_read_change_list_and_delete(self):
        status, listing = self.call("GET", "/api/zerva/spaces")
        self.assertEqual(status, 200)
        self.assertEqual([s["name"] for s in listing["spaces"]], ["全能 AI 协作空间"])  # a room always exists
        for body in [None, "not json", {"name": 5, "max_auto_hops": "7", "member_agent_ids": ["a", 3]}]:
            room = self.create(body)
            self.assertEqual((room["name"], room["cwd"], room["member_agent_ids"], room["allow_agent_handoff"],
                              room["max_auto_hops"], room["messages"], room["live_agents"], room["is_running"]),
                             ("新建协作空间", "", [], True, 12, [], [], False))
            self.assertEqual(room["workspace_mode"], "pylon_isolated")

        room = self.create({"name": " Team ", "cwd": "~/proj/", "member_agent_ids": ["a", "", "b", "a"],
                            "max_auto_hops": 80})
        self.assertEqual((room["name"], room["cwd"], room["member_agent_ids"], room["max_auto_hops"]),
                         ("Team", os.path.join(self.home, "proj"), ["a", "b"], 50))
        self.assertEqual((room["workspace_mode"], room["workspace_label"]), ("custom", "proj"))
        path = "/api/zerva/spaces/" + room["id"]

        status, changed = self.call("PATCH", path, {"allow_agent_handoff": False})
        self.assertEqual(status, 200)
        self.assertEqual({k: v for k, v in changed.items() if k != "updated_at"},
                         {**{k: v for k, v in room.items() if k != "updated_at"}, "allow_agent_handoff": False})
        self.assertEqual(self.call("GET", path + "/"), (200, self.call("GET", path)[1]))
        # Only a JSON boolean is a flag: 1 leaves the setting as it was.
        status, same = self.call("PATCH", path, {"allow_agent_handoff": 1})
        self.assertEqual((status, same["allow_agent_handoff"]), (200, False))

        status, listing = self.call("GET", "/api/zerva/spaces")
        self.assertEqual(len(listing["spaces"]), 5)
        summary = next(s for s in listing["spaces"] if s["id"] == room["id"])
        self.assertEqual(set(summary), {"id", "name", "cwd", "workspace_mode", "workspace_label",
                                        "agent_pylon_workspaces", "member_agent_ids", "allow_agent_handoff",
                                        "max_auto_hops", "message_count", "last_message", "is_running",
                                        "live_count", "updated_at"})
        self.assertEqual(self.call("DELETE", path), (200, {"ok": True}))
        self.assertEqual(self.call("DELETE", path), (404, {"error": {"message": "Space not found"}}))

    def test_messages_stop_clear_and_unknown_rooms(self):
        room = self.create({"name": "Chat"})
        path = "/api/zerva/spaces/" + room["id"]
        status, posted = self.call("POST", path + "/messages", {"text": "  hello  ", "target_agent_ids": ["a"]})
        self.assertEqual(status, 200)
        self.assertEqual((posted["ok"], posted["targets"]), (True, []))
        self.assertEqual((posted["message"]["content"], posted["message"]["sender_type"],
                          posted["message"]["sender_name"]), ("hello", "user", "你"))
        bad = (400, {"error": {"message": "Empty message or invalid space"}})
        self.assertEqual(self.call("POST", path + "/messages", {"text": " \t "}), bad)
        self.assertEqual(self.call("POST", "/api/zerva/spaces/nope/messages", {"text": "hi"}), bad)

        # Nothing ran in the room: the stop leaves no notice.
        self.assertEqual(self.call("POST", path + "/stop"), (200, {"ok": True}))
        self.assertEqual([m["content"] for m in self.call("GET", path)[1]["messages"]], ["hello"])
        status, cleared = self.call("POST", path + "/clear")
        self.assertEqual((status, cleared["messages"], cleared["name"]), (200, [], "Chat"))

        missing = (404, {"error": {"message": "Space not found"}})
        for method, suffix in [("GET", ""), ("PATCH", ""), ("DELETE", ""), ("POST", "/clear"), ("GET", "/stream")]:
            self.assertEqual(self.call(method, "/api/zerva/spaces/nope" + suffix, {}), missing, (method, suffix))
        self.assertEqual(self.call("POST", "/api/zerva/spaces/nope/stop"), (200, {"ok": True}))
        for method, suffix in [("PUT", ""), ("POST", "/messages/extra"), ("GET", "/messages"), ("POST", "/other")]:
            status, answer = self.call(method, path + suffix, {"text": "x"})
            self.assertEqual(status, 404, (method, suffix))
            self.assertTrue(answer["error"]["message"].startswith("Not found: "), answer)

    def test_stream_sends_snapshot_then_events_and_ends_when_the_room_is_deleted(self):
        room = self.create({"name": "Live"})
        path = "/api/zerva/spaces/" + room["id"]
        stream = EventStream(self.port, path + "/stream")
        try:
            self.assertIn(" 200 ", stream.status + " ")
            self.assertEqual(stream.headers["content-type"], "text/event-stream; charset=utf-8")
            self.assertEqual(stream.headers["cache-control"], "no-cache")
            snapshot = stream.event()
            self.assertEqual((snapshot["type"], snapshot["room"]["id"], snapshot["room"]["messages"]),
                             ("snapshot", room["id"], []))

            self.call("POST", path + "/messages", {"text": "ping"})
            added = stream.event()
            self.assertEqual((added["type"], added["room_id"], added["message"]["content"]),
                             ("message.added", room["id"], "ping"))

            self.call("PATCH", path, {"name": "Renamed"})
            changed = stream.event()
            self.assertEqual((changed["type"], changed["room"]["name"]), ("snapshot", "Renamed"))

            self.assertEqual(self.call("DELETE", path), (200, {"ok": True}))
            idle = stream.event()
            self.assertEqual((idle["type"], idle["room_id"], idle["is_running"]), ("room.idle", room["id"], False))
            self.assertIsNone(stream.record())  # the server ended the stream
        finally:
            stream.close()

    def test_a_reader_that_leaves_does_not_stop_the_others(self):
        room = self.create({"name": "Two readers"})
        path = "/api/zerva/spaces/" + room["id"]
        first, second = EventStream(self.port, path + "/stream"), EventStream(self.port, path + "/stream")
        try:
            self.assertEqual(first.event()["type"], "snapshot")
            self.assertEqual(second.event()["type"], "snapshot")
            first.close()
            self.call("POST", path + "/messages", {"text": "still"})
            self.assertEqual(second.event()["message"]["content"], "still")
            self.assertEqual(self.call("GET", "/health")[0], 200)
        finally:
            first.close()
            second.close()


class SpacesAcrossRestarts(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False})
        self.root = os.path.join(self.home, ".config", "Zerva")

    def call(self, port, method, path, body=None):
        status, _, answer = request(port, method, path, AUTH, None if body is None else json.dumps(body))
        return status, answer

    def test_a_posted_message_reaches_the_stream_and_the_room_survives_a_restart(self):
        daemon, port = self.serve()
        status, room = self.call(port, "POST", "/api/zerva/spaces", {"name": "Durable", "member_agent_ids": ["a"]})
        self.assertEqual(status, 200)
        path = "/api/zerva/spaces/" + room["id"]
        stream = EventStream(port, path + "/stream")
        try:
            self.assertEqual(stream.event()["type"], "snapshot")
            status, posted = self.call(port, "POST", path + "/messages", {"text": "活下来 @a"})
            self.assertEqual(status, 200)
            added = stream.event()
            self.assertEqual((added["type"], added["message"]["id"], added["message"]["content"]),
                             ("message.added", posted["message"]["id"], "活下来 @a"))
            self.assertEqual(daemon.finish(signal.SIGTERM), 0)
            self.assertIsNone(stream.record())  # the stream ends with the gateway
        finally:
            stream.close()
        with open(os.path.join(self.root, "spaces.json")) as f:
            self.assertIn(room["id"], [r["id"] for r in json.load(f)])
        self.assertEqual(os.stat(os.path.join(self.root, "spaces.json")).st_mode & 0o777, 0o600)

        _, port = self.serve()
        status, again = self.call(port, "GET", path)
        self.assertEqual(status, 200)
        self.assertEqual((again["name"], again["member_agent_ids"], [m["content"] for m in again["messages"]]),
                         ("Durable", ["a"], ["活下来 @a"]))
        self.assertEqual(again["messages"][0], posted["message"])
        listed = {s["id"]: s for s in self.call(port, "GET", "/api/zerva/spaces")[1]["spaces"]}
        self.assertEqual((listed[room["id"]]["message_count"], listed[room["id"]]["last_message"]), (1, "活下来 @a"))
        stream = EventStream(port, path + "/stream")
        try:
            self.assertEqual(stream.event()["room"]["messages"], again["messages"])
        finally:
            stream.close()

    def test_an_unreadable_rooms_file_is_kept_aside_with_one_warning(self):
        os.makedirs(self.root, exist_ok=True)
        with open(os.path.join(self.root, "spaces.json"), "w") as f:
            f.write('[{"id": "half a room"')
        daemon, port = self.serve()
        listed = self.call(port, "GET", "/api/zerva/spaces")[1]["spaces"]
        self.assertEqual([s["name"] for s in listed], ["全能 AI 协作空间"])
        backups = [n for n in os.listdir(self.root) if re.fullmatch(r"spaces\.json\.bak\.\d+", n)]
        self.assertEqual(len(backups), 1, os.listdir(self.root))
        with open(os.path.join(self.root, backups[0])) as f:
            self.assertEqual(f.read(), '[{"id": "half a room"')
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)
        warnings = [l for l in daemon.stdout().splitlines() if backups[0] in l]
        self.assertEqual(len(warnings), 1, daemon.stdout())
        self.assertIn("[Space]", warnings[0])


def stored_session(sid, title="", cwd="/work/proj", first_user="hello"):
    s = session_file(sid, "codex", cwd)
    s["title"] = title
    s["messages"] = [{"id": sid + "-m0", "role": "assistant", "content": "你正在多 AI 群聊协作空间",
                      "createdAt": "2025-01-01T00:00:00Z"},
                     {"id": sid + "-m1", "role": "user", "content": first_user,
                      "createdAt": "2025-01-01T00:00:01Z"}]
    return s


class SpaceSessionIsolation(ZervadCase):
    def test_room_sessions_are_hidden_from_the_list_and_the_search(self):
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False})
        root = os.path.join(self.home, ".config", "Zerva")
        os.makedirs(os.path.join(root, "sessions"))
        sessions = [stored_session("visible-1", title="find item"),
                    stored_session("space-turn", title="find item"),
                    stored_session("agent-own-7", title="find item registered"),
                    stored_session("in-pylon", title="find item", cwd=os.path.join(self.home, ".codex/PYLON/")),
                    stored_session("titled", title="空间 · find item"),
                    stored_session("prompted", title="find item", first_user="协作空间「Team」find item")]
        for s in sessions:
            with open(os.path.join(root, "sessions", s["id"] + ".json"), "w") as f:
                json.dump(s, f)
        with open(os.path.join(root, "space_hidden_sessions.json"), "w") as f:
            json.dump(["agent-own-7"], f)
        _, port = self.serve()

        status, _, listing = request(port, "GET", "/api/sessions?agent=codex", AUTH)
        self.assertEqual(status, 200)
        self.assertEqual([s["id"] for s in listing["sessions"]], ["visible-1"])
        status, _, found = request(port, "GET", "/api/sessions/search?agent=codex&q=find", AUTH)
        self.assertEqual(status, 200)
        self.assertEqual([r["session_id"] for r in found["results"]], ["visible-1"])


if __name__ == "__main__":
    main([Workspaces, Spaces, SpacesAcrossRestarts, SpaceSessionIsolation])
