#!/usr/bin/env python3
"""End-to-end tests of the agent routes of the real zervad: the manifest, model options, settings and
gateway views, their updates, the refusal of ssh targets that could pass as options, and the settings
broadcast to the sockets of one agent."""
# groups: Views Updates Broadcast
import json
import os
import signal

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "AgentE2ETokenAgentE2EToken12"
SECRETS = ["sk-profile-secret-1", "sk-runtime-secret-2"]

DESCRIPTOR_KEYS = {
    "id", "kind", "category", "interaction_mode", "display_name", "tagline", "enabled", "detected", "version",
    "default_model", "available_models", "supports_workspaces", "status_note", "manifest_id", "mode",
    "binary_path", "custom_args_template", "custom_command_template", "custom_env", "endpoint_url",
    "capabilities", "settings_schema", "runtime_settings", "remote_targets", "active_remote_target_id"}
MANIFEST_KEYS = {
    "ok", "pylon_id", "machine_name", "version", "default_agent_id", "e2ee_public_key", "workspaces", "agents",
    "discovered_remote_gateways", "mcp_servers_count", "mcp_tools_count", "mcp_server_expose", "safety_policy"}


def target(id, transport, endpoint, label=None):
    return {"id": id, "label": label or id, "transport": transport, "endpoint": endpoint, "source": "手动添加"}


def seeded_agents():
    return [
        {"id": "claude-code", "kind": "claudeCode", "displayName": "Claude Code", "enabled": True,
         "apiKey": SECRETS[0], "runtimeSettings": {"api_key": SECRETS[1]}},
        {"id": "codex", "kind": "codex", "displayName": "Codex", "enabled": True,
         "remoteTargets": [target("ssh:box", "ssh", "box", "Box"),
                           target("hermes:one", "hermesHTTP", "http://GW.lan:8642/")],
         "activeRemoteTargetID": "missing"},
        {"id": "hermes", "kind": "hermes", "displayName": "Hermes", "enabled": False,
         "remoteTargets": [target("hermes:two", "hermesHTTP", "http://gw.lan:8642")]},
        {"id": "pylon-agent", "kind": "pylonAgent", "displayName": "Native", "enabled": False},
    ]


class AgentsCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "defaultAgentID": "codex", "agents": seeded_agents()})
        self.daemon, self.port = self.serve()

    def call(self, method, path, body=None, headers=None):
        all_headers = {"Authorization": "Bearer " + TOKEN}
        all_headers.update(headers or {})
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        if data is not None:
            all_headers["Content-Type"] = "application/json"
        status, _, answer = request(self.port, method, path, all_headers, data)
        self.assertEqual(status, 200, (method, path, answer))
        return answer

    def stored(self, agent_id):
        return next(a for a in self.read_config()["agents"] if a["id"] == agent_id)

    def log_lines(self, text):
        self.daemon.wait_for(lambda: text in self.daemon.stdout(), "log line " + text)
        return [l for l in self.daemon.stdout().splitlines() if text in l]

    def assertNoSecret(self, value):
        text = json.dumps(value, ensure_ascii=False)
        for secret in SECRETS:
            self.assertNotIn(secret, text)


