#!/usr/bin/env python3
"""End-to-end tests of the OpenAI-compatible endpoint of the real zervad: the model list, completions whole
and streamed, errors, transient sessions, a client leaving a stream, and the three kinds of agents behind it
(a Claude Code profile, an Agent Client Protocol agent and an OpenAI-compatible service, all fakes)."""
# groups: Endpoint Agents OfficialSDK
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from zerva_e2e import *  # noqa: F401,F403
import zerva_e2e

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
CHUNK_ID = re.compile(r"^chatcmpl-[0-9A-F]{8}-[0-9A-F]{3}$")


def claude_profile(agent_id="fake-claude"):
    return {"id": agent_id, "kind": "claudeCode", "mode": "claudeStreamJSON", "displayName": "Fake Claude",
            "enabled": True, "binaryPath": os.path.join(FIXTURES, "fake-claude"),
            "defaultModel": "sonnet", "availableModels": ["sonnet", "opus"]}


def acp_profile(agent_id, scenario, log):
    return {"id": agent_id, "kind": "customAgent", "mode": "acpJSONRPC", "displayName": "Fake ACP " + scenario,
            "enabled": True, "binaryPath": os.path.join(FIXTURES, "fake-acp"),
            "customArgsTemplate": ["acp", scenario], "customEnv": {"FAKE_ACP_LOG": log}}


def openai_profile(port):
    return {"id": "fake-openai", "kind": "customAI", "mode": "openAICompatible", "displayName": "Fake OpenAI",
            "enabled": True, "endpointURL": "http://127.0.0.1:%d/stream/v1" % port, "apiKey": "sk-loopback",
            "defaultModel": "m1", "supportsWorkspaces": False}


def read_until_closed(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def records_of(body):
    """The event-stream records of a body, each without its trailing blank line."""
    return [r for r in body.decode().split("\n\n") if r]


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


class OpenAICase(ZervadCase):
    extra_agents = ()

    def setUp(self):
        super().setUp()
        self.agents = [claude_profile()] + [a(self) for a in self.extra_agents]
        self.seed_config({"defaultAgentID": "fake-claude", "allowLANNoAuth": False, "workspaces": [self.home],
                          "safetyPolicy": {"enabled": False}, "agents": self.agents})
        self.daemon, self.port = self.serve()
        self.token = self.read_config()["pairingToken"]

    def auth(self, extra=None):
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        headers.update(extra or {})
        return headers

    def complete(self, prompt, model=None, headers=None, **extra):
        body = dict({"messages": [{"role": "user", "content": prompt}]}, **extra)
        if model is not None:
            body["model"] = model
        return request(self.port, "POST", "/v1/chat/completions", self.auth(headers), json.dumps(body))

    def open_stream(self, prompt, model=None):
        """Sends a streamed completion over a raw socket; returns the socket with the request sent."""
        body = {"messages": [{"role": "user", "content": prompt}], "stream": True}
        if model is not None:
            body["model"] = model
        data = json.dumps(body).encode()
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n" \
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (self.port, self.token, len(data))
        sock.sendall(head.encode() + data)
        return sock

    def stream(self, prompt, model=None):
        """(status line, header dict, records) of a streamed completion read to its end."""
        sock = self.open_stream(prompt, model)
        try:
            raw = read_until_closed(sock)
        finally:
            sock.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        return lines[0], headers, records_of(body)

    def read_like_sdk(self, records):
        """Reads a stream the way the official SDK does: "[DONE]" ends it, a record with an "error" key is
        raised as an error, and the message is built from the deltas, which needs the role before the rest.
        Returns (chunks, error object or None); the "[DONE]" record must be the last."""
        self.assertEqual(records[-1], "data: [DONE]")
        out, error = [], None
        for record in records[:-1]:
            self.assertTrue(record.startswith("data: "), record)
            data = json.loads(record[len("data: "):])
            if "error" in data:
                self.assertIsNone(error, "a second error event")
                error = data["error"]
                continue
            self.assertIsNone(error, "a chunk after the error event")
            out.append(data)
        self.assertTrue(out, "no chunk")
        self.assertEqual(out[0]["choices"][0]["delta"].get("role"), "assistant", out[0])
        ids = {c["id"] for c in out}
        self.assertEqual(len(ids), 1, ids)
        self.assertRegex(ids.pop(), CHUNK_ID)
        self.assertEqual({c["object"] for c in out}, {"chat.completion.chunk"})
        return out, error

    def chunks(self, records):
        """The chunk objects of a stream that succeeded."""
        out, error = self.read_like_sdk(records)
        self.assertIsNone(error)
        return out

    def text_of(self, chunks):
        return "".join(c["choices"][0]["delta"].get("content", "") for c in chunks)

    def assert_no_session_files(self):
        folder = os.path.join(self.home, ".config", "Zerva", "sessions")
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])


