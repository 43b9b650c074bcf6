#!/usr/bin/env python3
"""End-to-end tests of the database-backed histories through the real zervad: Antigravity summaries and
transcripts, the Hermes and OpenCode databases and the Codex desktop app's prompt queue, written into the
temporary HOME before the daemon starts, are listed for the agent whose kind owns them, load their messages,
add their folders to the agent's workspace list, and are left byte for byte as they were."""
# groups: NativeAntigravity NativeHermes NativeOpenCode NativeCodexQueue NativeFIFOs
import json
import os
import sqlite3

from zerva_e2e import *  # noqa: F401,F403
from native_test import NativeCase, write_jsonl


def make_db(path, script, rows=()):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.executescript(script)
    for sql, values in rows:
        db.execute(sql, values)
    db.commit()
    db.close()


def enable_agent(home, agent_id, kind):
    """A configured profile the scan does not find stays as it is: enabled, so its folders reach the matrix."""
    config = os.path.join(home, ".config", "Zerva", "config.json")
    os.makedirs(os.path.dirname(config), exist_ok=True)
    with open(config, "w") as f:
        json.dump({"agents": [{"id": agent_id, "kind": kind, "displayName": agent_id, "enabled": True,
                               "supportsWorkspaces": True}]}, f)


class StoreCase(NativeCase):
    def workspaces(self):
        answer = self.get("/api/chat/workspaces?agent=" + self.agent)
        return [p["primary_path"] for p in answer["projects"]]



class NativeAntigravity(StoreCase):
    agent = "antigravity"
    agent_folder = "gemini"
    conversation = "6f1c2a4e-0000-4000-8000-000000000001"

    @classmethod
    def prepare(cls, home):
        enable_agent(home, "antigravity", "antigravity")
        cls.project = os.path.join(home, "code", "rocket")
        os.makedirs(cls.project)
        gemini = os.path.join(home, ".gemini")
        make_db(os.path.join(gemini, "antigravity", "conversation_summaries.db"),
                "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT,"
                " step_count INTEGER, last_modified_time TEXT, workspace_uris TEXT, parent_conversation_id TEXT,"
                " killed INTEGER);",
                [("INSERT INTO conversation_summaries VALUES (?, ?, ?, ?, ?, ?, NULL, 0)",
                  (cls.conversation, "Launch the rocket", "", 5, "2025-04-01T09:00:00Z",
                   json.dumps(["file://" + cls.project]))),
                 ("INSERT INTO conversation_summaries VALUES (?, ?, ?, ?, ?, ?, 'parent', 0)",
                  ("child-conversation", "Sub task", "", 1, "2025-04-01T09:30:00Z", "[]"))])
        write_jsonl(os.path.join(gemini, "antigravity", "brain", cls.conversation, ".system_generated", "logs",
                                 "transcript.jsonl"), [
            {"type": "USER_INPUT", "content": "<USER_REQUEST>Launch the rocket</USER_REQUEST>",
             "created_at": "2025-04-01T08:59:00Z"},
            {"type": "PLANNER_RESPONSE", "content": "Countdown started.", "thinking": "check fuel",
             "tool_calls": [{"name": "ignite"}], "created_at": "2025-04-01T09:00:00Z"},
        ])

    def test_conversations_are_listed(self):
        sessions = self.listed()
        self.assertEqual([(s["id"], s["title"], s["cwd"]) for s in sessions],
                         [(self.conversation, "Launch the rocket", self.project)])

    def test_messages_load(self):
        for sid in (self.conversation, "antigravity-" + self.conversation):
            self.assertEqual(self.messages(sid), [("user", "Launch the rocket"), ("assistant", "Countdown started."),
                                                  ("tool", "ignite")], sid)

    def test_folders_join_the_workspaces(self):
        self.assertIn(self.project, self.workspaces())