class Views(AgentsCase):
    def test_manifest_keys_descriptors_and_gateways(self):
        manifest = self.call("GET", "/api/zerva/manifest")
        self.assertEqual(set(manifest), MANIFEST_KEYS)
        self.assertEqual(manifest["default_agent_id"], "codex")
        self.assertEqual(manifest["pylon_id"], self.read_config()["pylonID"].upper())
        ids = [a["id"] for a in manifest["agents"]]
        self.assertEqual(ids[:3], ["claude-code", "codex", "hermes"])  # the disabled built-in engine is hidden
        self.assertNotIn("pylon-agent", ids)
        for descriptor in manifest["agents"]:
            self.assertEqual(set(descriptor), DESCRIPTOR_KEYS, descriptor["id"])
        self.assertNoSecret(manifest)
        self.assertNotIn("api_key", manifest["agents"][0]["runtime_settings"])

        codex = manifest["agents"][1]
        self.assertEqual([t["id"] for t in codex["remote_targets"]], ["local", "ssh:box", "hermes:one"])
        self.assertEqual(codex["active_remote_target_id"], "local")
        gateways = [(g["id"], g["agent_id"], g["kind"]) for g in manifest["discovered_remote_gateways"]]
        # hermes:two has the same address as hermes:one up to case and slash, but another kind.
        self.assertEqual(gateways, [("ssh:box", "codex", "codex"), ("hermes:one", "codex", "codex"),
                                    ("hermes:two", "hermes", "hermes")])
        enabled = sum(1 for a in self.read_config()["agents"] if a.get("enabled"))
        self.assertTrue(self.log_lines("[Manifest] 下发清单（%d 个已启用服务，3 个远程网关）" % enabled))

    def test_model_options_settings_and_gateways(self):
        options = self.call("GET", "/api/model/options?agent=codex&target=ssh:box")
        self.assertEqual(set(options), {"provider", "model", "providers", "capabilities", "settings_schema",
                                        "runtime_settings", "remote_targets", "active_remote_target_id"})
        self.assertEqual(options["active_remote_target_id"], "ssh:box")
        # The remote target is the whole catalog.
        self.assertEqual([(p["slug"], p["name"], p["base_url"], p["source"], p["is_current"])
                          for p in options["providers"]], [("ssh:box", "Box", "box", "custom", True)])
        self.assertEqual(options["provider"], "ssh:box")
        self.assertEqual(self.call("GET", "/a/codex/api/models?target=ssh:box"), options)

        claude = self.call("GET", "/api/model/options", headers={"x-zerva-agent": "claude-code"})
        self.assertNoSecret(claude)

        settings = self.call("GET", "/api/agent/settings?agent=claude-code")
        self.assertEqual(set(settings), {"ok", "agent_id", "capabilities", "settings_schema", "runtime_settings",
                                         "remote_targets", "active_remote_target_id"})
        self.assertEqual(settings["agent_id"], "claude-code")
        self.assertNoSecret(settings)

        gateways = self.call("GET", "/api/agent/gateways?target=hermes:one")  # the default agent, codex
        self.assertEqual(set(gateways), {"ok", "agent_id", "remote_targets", "active_remote_target_id",
                                         "active_remote_target"})
        self.assertEqual(gateways["agent_id"], "codex")
        self.assertEqual(gateways["active_remote_target"]["endpoint"], "http://GW.lan:8642/")
        # The requested target was shown, not stored.
        self.assertEqual(self.call("GET", "/api/agent/gateways")["active_remote_target_id"], "local")

    def test_saved_gateway_tokens_reach_only_the_manifest_and_model_options(self):
        folder = os.path.join(self.home, ".hermes")
        os.makedirs(folder, exist_ok=True)  # a fresh HOME has no agent folders
        with open(os.path.join(folder, "gateway-connection-tokens.json"), "w") as f:
            json.dump({"tokens": {"two": {"accessToken": " tok-bearer-S3CRET\n"}}}, f)
        with open(os.path.join(folder, "gateway-connections.json"), "w") as f:
            json.dump({"connections": [{"kind": "Remote", "url": "http://GW.lan:8642/", "id": "one",
                                        "token": "tok-session-S3CRET"}]}, f)

        def auth_of(targets, target_id):
            t = next(t for t in targets if t["id"] == target_id)
            return t.get("saved_token"), t.get("auth_header_mode")

        manifest = self.call("GET", "/api/zerva/manifest")
        codex = next(a for a in manifest["agents"] if a["id"] == "codex")
        self.assertEqual(auth_of(codex["remote_targets"], "hermes:one"), ("tok-session-S3CRET", "session_token"))
        self.assertEqual(auth_of(manifest["discovered_remote_gateways"], "hermes:two"), ("tok-bearer-S3CRET", "bearer"))
        options = self.call("GET", "/api/model/options?agent=codex")
        self.assertEqual(auth_of(options["remote_targets"], "hermes:one"), ("tok-session-S3CRET", "session_token"))

        hidden = [self.call("GET", "/api/agent/settings?agent=codex"), self.call("GET", "/api/agent/gateways?agent=codex"),
                  self.call("GET", "/api/agent/settings?agent=hermes")]
        for answer in hidden:
            self.assertNotIn("S3CRET", json.dumps(answer))
        self.assertNotIn("saved_token", json.dumps(hidden))
        self.assertTrue(self.log_lines("[Manifest] 下发清单"))
        with open(self.config_path()) as f:
            self.assertNotIn("S3CRET", f.read())
        self.assertNotIn("S3CRET", self.daemon.stdout() + self.daemon.stderr())

    def test_routes_need_the_token(self):
        for method, path in [("GET", "/api/zerva/manifest"), ("POST", "/api/model/set")]:
            status, _, _ = request(self.port, method, path)
            self.assertEqual(status, 401)


