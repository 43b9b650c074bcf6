#!/usr/bin/env python3
"""End-to-end tests of the MCP administration routes of the real zervad: mounting the fake MCP server over
stdio and HTTP, listing, toggling, re-listing, calling and deleting it, the presets, the merge rules of a
re-post, the built-in server's policy, the "mcp.updated" events and config.json afterwards."""
# groups: Stdio HTTP Rules SDKServers
import json
import os
import shutil
import signal
import subprocess
import threading

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "McpAdminE2ETokenMcpAdmin1234"
SECRET = "env-secret-value-91c2"
BEARER = "bearer-secret-value-5d7e"
FAKE = os.environ.get("ZERVA_FAKE_MCP_SERVER", "")


class AdminCase(ZervadCase):
    servers = []

    def setUp(self):
        super().setUp()
        if not os.access(FAKE, os.X_OK):
            self.fail("ZERVA_FAKE_MCP_SERVER does not name the fake MCP server: %r" % FAKE)
        self.seed_config({"pairingToken": TOKEN, "mcpServers": self.servers})
        self.daemon, self.port = self.serve()
        self.phone = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(self.phone.close)

    def call(self, method, path, body=None, status=200):
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        got, _, answer = request(self.port, method, path, {"Authorization": "Bearer " + TOKEN}, data)
        self.assertEqual(got, status, (method, path, answer))
        return answer

    def refused(self, method, path, body, status, message):
        answer = self.call(method, path, body, status)
        self.assertEqual((answer["ok"], answer["error"]["message"]), (False, message), answer)
        return answer

    def stored(self):
        return {s["id"]: s for s in self.read_config().get("mcpServers", [])}

    def updated(self):
        """The next "mcp.updated" payload, with config.json as it was when the event arrived."""
        payload = self.phone.event("mcp.updated")
        return payload, self.stored()

    def assertNoSecretInOutput(self):
        output = self.daemon.stdout() + self.daemon.stderr()
        for secret in (SECRET, BEARER):
            self.assertNotIn(secret, output)


