#!/usr/bin/env python3
"""End-to-end tests of the agents' own histories through the real zervad: Claude Code transcripts and a
Codex thread database with its rollouts, written into the temporary HOME before the daemon starts, appear
in the session list, are found by search, load their messages, fold with stored sessions that continue
them, report a desktop session that is still running, and are left byte for byte as they were."""
# groups: NativeClaude NativeCodex NativeLargeClaude
import json
import os
import signal
import sqlite3
import shutil
import tempfile
import time
import unittest
import urllib.parse

from zerva_e2e import *  # noqa: F401,F403


def write_jsonl(path, records):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")


def set_age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t))


def tree_state(root):
    """Every file under root with its bytes and exact modification time, and every folder's entries.
    The agent's "PYLON" folder is the gateway's own room workspace (made when the agent works in a room),
    so it is left out."""
    state = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != "PYLON"]
        state[folder] = sorted(dirs + files)
        for name in files:
            p = os.path.join(folder, name)
            with open(p, "rb") as f:
                state[p] = (f.read(), os.stat(p).st_mtime_ns)
    return state


class NativeCase(unittest.TestCase):
    agent = None

    @classmethod
    def prepare(cls, home):
        pass

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="zervad-e2e-native-")
        cls.sessions_dir = os.path.join(cls.home, ".config", "Zerva", "sessions")
        os.makedirs(cls.sessions_dir)
        cls.prepare(cls.home)
        cls.agent_files = os.path.join(cls.home, "." + cls.agent_folder)
        cls.before = tree_state(cls.agent_files)
        cls.daemon, cls.port, cls.token = start_shared_daemon(cls.home)

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.finish(signal.SIGTERM)
        shutil.rmtree(cls.home, ignore_errors=True)
        assert code == 0, code

    def get(self, path):
        status, _, answer = request(self.port, "GET", path,
                                    {"Authorization": "Bearer " + self.token, "x-zerva-agent": self.agent})
        self.assertEqual(status, 200, (path, answer))
        return answer

    def listed(self, query=""):
        return self.get("/api/sessions" + query)["sessions"]

    def messages(self, sid):
        return [(m["role"], m["content"]) for m in self.get("/api/sessions/%s/messages" % sid)["messages"]]

    def test_zz_agent_files_unchanged(self):
        self.listed()
        self.get("/api/sessions/search?q=a")
        self.assertEqual(tree_state(self.agent_files), self.before)