class NativeHermes(StoreCase):
    agent = "hermes"
    agent_folder = "hermes"

    @classmethod
    def prepare(cls, home):
        enable_agent(home, "hermes", "hermes")
        cls.app = os.path.join(home, "code", "bot")
        cls.registered = os.path.join(home, "code", "registered")
        os.makedirs(cls.app)
        os.makedirs(cls.registered)
        hermes = os.path.join(home, ".hermes")
        make_db(os.path.join(hermes, "state.db"),
                "CREATE TABLE sessions (id TEXT, title TEXT, display_name TEXT, cwd TEXT, last_activity_at REAL,"
                " ended_at REAL, started_at REAL, message_count INTEGER, model TEXT, hidden INTEGER, archived INTEGER);"
                "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT,"
                " reasoning TEXT, reasoning_content TEXT, tool_name TEXT, tool_call_id TEXT, timestamp REAL,"
                " display_kind TEXT, active INTEGER);",
                [("INSERT INTO sessions VALUES (?, ?, NULL, ?, ?, NULL, NULL, ?, 'hermes-4', ?, 0)", row) for row in [
                    ("h-one", "Tune the bot", cls.app + "/", 1743498000000, 3, 0),
                    ("h-hidden", "Hidden", cls.app, 1743499000, 2, 1),
                ]] +
                [("INSERT INTO messages (session_id, role, content, reasoning, tool_name, tool_call_id, timestamp,"
                  " display_kind, active) VALUES ('h-one', ?, ?, ?, ?, ?, 1743498000, ?, ?)", row) for row in [
                    ("user", "Tune the bot", None, None, None, None, None),
                    ("tool", "output", None, "grep", "c1", None, None),
                    ("assistant", "secret", None, None, None, "hidden", None),
                    ("assistant", "dropped", None, None, None, None, 0),
                    ("assistant", "Tuned.", "looked at logs", None, None, None, 1),
                ]])
        make_db(os.path.join(hermes, "projects.db"),
                "CREATE TABLE projects (primary_path TEXT, archived INTEGER, created_at REAL);"
                "CREATE TABLE project_folders (path TEXT, added_at REAL);",
                [("INSERT INTO projects VALUES (?, 0, 1)", (cls.registered,))])

    def test_sessions_are_listed(self):
        sessions = self.listed()
        self.assertEqual([(s["id"], s["title"], s["cwd"], s["model"], s["updated_at"]) for s in sessions],
                         [("h-one", "Tune the bot", self.app, "hermes-4", "2025-04-01T09:00:00Z")])
        self.assertEqual([s["id"] for s in self.listed("?cwd_prefix=" + self.app)], ["h-one"])
        self.assertEqual(self.listed("?cwd_prefix=" + self.app + "x"), [])

    def test_messages_load(self):
        rows = self.get("/api/sessions/h-one/messages")["messages"]
        self.assertEqual([(m["role"], m["content"]) for m in rows],
                         [("user", "Tune the bot"), ("tool", "grep"), ("assistant", "Tuned.")])
        self.assertEqual(rows[2]["reasoning"], "looked at logs")

    def test_folders_join_the_workspaces(self):
        folders = self.workspaces()
        self.assertIn(self.app, folders)
        self.assertIn(self.registered, folders)


class NativeOpenCode(StoreCase):
    agent = "opencode"
    agent_folder = "local/share/opencode"

    @classmethod
    def prepare(cls, home):
        enable_agent(home, "opencode", "opencode")
        cls.site = os.path.join(home, "code", "site")
        os.makedirs(cls.site)
        make_db(os.path.join(home, ".local", "share", "opencode", "opencode.db"),
                "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_updated REAL, model TEXT,"
                " time_archived REAL, parent_id TEXT);"
                "CREATE TABLE message (id TEXT, session_id TEXT, time_created REAL, data TEXT);"
                "CREATE TABLE part (id TEXT, message_id TEXT, data TEXT);",
                [("INSERT INTO session VALUES (?, ?, ?, ?, 'big-model', ?, ?)", row) for row in [
                    ("o-one", cls.site, "Build the site", 1743498000, None, None),
                    ("o-archived", cls.site, "Old", 1743499000, 1743499000, None),
                    ("o-child", cls.site, "Child", 1743499000, None, "o-one"),
                ]] + [("INSERT INTO message VALUES (?, 'o-one', ?, ?)", row) for row in [
                    ("m1", 1743498000, json.dumps({"role": "user"})),
                    ("m2", 1743498001, json.dumps({"role": "assistant"})),
                ]] + [("INSERT INTO part VALUES (?, ?, ?)", row) for row in [
                    ("p1", "m1", json.dumps({"type": "text", "text": "Build the site"})),
                    ("p2", "m1", json.dumps({"type": "file", "path": os.path.join(home, "mock.png")})),
                    ("p3", "m2", json.dumps({"type": "tool", "tool": "write"})),
                    ("p4", "m2", json.dumps({"type": "text", "text": "Built."})),
                ]])

    def test_sessions_are_listed(self):
        self.assertEqual([(s["id"], s["title"], s["cwd"], s["model"]) for s in self.listed()],
                         [("o-one", "Build the site", self.site, "big-model")])

    def test_messages_load(self):
        self.assertEqual(self.messages("o-one"),
                         [("user", "Build the site\n@image:<%s>" % os.path.join(self.home, "mock.png")),
                          ("tool", "write"), ("assistant", "Built.")])

    def test_folders_join_the_workspaces(self):
        self.assertIn(self.site, self.workspaces())