class Updates(AgentsCase):
    def test_settings_rules_order_and_secret_left_out(self):
        answer = self.call("POST", "/api/agent/settings", {
            "agent_id": "claude-code",
            "settings": {"permission_mode": "default", "auto_approve": "true", "api_key": "sk-new-secret-3"}})
        self.assertEqual(answer["runtime_settings"]["permission_mode"], "default")
        self.assertEqual(answer["runtime_settings"]["auto_approve"], "false")
        self.assertNotIn("api_key", answer["runtime_settings"])
        stored = self.stored("claude-code")
        self.assertFalse(stored["autoApprove"])
        self.assertEqual(stored["runtimeSettings"]["api_key"], "sk-new-secret-3")
        line = self.log_lines("[Claude Code] 已同步专属设置：")[0]
        self.assertTrue(line.endswith("已同步专属设置：auto_approve=true, permission_mode=default"), line)
        self.assertNotIn("sk-new-secret-3", self.daemon.stdout())

        before = self.read_config()
        self.call("POST", "/api/agent/settings", {"agent_id": "codex", "settings": {"effort": 1}})
        self.assertEqual(self.read_config(), before)

    def test_native_preset(self):
        self.call("POST", "/a/pylon-agent/api/agent/settings", {"settings": {"provider_preset": "Ollama"}})
        stored = self.stored("pylon-agent")
        self.assertEqual(stored["endpointURL"], "http://127.0.0.1:11434/v1")
        self.assertEqual(stored["defaultModel"], "qwen2.5-coder:14b")

    def test_gateway_add_select_and_refusal(self):
        added = self.call("POST", "/api/agent/gateways/select", {
            "agent_id": "claude-code",
            "add_target": {"endpoint": "https://gw.example.com:8642/", "transport": "hermesHTTP"}})
        self.assertEqual(added["active_remote_target_id"], "hermes:https://gw.example.com:8642")
        self.assertEqual(added["active_remote_target"]["label"], "gw.example.com")
        self.assertTrue(self.log_lines("[Claude Code] 网关节点切换为：gw.example.com"))

        ssh = self.call("POST", "/api/agent/gateways/select", {
            "agent_id": "claude-code", "target_id": "local",
            "add_target": {"endpoint": "dev@box:2200", "label": "Dev box", "default_cwd": "/srv/app"}})
        self.assertEqual(ssh["active_remote_target_id"], "local")
        self.assertEqual([t["id"] for t in ssh["remote_targets"]],
                         ["local", "hermes:https://gw.example.com:8642", "ssh:dev@box:2200"])
        box = ssh["remote_targets"][2]
        self.assertEqual((box["ssh_host"], box["ssh_user"], box["ssh_port"], box["default_cwd"], box["source"]),
                         ("box", "dev", 2200, "/srv/app", "手动添加"))

        before = self.stored("claude-code")["remoteTargets"]
        for endpoint in ["-oProxyCommand=touch /tmp/pwned", "dev@-oProxyCommand=x", "-lroot@box",
                         "dev@box -p 1", "de\tv@box", "dev@box\u0007"]:
            refused = self.call("POST", "/api/agent/gateways/select", {
                "agent_id": "claude-code", "add_target": {"endpoint": endpoint}})
            self.assertEqual(refused["active_remote_target_id"], "local", endpoint)
            self.assertEqual(self.stored("claude-code")["remoteTargets"], before, endpoint)

        selected = self.call("POST", "/api/agent/gateways/select",
                             {"agent_id": "claude-code", "target_id": " ssh:dev@box:2200 "})
        self.assertEqual(selected["active_remote_target_id"], "ssh:dev@box:2200")
        self.assertEqual(self.stored("claude-code")["activeRemoteTargetID"], "ssh:dev@box:2200")

    def test_model_set(self):
        answer = self.call("POST", "/api/model/set", {"model": " o3 ", "provider": "openai"},
                           headers={"x-zerva-agent": "codex"})
        self.assertEqual(answer, {"ok": True, "provider": "openai", "model": "o3"})
        self.assertEqual(self.stored("codex")["defaultModel"], "o3")
        self.assertEqual(self.stored("codex")["runtimeSettings"]["provider"], "openai")
        self.assertTrue(self.log_lines("[Codex] 默认模型已切换为 o3（openai）"))
        options = self.call("GET", "/api/model/options?agent=codex")
        self.assertEqual((options["provider"], options["model"]), ("openai", "o3"))

        own = self.call("POST", "/api/model/set", {"provider": "claude-code"})
        self.assertEqual(own, {"ok": True, "provider": "claude-code", "model": ""})
        self.assertNotIn("provider", self.stored("claude-code").get("runtimeSettings", {}))
        self.assertEqual(self.call("POST", "/api/model/set", "not json"),
                         {"ok": True, "provider": "codex", "model": ""})