class NativeClaude(NativeCase):
    agent = "claude-code"
    agent_folder = "claude"

    @classmethod
    def prepare(cls, home):
        projects = os.path.join(home, ".claude", "projects")
        cls.fix_bug = os.path.join(projects, "-w-app", "c-fix.jsonl")
        write_jsonl(cls.fix_bug, [
            {"type": "user", "cwd": "/w/app", "timestamp": "2025-03-01T10:00:00Z",
             "message": {"role": "user", "content": "Fix the parser bug"}},
            {"type": "assistant", "timestamp": "2025-03-01T10:00:05.500Z",
             "message": {"content": [{"type": "thinking", "thinking": "look at parse()"},
                                     {"type": "tool_use", "name": "Read", "input": {}},
                                     {"type": "text", "text": "Fixed it."}]}},
        ])
        set_age(cls.fix_bug, 3600)
        cls.other = os.path.join(projects, "-w-site", "c-site.jsonl")
        write_jsonl(cls.other, [{"type": "user", "cwd": "/w/site", "message": {"content": "Write the landing page"}}])
        set_age(cls.other, 7200)
        # Still being worked on by the agent's own program: a user record last, and a time in the future
        # counts as just touched however long the daemon takes to start.
        cls.live = os.path.join(projects, "-w-app", "c-live.jsonl")
        write_jsonl(cls.live, [{"type": "user", "cwd": "/w/app", "message": {"content": "Keep going"}}])
        set_age(cls.live, -3600)
        write_jsonl(os.path.join(projects, "-w-app", "space-room.jsonl"),
                    [{"type": "user", "cwd": "/w/app", "message": {"content": "room turn"}}])
        write_jsonl(os.path.join(projects, "-w-app", "agent-sub.jsonl"),
                    [{"type": "user", "cwd": "/w/app", "message": {"content": "sub agent"}}])
        # Damaged while written ("agent-" keeps it out of the list): a Latin-1 byte in one line and a last
        # line cut inside a CJK character.
        cut = json.dumps({"type": "user", "message": {"content": "會話"}}, ensure_ascii=False).encode()
        with open(os.path.join(projects, "-w-app", "agent-damaged.jsonl"), "wb") as f:
            f.write(json.dumps({"type": "user", "message": {"content": "first"}}).encode() + b"\n")
            f.write(json.dumps({"type": "user", "message": {"content": "cafX"}}).encode().replace(b"X", b"\xe9") + b"\n")
            f.write(cut[:cut.index("話".encode()) + 1])
        # A stored session of the gateway that continues c-site: it and the transcript are one entry.
        stored = {"id": "stored-1", "agentID": "claude-code", "title": "", "cwd": "/w/site", "model": "",
                  "provider": "claude-code", "externalSessionID": "c-site", "createdAt": "2020-01-01T00:00:00Z",
                  "updatedAt": "2020-01-01T00:00:00Z", "revision": 2, "generation": 1, "messages": []}
        with open(os.path.join(cls.sessions_dir, "stored-1.json"), "w") as f:
            json.dump(stored, f)

    def test_native_sessions_are_listed_newest_first(self):
        sessions = self.listed()
        ids = [s["id"] for s in sessions]
        self.assertEqual(ids, ["c-live", "c-fix", "stored-1"])
        fix = sessions[1]
        self.assertEqual((fix["title"], fix["cwd"], fix["provider"], fix["stored_session_id"]),
                         ("Fix the parser bug", "/w/app", "claude-code", "c-fix"))
        self.assertEqual(fix["updated_at"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(os.stat(self.fix_bug).st_mtime))))

    def test_a_stored_session_continuing_a_native_one_is_folded(self):
        stored = [s for s in self.listed() if s["id"] == "stored-1"]
        self.assertEqual(len(stored), 1)
        # The transcript is newer than the stored record: its title and time win.
        self.assertEqual(stored[0]["title"], "Write the landing page")
        self.assertEqual(stored[0]["updated_at"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(os.stat(self.other).st_mtime))))
        self.assertEqual(self.messages("stored-1"), [("user", "Write the landing page")])

    def test_folder_filter(self):
        self.assertEqual([s["id"] for s in self.listed("?cwd_prefix=" + urllib.parse.quote("/w/app/"))],
                         ["c-live", "c-fix"])
        self.assertEqual(self.listed("?cwd_prefix=/w/ap"), [])

    def test_search_finds_native_sessions(self):
        results = self.get("/api/sessions/search?q=" + urllib.parse.quote("PARSER"))["results"]
        self.assertEqual([(r["session_id"], r["cwd"]) for r in results], [("c-fix", "/w/app")])
        self.assertEqual(self.get("/api/sessions/search?q=room")["results"], [])

    def test_messages_load(self):
        answer = self.get("/api/sessions/c-fix/messages")
        rows = answer["messages"]
        self.assertEqual([(m["role"], m["content"]) for m in rows],
                         [("user", "Fix the parser bug"), ("tool", "Read"), ("assistant", "Fixed it.")])
        self.assertEqual(rows[1]["tool_name"], "Read")
        self.assertEqual(rows[1]["tool_status"], "done")
        self.assertEqual(rows[2]["reasoning"], "look at parse()")
        self.assertEqual(rows[2]["timestamp"], "2025-03-01T10:00:05Z")
        self.assertEqual(answer["pagination"]["total"], 3)
        # An "agent-" transcript is not listed but loads.
        self.assertEqual(self.messages("agent-sub"), [("user", "sub agent")])

    def test_a_damaged_transcript_still_loads(self):
        self.assertEqual(self.messages("agent-damaged"), [("user", "first"), ("user", "caf\ufffd")])
        answer = self.get("/api/sessions/agent-damaged/messages?limit=1&order=latest")
        self.assertEqual([m["content"] for m in answer["messages"]], ["caf\ufffd"])
        self.assertEqual(answer["pagination"], {"order": "latest", "total": 2})

    def test_unknown_and_unsafe_ids(self):
        status, _, _ = request(self.port, "GET", "/api/sessions/nope/messages",
                               {"Authorization": "Bearer " + self.token, "x-zerva-agent": self.agent})
        self.assertEqual(status, 404)
        status, _, _ = request(self.port, "GET", "/api/sessions/..%2F-w-app%2Fc-fix/messages",
                               {"Authorization": "Bearer " + self.token, "x-zerva-agent": self.agent})
        self.assertEqual(status, 400)

    def test_desktop_running_flag(self):
        self.assertTrue(self.get("/api/sessions/c-live/queue")["desktop_running"])
        self.assertTrue(self.get("/api/sessions/claude-c-live/queue")["desktop_running"])
        self.assertFalse(self.get("/api/sessions/c-fix/queue")["desktop_running"])


