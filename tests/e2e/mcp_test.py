#!/usr/bin/env python3
"""End-to-end tests of the built-in MCP server: `zervad --mcp` on stdio and /api/mcp over HTTP, raw and
through the official MCP SDK for Node."""
# groups: Stdio HTTP SDK
import json
import os
import shutil
import signal
import subprocess

from zerva_e2e import *  # noqa: F401,F403
import zerva_e2e

SECRET = "mcp-secret-value-7f3a"
TOOLS = ["pylon_list_agents", "pylon_list_workspaces", "pylon_list_spaces", "pylon_post_space_message",
         "pylon_send_notification"]


def call(request_id, name, arguments=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": params}


def text_of(answer):
    return answer["result"]["content"][0]["text"]


class MCPCase(ZervadCase):
    def seed(self, expose):
        os.makedirs(os.path.join(self.home, "plain"))
        self.seed_config({
            "mcpServerExpose": expose,
            "workspaces": ["~/plain"],
            "agents": [{"id": "my-tool", "kind": "customAgent", "displayName": "My Tool", "enabled": True,
                        "mode": "customCommand", "defaultModel": "m1"}],
            # A mounted server's environment holds a credential that no output may show.
            "mcpServers": [{"id": "gh", "name": "GitHub", "transport": "stdio", "enabled": True, "command": "npx",
                            "arguments": [], "env": {"GITHUB_TOKEN": SECRET}, "url": "", "bearerToken": SECRET,
                            "requiresApproval": False, "cachedTools": []}],
        })


class Stdio(MCPCase):
    def test_every_answer_is_json_rpc_and_each_tool_answers(self):
        self.seed({})
        messages = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}},
            "{broken",
            [{"jsonrpc": "2.0", "id": 99, "method": "ping"}],
            {"jsonrpc": "2.0", "id": "p", "method": "ping"},
            {"jsonrpc": "2.0", "method": "ping"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/list"},
            call(4, "pylon_list_agents"),
            call(5, "pylon_list_workspaces", []),
            call(6, "pylon_list_spaces"),
            call(7, "pylon_post_space_message", {"content": "hello"}),
            call(8, "pylon_send_notification", {"title": "Build", "message": "done", "level": "warning"}),
            call(9, "pylon_post_space_message", {"content": "  "}),
            {"jsonrpc": "2.0", "id": 10, "method": "tools/call", "params": {"arguments": {}}},
            {"jsonrpc": "2.0", "id": 11, "method": "resources/list"},
            {"jsonrpc": "2.0", "method": "resources/list"},
            {"jsonrpc": "2.0", "id": 12},
            {"jsonrpc": "2.0", "params": {}},
        ]
        text = "".join((m if isinstance(m, str) else json.dumps(m)) + "\n" for m in messages)
        daemon = self.start(["--mcp"], input_text=text)
        self.assertEqual(daemon.finish(), 0)
        answers = [json.loads(line) for line in daemon.stdout().splitlines()]  # stdout holds JSON only
        self.assertTrue(all(a.get("jsonrpc") == "2.0" for a in answers), answers)
        by_id = {json.dumps(a.get("id")): a for a in answers}
        self.assertEqual(len(answers), 13, answers)
        self.assertEqual(by_id["1"]["result"], {"protocolVersion": "2024-11-05",
                                                "capabilities": {"tools": {"listChanged": False}},
                                                "serverInfo": {"name": "Zerva", "version": "1.0.0"}})
        self.assertEqual(by_id['"p"'], {"jsonrpc": "2.0", "id": "p", "result": {}})
        self.assertEqual(by_id["null"], {"jsonrpc": "2.0", "result": {}})  # the ping without an id
        self.assertEqual([t["name"] for t in by_id["3"]["result"]["tools"]], TOOLS)
        self.assertIn("- my-tool | My Tool | enabled=true | detected=false | mode=customCommand | model=m1",
                      text_of(by_id["4"]).splitlines())
        self.assertEqual(text_of(by_id["5"]), "- %s [non-git]" % os.path.join(self.home, "plain"))
        # Listing makes the default room; a post without a room id goes into it.
        rooms = text_of(by_id["6"]).splitlines()
        self.assertEqual(len(rooms), 1, rooms)
        room_id, room_name = [part.strip() for part in rooms[0][2:].split(" | ")[:2]]
        self.assertEqual(room_name, "全能 AI 协作空间")
        self.assertEqual(by_id["7"]["result"], {"content": [{"type": "text", "text": "Posted message to Space '%s' (%s)."
                                                             % (room_name, room_id)}], "isError": False})
        self.assertEqual(by_id["8"]["result"], {"content": [{"type": "text", "text": "Notification dispatched: Build"}],
                                                "isError": False})
        self.assertEqual(text_of(by_id["9"]), "Missing required parameter: content")
        self.assertEqual(by_id["10"]["error"], {"code": -32602, "message": "Missing tool name"})
        self.assertEqual(by_id["11"]["error"], {"code": -32601, "message": "Method not found: resources/list"})
        self.assertEqual(by_id["12"]["error"], {"code": -32600, "message": "Invalid Request: missing method"})
        # The log goes to standard error; the notification is logged there, the secret nowhere.
        self.assertIn("[MCP Notify] Build: done", daemon.stderr())
        self.assertNotIn(SECRET, daemon.stdout() + daemon.stderr())

    def test_answers_come_one_at_a_time_while_input_stays_open(self):
        self.seed({})
        daemon = self.start(["--mcp"], stdin=subprocess.PIPE)
        for request_id in (1, 2):
            daemon.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "ping"}) + "\n").encode())
            daemon.proc.stdin.flush()
            daemon.wait_for(lambda: len(daemon.lines) == request_id, "answer %d" % request_id)
        self.assertEqual([json.loads(l)["id"] for l in daemon.lines], [1, 2])
        daemon.proc.stdin.close()
        self.assertEqual(daemon.finish(), 0)