class NativeCodexQueue(StoreCase):
    agent = "codex"
    agent_folder = "codex"

    @classmethod
    def prepare(cls, home):
        make_db(os.path.join(home, ".codex", "queue_1.sqlite"),
                "CREATE TABLE queued_items (id TEXT, thread_id TEXT, payload_json TEXT, queue_order INTEGER,"
                " created_at_ms INTEGER);"
                "CREATE TABLE queued_thread_revisions (thread_id TEXT, revision INTEGER);",
                [("INSERT INTO queued_items VALUES (?, ?, ?, ?, ?)", row) for row in [
                    ("q2", "T-q", json.dumps({"content": [{"text": "then this"}]}), 2, 1743498000000),
                    ("q1", "T-q", json.dumps({"text": " first this "}), 1, 1743498001000),
                    ("q3", "T-other", "other thread", 0, 1),
                ]])

    def test_desktop_prompts_are_queued(self):
        for sid in ("T-q", "codex-T-q"):
            queued = self.get("/api/sessions/%s/queue" % sid)["queued_prompts"]
            self.assertEqual([(q["id"], q["text"], q["source"], q["created_at_ms"]) for q in queued],
                             [("q1", "first this", "desktop", 1743498001000),
                              ("q2", "then this", "desktop", 1743498000000)], sid)

    def test_zz_agent_files_unchanged(self):
        self.get("/api/sessions/T-q/queue")
        super().test_zz_agent_files_unchanged()


class NativeFIFOs(SharedDaemonCase):
    """A FIFO under every name the readers open, in each agent's folder: opening one for reading would wait
    for a writer for ever. The lists still answer, nothing hangs, and SIGTERM still stops the daemon (the
    class's tear-down asserts exit code 0)."""

    agents = [("claude-code", "claudeCode"), ("codex", "codex"), ("antigravity", "antigravity"),
              ("hermes", "hermes"), ("opencode", "opencode")]
    conversation = "6f1c2a4e-0000-4000-8000-00000000ffff"

    @classmethod
    def prepare_home(cls, home):
        config = os.path.join(home, ".config", "Zerva", "config.json")
        os.makedirs(os.path.dirname(config), exist_ok=True)
        with open(config, "w") as f:
            json.dump({"agents": [{"id": i, "kind": k, "displayName": i, "enabled": True, "supportsWorkspaces": True}
                                  for i, k in cls.agents]}, f)
        write_jsonl(os.path.join(home, ".claude", "projects", "p", "real.jsonl"),
                    [{"type": "user", "cwd": "/w/app", "message": {"content": "still listed"}}])
        for relative in [".claude/projects/p/fifo.jsonl", ".claude.json", ".codex/state_5.sqlite",
                         ".codex/config.toml", ".codex/sessions/2025/rollout-fifo.jsonl",
                         ".gemini/antigravity/conversation_summaries.db",
                         ".gemini/antigravity-cli/conversation_summaries.db",
                         ".gemini/antigravity/brain/%s/.system_generated/logs/transcript.jsonl" % cls.conversation,
                         ".gemini/config/projects/p.json", ".hermes/state.db", ".hermes/projects.db",
                         ".local/share/opencode/opencode.db"]:
            path = os.path.join(home, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.mkfifo(path)

    def get(self, path, agent, status=200):
        code, _, answer = request(self.port, "GET", path,
                                  {"Authorization": "Bearer " + self.token, "x-zerva-agent": agent})
        self.assertEqual(code, status, (path, agent, answer))
        return answer

    def test_every_agent_answers(self):
        for agent, _ in self.agents:
            listed = [s["id"] for s in self.get("/api/sessions", agent)["sessions"]]
            self.assertEqual(listed, ["real"] if agent == "claude-code" else [], agent)
            self.get("/api/sessions/search?q=still", agent)
            self.get("/api/chat/workspaces", agent)
            for sid in ("fifo", self.conversation):
                self.get("/api/sessions/%s/messages?limit=5&order=latest" % sid, agent, status=404)
                self.get("/api/sessions/%s/queue" % sid, agent)
        self.assertEqual([m["content"] for m in self.get("/api/sessions/real/messages", "claude-code")["messages"]],
                         ["still listed"])
        self.daemon.wait_for(lambda: "fifo.jsonl (a FIFO)" in self.daemon.stderr(), "the skipped file's log line")


if __name__ == "__main__":
    main([NativeAntigravity, NativeHermes, NativeOpenCode, NativeCodexQueue, NativeFIFOs])