class NativeCodex(NativeCase):
    agent = "codex"
    agent_folder = "codex"

    @classmethod
    def prepare(cls, home):
        codex = os.path.join(home, ".codex")
        cls.rollout = os.path.join(codex, "sessions", "2025", "03", "01", "rollout-2025-03-01-T-one.jsonl")
        write_jsonl(cls.rollout, [
            {"timestamp": "2025-03-01T10:00:00Z", "type": "response_item",
             "payload": {"type": "message", "role": "user",
                         "content": [{"type": "input_text", "text": "<environment_context>x</environment_context>"}]}},
            {"timestamp": "2025-03-01T10:00:01Z", "type": "response_item",
             "payload": {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Add tests"}]}},
            {"timestamp": "2025-03-01T10:00:02Z", "type": "event_msg",
             "payload": {"type": "agent_reasoning", "text": "plan the tests"}},
            {"timestamp": "2025-03-01T10:00:03Z", "type": "response_item",
             "payload": {"type": "function_call", "name": "shell", "arguments": "{}"}},
            {"timestamp": "2025-03-01T10:00:04Z", "type": "response_item",
             "payload": {"type": "message", "role": "assistant",
                         "content": [{"type": "output_text", "text": "Tests added."}]}},
        ])
        db = sqlite3.connect(os.path.join(codex, "state_5.sqlite"))
        db.executescript(
            "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT, title TEXT, preview TEXT, first_user_message TEXT,"
            " cwd TEXT, recency_at REAL, updated_at REAL, model TEXT, archived INTEGER,"
            " attached_thread_parent_id TEXT, source TEXT, rollout_path TEXT);")
        rows = [("T-one", "Add tests\nmore", "/w/lib_a", 1740823204000, "gpt-5", 0, None),
                ("T-two", "Other folder", "/w/libXa", 1740823100, "gpt-5", 0, None),
                ("T-old", "Archived", "/w/lib_a", 1740823300, "gpt-5", 1, None)]
        for tid, title, cwd, t, model, archived, parent in rows:
            db.execute("INSERT INTO threads (id, title, cwd, updated_at, model, archived, attached_thread_parent_id,"
                       " source) VALUES (?, ?, ?, ?, ?, ?, ?, 'cli')", (tid, title, cwd, t, model, archived, parent))
        db.commit()
        db.close()

    def test_threads_are_listed_and_filtered(self):
        sessions = self.listed()
        self.assertEqual([(s["id"], s["title"], s["model"], s["updated_at"]) for s in sessions],
                         [("T-one", "Add tests", "gpt-5", "2025-03-01T10:00:04Z"),
                          ("T-two", "Other folder", "gpt-5", "2025-03-01T09:58:20Z")])
        # "_" in the filter is no wildcard.
        self.assertEqual([s["id"] for s in self.listed("?cwd_prefix=/w/lib_a")], ["T-one"])

    def test_messages_load_from_the_rollout(self):
        for sid in ("T-one", "codex-T-one"):
            rows = self.get("/api/sessions/%s/messages" % sid)["messages"]
            self.assertEqual([(m["role"], m["content"]) for m in rows],
                             [("user", "Add tests"), ("tool", "shell"), ("assistant", "Tests added.")], sid)
            self.assertEqual(rows[2]["reasoning"], "plan the tests")

    def test_empty_thread_id_loads_nothing(self):
        status, _, _ = request(self.port, "GET", "/api/sessions/codex-/messages",
                               {"Authorization": "Bearer " + self.token, "x-zerva-agent": self.agent})
        self.assertEqual(status, 404)


class NativeLargeClaude(NativeCase):
    """A transcript above the size from which a listing has it indexed in the background: pages asked for
    at once after the listing (while the index may still be built) and later give the same answer, and
    SIGTERM stops the daemon while it indexes (the tear-down asserts exit code 0)."""
    agent = "claude-code"
    agent_folder = "claude"
    records = 6000

    @classmethod
    def prepare(cls, home):
        body = "x" * 900
        records = [{"type": "user", "cwd": "/w/big", "message": {"content": "Read the big log"}}]
        records += [{"type": "user", "message": {"content": "m%d %s" % (i, body)}} for i in range(1, cls.records)]
        write_jsonl(os.path.join(home, ".claude", "projects", "-w-big", "c-big.jsonl"), records)

    def page(self, query):
        answer = self.get("/api/sessions/c-big/messages?" + query)
        return [m["content"].split(" ")[0] for m in answer["messages"]], answer["pagination"]

    def test_pages_right_after_the_listing_and_later_agree(self):
        self.assertEqual([s["id"] for s in self.listed()], ["c-big"])
        first = [self.page("limit=3&order=latest"), self.page("limit=2&offset=10&order=oldest")]
        self.assertEqual(first[0], (["m5997", "m5998", "m5999"], {"order": "latest", "total": self.records}))
        self.assertEqual(first[1][0], ["m10", "m11"])
        self.listed()
        self.assertEqual([self.page("limit=3&order=latest"), self.page("limit=2&offset=10&order=oldest")], first)
        # Listed again last: the daemon is stopped while it may be indexing.
        self.listed()


if __name__ == "__main__":
    main([NativeClaude, NativeCodex, NativeLargeClaude])
