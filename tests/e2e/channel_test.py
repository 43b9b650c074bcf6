#!/usr/bin/env python3
"""End-to-end tests of the live channel against the real zervad: the first frame, message reading, the
session methods, approval and question answers over REST and WebSocket, and who hears the broadcasts."""
# groups: Framing Sessions Answers
import base64
import json
import os
import socket
import shutil
import signal
import tempfile
import uuid

from zerva_e2e import *  # noqa: F401,F403

SETTINGS_KEYS = {"agent_id", "default_model", "auto_approve", "capabilities", "settings_schema",
                 "runtime_settings", "remote_targets", "active_remote_target_id"}
SOURCE_ID = "0b6f3c1e-1111-4222-8333-944455556666"


def stored_session(session_id, agent, messages, title="Source"):
    stamp = "2025-01-02T03:04:05Z"
    return {"id": session_id, "agentID": agent, "title": title, "cwd": "/work/app", "model": "model-x",
            "provider": agent, "createdAt": stamp, "updatedAt": stamp, "revision": 3, "generation": 1,
            "messages": [{"id": m, "role": "user", "content": "text " + m, "createdAt": stamp} for m in messages]}


class SharedDaemon(SharedDaemonCase):
    """One zervad per class, over a HOME seeded with a workspace and one stored session."""

    home_prefix = "zervad-e2e-channel-"

    @classmethod
    def prepare_home(cls, home):
        root = os.path.join(home, ".config", "Zerva")
        os.makedirs(os.path.join(root, "sessions"))
        cls.workspace = os.path.join(home, "project")
        os.makedirs(cls.workspace)
        with open(os.path.join(root, "config.json"), "w") as f:
            json.dump({"workspaces": [cls.workspace]}, f)
        with open(os.path.join(root, "sessions", SOURCE_ID + ".json"), "w") as f:
            json.dump(stored_session(SOURCE_ID, "codex", ["m1", "m2", "m3"]), f)

    def auth(self, agent=None):
        headers = {"Authorization": "Bearer " + self.token}
        if agent:
            headers["x-zerva-agent"] = agent
        return headers

    def socket(self, agent=None):
        """An open channel whose settings frame has been read and checked."""
        client = WSClient.with_ticket(self.port, self.token, agent=agent)
        client.seen = []
        first = client.receive()
        self.assertEqual(first["method"], "event", first)
        self.assertEqual(first["params"]["type"], "settings.changed")
        self.addCleanup(client.close)
        client.settings = first["params"]["payload"]
        return client

    def answer(self, client, method, params=None):
        """The result or error object of one request."""
        return client.result_of(client.call(method, params))

    def log_line(self, text):
        self.daemon.wait_for(lambda: any(text in line for line in self.daemon.lines), repr(text))


class Framing(SharedDaemon):
    def test_the_first_frame_is_the_agents_settings_without_secrets(self):
        for agent in ["codex", "claude-code"]:
            with self.subTest(agent=agent):
                client = WSClient.with_ticket(self.port, self.token, agent=agent)
                self.addCleanup(client.close)
                raw = client.receive()
                self.assertEqual(raw["jsonrpc"], "2.0")
                self.assertNotIn("id", raw)
                self.assertEqual(raw["method"], "event")
                self.assertEqual(raw["params"]["type"], "settings.changed")
                payload = raw["params"]["payload"]
                self.assertEqual(set(payload), SETTINGS_KEYS)
                self.assertEqual(payload["agent_id"], agent)
                self.assertEqual(payload["active_remote_target_id"], "local")
                self.assertEqual(payload["remote_targets"][0]["id"], "local")
                self.assertNotIn("saved_token", json.dumps(raw))
                self.assertNotIn(self.token, json.dumps(raw))
                self.log_line("[WS] 手机实时通道已连接（Agent: %s）" % agent)

    def test_unknown_methods_missing_ids_and_unreadable_text(self):
        client = self.socket("codex")
        client.send('{"jsonrpc":"2.0","id":7,"method":"no.such"}')
        self.assertEqual(client.receive(), {"jsonrpc": "2.0", "id": 7,
                                            "error": {"code": -32601, "message": "Method not found: no.such"}})
        client.send('{"id":null,"method":"Session.Create"}')
        self.assertEqual(client.receive(), {"jsonrpc": "2.0", "id": None,
                                            "error": {"code": -32601, "message": "Method not found: Session.Create"}})
        # None of these is answered; the socket's next frame is the answer to the request after them.
        for text in ['{"method":"no.such"}', '{"method":"session.create"}', "not json", "[1,2]", '"text"',
                     '{"id":3,"method":5}', '{"id":4}', '{"id":5,"method":"session.resume"']:
            client.send(text)
        client.send('{"id":"last","method":"session.resume","params":["x"]}')
        self.assertEqual(client.receive(), {"jsonrpc": "2.0", "id": "last",
                                            "error": {"code": -32004, "message": "找不到会话 "}})
        # The request without an id was still carried out.
        self.log_line("新建工作区会话 ")