class Endpoint(OpenAICase):
    def test_models_list_the_enabled_agents(self):
        status, _, body = request(self.port, "GET", "/v1/models", self.auth())
        self.assertEqual(status, 200)
        self.assertEqual(body["object"], "list")
        self.assertEqual(body["data"], [{"id": "fake-claude/sonnet", "object": "model", "owned_by": "Fake Claude"},
                                        {"id": "fake-claude/opus", "object": "model", "owned_by": "Fake Claude"}])
        self.assertEqual(request(self.port, "GET", "/v1/models")[0], 401)

    def test_buffered_completion(self):
        status, headers, body = self.complete("hi", model="fake-claude/opus", temperature=0.5)
        self.assertEqual(status, 200, body)
        self.assertRegex(body["id"], CHUNK_ID)
        self.assertEqual(body["object"], "chat.completion")
        self.assertLessEqual(abs(body["created"] - time.time()), 60)
        self.assertEqual(body["model"], "opus")
        self.assertNotIn("usage", body)
        self.assertEqual(len(body["choices"]), 1)
        choice = body["choices"][0]
        self.assertEqual(choice["finish_reason"], "stop")
        self.assertEqual(choice["message"]["role"], "assistant")
        self.assertIn("Hello world", choice["message"]["content"])
        self.assertIn("Done.", choice["message"]["content"])
        self.daemon.wait_for(lambda: "] [OpenAI SSE] Fake Claude <- hi\n" in self.daemon.stdout(), "the log line")
        self.assert_no_session_files()
        status, _, listed = request(self.port, "GET", "/api/chat/sessions", self.auth())
        if status == 200:
            self.assertNotIn("openai-", json.dumps(listed))

    def test_streamed_completion(self):
        status, headers, records = self.stream("hi")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Content-Type"], "text/event-stream; charset=utf-8")
        self.assertEqual(headers["Cache-Control"], "no-cache")
        chunks = self.chunks(records)
        self.assertEqual({c["model"] for c in chunks}, {"sonnet"})
        self.assertIn({"reasoning_content": "Let me look."}, [c["choices"][0]["delta"] for c in chunks])
        self.assertIn("Hello world", self.text_of(chunks))
        self.assertEqual(chunks[-1]["choices"][0], {"index": 0, "delta": {}, "finish_reason": "stop"})
        self.assertTrue(all(c["choices"][0]["finish_reason"] is None for c in chunks[:-1]))
        self.assert_no_session_files()

    def test_errors(self):
        status, headers, body = self.complete("scenario:crash")
        self.assertEqual(status, 502)
        self.assertEqual(headers.get("x-should-retry"), "false")
        self.assertEqual(body["error"]["type"], "server_error")
        self.assertTrue(body["error"]["message"])

        _, _, records = self.stream("scenario:crash")
        chunks, error = self.read_like_sdk(records)
        self.assertEqual(error["type"], "server_error")
        self.assertEqual(error["message"], body["error"]["message"])
        self.assertEqual(self.text_of(chunks), "partial")  # the failure is no part of the answer
        self.assertEqual([c["choices"][0]["finish_reason"] for c in chunks], [None] * len(chunks))

        body = {"messages": [{"role": "system", "content": "s"}, {"role": "assistant", "content": "a"}]}
        status, _, answer = request(self.port, "POST", "/v1/chat/completions", self.auth(), json.dumps(body))
        self.assertEqual((status, answer), (400, {"error": {"message": "Missing user message"}}))
        status, _, answer = self.complete("hi", stream="true")  # text, not a boolean
        self.assertEqual(status, 200)
        self.assertEqual(answer["object"], "chat.completion")
        self.assert_no_session_files()

    def test_a_stream_stopped_from_elsewhere_still_finishes(self):
        sock = self.open_stream("scenario:hang")
        try:
            received = b""
            while b"working" not in received:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, "stream ended early")
                received += chunk
            status, _, body = request(self.port, "POST", "/api/chat/interrupt", self.auth(), "{}")
            self.assertEqual((status, body["interrupted_count"]), (200, 1))
            received += read_until_closed(sock)
        finally:
            sock.close()
        chunks = self.chunks(records_of(received.partition(b"\r\n\r\n")[2]))
        self.assertEqual(self.text_of(chunks), "working")
        self.assertEqual(chunks[-1]["choices"][0], {"index": 0, "delta": {}, "finish_reason": "stop"})

    def test_client_leaving_a_stream_ends_the_agent(self):
        log = os.path.join(self.home, "fake-claude.log")
        sock = self.open_stream("scenario:hang")
        try:
            received = b""
            while b"working" not in received:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, "stream ended early")
                received += chunk

            def helper():
                if not os.path.exists(log):
                    return None
                with open(log) as f:
                    for line in f:
                        entry = json.loads(line)
                        if "helper_pid" in entry:
                            return entry["helper_pid"]
                return None
            wait_until(lambda: helper() is not None, "the agent's helper")
            helper_pid = helper()
            agent_pid = parent_of(helper_pid)
            self.assertFalse(process_ended(agent_pid))
        finally:
            sock.close()
        wait_until(lambda: process_ended(agent_pid) and process_ended(helper_pid), "the agent to end")


