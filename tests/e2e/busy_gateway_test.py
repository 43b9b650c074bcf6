#!/usr/bin/env python3
"""End-to-end tests of a gateway kept busy by slow agents: with 100 buffered chat completions waiting for
their agents, the health check, the live channel and approval answers still reply at once, and a client
that gives up its buffered completion ends the agent's turn."""
# groups: BusyGateway
import http.client
import json
import os
import socket
import threading
import time
import unittest

from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TOKEN = "BusyTokenBusyTokenBusyToken1"
IN_FLIGHT = 100
# Replies are expected within 100 ms; the margin is for a loaded test machine. A worker held by a waiting
# route makes them wait for the agents instead (the gates stay shut until every check is done).
QUICK = 0.5


def profile(agent_id, fixture, auto_approve):
    return {"id": agent_id, "kind": "claudeCode", "mode": "claudeStreamJSON", "displayName": agent_id,
            "enabled": True, "binaryPath": os.path.join(FIXTURES, fixture), "autoApprove": auto_approve,
            "supportsWorkspaces": True}


def pids_running(marker):
    """Process ids whose command line contains `marker` (zombies excluded)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open("/proc/%s/stat" % name) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if marker in cmdline and state != "Z":
            found.append(int(name))
    return found


class BusyGateway(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "defaultAgentID": "slow",
                          "workspaces": [self.home], "safetyPolicy": {"enabled": False},
                          "agents": [profile("slow", "fake-claude-slow", True),
                                     profile("claude", "fake-claude", False)]})
        self.daemon, self.port = self.serve()
        self.auth = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}

    def started(self):
        try:
            with open(os.path.join(self.home, "fake-claude-slow.log")) as f:
                return [json.loads(line)["start"] for line in f]
        except FileNotFoundError:
            return []

    def started_pids(self, name):
        with open(os.path.join(self.home, "fake-claude-slow.log")) as f:
            return [entry["pid"] for entry in map(json.loads, f) if entry["start"] == name]

    def open_gate(self, name):
        open(os.path.join(self.home, "gate-" + name), "w").close()

    def completion_body(self, name):
        return json.dumps({"model": "slow/", "messages": [{"role": "user", "content": "gate:" + name}]})

    def timed(self, call):
        started = time.monotonic()
        result = call()
        return result, time.monotonic() - started

    def test_health_channel_and_approvals_answer_while_completions_wait(self):
        answers = {}

        def complete(name):
            # The gateway caps connections per peer address: spread the callers over loopback addresses.
            index = int(name[1:])
            source = ("127.0.0.%d" % (2 + index // 50), 0)
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120, source_address=source)
            try:
                conn.request("POST", "/v1/chat/completions", body=self.completion_body(name), headers=self.auth)
                response = conn.getresponse()
                answers[name] = (response.status, json.loads(response.read()))
            except OSError as error:
                answers[name] = (None, str(error))
            finally:
                conn.close()

        names = ["c%d" % i for i in range(IN_FLIGHT)]
        clients = [threading.Thread(target=complete, args=(name,), daemon=True) for name in names]
        gates_open = False
        try:
            for client in clients:
                client.start()
            wait_until(lambda: len(self.started()) == IN_FLIGHT, "every agent to start", deadline=90)

            (status, _, body), took = self.timed(lambda: request(self.port, "GET", "/health"))
            self.assertEqual((status, body["ok"]), (200, True))
            self.assertLess(took, QUICK, "/health")

            with WSClient.with_ticket(self.port, TOKEN) as ws:
                created, took = self.timed(lambda: ws.result_of(ws.call("session.create", {"agent_id": "claude"})))
                self.assertLess(took, QUICK, "session.create")
                session_id = created["result"]["session_id"]

                # A turn that waits for an approval gets it, through either door.
                ws.result_of(ws.call("prompt.submit", {"session_id": session_id, "text": "scenario:approval"}))
                approval = ws.event("approval.request")
                (status, _, body), took = self.timed(lambda: request(
                    self.port, "POST", "/api/approvals/resolve", self.auth,
                    json.dumps({"approval_id": approval["approval_id"], "approved": True})))
                self.assertEqual((status, body["matched"]), (200, True))
                self.assertLess(took, QUICK, "/api/approvals/resolve")
                self.assertEqual(ws.event("turn.completed")["final_text"], "allowed")

                answer, took = self.timed(lambda: ws.result_of(ws.call("approval.resolve", {"approval_id": "none"})))
                self.assertEqual(answer["result"]["matched"], False)
                self.assertLess(took, QUICK, "approval.resolve")

            for name in names:
                self.open_gate(name)
            gates_open = True
            for client in clients:
                client.join(60)
            self.assertEqual(len(answers), IN_FLIGHT)
            for name in names:
                status, body = answers[name]
                self.assertEqual(status, 200, (name, body))
                self.assertEqual(body["choices"][0]["message"]["content"], "working %s done %s" % (name, name))
        finally:
            if not gates_open:
                for name in names:
                    self.open_gate(name)

    def test_a_client_that_leaves_its_buffered_completion_ends_the_agent(self):
        data = self.completion_body("leave").encode()
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        try:
            head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n" \
                   "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (self.port, TOKEN, len(data))
            sock.sendall(head.encode() + data)
            # The prompt is in no command line: the agent is known by the process id it logged.
            wait_until(lambda: "leave" in self.started(), "the agent to start")
            agents = self.started_pids("leave")
            self.assertTrue(agents)
        finally:
            sock.close()
        try:
            wait_until(lambda: not any(pid in agents for pid in pids_running("fake-claude-slow")), "the agent to end")
        finally:
            self.open_gate("leave")


if __name__ == "__main__":
    main(["BusyGateway"])