class Sessions(SharedDaemon):
    def test_create_in_the_first_workspace_or_the_given_folder(self):
        client = self.socket("codex")
        first = self.answer(client, "session.create")["result"]
        session_id = first["session_id"]
        self.assertEqual(first, {"session_id": session_id, "stored_session_id": session_id, "cwd": self.workspace,
                                 "title": "", "model": first["model"], "provider": "codex", "message_count": 0})
        self.assertEqual(session_id, session_id.lower())
        uuid.UUID(session_id)
        path = os.path.join(self.shared_home, ".config", "Zerva", "sessions", session_id + ".json")
        with open(path) as f:
            self.assertEqual(json.load(f)["cwd"], self.workspace)
        self.log_line("新建工作区会话 " + session_id[:8] + "…")

        chosen = self.answer(client, "session.create", {"cwd": "  /tmp/elsewhere \n"})["result"]
        self.assertEqual(chosen["cwd"], "/tmp/elsewhere")
        chat = self.answer(client, "session.create", {"agent_id": "claude", "cwd": "/tmp/x"})["result"]
        self.assertEqual((chat["cwd"], chat["provider"]), ("", "claude"))
        self.log_line("新建纯对话会话 " + chat["session_id"][:8] + "…")

    def test_resume_with_and_without_messages_and_unknown_ids(self):
        client = self.socket("codex")
        full = self.answer(client, "session.resume", {"session_id": SOURCE_ID})["result"]
        self.assertEqual(full["session_id"], SOURCE_ID)
        self.assertEqual(full["stored_session_id"], SOURCE_ID)
        self.assertEqual((full["title"], full["cwd"], full["model"]), ("Source", "/work/app", "model-x"))
        self.assertEqual(full["message_count"], 3)
        self.assertEqual(full["queued_prompts"], [])
        self.assertIs(full["desktop_running"], False)
        self.assertEqual([m["id"] for m in full["messages"]], ["m1", "m2", "m3"])
        self.assertEqual(full["messages"][0]["content"], "text m1")
        self.assertEqual(full["messages"][0]["role"], "user")

        brief = self.answer(client, "session.resume", {"session_id": SOURCE_ID, "omit_messages": True})["result"]
        self.assertNotIn("messages", brief)
        self.assertEqual(brief["message_count"], 3)
        self.assertIn("messages", self.answer(client, "session.resume",
                                              {"session_id": SOURCE_ID, "omit_messages": 1})["result"])

        for unknown in ["no-such-session", "../sessions/" + SOURCE_ID, SOURCE_ID + "/..", "..", "a\\b", "x" * 300]:
            with self.subTest(session_id=unknown):
                self.assertEqual(self.answer(client, "session.resume", {"session_id": unknown})["error"],
                                 {"code": -32004, "message": "找不到会话 " + unknown})
                self.assertEqual(self.answer(client, "session.fork", {"session_id": unknown})["error"],
                                 {"code": -32004, "message": "分叉会话失败"})

    def test_interrupt_answers_ok_then_turn_stopped(self):
        client = self.socket("codex")
        created = self.answer(client, "session.create")["result"]["session_id"]
        request_id = client.call("session.interrupt")
        # The emptied queue is announced first, then the answer, then the stop.
        self.assertEqual(client.receive(), {"jsonrpc": "2.0", "method": "event",
                                            "params": {"type": "queue.updated",
                                                       "payload": {"session_id": created, "queued_prompts": [],
                                                                   "desktop_running": False}}})
        self.assertEqual(client.receive(), {"jsonrpc": "2.0", "id": request_id, "result": {"ok": True}})
        self.assertEqual(client.receive(), {"jsonrpc": "2.0", "method": "event",
                                            "params": {"type": "turn.stopped", "payload": {"session_id": created}}})
        self.log_line("[WS] 已中断会话 " + created[:8] + "…")
        other = self.socket()
        other.call("session.interrupt", {"session_id": ""})
        self.assertEqual(other.receive()["result"], {"ok": True})
        self.assertEqual(other.receive()["params"]["payload"], {"session_id": ""})

    def test_fork_over_the_channel_and_rest(self):
        client = self.socket("claude-code")
        fork = self.answer(client, "session.fork", {"session_id": SOURCE_ID, "up_to_message_id": "m2"})["result"]
        self.assertEqual(fork["ok"], True)
        self.assertEqual(fork["stored_session_id"], fork["session_id"])
        self.assertEqual((fork["agent_id"], fork["title"], fork["cwd"], fork["message_count"]),
                         ("claude-code", "Source · 分叉", "/work/app", 2))
        resumed = self.answer(client, "session.resume", {"session_id": fork["session_id"]})["result"]
        self.assertEqual([m["id"] for m in resumed["messages"]], ["m1", "m2"])

        status, _, body = request(self.port, "POST", "/api/sessions/fork", self.auth(),
                                  json.dumps({"session_id": SOURCE_ID, "target_agent_id": "codex", "cwd": "/tmp/f"}))
        self.assertEqual(status, 200)
        self.assertEqual((body["agent_id"], body["model"], body["cwd"], body["message_count"]),
                         ("codex", "model-x", "/tmp/f", 3))
        status, _, body = request(self.port, "POST", "/api/sessions/fork", self.auth(),
                                  json.dumps({"session_id": "../" + SOURCE_ID}))
        self.assertEqual((status, body), (404, {"ok": False, "error": {"message": "未找到原会话：../" + SOURCE_ID}}))
        self.log_line("[Fork] 已分叉会话至 ")