class Agents(OpenAICase):
    extra_agents = (lambda self: acp_profile("fake-acp", "stream", self.acp_log),
                    lambda self: acp_profile("fake-acp-hang", "hang", self.acp_log),
                    lambda self: openai_profile(self.openai_port))

    def setUp(self):
        self.side = tempfile.mkdtemp(prefix="zervad-e2e-openai-")  # the fakes' logs
        self.openai_log = os.path.join(self.side, "openai.log")
        self.acp_log = os.path.join(self.side, "acp.log")
        self.server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "fake-openai-server.py"),
                                        self.openai_log], stdout=subprocess.PIPE)
        self.openai_port = int(self.server.stdout.readline())
        super().setUp()

    def tearDown(self):
        super().tearDown()
        if self.server:
            self.server.kill()
            self.server.wait()
            self.server.stdout.close()
        shutil.rmtree(self.side, ignore_errors=True)

    def acp_entries(self):
        if not os.path.exists(self.acp_log):
            return []
        with open(self.acp_log) as f:
            return [json.loads(line) for line in f]

    def test_acp_agent_answers(self):
        status, _, body = self.complete("what is it?", model="fake-acp/")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["choices"][0]["message"]["content"], "Hello!")
        prompts = [json.loads(e["line"]) for e in self.acp_entries() if "line" in e]
        prompt = [m for m in prompts if m.get("method") == "session/prompt"]
        self.assertEqual(len(prompt), 1)
        self.assertIn("what is it?", json.dumps(prompt[0], ensure_ascii=False))

        _, _, records = self.stream("again", model="fake-acp/any")
        chunks = self.chunks(records)
        self.assertEqual(self.text_of(chunks), "Hello!")
        self.assertIn({"reasoning_content": "thinking"}, [c["choices"][0]["delta"] for c in chunks])
        self.assertEqual({c["model"] for c in chunks}, {"any"})
        self.assert_no_session_files()

    def test_acp_agent_ends_when_the_client_leaves(self):
        sock = self.open_stream("wait", model="fake-acp-hang/")
        try:
            wait_until(lambda: any("session/prompt" in e.get("line", "") for e in self.acp_entries()),
                       "the prompt to reach the agent")
            pid = next(e["pid"] for e in self.acp_entries() if "pid" in e)
            self.assertFalse(process_ended(pid))
        finally:
            sock.close()
        wait_until(lambda: process_ended(pid), "the agent to end")

    def test_openai_compatible_agent_answers(self):
        status, _, body = self.complete("你好吗", model="fake-openai/qwen-test")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["choices"][0]["message"]["content"].startswith("你好，世界"), body)
        self.assertEqual(body["model"], "qwen-test")
        with open(self.openai_log) as f:
            sent = [json.loads(line) for line in f]
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["path"], "/stream/v1/chat/completions")
        self.assertEqual(sent[0]["headers"]["authorization"], "Bearer sk-loopback")
        payload = json.loads(sent[0]["body"])
        self.assertEqual(payload["model"], "qwen-test")
        self.assertEqual(payload["messages"], [{"role": "user", "content": "你好吗"}])

        _, _, records = self.stream("再来", model="fake-openai/")
        chunks = self.chunks(records)
        self.assertTrue(self.text_of(chunks).startswith("你好，世界"))
        self.assertIn({"reasoning_content": "想一想"}, [c["choices"][0]["delta"] for c in chunks])
        self.assertEqual({c["model"] for c in chunks}, {"m1"})
        self.assert_no_session_files()


class OfficialSDK(OpenAICase):
    """The official OpenAI SDK for Node as the client: its stream helper, its error events and its retries."""

    def setUp(self):
        self.node, self.modules = node_modules_with("openai")
        super().setUp()

    def agent_runs(self):
        with open(os.path.join(self.home, "fake-claude.log")) as f:
            return sum(1 for line in f if "argv" in json.loads(line))

    def test_the_sdk_reads_answers_streams_and_failures(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node", "openai_sdk_client.mjs")
        done = subprocess.run([self.node, script, self.modules, str(self.port), self.token, "fake-claude/opus"],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = json.loads(done.stdout)
        self.assertIn("fake-claude/sonnet", out["models"])
        self.assertEqual((out["buffered"]["role"], out["buffered"]["finish"]), ("assistant", "stop"), out)
        self.assertIn("Hello world", out["buffered"]["content"])
        helper = out["helper"]
        self.assertNotIn("failed", helper, helper)  # "missing role for choice 0" without the role chunk
        self.assertEqual((helper["role"], helper["finish"]), ("assistant", "stop"))
        self.assertIn("Hello world", helper["content"])
        self.assertEqual(helper["deltas"], helper["content"])

        streamed, buffered = out["streamedFailure"], out["bufferedFailure"]
        self.assertTrue(streamed.get("failed"), streamed)  # an error, not an answer with the error as text
        self.assertEqual(streamed["name"], "APIError")
        self.assertTrue(buffered.get("failed"), buffered)
        self.assertEqual(buffered["status"], 502)
        self.assertEqual(streamed["message"], buffered["message"])
        # Four calls ran four turns: the SDK's retries of the failed one were declined.
        self.assertEqual(self.agent_runs(), 4)


if __name__ == "__main__":
    main(["Endpoint", "Agents", "OfficialSDK"])
