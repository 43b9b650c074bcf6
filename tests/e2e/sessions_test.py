#!/usr/bin/env python3
"""End-to-end tests of the session routes of the real zervad: rename and delete with revision checks, the
paged messages, the session list and its paging, search, and the creation defaults of each kind of agent.
Sessions are seeded as session files in the temporary HOME before the daemon starts, or created through
POST /api/chat/sessions."""
# groups: SessionMutations SessionMessages SessionListing SessionCreation DamagedSessionFiles
import json
import os
import shutil
import signal
import tempfile
import time
import unittest
import urllib.parse

from zerva_e2e import *  # noqa: F401,F403

SESSION_KEYS = {"stored_session_id", "id", "title", "cwd", "updated_at", "message_count", "provider", "model"}


def stamp(second):
    """An ISO-8601 whole-second UTC date, `second` seconds after a fixed moment."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1_750_000_000 + second))


def message(mid, role, second, content=None, **extra):
    m = {"id": mid, "role": role, "content": content if content is not None else "text " + mid,
         "createdAt": stamp(second)}
    m.update(extra)
    return m


def session(sid, second, agent="codex", title="", cwd="/work/proj", messages=(), revision=1, generation=1,
            external=None):
    s = {"id": sid, "agentID": agent, "title": title, "cwd": cwd, "model": "m1", "provider": agent,
         "createdAt": stamp(0), "updatedAt": stamp(second), "revision": revision, "generation": generation,
         "messages": list(messages)}
    if external is not None:
        s["externalSessionID"] = external
    return s


class SessionsCase(unittest.TestCase):
    """One daemon per group over a HOME seeded with `config`, `sessions` and the session folder's
    `raw_files` (name -> text) (class attributes)."""
    config = None
    sessions = ()
    raw_files = {}

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="zervad-e2e-sessions-")
        root = os.path.join(cls.home, ".config", "Zerva")
        os.makedirs(os.path.join(root, "sessions"))
        if cls.config is not None:
            with open(os.path.join(root, "config.json"), "w") as f:
                json.dump(cls.config, f)
        for s in cls.sessions:
            with open(os.path.join(root, "sessions", s["id"] + ".json"), "w") as f:
                json.dump(s, f)
        for name, text in cls.raw_files.items():
            with open(os.path.join(root, "sessions", name), "w") as f:
                f.write(text)
        cls.daemon, cls.port, cls.token = start_shared_daemon(cls.home)
        cls.sessions_dir = os.path.join(root, "sessions")

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.finish(signal.SIGTERM)
        shutil.rmtree(cls.home, ignore_errors=True)
        assert code == 0, code

    def call(self, method, path, body=None, agent="codex", target=None):
        headers = {"Authorization": "Bearer " + self.token}
        if agent:
            headers["x-zerva-agent"] = agent
        if target:
            headers["x-zerva-target"] = target
        payload = body if isinstance(body, (str, type(None))) else json.dumps(body)
        return request(self.port, method, path, headers, payload)

    def stored(self, sid):
        path = os.path.join(self.sessions_dir, sid + ".json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)


class SessionMutations(SessionsCase):
    sessions = [session("ren-1", 10, title="old", revision=4, generation=2),
                session("del-1", 11, revision=3, generation=5),
                session("snap-1", 12, revision=7, generation=3)]

    def conflict(self, revision, generation):
        return {"error": {"message": "Revision conflict"}, "runtime_revision": revision,
                "runtime_generation": generation}

    def test_rename_checks_the_counters_it_is_given(self):
        # A stale revision, then a stale generation: nothing changes.
        for body in [{"title": "stale", "expected_revision": 3},
                     {"title": "stale", "expected_revision": 4, "expected_generation": 1}]:
            status, _, answer = self.call("PATCH", "/api/sessions/ren-1", body)
            self.assertEqual((status, answer), (409, self.conflict(4, 2)), body)
            self.assertEqual(self.stored("ren-1")["title"], "old")
            self.assertEqual(self.stored("ren-1")["revision"], 4)

        status, _, answer = self.call("PATCH", "/api/sessions/ren-1",
                                      {"title": "  new title  ", "expected_revision": 4, "expected_generation": 2})
        self.assertEqual(status, 200)
        self.assertEqual(set(answer), SESSION_KEYS)
        self.assertEqual((answer["id"], answer["stored_session_id"], answer["title"]), ("ren-1", "ren-1", "new title"))
        self.assertEqual(self.stored("ren-1")["revision"], 5)

        # A revision sent as a string counts as missing.
        status, _, answer = self.call("PATCH", "/api/sessions/ren-1", {"title": "again", "expected_revision": "4"})
        self.assertEqual(status, 200)
        self.assertEqual(self.stored("ren-1")["title"], "again")
        # The old counters are stale now.
        status, _, answer = self.call("PATCH", "/api/sessions/ren-1", {"title": "late", "expected_revision": 5})
        self.assertEqual((status, answer), (409, self.conflict(6, 2)))
        self.assertEqual(self.stored("ren-1")["title"], "again")

    def test_delete_checks_the_counters_it_is_given(self):
        for query in ["?expected_revision=2", "?expected_revision=3&expected_generation=4"]:
            status, _, answer = self.call("DELETE", "/api/sessions/del-1" + query)
            self.assertEqual((status, answer), (409, self.conflict(3, 5)), query)
            self.assertIsNotNone(self.stored("del-1"))
        status, _, answer = self.call("DELETE", "/api/sessions/del-1?expected_revision=3&expected_generation=5")
        self.assertEqual((status, answer), (200, {"ok": True}))
        self.assertIsNone(self.stored("del-1"))
        status, _, answer = self.call("DELETE", "/api/sessions/del-1")
        self.assertEqual((status, answer), (404, {"error": {"message": "Session not found"}}))

    def test_unsafe_and_unknown_ids(self):
        invalid = {"error": {"message": "Invalid session_id"}}
        for raw in ["a..b", "a%5Cb", "%20", "x" * 257]:
            for method, suffix, body in [("PATCH", "", {"title": "t"}), ("DELETE", "", None),
                                         ("GET", "/messages", None), ("GET", "/mutation-snapshot", None),
                                         ("GET", "/queue", None)]:
                status, _, answer = self.call(method, "/api/sessions/" + raw + suffix, body)
                self.assertEqual((status, answer), (400, invalid), (method, raw, suffix))
        not_found = {"error": {"message": "Session not found"}}
        for method, suffix, body in [("PATCH", "", {"title": "t"}), ("DELETE", "", None),
                                     ("GET", "/messages", None), ("GET", "/mutation-snapshot", None)]:
            status, _, answer = self.call(method, "/api/sessions/nobody" + suffix, body)
            self.assertEqual((status, answer), (404, not_found), (method, suffix))
        self.assertFalse(os.path.exists(os.path.join(self.sessions_dir, "nobody.json")))
        # GET on the bare session path is no route here; the chain ends in its 404.
        status, _, answer = self.call("GET", "/api/sessions/snap-1")
        self.assertEqual((status, answer), (404, {"error": {"message": "Not found: /api/sessions/snap-1"}}))

    def test_snapshot_and_queue(self):
        status, _, answer = self.call("GET", "/api/sessions/snap-1/mutation-snapshot")
        self.assertEqual((status, answer), (200, {"runtime_revision": 7, "runtime_generation": 3}))
        status, _, answer = self.call("GET", "/a/codex/api/sessions/snap-1/queue", agent=None)
        self.assertEqual((status, answer), (200, {"session_id": "snap-1", "queued_prompts": [],
                                                  "desktop_running": False}))


class SessionMessages(SessionsCase):
    sessions = [session("msg-1", 10, messages=[message("m%d" % i, "user" if i % 2 == 0 else "assistant", i)
                                               for i in range(5)]),
                session("shape-1", 11, messages=[
                    message("u", "user", 1, "hello"),
                    message("r", "reasoning", 2, "thinking", reasoning=""),
                    message("a", "assistant", 3, "answer", reasoning="why"),
                    message("t", "tool", 4, "ran", toolName="", toolStatus="completed", toolCallID="call-9"),
                    message("s", "system", 5, "note", toolName="bash")]),
                session("empty-1", 12)]

    def page(self, query):
        status, _, answer = self.call("GET", "/api/sessions/msg-1/messages" + query)
        self.assertEqual(status, 200, query)
        return [m["id"] for m in answer["messages"]], answer["pagination"]

    def test_paging(self):
        cases = [("", ["m0", "m1", "m2", "m3", "m4"], "oldest"),
                 ("?limit=2", ["m0", "m1"], "oldest"),
                 ("?limit=2&offset=3", ["m3", "m4"], "oldest"),
                 ("?limit=2&order=latest", ["m3", "m4"], "latest"),
                 ("?limit=2&offset=1&order=LaTeSt", ["m2", "m3"], "latest"),
                 ("?limit=0&order=latest", ["m4"], "latest"),
                 ("?limit=0", ["m0"], "oldest"),
                 ("?limit=-5&offset=-2", ["m0"], "oldest"),
                 ("?limit=abc&offset=1x", ["m0", "m1", "m2", "m3", "m4"], "oldest"),
                 ("?offset=9", [], "oldest"),
                 ("?offset=9&order=latest", [], "latest"),
                 ("?order=newest&limit=1", ["m0"], "oldest")]
        for query, ids, order in cases:
            self.assertEqual(self.page(query), (ids, {"order": order, "total": 5}), query)

    def test_message_dictionaries(self):
        status, _, answer = self.call("GET", "/api/sessions/shape-1/messages")
        self.assertEqual(status, 200)
        by_id = {m["id"]: m for m in answer["messages"]}
        base = {"id", "role", "content", "text", "timestamp"}
        self.assertEqual(by_id["u"], {"id": "u", "role": "user", "content": "hello", "text": "hello",
                                      "timestamp": stamp(1)})
        self.assertEqual(set(by_id["r"]), base)  # an empty reasoning is left out
        self.assertEqual(by_id["a"]["reasoning"], "why")
        self.assertEqual(set(by_id["t"]), base | {"tool_name", "tool_status"})  # no call id
        self.assertEqual((by_id["t"]["tool_name"], by_id["t"]["tool_status"]), ("", "completed"))
        self.assertEqual(set(by_id["s"]), base | {"tool_name"})
        self.assertEqual([m["role"] for m in answer["messages"]], ["user", "reasoning", "assistant", "tool", "system"])

    def test_empty_and_unknown_sessions(self):
        status, _, answer = self.call("GET", "/api/sessions/empty-1/messages")
        self.assertEqual((status, answer), (200, {"messages": [], "pagination": {"order": "oldest", "total": 0}}))
        status, _, answer = self.call("GET", "/api/sessions/none-such/messages")
        self.assertEqual((status, answer), (404, {"error": {"message": "Session not found"}}))


MIXED = session("mixed-1", 10, messages=[
    message("m0", "user", 1, "first question"),
    dict(message("m1", "assistant", 2), role=5),
    message("m2", "assistant", 3, "an answer"),
    dict(message("m3", "user", 4), createdAt="2025-06-15T23:06:44.250+08:00"),
    dict(message("m4", "user", 5), createdAt="15/06/2025 15:06")])


class DamagedSessionFiles(SessionsCase):
    """A message of another shape or with a date no form reads is left out and said; the rest loads."""
    raw_files = {"mixed-1.json": json.dumps(MIXED, indent=2), "broken.json": '{"id": "broken", '}
    sessions = [session("fine-1", 11, messages=[message("f0", "user", 1)])]

    def file_text(self, name):
        with open(os.path.join(self.sessions_dir, name)) as f:
            return f.read()

    def test_the_good_messages_load_each_file_is_said_once_and_its_bytes_are_kept(self):
        status, _, answer = self.call("GET", "/api/sessions/mixed-1/messages")
        self.assertEqual(status, 200, answer)
        self.assertEqual([m["id"] for m in answer["messages"]], ["m0", "m2", "m3"])
        # A fraction and an offset are read, and given back in the gateway's own form.
        self.assertEqual(answer["messages"][2]["timestamp"], "2025-06-15T15:06:44Z")
        status, _, listing = self.call("GET", "/api/sessions?limit=10")
        self.assertEqual(status, 200, listing)
        self.assertEqual([(s["id"], s["message_count"]) for s in listing["sessions"]], [("fine-1", 1), ("mixed-1", 3)])

        lines = self.daemon.stdout().splitlines()
        mixed = [l for l in lines if "mixed-1.json" in l]
        self.assertEqual(len(mixed), 1, lines)
        self.assertIn("mixed-1.json 中有 2 条消息无法读取", mixed[0])
        self.assertIn('messages[1]: key "role"', mixed[0])
        self.assertIn('messages[4]: key "createdAt": not an ISO-8601 date: 15/06/2025 15:06', mixed[0])
        broken = [l for l in lines if "broken.json" in l]
        self.assertEqual(len(broken), 1, lines)
        self.assertIn("broken.json 无法读取（not JSON）", broken[0])

        # Untouched until a change is stored; the change keeps the original bytes beside the file first.
        self.assertEqual(self.file_text("mixed-1.json"), self.raw_files["mixed-1.json"])
        status, _, answer = self.call("PATCH", "/api/sessions/mixed-1", {"title": "renamed"})
        self.assertEqual(status, 200, answer)
        backups = [n for n in os.listdir(self.sessions_dir) if n.startswith("mixed-1.json.bak.")]
        self.assertEqual(len(backups), 1, os.listdir(self.sessions_dir))
        self.assertEqual(self.file_text(backups[0]), self.raw_files["mixed-1.json"])
        rewritten = self.stored("mixed-1")
        self.assertEqual(([m["id"] for m in rewritten["messages"]], rewritten["title"]), (["m0", "m2", "m3"], "renamed"))
        self.assertEqual(self.file_text("broken.json"), self.raw_files["broken.json"])


def substantive(sid, second, **kw):
    return session(sid, second, messages=[message(sid + "-m", "user", 1)], **kw)


class SessionListing(SessionsCase):
    sessions = ([substantive("list-%02d" % i, 100 + i, title="Item %d" % i, cwd="/work/a" if i % 2 else "/work/b")
                 for i in range(7)] +
                [session("blank-1", 300),  # empty: hidden while substantive sessions exist
                 session("bumped-1", 50, revision=2, title="Bumped"),
                 session("ext-1", 40, external="native-1", title="Continued"),
                 substantive("space-room-1", 400, title="Room turn"),
                 substantive("hid-ext", 401, title="Room by external", external="space-x"),
                 substantive("other-agent", 402, agent="claude", title="Item for claude"),
                 session("chat-1", 10, agent="ollama", title="plain chat", cwd=""),
                 session("chat-2", 20, agent="ollama", title="plain chat two", cwd="")])

    def listing(self, query="", agent="codex"):
        status, _, answer = self.call("GET", "/api/sessions" + query, agent=agent)
        self.assertEqual(status, 200, query)
        return [s["id"] for s in answer["sessions"]], answer["total"], answer["has_more"], answer

    def test_list_shows_substantive_sessions_newest_first_and_hides_rooms(self):
        ids, total, more, answer = self.listing()
        expected = ["list-%02d" % i for i in range(6, -1, -1)] + ["bumped-1", "ext-1"]
        self.assertEqual((ids, total, more), (expected, 9, False))
        for s in answer["sessions"]:
            self.assertEqual(set(s), SESSION_KEYS)
        by_id = {s["id"]: s for s in answer["sessions"]}
        self.assertEqual(by_id["list-03"]["message_count"], 1)
        self.assertEqual(by_id["ext-1"]["message_count"], 1)  # no messages: the revision stands in
        self.assertEqual(by_id["bumped-1"]["message_count"], 0)
        self.assertEqual(by_id["list-03"]["updated_at"], stamp(103))
        # The chat path answers the same list.
        status, _, chat = self.call("GET", "/api/chat/sessions")
        self.assertEqual((status, chat), (200, answer))

    def test_paging_and_has_more(self):
        cases = [("?limit=4", ["list-06", "list-05", "list-04", "list-03"], True),
                 ("?limit=4&offset=4", ["list-02", "list-01", "list-00", "bumped-1"], True),
                 ("?limit=4&offset=8", ["ext-1"], False),
                 ("?limit=0&offset=2", ["list-04"], True),
                 ("?limit=-3&offset=-9", ["list-06"], True),
                 ("?offset=9", [], False),
                 ("?offset=99", [], False)]
        for query, ids, more in cases:
            got_ids, total, got_more, _ = self.listing(query)
            self.assertEqual((got_ids, total, got_more), (ids, 9, more), query)

    def test_folder_prefix_and_agents_without_workspaces(self):
        ids, total, _, _ = self.listing("?cwd_prefix=" + urllib.parse.quote("/work/a/"))
        self.assertEqual((ids, total), (["list-05", "list-03", "list-01"], 3))
        # All of ollama's sessions are empty, so all are shown; the prefix is ignored.
        ids, total, _, _ = self.listing("?cwd_prefix=/nowhere", agent="ollama")
        self.assertEqual((ids, total), (["chat-2", "chat-1"], 2))

    def test_search(self):
        def search(query, agent="codex"):
            status, _, answer = self.call("GET", "/api/sessions/search" + query, agent=agent)
            self.assertEqual(status, 200, query)
            return answer["results"]

        expected = [{"session_id": "list-03", "title": "Item 3", "snippet": "text list-03-m",
                     "updated_at": stamp(103), "cwd": "/work/a"}]
        self.assertEqual(search("?q=item%203"), expected)
        self.assertEqual(search("?q=item+3"), expected)  # a form's space
        self.assertEqual(search("?q=" + urllib.parse.quote(" ITEM 3 \n")), expected)
        self.assertEqual([r["session_id"] for r in search("?q=item&limit=3")], ["list-06", "list-05", "list-04"])
        # Room sessions never appear, whether by id or by external id; other agents' sessions neither.
        self.assertEqual([r["session_id"] for r in search("?q=room")], [])
        self.assertEqual(len(search("?q=item")), 7)
        self.assertEqual(search("?q=%20%20"), [])
        self.assertEqual(search(""), [])
        self.assertEqual([r["session_id"] for r in search("?q=chat", agent="ollama")], ["chat-2", "chat-1"])


class SessionCreation(SessionsCase):
    # A codex profile with an ssh target; ollama keeps its built-in profile (no workspaces).
    config = {"agents": [{"id": "codex", "kind": "codex", "displayName": "Codex", "enabled": True,
                          "defaultModel": "gpt-5-codex", "apiKey": "sk-secret-never-shown",
                          "remoteTargets": [
                              {"id": "ssh:dev@box", "label": "box", "transport": "ssh", "endpoint": "dev@box",
                               "source": "手动添加", "sshHost": "box", "sshUser": "dev",
                               "defaultCwd": "~/remote/proj"},
                              {"id": "ssh:bare", "label": "bare", "transport": "ssh", "endpoint": "bare",
                               "source": "手动添加", "sshHost": "bare"}]}]}

    def create(self, body, agent="codex", target=None, path="/api/chat/sessions"):
        status, _, answer = self.call("POST", path, body, agent=agent, target=target)
        self.assertEqual(status, 200, (body, agent, target))
        self.assertEqual(set(answer), SESSION_KEYS)
        stored = self.stored(answer["id"])
        self.assertIsNotNone(stored)
        self.assertEqual(stored["agentID"], agent or "codex")
        return answer

    def test_folders_per_kind_of_agent(self):
        home = self.home
        cases = [({}, "codex", None, home),
                 ({"cwd": " \n "}, "codex", None, home),
                 ({"cwd": 42}, "codex", None, home),
                 ("not json", "codex", None, home),
                 ({"cwd": " /srv/app \n"}, "codex", None, "/srv/app"),
                 ({"cwd": "~/proj"}, "codex", None, home + "/proj"),
                 ({"cwd": "/srv/app"}, "ollama", None, ""),
                 ({}, "ollama", None, ""),
                 ({}, "codex", "ssh:dev@box", "~/remote/proj"),
                 ({"cwd": "~/there"}, "codex", "ssh:dev@box", "~/there"),
                 ({}, "codex", "ssh:bare", "~")]
        for body, agent, target, cwd in cases:
            answer = self.create(body, agent, target)
            self.assertEqual(answer["cwd"], cwd, (body, agent, target))
            self.assertEqual(answer["title"], "")
            self.assertEqual(answer["provider"], agent)
            self.assertEqual(answer["message_count"], 0)
            self.assertEqual(answer["stored_session_id"], answer["id"])

    def test_model_and_agent_and_listing(self):
        answer = self.create({"cwd": "/srv/listed"})
        self.assertEqual(answer["model"], "gpt-5-codex")
        self.assertEqual(self.stored(answer["id"])["revision"], 1)
        status, _, prefixed = self.call("POST", "/a/codex/api/chat/sessions", {"cwd": "/srv/x"}, agent=None)
        self.assertEqual(status, 200)
        self.assertEqual(self.stored(prefixed["id"])["agentID"], "codex")
        # POST /api/sessions is not the creation route.
        status, _, body = self.call("POST", "/api/sessions", {})
        self.assertEqual((status, body), (404, {"error": {"message": "Not found: /api/sessions"}}))
        status, _, listing = self.call("GET", "/api/sessions?cwd_prefix=/srv/listed")
        self.assertEqual([s["id"] for s in listing["sessions"]], [answer["id"]])
        # A remote agent's listing holds its stored sessions only, and the key is never on the wire.
        status, _, remote = self.call("GET", "/api/sessions", target="ssh:dev@box")
        self.assertEqual(status, 200)
        self.assertNotIn("sk-secret-never-shown", json.dumps(remote) + json.dumps(listing))
        self.assertNotIn("sk-secret-never-shown", self.daemon.stdout() + self.daemon.stderr())


if __name__ == "__main__":
    main([SessionMutations, SessionMessages, SessionListing, SessionCreation])
