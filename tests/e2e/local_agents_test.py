#!/usr/bin/env python3
"""End-to-end tests of the local agent routes of the real zervad: listing and importing adapter manifests,
adding, switching and removing agents, the "agents.updated" events that follow a saved change, the files
left on disk, a configuration that cannot be written, and secrets kept out of the log."""
# groups: Manifests Upsert ToggleDelete Failures
import json
import os
import re
import shutil

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "LocalAgentsE2ETokenLocalAgents1"
API_KEY = "sk-upsert-secret-key-77"
ENV_SECRET = "env-secret-value-88"

FAKE_PROGRAM = """#!/bin/sh
echo "fake-tool 1.2.3"
"""


def manifest(id="my-tool", name="My Tool", driver="cli-stream", binaries=("fake-tool",)):
    return {"id": id, "name": name, "tagline": "a tool", "driver": driver, "binaries": list(binaries),
            "versionArgs": ["--version"], "argsTemplate": ["-p", "{{prompt}}"], "streamFormat": "plain",
            "defaultModels": ["m-1"], "env": {}, "supportsWorkspaces": True, "source": "builtin"}


def custom(id, kind="customAgent", **extra):
    profile = {"id": id, "kind": kind, "displayName": id.title(), "enabled": True}
    profile.update(extra)
    return profile


class LocalAgentsCase(ZervadCase):
    agents = [custom("claude-code", kind="claudeCode", apiKey="sk-kept-key")]
    default_agent = "claude-code"

    def setUp(self):
        super().setUp()
        bin_dir = os.path.join(self.home, ".local", "bin")
        os.makedirs(bin_dir)
        self.program = os.path.join(bin_dir, "fake-tool")
        with open(self.program, "w") as f:
            f.write(FAKE_PROGRAM)
        os.chmod(self.program, 0o755)
        self.seed_config({"pairingToken": TOKEN, "defaultAgentID": self.default_agent, "agents": self.agents})
        self.daemon, self.port = self.serve()
        self.manifests = os.path.join(self.home, ".config", "Zerva", "manifests")

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + TOKEN}
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        if data is not None:
            headers["Content-Type"] = "application/json"
        return request(self.port, method, path, headers, data)

    def ok(self, method, path, body=None):
        status, _, answer = self.call(method, path, body)
        self.assertEqual(status, 200, (method, path, answer))
        self.assertIs(answer["ok"], True, answer)
        return answer

    def refused(self, method, path, body, status, message):
        got, _, answer = self.call(method, path, body)
        self.assertEqual((got, answer), (status, {"ok": False, "error": {"message": message}}), (method, path))

    def stored(self):
        return {a["id"]: a for a in self.read_config()["agents"]}

    def socket(self):
        ws = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(ws.close)
        # One answered message first: the socket then surely receives what the gateway broadcasts.
        ws.result_of(ws.call("channel.sync"))
        return ws

    def event_with_file(self, ws, check):
        """The next "agents.updated" payload; `check` runs on config.json as it is when the event arrives."""
        payload = ws.event("agents.updated")
        check(self.stored())
        return payload


SUMMARY_KEYS = {"id", "kind", "display_name", "tagline", "enabled", "detected", "mode", "binary_path",
                "default_model", "available_models", "supports_workspaces", "manifest_id",
                "custom_args_template", "custom_env", "endpoint_url", "status_note"}