class HTTP(MCPCase):
    def post(self, port, message, headers=None):
        body = message if isinstance(message, str) else json.dumps(message)
        return request(port, "POST", "/api/mcp", headers, body)

    def test_the_endpoint_answers_and_notifies_the_phones(self):
        self.seed({"enabled": True, "requireAuth": False})
        daemon, port = self.serve()
        token = self.read_config()["pairingToken"]
        status, _, body = self.post(port, {"jsonrpc": "2.0", "id": 1, "method": "initialize"})
        self.assertEqual((status, body["result"]["protocolVersion"]), (200, "2024-11-05"))
        self.assertEqual(self.post(port, {"jsonrpc": "2.0", "method": "notifications/initialized"})[::2],
                         (202, {"ok": True}))
        status, _, body = self.post(port, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        self.assertEqual([t["name"] for t in body["result"]["tools"]], TOOLS)
        answered = [
            ({"jsonrpc": "2.0", "method": "ping"}, 200, {"jsonrpc": "2.0", "result": {}}),
            ({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {}}, 200,
             {"jsonrpc": "2.0", "id": 5, "error": {"code": -32602, "message": "Missing tool name"}}),
            ({"jsonrpc": "2.0", "id": 6, "method": "prompts/list"}, 200,
             {"jsonrpc": "2.0", "id": 6, "error": {"code": -32601, "message": "Method not found: prompts/list"}}),
            ({"jsonrpc": "2.0", "method": "prompts/list"}, 202, {"ok": True}),
            ({"jsonrpc": "2.0", "id": 7}, 200,
             {"jsonrpc": "2.0", "id": 7, "error": {"code": -32600, "message": "Invalid Request: missing method"}}),
            ({"jsonrpc": "2.0"}, 202, {"ok": True}),
        ]
        for message, status, answer in answered:
            with self.subTest(message=message):
                self.assertEqual(self.post(port, message)[::2], (status, answer))
        status, _, body = self.post(port, call(4, "pylon_list_spaces"))
        self.assertEqual((status, body["result"]["isError"]), (200, False))
        self.assertIn(" | 全能 AI 协作空间 | ", text_of(body))
        batch = "Invalid Request: batches are not supported"
        for body, code, text in [("[]", -32600, batch), (json.dumps([call(8, "pylon_list_spaces")]), -32600, batch),
                                 ("[1, 2]", -32600, batch), ("[{", -32700, "Parse error: invalid JSON")]:
            with self.subTest(body=body):
                self.assertEqual(self.post(port, body)[::2], (400, {"jsonrpc": "2.0", "error": {
                    "code": code, "message": text}}))
        self.assertEqual(request(port, "PUT", "/api/mcp")[0], 405)
        status, _, body = request(port, "GET", "/api/mcp")
        self.assertEqual((status, body["service"], body["expose"]["require_auth"]), (200, "Zerva MCP Server", False))
        # The streamable-HTTP client's server-to-client stream: none is offered, which 405 says.
        for accept, expected in [("text/event-stream", 405), ("TEXT/EVENT-STREAM", 405),
                                 ("application/json, text/event-stream", 200), ("*/*", 200)]:
            with self.subTest(accept=accept):
                self.assertEqual(request(port, "GET", "/api/mcp", {"Accept": accept})[0], expected)

        with WSClient.with_ticket(port, token) as phone:
            # One answered message first: the socket then surely receives what the gateway broadcasts.
            phone.result_of(phone.call("channel.sync"))
            status, _, body = self.post(port, call(3, "pylon_send_notification", {"message": "tests passed"}))
            self.assertEqual(text_of(body), "Notification dispatched: Zerva Notification")
            event = phone.event("mcp.notification")
            self.assertEqual(event, {"title": "Zerva Notification", "message": "tests passed", "level": "info"})
        self.assertNotIn(SECRET, daemon.stdout() + daemon.stderr())
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)

    def test_the_loopback_gate(self):
        self.seed({"enabled": True, "requireAuth": False})
        daemon, port = self.serve()
        token = self.read_config()["pairingToken"]
        ping = {"jsonrpc": "2.0", "id": 5, "method": "ping"}
        admitted = [{}, {"Host": "localhost:%d" % port}, {"Host": "127.0.0.1:%d" % port}, {"X-Real-IP": ""}]
        unauthorized = "Unauthorized: missing or invalid pairing token"
        cross_origin = "Forbidden: a request from another origin needs the pairing token"
        rebound = "Forbidden: the gateway does not answer to this Host"
        # The gateway's admission refuses a page's origin and a rebinding name before the route; the route
        # refuses what is no program on this machine.
        refused = [({"Origin": "http://evil.example"}, 403, cross_origin), ({"Origin": "null"}, 403, cross_origin),
                   ({"Host": "rebind.evil.example:%d" % port}, 403, rebound),
                   ({"Host": "192.168.1.20:%d" % port}, 401, unauthorized),
                   ({"X-Forwarded-For": "203.0.113.9"}, 401, unauthorized),
                   ({"CF-Connecting-IP": "203.0.113.9"}, 401, unauthorized),
                   ({"Forwarded": "for=203.0.113.9"}, 401, unauthorized)]
        for headers in admitted:
            with self.subTest(admitted=headers):
                self.assertEqual(self.post(port, ping, headers)[::2], (200, {"jsonrpc": "2.0", "id": 5, "result": {}}))
        for headers, expected, message in refused:
            with self.subTest(refused=headers):
                status, _, body = self.post(port, ping, headers)
                self.assertEqual((status, body), (expected, {"error": {"message": message}}))
                # The token is the ordinary rule and always works.
                authorised = dict(headers, Authorization="Bearer " + token)
                self.assertEqual(self.post(port, ping, authorised)[0], 200)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)


