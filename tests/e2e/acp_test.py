#!/usr/bin/env python3
"""End-to-end tests of Agent Client Protocol agents behind the real zervad: permission requests that wait
for the phone's answer, requests the gateway does not serve, sessions loaded again by a later turn, tool
updates, cancellation before signals, and agents stopped with the daemon. The agent is tests/fixtures/
acp-agent, which waits for its answers like a real one."""
# groups: Permissions Sessions Cancel
import json
import os
import signal
import time
import uuid

from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TOKEN = "AcpTokenAcpTokenAcpTokenAcp"


def acp_profile(agent_id, log, mode="load", auto=False):
    return {"id": agent_id, "kind": "customAgent", "mode": "acpJSONRPC", "displayName": agent_id,
            "enabled": True, "binaryPath": os.path.join(FIXTURES, "acp-agent"), "customArgsTemplate": [mode],
            "customEnv": {"ACP_AGENT_LOG": log}, "autoApprove": auto, "supportsWorkspaces": True}


class AcpCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.home, "acp-agent.jsonl")
        self.taken = []  # the events event_of returned
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "defaultAgentID": "acp",
                          "agents": [acp_profile("acp", self.log), acp_profile("acp-auto", self.log, auto=True),
                                     acp_profile("acp-noload", self.log, mode="noload")],
                          "safetyPolicy": {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000,
                                           "serializePerAccount": False}})
        self.daemon, self.port = self.serve()

    def session(self, agent="acp"):
        """A new session of `agent` working in HOME, made over its own socket."""
        with WSClient.with_ticket(self.port, TOKEN) as ws:
            answer = ws.result_of(ws.call("session.create", {"agent_id": agent, "cwd": self.home}))
        result = answer["result"]
        return result.get("session_id") or result["id"]

    def stored(self, session_id):
        with open(os.path.join(self.home, ".config", "Zerva", "sessions", session_id + ".json")) as f:
            return json.load(f)

    def socket(self):
        client = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(client.close)
        return client

    def submit(self, ws, session_id, text):
        answer = ws.result_of(ws.call("prompt.submit", {"session_id": session_id, "text": text}))
        # Right after a turn's end the session may still be handing over: the prompt then waits its turn.
        self.assertIn(answer["result"]["status"], ("accepted", "queued"), answer)

    def event_of(self, ws, event_type, session_id):
        """The next event of this type for the session that no earlier call returned."""
        def wanted(m):
            return (m.get("method") == "event" and m["params"]["type"] == event_type
                    and m["params"]["payload"].get("session_id") == session_id
                    and not any(m is taken for taken in self.taken))
        # It may have come while the test waited for an answer (the event of an approval can overtake the
        # answer to approval.respond): it is then among the messages already read.
        message = next((m for m in ws.seen if wanted(m)), None) or ws.wait_for(
            wanted, "%s of %s" % (event_type, session_id))
        self.taken.append(message)
        return message["params"]["payload"]

    def events(self, ws, event_type, session_id):
        return [m["params"]["payload"] for m in ws.seen if m.get("method") == "event"
                and m["params"]["type"] == event_type and m["params"]["payload"].get("session_id") == session_id]

    def records(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def sent(self):
        """The messages the gateway wrote to the agents, in order."""
        return [json.loads(r["line"]) for r in self.records() if "line" in r]

    def post(self, path, body):
        return request(self.port, "POST", path, {"Authorization": "Bearer " + TOKEN}, json.dumps(body))

    def pending(self):
        status, _, body = request(self.port, "GET", "/api/approvals/pending", {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200)
        return body["approvals"]


class Permissions(AcpCase):
    def test_the_phone_answers_and_the_answer_picks_the_agents_option(self):
        ws = self.socket()
        for answer, option in [({"approved": True}, "yes-once"), ({"approved": False}, "no-once"),
                               ({"approved": True, "allow_for_session": True}, "yes-always")]:
            with self.subTest(answer=answer):
                sid = self.session()
                self.submit(ws, sid, "ask")
                card = self.event_of(ws, "approval.request", sid)
                self.assertEqual((card["tool_name"], card["title"], card["agent_id"]), ("edit", "Write notes.txt", "acp"))
                self.assertEqual(card["summary"], "notes.txt")
                self.assertEqual([p["approval_id"] for p in self.pending()], [card["approval_id"]])
                reply = ws.result_of(ws.call("approval.respond", dict(answer, approval_id=card["approval_id"])))
                self.assertTrue(reply["result"]["ok"], reply)
                self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "permission:" + option)
                self.assertEqual(self.pending(), [])

    def test_automatic_approval_allows_at_once(self):
        ws = self.socket()
        sid = self.session("acp-auto")
        self.submit(ws, sid, "ask")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "permission:yes-once")
        self.assertEqual(self.events(ws, "approval.request", sid), [])

    def test_requests_the_gateway_does_not_serve_are_refused_at_once(self):
        ws = self.socket()
        sid = self.session()
        self.submit(ws, sid, "unknown")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "error:-32601")

    def test_an_interrupt_cancels_the_open_request_and_ends_the_phones_turn(self):
        ws = self.socket()
        sid = self.session()
        self.submit(ws, sid, "ask")
        card = self.event_of(ws, "approval.request", sid)
        status, _, body = self.post("/api/chat/interrupt", {"session_id": sid})
        self.assertEqual((status, body), (200, {"ok": True, "session_id": sid}))
        self.assertEqual(self.event_of(ws, "turn.stopped", sid), {"session_id": sid})
        wait_until(lambda: any("stopped" in r or "answer" in r for r in self.records()), "the agent's answer")
        answers = [r["answer"] for r in self.records() if "answer" in r]
        self.assertEqual(answers[0]["result"], {"outcome": {"outcome": "cancelled"}})
        # The cancelled answer comes before the cancel notification.
        methods = [m.get("method") or ("answer" if "result" in m else "?") for m in self.sent()]
        self.assertLess(methods.index("answer"), methods.index("session/cancel"), methods)
        self.assertEqual(self.pending(), [])
        late = ws.result_of(ws.call("approval.respond", {"approval_id": card["approval_id"], "approved": True}))
        self.assertNotIn("permission:yes-once", json.dumps(late))
        self.assertEqual(self.events(ws, "turn.completed", sid), [])