class Manifests(LocalAgentsCase):
    def test_import_registers_lists_and_delete_removes_the_file(self):
        ws = self.socket()
        body = {"manifest": manifest(id="my tool"), "enabled": False}
        answer = self.ok("POST", "/api/zerva/manifests/import", body)
        self.assertEqual(answer["agent_id"], "my-tool")
        self.assertEqual(answer["manifest"]["id"], "my-tool")
        self.assertEqual(answer["manifest"]["source"], "imported")
        self.assertIs(answer["detected"], True)
        self.assertEqual(answer["binary_path"], self.program)
        self.assertEqual(set(answer["agent"]), SUMMARY_KEYS)
        self.assertEqual((answer["agent"]["enabled"], answer["agent"]["manifest_id"]), (False, "my-tool"))
        payload = self.event_with_file(ws, lambda agents: self.assertFalse(agents["my-tool"]["enabled"]))
        self.assertEqual(payload, {"agent_id": "my-tool", "action": "imported"})
        with open(os.path.join(self.manifests, "my-tool.json")) as f:
            self.assertEqual(json.load(f)["source"], "imported")
        self.daemon.wait_for(lambda: "已导入开放协议 Manifest：My Tool (cli-stream)" in self.daemon.stdout(),
                             "import log line")

        listed = {m["id"]: m for m in self.ok("GET", "/api/zerva/manifests")["manifests"]}
        mine = listed["my-tool"]
        self.assertEqual((mine["installed"], mine["enabled"], mine["agent_id"], mine["detected"]),
                         (True, False, "my-tool", True))
        self.assertEqual(mine["version"], "fake-tool 1.2.3")
        profiles = {i.lower() for i in self.stored()}
        unmatched = [m for m in listed.values() if m["id"].lower() not in profiles]
        self.assertTrue(unmatched, listed.keys())
        for item in unmatched:
            self.assertEqual((item["installed"], item["enabled"], item["agent_id"]), (False, False, item["id"]))
        self.assertIs(listed["claude-code"]["installed"], True)

        self.assertEqual(self.ok("DELETE", "/api/zerva/agents/my-tool")["deleted_id"], "my-tool")
        self.assertFalse(os.path.exists(os.path.join(self.manifests, "my-tool.json")))
        self.assertNotIn("my-tool", self.stored())

    def test_import_without_registering_and_rejected_manifests(self):
        ws = self.socket()
        answer = self.ok("POST", "/api/zerva/manifests/import",
                         {"json": json.dumps(manifest(id="solo")), "register_agent": False})
        self.assertNotIn("agent", answer)
        self.assertEqual(answer["agent_id"], "solo")
        self.assertTrue(os.path.exists(os.path.join(self.manifests, "solo.json")))
        self.assertNotIn("solo", self.stored())

        before = sorted(os.listdir(self.manifests))
        config = self.read_config()
        self.refused("POST", "/api/zerva/manifests/import", {"manifest": manifest(id="nameless", name="  ")}, 400,
                     "Manifest JSON 无效：Manifest 缺少有效的 id 或 name")
        status, _, bad = self.call("POST", "/api/zerva/manifests/import", "not json")
        self.assertEqual(status, 400)
        self.assertTrue(bad["error"]["message"].startswith("Manifest JSON 无效："), bad)
        self.assertEqual(sorted(os.listdir(self.manifests)), before)
        self.assertEqual(self.read_config(), config)

        # The first event this socket sees is of the toggle: neither the unregistered import nor the
        # refused ones announced anything.
        self.ok("POST", "/api/zerva/agents/toggle", {"agent_id": "claude-code", "enabled": True})
        self.assertEqual(ws.event("agents.updated")["action"], "toggled")

    def test_reimport_keeps_only_key_targets_and_settings(self):
        self.ok("POST", "/api/zerva/manifests/import", {"manifest": manifest(id="claude-code", name="Replaced")})
        agent = self.stored()["claude-code"]
        self.assertEqual((agent["kind"], agent["displayName"], agent["apiKey"]), ("customAgent", "Replaced",
                                                                                   "sk-kept-key"))