class Stdio(AdminCase):
    def test_mount_list_call_toggle_sync_and_delete(self):
        mounted = self.call("POST", "/api/mcp/servers", {
            "name": "  Fake  ", "command": FAKE, "arguments": "normal   extra\targ", "requires_approval": False,
            "env": {"FAKE_MCP_SECRET": SECRET, "  ": "dropped", " COUNT ": 5}})
        server = mounted["server"]
        server_id = server["id"]
        self.assertTrue(mounted["ok"])
        self.assertEqual(len(server_id), 36)
        self.assertEqual(server_id, server_id.lower())
        self.assertEqual((server["name"], server["transport"], server["enabled"], server["requires_approval"]),
                         ("Fake", "stdio", True, False))
        self.assertEqual(server["arguments"], ["normal", "extra", "arg"])
        self.assertEqual(([t["name"] for t in server["tools"]], server["tool_count"]), (["echo", "bare"], 2))
        self.assertIsNone(server.get("last_error"))
        self.assertFalse(server["has_bearer_token"])
        # The phone edits the environment, so its dictionary shows it; only the bearer token stays hidden.
        self.assertEqual(server["env"], {"FAKE_MCP_SECRET": SECRET, "COUNT": "5"})
        self.assertNotIn("bearer_token", server)
        payload, stored = self.updated()
        self.assertEqual(payload, {"server_id": server_id, "action": "upserted"})
        self.assertEqual(stored[server_id]["env"], {"FAKE_MCP_SECRET": SECRET, "COUNT": "5"})
        self.assertEqual(len(stored[server_id]["cachedTools"]), 2)
        self.daemon.wait_for(lambda: "已挂载 MCP 工具服务：Fake（2 个工具）" in self.daemon.stdout(), "the mount log line")

        listing = self.call("GET", "/api/mcp/servers")
        self.assertEqual(set(listing), {"ok", "servers", "presets", "server_expose", "stdio_binary", "http_path"})
        self.assertEqual([s["id"] for s in listing["servers"]], [server_id])
        self.assertIn("github", [p["id"] for p in listing["presets"]])
        self.assertEqual(listing["http_path"], "/api/mcp")
        self.assertEqual(listing["stdio_binary"], os.path.join(os.path.dirname(os.path.realpath(zerva_e2e_zervad())), "zervad"))
        self.assertEqual(set(listing["server_expose"]), {"enabled", "require_auth", "allow_write_tools", "exposed_tools"})

        calls = [
            ({"id": server_id, "tool_name": "echo", "arguments": {"z": "hi"}}, 200,
             {"ok": True, "is_error": False, "output": '{"z":"hi"}'}),
            ({"server_id": server_id, "tool_name": " fail "}, 200, {"ok": False, "is_error": True, "output": "it broke"}),
            ({"id": server_id, "tool_name": "env"}, 200, {"ok": True, "is_error": False, "output": SECRET}),
            ({"id": server_id, "tool_name": "echo", "arguments": [1]}, 200, {"ok": True, "is_error": False, "output": "{}"}),
        ]
        for body, status, answer in calls:
            with self.subTest(call=body):
                self.assertEqual(self.call("POST", "/api/mcp/servers/call", body, status), answer)
        failed = self.call("POST", "/api/mcp/servers/call", {"id": server_id, "tool_name": "rpc-error"}, 502)
        self.assertFalse(failed["ok"])
        self.assertIn("boom", failed["error"]["message"])
        for body in ({"id": server_id}, {"tool_name": "echo"}, {"id": "nope", "tool_name": "echo"}, "not json"):
            with self.subTest(refused_call=body):
                self.refused("POST", "/api/mcp/servers/call", body, 400, "缺少有效 MCP 服务 id 或 tool_name")

        toggled = self.call("POST", "/api/mcp/servers/toggle", {"id": server_id, "enabled": False})
        self.assertEqual((toggled["ok"], toggled["server"]["enabled"], toggled["server"]["tool_count"]), (True, False, 2))
        payload, stored = self.updated()
        self.assertEqual(payload, {"server_id": server_id, "enabled": False, "action": "toggled"})
        self.assertFalse(stored[server_id]["enabled"])
        self.refused("POST", "/api/mcp/servers/toggle", {"id": server_id}, 400, "缺少 id 或 enabled 参数")
        for flag in ("no", 1, 0):  # only a JSON boolean is a flag
            self.refused("POST", "/api/mcp/servers/toggle", {"id": server_id, "enabled": flag}, 400, "缺少 id 或 enabled 参数")
        self.refused("POST", "/api/mcp/servers/toggle", {"id": "nope", "enabled": True}, 404, "未找到 MCP 服务：nope")

        # A disabled server is listed again all the same.
        synced = self.call("POST", "/api/mcp/servers/sync", {"server_id": server_id})
        self.assertEqual((synced["server"]["tool_count"], synced["server"]["enabled"]), (2, False))
        payload, stored = self.updated()
        self.assertEqual(payload, {"server_id": server_id, "action": "synced"})
        self.assertIn("lastSyncedAt", stored[server_id])
        self.daemon.wait_for(lambda: "已同步 Fake 工具目录（2 项）" in self.daemon.stdout(), "the sync log line")
        self.refused("POST", "/api/mcp/servers/sync", {"id": "nope"}, 404, "未找到 MCP 服务：nope")
        self.refused("POST", "/api/mcp/servers/sync", {}, 404, "未找到 MCP 服务：")

        self.refused("POST", "/api/mcp/servers/delete", {"id": 5}, 400, "缺少 server id")
        self.assertEqual(self.call("DELETE", "/api/mcp/servers/" + server_id), {"ok": True, "deleted_id": server_id})
        payload, stored = self.updated()
        self.assertEqual((payload, stored), ({"server_id": server_id, "action": "deleted"}, {}))
        # Deleting what is not there is no error.
        self.assertEqual(self.call("POST", "/api/mcp/servers/delete", {"server_id": " gone "}),
                         {"ok": True, "deleted_id": "gone"})
        self.assertEqual(self.updated()[0], {"server_id": "gone", "action": "deleted"})
        self.assertNoSecretInOutput()
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)

    def test_a_failed_listing_keeps_the_entry_and_a_failed_sync_answers_502(self):
        mounted = self.call("POST", "/api/mcp/servers", {"id": "broken", "name": "Broken", "command": FAKE,
                                                         "arguments": ["exit"], "bearer_token": BEARER})
        server = mounted["server"]
        self.assertEqual((server["tool_count"], server["has_bearer_token"]), (0, True))
        self.assertTrue(server["last_error"], server)
        self.assertEqual(self.updated()[1]["broken"]["lastError"], server["last_error"])
        self.daemon.wait_for(lambda: "已挂载 MCP 工具服务：Broken（0 个工具）" in self.daemon.stdout(), "the mount log line")

        failed = self.call("POST", "/api/mcp/servers/sync", {"id": "broken"}, 502)
        self.assertEqual((failed["ok"], failed["error"]["message"]), (False, failed["server"]["last_error"]))
        self.assertEqual(failed["server"]["id"], "broken")
        payload, stored = self.updated()
        self.assertEqual(payload, {"server_id": "broken", "action": "synced"})
        self.assertEqual(stored["broken"]["bearerToken"], BEARER)
        self.assertNotIn("已同步 Broken", self.daemon.stdout())
        # A server that cannot be launched fails the call with the client's text.
        failed = self.call("POST", "/api/mcp/servers/call", {"id": "broken", "tool_name": "echo"}, 502)
        self.assertEqual(set(failed), {"ok", "error"})
        self.assertTrue(failed["error"]["message"], failed)
        self.assertNoSecretInOutput()