class Sessions(AcpCase):
    def test_a_later_turn_loads_the_agents_session(self):
        ws = self.socket()
        sid = self.session()
        self.submit(ws, sid, "first")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "echo:first")
        self.assertEqual(self.stored(sid)["externalSessionID"], "acp-session-1")
        self.submit(ws, sid, "remember")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "history:first|remember")
        # The replayed history is not shown again.
        deltas = "".join(d["delta"] for d in self.events(ws, "message.delta", sid))
        self.assertNotIn("replayed", deltas)
        methods = [m.get("method") for m in self.sent() if "method" in m]
        self.assertEqual(methods, ["initialize", "session/new", "session/prompt",
                                   "initialize", "session/load", "session/prompt"])
        load = [m for m in self.sent() if m.get("method") == "session/load"][0]
        self.assertEqual(load["params"], {"sessionId": "acp-session-1", "cwd": self.home, "mcpServers": []})

    def test_an_agent_without_load_session_starts_a_new_one_each_turn(self):
        ws = self.socket()
        sid = self.session("acp-noload")
        for text, reply in [("first", "echo:first"), ("remember", "history:remember")]:
            self.submit(ws, sid, text)
            self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], reply)
        methods = [m.get("method") for m in self.sent() if "method" in m]
        self.assertEqual(methods.count("session/new"), 2)
        self.assertNotIn("session/load", methods)

    def test_tool_updates_keep_the_title_and_carry_their_output(self):
        ws = self.socket()
        sid = self.session()
        self.submit(ws, sid, "tools")
        self.event_of(ws, "turn.completed", sid)
        done = [(t["tool_call_id"], t["name"], t["output"]) for t in self.events(ws, "tool.complete", sid)]
        self.assertEqual(done, [("r1", "Read notes.txt", "line one\nline two"),
                                ("x1", "Run ls", '{"exitCode":0,"stdout":"a b"}'),
                                ("f1", "Fetch page", "failed")])


class Cancel(AcpCase):
    def interrupt_when_waiting(self, text):
        ws = self.socket()
        sid = self.session()
        self.submit(ws, sid, text)
        self.event_of(ws, "message.delta", sid)
        status, _, _ = self.post("/api/chat/interrupt", {"session_id": sid})
        self.assertEqual(status, 200)
        return ws, sid

    def test_the_agent_is_asked_to_cancel_before_any_signal(self):
        ws, sid = self.interrupt_when_waiting("hang")
        agent = [r["start"] for r in self.records() if "start" in r][0]
        wait_until(lambda: process_ended(agent), "the agent's end")
        kinds = [k for r in self.records() for k in ("cancel", "stopped", "signal") if k in r]
        self.assertEqual(kinds[:2], ["cancel", "stopped"], kinds)
        # It ended its prompt itself, so at most it is told to go (or sees its input close), never interrupted.
        self.assertNotIn(signal.SIGINT, [r["signal"] for r in self.records() if "signal" in r])
        self.submit(ws, sid, "again")
        self.assertEqual(self.event_of(ws, "turn.completed", sid)["final_text"], "echo:again")

    def test_an_agent_ignoring_the_cancel_is_interrupted_after_its_grace(self):
        self.interrupt_when_waiting("stubborn")
        wait_until(lambda: any("signal" in r for r in self.records()), "the interrupt")
        cancel = [r["t"] for r in self.records() if "cancel" in r][0]
        first = [r for r in self.records() if "signal" in r][0]
        self.assertEqual(first["signal"], signal.SIGINT)
        self.assertGreaterEqual(first["t"] - cancel, 1.5)
        helper = [r["helper"] for r in self.records() if "helper" in r][0]
        wait_until(lambda: process_ended(helper), "the agent's helper to end")

    def test_stopping_the_daemon_ends_running_agents_and_their_helpers(self):
        ws = self.socket()
        sid = self.session()
        self.submit(ws, sid, "stubborn")
        self.event_of(ws, "message.delta", sid)
        agent = [r["start"] for r in self.records() if "start" in r][0]
        helper = [r["helper"] for r in self.records() if "helper" in r][0]
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        # zervad waits for them before it exits, so both are gone by now.
        self.assertTrue(process_ended(agent), "the agent outlived zervad")
        self.assertTrue(process_ended(helper), "the agent's helper outlived zervad")


if __name__ == "__main__":
    main([Permissions, Sessions, Cancel])