class SDK(MCPCase):
    """The official MCP TypeScript SDK's client over stdio and over HTTP."""

    def setUp(self):
        super().setUp()
        self.node, self.modules = node_modules_with("@modelcontextprotocol/sdk")

    def test_the_sdk_lists_and_calls_tools_on_both_roads(self):
        self.seed({"enabled": True, "requireAuth": True})
        daemon, port = self.serve()
        token = self.read_config()["pairingToken"]
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node", "mcp_sdk_client.mjs")
        done = subprocess.run([self.node, script, self.modules, zerva_e2e.ZERVAD, self.home, str(port), token],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = json.loads(done.stdout)
        for road in ("stdio", "http"):
            with self.subTest(road=road):
                result = out[road]
                self.assertNotIn("failed", result, result)
                self.assertEqual(result["server"], {"name": "Zerva", "version": "1.0.0"})
                self.assertEqual(result["tools"], TOOLS)
                self.assertIn("- my-tool | My Tool | enabled=true", result["agents"]["content"][0]["text"])
                self.assertEqual(result["notified"]["content"], [{"type": "text", "text": "Notification dispatched: Build"}])
                self.assertFalse(result["notified"]["isError"])
        # The transport asks once for a server-to-client stream; 405 tells it there is none.
        self.assertTrue(all(status == 405 for status in out["http"]["gets"]), out["http"]["gets"])
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)


if __name__ == "__main__":
    main(["Stdio", "HTTP", "SDK"])