class Answers(SharedDaemon):
    def quiet_until(self, client, marker):
        """Asserts the socket receives nothing before the event `marker` broadcast to everyone."""
        message = client.receive()
        self.assertEqual(message["params"]["type"], "question.resolved", message)
        self.assertEqual(message["params"]["payload"]["question_id"], marker, message)

    def everyone(self, marker):
        status, _, _ = request(self.port, "POST", "/api/questions/respond", self.auth(),
                               json.dumps({"question_id": marker}))
        self.assertEqual(status, 200)

    def test_approval_decisions_through_both_doors(self):
        client = self.socket("codex")
        cases = [({"decision": "ACCEPT"}, True), ({"decision": "allow"}, False), ({"decision": "acceptForSession"}, True),
                 ({"approved": False, "decision": "accept"}, False), ({"allow_for_session": True}, True), ({}, False)]
        for body, approved in cases:
            with self.subTest(body=body):
                body = dict(body, approval_id="none-" + str(len(json.dumps(body))), session_id="s-x")
                expected = {"ok": True, "approval_id": body["approval_id"], "approved": approved, "matched": False}
                status, _, rest = request(self.port, "POST", "/api/approvals/resolve", self.auth(), json.dumps(body))
                self.assertEqual((status, rest), (200, expected))
                event = client.event("approval.resolved")
                self.assertEqual(event, {"approval_id": body["approval_id"], "request_id": body["approval_id"],
                                         "session_id": "s-x", "approved": approved})
                ws = client.result_of(client.call("approval.respond", body))
                self.assertEqual(ws["result"], expected)
                self.assertEqual(client.event("approval.resolved"), event)
        self.log_line("[Approval] 收到审批结果（none-")
        self.log_line("[Approval] WS 审批响应（none-")

    def test_question_answers_through_both_doors(self):
        client = self.socket("codex")
        for method in ["question.respond", "question.resolve", "option.select"]:
            ws = client.result_of(client.call(method, {"question_id": "q-" + method, "value": "a"}))
            self.assertEqual(ws["result"], {"ok": True, "question_id": "q-" + method, "matched": False})
            self.assertEqual(client.event("question.resolved"),
                             {"question_id": "q-" + method, "request_id": "q-" + method, "session_id": ""})
        status, _, body = request(self.port, "POST", "/api/question/respond", self.auth(), "not json")
        self.assertEqual((status, body), (200, {"ok": True, "question_id": "", "matched": False}))
        self.log_line("[Question] 收到选项回复（default）：")
        self.log_line("[Question] WS 选项回复（q-option.select）：a")

    def test_pending_list_is_empty_without_a_turn(self):
        status, _, body = request(self.port, "GET", "/a/codex/api/interactions/pending?session_id=s", self.auth())
        self.assertEqual((status, body), (200, {"ok": True, "agent_id": "codex", "approvals": [], "questions": [],
                                                "pending": []}))
        self.assertEqual(request(self.port, "GET", "/api/approvals/pending")[0], 401)

    def test_broadcasts_reach_the_agents_sockets_and_those_without_one(self):
        codex, claude, anyone = self.socket("codex"), self.socket("claude-code"), self.socket()
        # An answer naming an agent reaches that agent's sockets and the socket without one.
        request(self.port, "POST", "/a/codex/api/approvals/resolve", self.auth(), json.dumps({"approval_id": "b1"}))
        self.assertEqual(codex.event("approval.resolved")["approval_id"], "b1")
        self.assertEqual(anyone.event("approval.resolved")["approval_id"], "b1")
        self.everyone("mark-1")
        self.quiet_until(claude, "mark-1")
        self.quiet_until(codex, "mark-1")
        self.quiet_until(anyone, "mark-1")
        # Over the channel the asking socket's agent is used when nothing matched; it hears its own answer once.
        claude.call("approval.resolve", {"approval_id": "b2"})
        self.assertEqual(claude.receive()["result"]["approval_id"], "b2")
        self.assertEqual(claude.receive()["params"]["payload"]["approval_id"], "b2")
        self.assertEqual(anyone.event("approval.resolved")["approval_id"], "b2")
        self.everyone("mark-2")
        self.quiet_until(claude, "mark-2")
        self.quiet_until(codex, "mark-2")
        # Agent names are compared ignoring case.
        request(self.port, "POST", "/a/CODEX/api/approvals/resolve", self.auth(), json.dumps({"approval_id": "b3"}))
        self.assertEqual(codex.event("approval.resolved")["approval_id"], "b3")


if __name__ == "__main__":
    main(["Framing", "Sessions", "Answers"])