class Upsert(LocalAgentsCase):
    def test_custom_agents_table(self):
        uuid_suffix = re.compile(r"^[0-9a-f]{4}$")
        cases = [
            # body, expected id prefix, kind, mode, detected, workspaces
            ({"name": "My Helper", "binary_path": "fake-tool"}, "my-helper-", "customAgent", "genericAgentCLI",
             True, True),
            ({"name": "Chat Box", "endpoint_url": "http://127.0.0.1:9/v1"}, "chat-box-", "customAI",
             "openAICompatible", True, False),
            ({"name": "!!!", "command": "run {{prompt}}"}, "agent-", "customAgent", "customCommand", True, True),
            ({"name": "小助手", "binary_path": "~/not-executable"}, "小助手-", "customAgent", "genericAgentCLI",
             False, True),
        ]
        with open(os.path.join(self.home, "not-executable"), "w") as f:
            f.write("data")
        ws = self.socket()
        for body, prefix, kind, mode, detected, workspaces in cases:
            with self.subTest(body=body):
                agent = self.ok("POST", "/api/zerva/agents", body)["agent"]
                self.assertEqual(set(agent), SUMMARY_KEYS)
                self.assertTrue(agent["id"].startswith(prefix), agent["id"])
                self.assertRegex(agent["id"][len(prefix):], uuid_suffix)
                self.assertEqual((agent["kind"], agent["mode"], agent["detected"], agent["supports_workspaces"]),
                                 (kind, mode, detected, workspaces))
                payload = self.event_with_file(ws, lambda agents: self.assertIn(agent["id"], agents))
                self.assertEqual(payload, {"agent_id": agent["id"], "action": "upserted"})
                stored = self.stored()[agent["id"]]
                self.assertIs(stored["autoApprove"], True)
                if detected:
                    self.assertTrue(stored["statusNote"].startswith("已就绪（"), stored)
                else:
                    self.assertEqual(stored["statusNote"], "未检测到可执行文件")
        helper = next(a for a in self.stored().values() if a["id"].startswith("my-helper-"))
        self.assertEqual(helper["binaryPath"], self.program)
        odd = next(a for a in self.stored().values() if a["id"].startswith("小助手-"))
        self.assertEqual(odd["binaryPath"], os.path.join(self.home, "not-executable"))

    def test_update_in_another_case_args_env_and_secrets(self):
        body = {"id": "Mine", "name": "Mine", "binary_path": "fake-tool", "api_key": API_KEY,
                "args_template": "--fast    --quiet", "env": {" TOKEN ": ENV_SECRET, "": "x", "N": 5},
                "default_model": "m-2"}
        self.ok("POST", "/api/zerva/agents", body)
        ws = self.socket()
        agent = self.ok("POST", "/api/zerva/agents",
                        {"id": "MINE", "name": "Renamed", "binary_path": "fake-tool", "default_model": "m-3",
                         "args_template": ["  one  ", " ", ""]})["agent"]
        self.assertEqual(self.event_with_file(ws, lambda a: self.assertEqual(a["Mine"]["displayName"], "Renamed")),
                         {"agent_id": "MINE", "action": "upserted"})
        self.assertEqual(agent["id"], "Mine")
        self.assertEqual(agent["available_models"], ["m-3", "m-2"])
        self.assertEqual(agent["custom_args_template"], ["one"])
        self.assertEqual(agent["custom_env"], {"TOKEN": ENV_SECRET, "N": "5"})
        self.assertNotIn("api_key", agent)
        stored = self.stored()["Mine"]
        self.assertEqual(stored["apiKey"], API_KEY)
        self.assertEqual(len([a for a in self.read_config()["agents"] if a["id"].lower() == "mine"]), 1)
        self.daemon.wait_for(lambda: "已添加本机 Agent：Renamed" in self.daemon.stdout(), "upsert log line")
        logs = self.daemon.stdout() + self.daemon.stderr()
        self.assertNotIn(API_KEY, logs)
        self.assertNotIn(ENV_SECRET, logs)

    def test_manifest_path_ignores_name_and_switches_driver(self):
        self.ok("POST", "/api/zerva/manifests/import", {"manifest": manifest(id="tool-x"), "register_agent": False})
        first = self.ok("POST", "/api/zerva/agents", {"manifest_id": "tool-x", "name": "Named"})["agent"]
        self.assertEqual((first["id"], first["display_name"], first["manifest_id"]), ("tool-x", "Named", "tool-x"))
        again = self.ok("POST", "/api/zerva/agents",
                        {"manifest_id": "tool-x", "name": "Ignored", "driver": "acp-jsonrpc"})["agent"]
        self.assertEqual((again["display_name"], again["mode"]), ("Named", "acpJSONRPC"))
        # A manifest id in another case is unknown: the custom path needs a name and something to run.
        self.refused("POST", "/api/zerva/agents", {"manifest_id": "TOOL-X"}, 400, "请输入 Agent 名称")

    def test_refusals(self):
        config = self.read_config()
        self.refused("POST", "/api/zerva/agents", "[1]", 400, "请求体必须是合法 JSON")
        self.refused("POST", "/api/zerva/agents", "{", 400, "请求体必须是合法 JSON")
        self.refused("POST", "/api/zerva/agents", {}, 400, "请输入 Agent 名称")
        self.refused("POST", "/api/zerva/agents", {"name": "", "display_name": "x", "binary_path": "a"}, 400,
                     "请输入 Agent 名称")
        self.refused("POST", "/api/zerva/agents", {"name": "   ", "binary_path": "a"}, 400, "请输入 Agent 名称")
        self.refused("POST", "/api/zerva/agents", {"name": "n"}, 400,
                     "请提供可执行文件路径、CLI 命令模板或 HTTP 端点地址")
        self.assertEqual(self.read_config(), config)
        # Paths the group does not serve fall through to the router's own 404.
        for method, path in [("POST", "/api/zerva/agents/"), ("GET", "/api/zerva/agents")]:
            status, _, answer = self.call(method, path, {})
            self.assertEqual(status, 404, (method, path, answer))
            self.assertNotIn("ok", answer)