class HTTP(AdminCase):
    def fake_http(self, mode, log):
        """Starts the fake server over HTTP on a loopback port; its URL."""
        fake = subprocess.Popen([FAKE, "--http", mode], env=dict(os.environ, FAKE_MCP_LOG=log),
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(fake.stdout.close)
        self.addCleanup(fake.wait)
        self.addCleanup(fake.kill)
        port_line = []
        reader = threading.Thread(target=lambda: port_line.append(fake.stdout.readline()), daemon=True)
        reader.start()
        reader.join(DEADLINE)
        self.assertTrue(port_line and port_line[0].startswith("PORT "), port_line)
        return "http://127.0.0.1:%d/mcp" % int(port_line[0].split()[1])

    def test_an_http_server_is_listed_and_called_with_its_bearer_token(self):
        log = os.path.join(self.home, "fake-mcp.log")
        url = self.fake_http("normal", log)

        mounted = self.call("POST", "/api/mcp/servers", {"id": "web", "name": "Web", "transport": "http", "url": url,
                                                         "bearer_token": BEARER})
        server = mounted["server"]
        self.assertEqual((server["transport"], server["url"], server["tool_count"]), ("http", url, 2))
        self.assertTrue(server["has_bearer_token"])
        self.assertNotIn(BEARER, json.dumps(mounted))
        self.assertEqual(self.updated()[1]["web"]["bearerToken"], BEARER)
        self.assertEqual(self.call("POST", "/api/mcp/servers/call", {"id": "web", "tool_name": "texts"}),
                         {"ok": True, "is_error": False, "output": "one\ntwo"})
        with open(log) as f:
            self.assertIn("bearer " + BEARER, f.read().lower())
        # The listing never carries the token either.
        self.assertNotIn(BEARER, json.dumps(self.call("GET", "/api/mcp/servers")))
        self.assertNoSecretInOutput()

    def test_a_refusing_http_server_is_saved_with_its_error_and_its_sync_answers_502(self):
        url = self.fake_http("401", os.path.join(self.home, "fake-mcp.log"))
        server = self.call("POST", "/api/mcp/servers", {"id": "locked", "name": "Locked", "transport": "sse",
                                                        "url": url, "bearer_token": BEARER})["server"]
        self.assertEqual((server["transport"], server["tool_count"]), ("sse", 0))
        self.assertTrue(server["last_error"], server)
        self.assertEqual(self.updated()[1]["locked"]["lastError"], server["last_error"])
        failed = self.call("POST", "/api/mcp/servers/sync", {"id": "locked"}, 502)
        self.assertEqual(failed["error"]["message"], failed["server"]["last_error"])
        self.assertEqual(self.updated()[0], {"server_id": "locked", "action": "synced"})
        self.assertEqual(self.call("POST", "/api/mcp/servers/call", {"id": "locked", "tool_name": "echo"}, 502)["ok"],
                         False)
        self.assertNoSecretInOutput()


class Rules(AdminCase):
    servers = [{"id": "gh", "name": "GitHub", "transport": "stdio", "enabled": True, "command": "npx", "arguments": [],
                "env": {}, "url": "", "bearerToken": BEARER, "requiresApproval": False,
                "cachedTools": [{"name": "search", "description": "", "inputSchemaJSON": "{}"}]}]

    def test_validation_presets_and_merging(self):
        for body, message in [
            ({"name": "x", "transport": "http"}, "HTTP/SSE 模式需要填写 MCP Server URL"),
            ({"name": "x", "transport": "sse", "command": "npx"}, "HTTP/SSE 模式需要填写 MCP Server URL"),
            ({"name": "x"}, "Stdio 模式需要配置启动命令"),
            ({"name": "x", "transport": "HTTP"}, "Stdio 模式需要配置启动命令"),  # not a transport: stdio
            ({"name": "  ", "command": "npx"}, "请输入 MCP 服务名称"),
            ({"name": 5, "command": "npx"}, "请输入 MCP 服务名称"),
            ("[1]", "请求体必须是合法 JSON"),
            ("{broken", "请求体必须是合法 JSON"),
        ]:
            with self.subTest(body=body):
                self.refused("POST", "/api/mcp/servers", body, 400, message)
        # The preset, without listing its tools (that would start npx).
        for _ in range(2):
            server = self.call("POST", "/api/mcp/servers", {"preset_id": " github ", "auto_sync": False})["server"]
            self.assertEqual((server["id"], server["name"], server["command"], server["transport"]),
                             ("github", "GitHub 仓库协作", "npx", "stdio"))
            self.assertEqual(server["arguments"], ["-y", "@modelcontextprotocol/server-github"])
            self.assertEqual((server["enabled"], server["requires_approval"]), (True, True))
            self.assertEqual(self.updated()[0], {"server_id": "github", "action": "upserted"})
        self.assertEqual(list(self.stored()), ["gh", "github"])
        unknown = self.call("POST", "/api/mcp/servers", {"preset_id": "nope", "name": "n", "command": "c",
                                                         "auto_sync": False})["server"]
        self.assertEqual(len(unknown["id"]), 36)

        # A re-post without a token keeps the stored one; disabled without a listing keeps the tools.
        kept = self.call("POST", "/api/mcp/servers", {"id": "gh", "name": "GitHub 2", "command": "npx",
                                                      "enabled": False, "auto_sync": False})["server"]
        self.assertEqual((kept["name"], kept["has_bearer_token"], kept["tool_count"]), ("GitHub 2", True, 1))
        self.assertEqual(self.stored()["gh"]["bearerToken"], BEARER)
        # Disabled alone: saved at once with its tools replaced, so they are gone.
        emptied = self.call("POST", "/api/mcp/servers", {"id": "gh", "name": "GitHub", "command": "npx",
                                                         "enabled": False})["server"]
        self.assertEqual((emptied["tool_count"], emptied["has_bearer_token"]), (0, True))
        self.assertEqual(self.stored()["gh"]["cachedTools"], [])
        self.assertEqual(list(self.stored()), ["gh", "github", unknown["id"]])
        self.assertNoSecretInOutput()

    def test_exposure_policy_and_foreign_paths(self):
        before = self.call("GET", "/api/mcp/servers")["server_expose"]
        self.assertEqual(self.call("POST", "/api/mcp/server-expose", {"exposed_tools": []})["server_expose"], before)
        self.assertEqual(self.updated()[0], {"action": "expose_updated"})
        changed = self.call("POST", "/api/mcp/server-expose", {"allow_write_tools": False, "require_auth": "no",
                                                               "enabled": 1})
        self.assertEqual(changed, {"ok": True, "server_expose": dict(before, allow_write_tools=False)})
        payload, _ = self.updated()
        self.assertEqual(payload, {"action": "expose_updated"})
        self.assertFalse(self.read_config()["mcpServerExpose"]["allowWriteTools"])
        changed = self.call("POST", "/api/mcp/server-expose", {"enabled": True, "exposed_tools": ["pylon_list_agents"]})
        self.assertEqual((changed["server_expose"]["enabled"], changed["server_expose"]["exposed_tools"]),
                         (True, ["pylon_list_agents"]))
        self.updated()
        # The built-in endpoint follows the new policy at once.
        status, _, document = request(self.port, "GET", "/api/mcp", {"Authorization": "Bearer " + TOKEN})
        self.assertEqual((status, document["expose"]), (200, changed["server_expose"]))

        for method, path in [("GET", "/api/mcp/servers/gh"), ("GET", "/api/mcp/server-expose"),
                             ("PUT", "/api/mcp/servers")]:
            with self.subTest(path=path):
                self.assertEqual(self.call(method, path, status=404), {"error": {"message": "Not found: " + path}})
        status, _, _ = request(self.port, "GET", "/api/mcp/servers")
        self.assertEqual(status, 401)
        self.assertEqual(list(self.stored()), ["gh"])


def zerva_e2e_zervad():
    import zerva_e2e
    return zerva_e2e.ZERVAD


class SDKServers(AdminCase):
    """Servers written with the official MCP TypeScript SDK, one per transport, mounted and called."""

    def setUp(self):
        self.node, self.modules = node_modules_with("@modelcontextprotocol/sdk")
        super().setUp()
        self.script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node", "mcp_sdk_server.mjs")

    def http_server(self, transport):
        """Starts the SDK server on a loopback port; its base URL."""
        proc = subprocess.Popen([self.node, self.script, self.modules, transport, BEARER],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self.addCleanup(stop)
        line = proc.stdout.readline()
        self.assertTrue(line.startswith("PORT "), (line, proc.stderr.read() if proc.poll() is not None else ""))
        return "http://127.0.0.1:%d" % int(line.split()[1])

    def test_an_sdk_server_of_each_transport_is_listed_and_called(self):
        mounts = [
            ("stdio", {"transport": "stdio", "command": self.node,
                       "arguments": [self.script, self.modules, "stdio"]}),
            ("http", {"transport": "http", "url": self.http_server("http") + "/mcp", "bearer_token": BEARER}),
            ("sse", {"transport": "sse", "url": self.http_server("sse") + "/sse", "bearer_token": BEARER}),
        ]
        for transport, fields in mounts:
            with self.subTest(transport=transport):
                body = dict(fields, id="sdk-" + transport, name="SDK " + transport)
                server = self.call("POST", "/api/mcp/servers", body)["server"]
                self.assertNotIn("last_error", server, server)
                self.assertEqual([t["name"] for t in server["tools"]], ["echo"])
                self.assertEqual(server["tools"][0]["inputSchema"]["required"], ["text"])
                answer = self.call("POST", "/api/mcp/servers/call",
                                   {"id": "sdk-" + transport, "tool_name": "echo", "arguments": {"text": "hi"}})
                self.assertEqual(answer, {"ok": True, "is_error": False, "output": "echo(%s): hi" % transport})
                self.assertEqual(self.call("POST", "/api/mcp/servers/sync", {"id": "sdk-" + transport})["server"]
                                 ["tool_count"], 1)
        self.assertNoSecretInOutput()

    def test_an_sse_server_without_the_token_or_with_a_foreign_endpoint_fails_clearly(self):
        url = self.http_server("sse") + "/sse"
        server = self.call("POST", "/api/mcp/servers", {"id": "no-token", "name": "x", "transport": "sse",
                                                        "url": url})["server"]
        self.assertEqual(server["last_error"], "MCP HTTP 401：missing bearer token")
        # A streamable-HTTP server asked for the older stream answers its GET with an error status.
        http_url = self.http_server("http") + "/mcp"
        server = self.call("POST", "/api/mcp/servers", {"id": "wrong", "name": "x", "transport": "sse",
                                                        "url": http_url, "bearer_token": BEARER})["server"]
        self.assertTrue(server["last_error"].startswith("MCP HTTP 4"), server)


if __name__ == "__main__":
    main(["Stdio", "HTTP", "Rules", "SDKServers"])