def synced(client):
    """Waits until the gateway has registered the socket: an unknown method is answered only after that."""
    client.result_of(client.call("e2e.sync"))
    return client


class Broadcast(AgentsCase):
    def test_settings_changed_reaches_the_agents_sockets_only(self):
        with WSClient.with_ticket(self.port, TOKEN, agent="claude-code") as first, \
                WSClient.with_ticket(self.port, TOKEN, agent="claude-code") as second, \
                WSClient.with_ticket(self.port, TOKEN, agent="codex") as other:
            for client in (first, second, other):
                synced(client)
            self.call("POST", "/api/agent/settings",
                      {"agent_id": "claude-code", "settings": {"effort": "high", "api_key": "sk-new-secret-4"}})

            def changed(agent_id, key, value):
                return lambda m: (m.get("method") == "event" and m["params"]["type"] == "settings.changed" and
                                  m["params"]["payload"]["agent_id"] == agent_id and
                                  m["params"]["payload"]["runtime_settings"].get(key) == value)
            for client in (first, second):
                message = client.wait_for(changed("claude-code", "effort", "high"), "claude settings")
                payload = message["params"]["payload"]
                self.assertEqual(set(payload), {"agent_id", "default_model", "auto_approve", "capabilities",
                                                "settings_schema", "runtime_settings", "remote_targets",
                                                "active_remote_target_id"})
                self.assertNotIn("sk-new-secret-4", json.dumps(message))
                self.assertNotIn(SECRETS[1], json.dumps(message))

            # A later change of codex's own settings arrives after anything sent for claude-code would have.
            self.call("POST", "/api/agent/settings", {"agent_id": "codex", "settings": {"effort": "low"}})
            other.wait_for(changed("codex", "effort", "low"), "codex settings")
            for message in other.seen:
                if message.get("method") == "event" and message["params"]["type"] == "settings.changed":
                    self.assertEqual(message["params"]["payload"]["agent_id"], "codex")


if __name__ == "__main__":
    main(["Views", "Updates", "Broadcast"])