class ToggleDelete(LocalAgentsCase):
    agents = [custom("claude-code", kind="claudeCode"), custom("alpha"), custom("beta"),
              custom("toggle", kind="customAI")]
    default_agent = "alpha"

    def test_toggle_moves_the_default(self):
        ws = self.socket()
        answer = self.ok("POST", "/api/zerva/agents/toggle", {"id": "ALPHA", "enabled": False})
        self.assertEqual(answer, {"ok": True, "agent_id": "alpha", "enabled": False,
                                  "default_agent_id": "claude-code"})
        payload = self.event_with_file(ws, lambda a: self.assertFalse(a["alpha"]["enabled"]))
        self.assertEqual(payload, {"agent_id": "alpha", "enabled": False, "action": "toggled"})
        self.assertEqual(self.read_config()["defaultAgentID"], "claude-code")
        self.refused("POST", "/api/zerva/agents/toggle", "[]", 400, "缺少 agent_id 或 enabled 参数")
        self.refused("POST", "/api/zerva/agents/toggle", {"agent_id": "beta", "enabled": "no"}, 400,
                     "缺少 agent_id 或 enabled 参数")
        self.refused("POST", "/api/zerva/agents/toggle", {"agent_id": "ghost", "enabled": True}, 404,
                     "未找到 Agent：ghost")

    def test_default_follows_the_first_enabled_agent_until_none_is_left(self):
        # agent switched off, default afterwards
        for agent_id, default in [("alpha", "claude-code"), ("claude-code", "beta"), ("beta", "toggle"),
                                  ("toggle", "toggle")]:
            answer = self.ok("POST", "/api/zerva/agents/toggle", {"agent_id": agent_id, "enabled": False})
            self.assertEqual(answer["default_agent_id"], default, agent_id)
            self.assertEqual(self.read_config()["defaultAgentID"], default, agent_id)
        self.assertFalse(any(a["enabled"] for a in self.stored().values()))

    def test_delete_forms_and_refusals(self):
        ws = self.socket()
        self.refused("POST", "/api/zerva/agents/delete", "not json", 400, "缺少 agent_id")
        self.refused("DELETE", "/api/zerva/agents/", None, 400, "缺少 agent_id")
        self.refused("DELETE", "/api/zerva/agents/ghost", None, 404, "未找到 Agent：ghost")
        self.refused("DELETE", "/api/zerva/agents/claude-code", None, 403, "内置标准服务不支持删除，可通过开关停用")
        self.assertIn("claude-code", self.stored())

        # DELETE on the toggle path deletes the agent called "toggle".
        self.assertEqual(self.ok("DELETE", "/api/zerva/agents/toggle")["deleted_id"], "toggle")
        self.assertEqual(self.event_with_file(ws, lambda a: self.assertNotIn("toggle", a)),
                         {"agent_id": "toggle", "action": "deleted"})
        self.assertEqual(self.ok("POST", "/api/zerva/agents/delete", {"id": "  ALPHA "})["deleted_id"], "alpha")
        self.assertEqual(self.read_config()["defaultAgentID"], "claude-code")
        self.daemon.wait_for(lambda: "已移除自定义本机 Agent：Alpha" in self.daemon.stdout(), "delete log line")


class Failures(LocalAgentsCase):
    agents = [custom("claude-code", kind="claudeCode"), custom("alpha")]

    def test_a_configuration_that_cannot_be_written_answers_500_and_announces_nothing(self):
        self.ok("POST", "/api/zerva/manifests/import", {"manifest": manifest(id="kept")})
        ws = self.socket()
        config = self.config_path()
        blocker = config + ".previous"
        os.rename(config, blocker)
        os.makedirs(os.path.join(config, "in-the-way"))  # rename cannot replace a folder that holds something
        for path, body in [("/api/zerva/agents", {"name": "Blocked", "command": "x", "api_key": API_KEY}),
                           ("/api/zerva/agents/toggle", {"agent_id": "alpha", "enabled": False}),
                           ("/api/zerva/agents/delete", {"agent_id": "kept"}),
                           ("/api/zerva/manifests/import", {"manifest": manifest(id="blocked")})]:
            with self.subTest(path=path):
                status, _, answer = self.call("POST", path, body)
                self.assertEqual(status, 500, answer)
                self.assertIs(answer["ok"], False)
                self.assertTrue(answer["error"]["message"].startswith("配置未能写入磁盘："), answer)
        self.assertTrue(os.path.isdir(os.path.join(config, "in-the-way")))  # nothing replaced it
        self.assertTrue(os.path.exists(os.path.join(self.manifests, "kept.json")))  # the failed delete kept it
        shutil.rmtree(config)
        os.rename(blocker, config)

        # Nothing was announced for the failed changes: the first event is this toggle's.
        self.ok("POST", "/api/zerva/agents/toggle", {"agent_id": "claude-code", "enabled": True})
        self.assertEqual(ws.event("agents.updated")["agent_id"], "claude-code")
        logs = self.daemon.stdout() + self.daemon.stderr()
        self.assertNotIn(API_KEY, logs)
        self.assertNotIn("已添加本机 Agent：Blocked", logs)


if __name__ == "__main__":
    main(None)
