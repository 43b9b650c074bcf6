#!/usr/bin/env python3
"""End-to-end tests of the agent probes through the real zervad: `zervad --scan` and the agent routes over
fake agent programs in $HOME/.local/bin (reached only through the enriched PATH) and fake loopback servers
on the OpenCode and Ollama ports. Each group runs in a network namespace of its own, so those fixed
ports are free and no server of the machine answers."""
# groups: Scan Loopback Routes Merge Remote Workspaces
import json
import os
import shutil
import subprocess
import sys

from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
GENERIC_IDS = ["cursor", "gemini-cli", "aider", "goose", "copilot-cli", "amp", "qwen-code", "kimi-cli", "droid",
               "openhands", "windsurf", "kiro", "zed", "cline"]
SECRET = "sk-ant-e2e-settings-secret-7781"
DEFAULT_IDS = ["pylon-agent", "antigravity", "gemini", "codex", "gpt", "hermes", "opencode", "claude-code", "claude"] + \
    GENERIC_IDS + ["ollama"]
TOKEN = "DiscoveryE2ETokenDiscovery12"
AUTH = {"Authorization": "Bearer " + TOKEN}
HERMES_TOKENS = ["hermes-bearer-S3CRET-1", "hermes-inline-S3CRET-2"]


NAMESPACE_REFUSED = None  # why the probes cannot run here, when no network namespace can be made


def setUpModule():
    if isinstance(NAMESPACE_REFUSED, MissingProgram):
        skip_for_missing("the gateway's probes run only in a network namespace of their own: " + NAMESPACE_REFUSED)
    if NAMESPACE_REFUSED:
        raise unittest.SkipTest("the gateway's probes run only in a network namespace of their own: " +
                                NAMESPACE_REFUSED)


class ProbeCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.old_path = os.environ.get("PATH")
        os.environ["PATH"] = "/usr/bin:/bin"  # the fakes are found only through the enriched PATH
        self.answers = {}
        self.servers = []

    def tearDown(self):
        self.stop_fakes()
        os.environ["PATH"] = self.old_path
        super().tearDown()

    def install(self, name, answers):
        """Puts the fake program `name` into ~/.local/bin; `answers` maps its argument text to its output."""
        folder = os.path.join(self.home, ".local", "bin")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(os.path.join(FIXTURES, "fake-cli"), os.path.join(folder, name))
        self.answers.update({(name + " " + args): out for args, out in answers.items()})
        with open(os.path.join(self.home, "fake-cli.json"), "w") as f:
            json.dump(self.answers, f)
        return os.path.join(folder, name)

    def calls(self, name):
        path = os.path.join(self.home, "fake-cli.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e["argv"] for e in map(json.loads, f) if e["name"] == name]

    def write(self, relative, text):
        path = os.path.join(self.home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def serve_fake(self, port, answers):
        """A fake loopback server on `port`; returns the path of its request log."""
        log = os.path.join(self.home, "server-%d-%d.log" % (port, len(os.listdir(self.home))))
        server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "probe_server.py"), str(port), log,
                                   json.dumps(answers)], stdout=subprocess.PIPE)
        self.servers.append(server)
        self.assertEqual(server.stdout.readline(), b"ready\n")
        return log

    def stop_fakes(self):
        for server in self.servers:
            server.kill()
            server.wait()
            server.stdout.close()
        self.servers = []

    def scan(self):
        """Runs `zervad --scan`: (agents by id as stored, the listing's lines by id)."""
        daemon = self.start(["--scan"])
        self.assertEqual(daemon.finish(), 0, daemon.stderr())
        lines = daemon.stdout().splitlines()
        self.assertEqual(lines[0], "=== Detected Agents ===")
        agents = {a["id"]: a for a in self.read_config()["agents"]}
        listing = {line[4:].split(" ")[0]: line for line in lines[1:]}
        return agents, listing

    def edit_config(self, change):
        config = self.read_config()
        change(config)
        with open(self.config_path(), "w") as f:
            json.dump(config, f)

    def agent_ids(self):
        return [a["id"] for a in self.read_config()["agents"]]

    def call(self, port, method, path, body=None):
        status, _, answer = request(port, method, path, AUTH, None if body is None else json.dumps(body))
        self.assertEqual(status, 200, (method, path, answer))
        return answer

    def assertProbe(self, agent, detected, note, **fields):
        self.assertEqual((agent["detected"], agent["statusNote"]), (detected, note), agent["id"])
        for key, value in fields.items():
            self.assertEqual(agent.get(key), value, (agent["id"], key))


class Scan(ProbeCase):
    def test_nothing_installed(self):
        agents, listing = self.scan()
        self.assertProbe(agents["antigravity"], False, "未安装 Antigravity / Gemini")
        self.assertProbe(agents["codex"], False, "未安装 Codex CLI")
        self.assertProbe(agents["claude-code"], False, "未安装 Claude Code")
        self.assertProbe(agents["hermes"], False, "未安装 Hermes")
        self.assertProbe(agents["opencode"], False, "未安装 OpenCode", endpointURL="http://127.0.0.1:4096")
        self.assertProbe(agents["ollama"], False, "Ollama / LM Studio 未检测到运行",
                         endpointURL="http://127.0.0.1:11434/v1")
        for agent_id in GENERIC_IDS:
            agent = agents[agent_id]
            note = "未检测到 " + agent["displayName"]
            self.assertProbe(agent, False, note, enabled=False, binaryPath="")
            self.assertEqual(listing[agent_id], "[ ] %s (%s) - disabled - %s" % (agent_id, agent["displayName"], note))

    def test_generic_rows_find_programs_on_the_enriched_path(self):
        agent = self.install("agent", {"--version": "2025.11.06\n"})  # the second name of the cursor row
        aider = self.install("aider", {"--version": "aider 0.86.1"})
        self.write(".local/share/applications/dev.zed.Zed.desktop", "[Desktop Entry]\n")
        agents, listing = self.scan()
        # Found at the first scan: switched on. An app alone is detected but stays off.
        self.assertProbe(agents["cursor"], True, "已就绪（agent 2025.11.06）", binaryPath=agent,
                         version="2025.11.06", enabled=True)
        self.assertEqual(listing["cursor"], "[✓] cursor (Cursor CLI) - enabled - 已就绪（agent 2025.11.06）")
        self.assertProbe(agents["aider"], True, "已就绪（aider aider 0.86.1）", binaryPath=aider)
        self.assertProbe(agents["zed"], True, "检测到 Zed.app（可安装对应 CLI 远程调用）", binaryPath="", enabled=False)
        self.assertEqual(self.calls("agent"), [["--version"]])

    def test_codex_signed_out_and_signed_in(self):
        self.write(".codex/config.toml", 'model = "gpt-5-codex" # mine\n[profiles.x]\nmodel = "o1"\n')
        self.write(".codex/models_cache.json", json.dumps({"models": [
            {"slug": "gpt-5-codex", "visibility": "list"}, {"slug": "gpt-5", "visibility": "List"},
            {"slug": "hidden", "visibility": "hide"}]}))
        cases = [("Not logged in\n", "未登录（请登录 ChatGPT / Codex 账号）"),
                 ("Logged in using ChatGPT\n", "已就绪（ChatGPT Codex CLI · 2 个模型）")]
        for status, note in cases:
            with self.subTest(status=status):
                codex = self.install("codex", {"--version": "codex-cli 0.55.0\n", "login status": status})
                agents, _ = self.scan()
                self.assertProbe(agents["codex"], True, note, binaryPath=codex, version="codex-cli 0.55.0",
                                 availableModels=["gpt-5-codex", "gpt-5"], defaultModel="gpt-5-codex")

    def test_claude_signed_out(self):
        claude = self.install("claude", {"--version": "2.1.3 (Claude Code)\n", "auth status": '{"loggedIn": false}'})
        agents, listing = self.scan()
        self.assertProbe(agents["claude-code"], True, "未登录（请在终端运行 claude auth login）", binaryPath=claude,
                         version="2.1.3 (Claude Code)")
        self.assertEqual(self.calls("claude"), [["--version"], ["auth", "status"]])

    def test_antigravity_models_are_served_from_the_cache_on_the_next_start(self):
        agy = self.install("agy", {"--version": "1.12.0\n",
                                   "models": "Fetching models...\ngemini-3-pro\tGemini 3 Pro\ngemini-3-flash\n"})
        first, _ = self.scan()
        self.assertProbe(first["antigravity"], True, "已就绪 · 2 个模型可用", binaryPath=agy, version="1.12.0",
                         availableModels=["gemini-3-pro", "gemini-3-flash"], defaultModel="gemini-3-pro")
        self.assertIn("modelsRefreshedAt", first["antigravity"])
        second, _ = self.scan()
        self.assertProbe(second["antigravity"], True, "已就绪 · 2 个模型可用（离线缓存）",
                         availableModels=["gemini-3-pro", "gemini-3-flash"],
                         modelsRefreshedAt=first["antigravity"]["modelsRefreshedAt"])
        self.assertEqual(self.calls("agy"), [["--version"], ["models"], ["--version"]])

    def test_hermes_version_and_configured_models(self):
        hermes = self.install("hermes", {"--version": "\nHermes Agent v0.4.0\nPython 3.12\n"})
        self.write(".hermes/config.yaml", "model:\n  default: x\ncustom_providers:\n  - name: local\n    models:\n"
                                          "      qwen3-coder:\n      glm-4.6:\n        context: 1\n")
        agents, _ = self.scan()
        self.assertProbe(agents["hermes"], True, "已就绪（Hermes Agent v0.4.0） · 2 个模型", binaryPath=hermes,
                         version="Hermes Agent v0.4.0", availableModels=["default", "qwen3-coder", "glm-4.6"])

    def test_manifest_whose_second_program_is_found(self):
        tool = self.install("zerva-tool", {"-V": "3.1.4\n"})
        manifest = {"id": "zerva-tool", "name": "Zerva Tool", "tagline": "t", "driver": "cli-stream",
                    "binaries": ["zerva-not-installed", "zerva-tool"], "versionArgs": ["-V"],
                    "argsTemplate": ["{{prompt}}"], "streamFormat": "plain", "defaultModels": ["default"],
                    "env": {}, "supportsWorkspaces": True, "source": "user"}
        self.write(".config/Zerva/manifests/zerva-tool.json", json.dumps(manifest))
        self.seed_config({"agents": [{"id": "tool", "kind": "customAgent", "displayName": "Tool",
                                      "manifestID": "zerva-tool"},
                                     {"id": "gone", "kind": "customAgent", "displayName": "Gone",
                                      "manifestID": "zerva-tool", "binaryPath": "/nowhere/tool"}]})
        os.remove(os.path.join(self.home, ".local", "bin", "zerva-tool"))
        agents, _ = self.scan()
        self.assertProbe(agents["tool"], False, "未检测到 zerva-not-installed")
        self.install("zerva-tool", {"-V": "3.1.4\n"})
        agents, listing = self.scan()
        self.assertProbe(agents["tool"], True, "已就绪（zerva-tool 3.1.4）", binaryPath=tool, version="3.1.4")
        self.assertProbe(agents["gone"], True, "已就绪（zerva-tool 3.1.4）", binaryPath=tool)
        self.assertEqual(listing["tool"], "[✓] tool (Tool) - disabled - 已就绪（zerva-tool 3.1.4）")


class Loopback(ProbeCase):
    def test_ollama_up_and_down(self):
        tags = {"models": [{"name": "qwen3:8b"}, {"name": "llama3.3"}, {"name": 7}]}
        # A redirect is never followed: the answer it points to would count.
        redirect = [302, "", {"Location": "http://127.0.0.1:4096/tags"}]
        cases = [([[200, tags]], True, "Ollama 在线 · 2 个本地模型", ["qwen3:8b", "llama3.3"]),
                 ([[200, {"models": []}]], True, "Ollama 在线 · 0 个本地模型", None),
                 ([[200, {"models": ["qwen3:8b"]}]], False, "Ollama / LM Studio 未检测到运行", None),
                 ([[200, "not json"]], False, "Ollama / LM Studio 未检测到运行", None),
                 ([[404, tags]], False, "Ollama / LM Studio 未检测到运行", None),
                 ([redirect], False, "Ollama / LM Studio 未检测到运行", None)]
        for answers, detected, note, models in cases:
            with self.subTest(answers=answers):
                other = self.serve_fake(4096, {"/tags": [[200, tags]]})
                self.serve_fake(11434, {"/api/tags": answers})
                agents, _ = self.scan()
                self.stop_fakes()
                self.assertProbe(agents["ollama"], detected, note, endpointURL="http://127.0.0.1:11434/v1")
                if models:
                    self.assertEqual(agents["ollama"]["availableModels"], models)
                with open(other) as f:  # the OpenCode probe asks this port too, but never for /tags
                    self.assertNotIn("/tags", [json.loads(l)["path"] for l in f], "the redirect was followed")
        agents, _ = self.scan()
        self.assertProbe(agents["ollama"], False, "Ollama / LM Studio 未检测到运行")

    def test_opencode_server_states(self):
        online = "OpenCode 本地服务在线 (127.0.0.1:4096)"
        cases = [({"/global/health": [[404, "{}"]]}, False, online, ["/global/health"]),
                 ({"/global/health": [[500, "{}"]], "/session": [[200, "[]"]]}, False, online,
                  ["/global/health", "/session"]),
                 ({"/global/health": [[500, "{}"]], "/session": [[503, "[]"]]}, True, "已就绪（opencode CLI）",
                  ["/global/health", "/session"])]
        for answers, installed, note, paths in cases:
            with self.subTest(answers=answers, installed=installed):
                if installed:
                    program = self.install("opencode", {"--version": "1.0.20\n"})
                log = self.serve_fake(4096, answers)
                agents, _ = self.scan()
                self.stop_fakes()
                self.assertProbe(agents["opencode"], True, note, endpointURL="http://127.0.0.1:4096")
                if installed:
                    self.assertEqual((agents["opencode"]["binaryPath"], agents["opencode"]["version"]),
                                     (program, "1.0.20"))
                with open(log) as f:
                    self.assertEqual([json.loads(l)["path"] for l in f], paths)


class Routes(ProbeCase):
    def test_agent_routes_show_probe_notes_and_never_the_settings_key(self):
        token = "DiscoveryE2ETokenDiscovery12"
        self.seed_config({"pairingToken": token})
        self.write(".claude/settings.json", json.dumps({"env": {"ANTHROPIC_API_KEY": SECRET}, "model": "opus"}))
        claude = self.install("claude", {"--version": "2.1.3 (Claude Code)\n", "auth status": '{"loggedIn": false}'})
        self.install("codex", {"--version": "codex-cli 0.55.0\n", "login status": "Logged in using ChatGPT\n"})
        daemon, port = self.serve()
        status, _, manifest = request(port, "GET", "/api/zerva/manifest", {"Authorization": "Bearer " + token})
        self.assertEqual(status, 200)
        views = {a["id"]: a for a in manifest["agents"]}
        self.assertEqual((views["claude-code"]["detected"], views["claude-code"]["status_note"],
                          views["claude-code"]["binary_path"], views["claude-code"]["version"]),
                         (True, "已检测到 Claude Code CLI", claude, "2.1.3 (Claude Code)"))
        self.assertEqual((views["codex"]["detected"], views["codex"]["status_note"]),
                         (True, "已就绪（ChatGPT Codex CLI）"))
        self.assertEqual(views["aider"]["status_note"], "未检测到 Aider")
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        with open(self.config_path()) as f:
            stored = f.read()
        for text in (json.dumps(manifest), stored, daemon.stdout(), daemon.stderr()):
            self.assertNotIn(SECRET, text)

    def test_endpoint_credentials_are_masked_in_answers_and_kept_on_disk(self):
        stored_url = "http://me:pw-S3CRET@127.0.0.1:9/v1?api_key=key-S3CRET&v=2"
        self.seed_config({"pairingToken": TOKEN, "agents": [
            {"id": "lab", "kind": "customAI", "displayName": "Lab", "enabled": True, "endpointURL": stored_url}]})
        daemon, port = self.serve()
        added = self.call(port, "POST", "/api/agent/gateways/select?agent=hermes", {"add_target": {
            "transport": "hermesHTTP", "endpoint": "http://ops:pw-S3CRET@gw.invalid:8642/"}})
        self.assertEqual(added["active_remote_target_id"], "hermes:http://***@gw.invalid:8642/")
        manifest = self.call(port, "GET", "/api/zerva/manifest")
        lab = next(a for a in manifest["agents"] if a["id"] == "lab")
        self.assertEqual(lab["endpoint_url"], "http://***@127.0.0.1:9/v1?api_key=***&v=2")
        options = self.call(port, "GET", "/api/model/options?agent=hermes")
        gateway = next(t for t in options["remote_targets"] if t["transport"] == "hermesHTTP")
        self.assertEqual((gateway["endpoint"], gateway["label"]), ("http://***@gw.invalid:8642/", "gw.invalid"))
        # A client that sends back the address it was shown keeps the stored one.
        self.call(port, "POST", "/api/zerva/agents", {"id": "lab", "name": "Lab", "endpoint_url": lab["endpoint_url"]})
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        stored = {a["id"]: a for a in self.read_config()["agents"]}
        self.assertEqual(stored["lab"]["endpointURL"], stored_url)
        hermes_targets = [t for t in stored["hermes"]["remoteTargets"] if t["transport"] == "hermesHTTP"]
        self.assertEqual([t["endpoint"] for t in hermes_targets], ["http://ops:pw-S3CRET@gw.invalid:8642"])
        for text in (json.dumps([added, manifest, options]), daemon.stdout(), daemon.stderr()):
            self.assertNotIn("S3CRET", text)


class Merge(ProbeCase):
    def test_profiles_in_order_each_with_its_check_time(self):
        agents, listing = self.scan()
        self.assertEqual(self.agent_ids(), DEFAULT_IDS)
        self.assertEqual(list(listing), DEFAULT_IDS)
        self.assertTrue(all("lastCheckedAt" in a for a in agents.values()))
        custom = [{"id": "mine-1", "kind": "customAgent", "displayName": "Mine 1"},
                  {"id": "mine-2", "kind": "customAI", "displayName": "Mine 2", "endpointURL": "http://127.0.0.1:9"}]
        self.seed_config({"agents": custom})
        agents, _ = self.scan()
        # The configuration store completes a loaded list at its end before the scan sees it, so through
        # zervad the built-ins follow the custom profiles (the scan alone puts the built-in agent first).
        self.assertEqual(self.agent_ids(), ["mine-1", "mine-2"] + DEFAULT_IDS)
        self.assertEqual((agents["mine-1"]["detected"], agents["mine-2"]["detected"]), (False, True))

    def test_found_agents_are_switched_on_when_first_found_and_then_keep_the_users_choice(self):
        self.install("aider", {"--version": "aider 0.86.1"})
        self.install("claude", {"--version": "2.1.3 (Claude Code)\n", "auth status": '{"loggedIn": true}'})
        agents, listing = self.scan()
        self.assertEqual((agents["aider"]["enabled"], agents["claude-code"]["enabled"], agents["claude"]["enabled"]),
                         (True, True, True))
        self.assertTrue(listing["aider"].startswith("[✓] aider (Aider) - enabled - "))
        self.assertEqual(agents["claude"]["statusNote"], "纯对话 · 复用 Claude 本地 CLI")
        # The user switches aider off (what the desktop's toggle stores); goose is installed afterwards.
        self.edit_config(lambda c: [a.update(enabled=False) for a in c["agents"] if a["id"] == "aider"])
        self.install("goose", {"--version": "1.9.0"})
        agents, listing = self.scan()
        self.assertEqual((agents["aider"]["enabled"], agents["goose"]["detected"], agents["goose"]["enabled"]),
                         (False, True, True))
        self.assertTrue(listing["goose"].startswith("[✓] goose (Goose) - enabled - "), listing["goose"])
        # Goose switched off by the user stays off through a gateway start, which scans too.
        self.edit_config(lambda c: [a.update(enabled=False) for a in c["agents"] if a["id"] == "goose"])
        daemon, _ = self.serve()
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        stored = {a["id"]: a for a in self.read_config()["agents"]}
        self.assertEqual((stored["aider"]["enabled"], stored["goose"]["enabled"]), (False, False))

    def test_codex_gpt_and_gemini_follow_their_probes(self):
        self.write(".codex/config.toml", 'model = "gpt-5-codex"\nmodel_reasoning_effort = "high"\n')
        self.write(".codex/models_cache.json", json.dumps({"models": [
            {"slug": "gpt-5-codex", "visibility": "list"}, {"slug": "gpt-5", "visibility": "list"}]}))
        self.install("codex", {"--version": "codex-cli 0.55.0\n", "login status": "Logged in using ChatGPT\n"})
        self.install("agy", {"--version": "1.12.0\n", "models": "gemini-3-pro\nclaude-x\ngemini-3-flash\n"})
        self.seed_config({"agents": [
            {"id": "codex", "kind": "codex", "displayName": "Codex", "defaultModel": "default"},
            {"id": "gpt", "kind": "gpt", "displayName": "GPT", "defaultModel": "gpt-5", "mode": "openAICompatible",
             "runtimeSettings": {"reasoning_effort": "low"}, "tagline": "old", "binaryPath": "/kept"},
            {"id": "gemini", "kind": "gemini", "displayName": "Gemini", "mode": "customCommand",
             "tagline": "old"}]})
        agents, _ = self.scan()
        codex, gpt, gemini = agents["codex"], agents["gpt"], agents["gemini"]
        self.assertEqual((codex["defaultModel"], codex["availableModels"], codex["runtimeSettings"]),
                         ("gpt-5-codex", ["gpt-5-codex", "gpt-5"], {"reasoning_effort": "high"}))
        self.assertEqual(codex["enabled"], True)
        # A model the Codex list holds is kept; an existing reasoning effort is never replaced.
        self.assertEqual((gpt["defaultModel"], gpt["runtimeSettings"], gpt["detected"], gpt["enabled"]),
                         ("gpt-5", {"reasoning_effort": "low"}, True, True))
        self.assertEqual(gpt["statusNote"], "纯对话 · 复用 ChatGPT 登录（2 模型）")
        self.assertEqual(gpt["binaryPath"], "/kept")  # the chat profile does not run codex exec
        self.assertNotEqual(gpt["tagline"], "old")
        self.assertEqual((gemini["mode"], gemini["availableModels"], gemini["defaultModel"], gemini["statusNote"]),
                         ("agyStreamJSON", ["gemini-3-pro", "gemini-3-flash"], "gemini-3-pro", "纯对话 · 复用 Gemini/AGY 凭证"))
        self.assertNotEqual(gemini["tagline"], "old")

        self.install("codex", {"--version": "codex-cli 0.55.0\n", "login status": "Not logged in\n"})
        agents, _ = self.scan()
        self.assertEqual(agents["gpt"]["statusNote"], "纯对话 · 未登录（请登录 ChatGPT 账号）")
        self.assertEqual(agents["codex"]["defaultModel"], "gpt-5-codex")


class Remote(ProbeCase):
    SSH_CONFIG = """Host build build-alt
  HostName 10.0.0.8
  Port 2200
Host *.corp !secret wild?
  User x
Host later
  User dev
Host -oProxyCommand=touch
"""

    def targets(self, agent_id):
        agent = next(a for a in self.read_config()["agents"] if a["id"] == agent_id)
        return [t["id"] for t in agent.get("remoteTargets", [])], agent.get("activeRemoteTargetID", "local")

    def test_ssh_config_hosts_typed_targets_and_an_unreachable_host(self):
        self.write(".ssh/config", self.SSH_CONFIG)
        ssh_log = install_failing_ssh(self.home)
        self.seed_config({"pairingToken": TOKEN})
        self.scan()
        for agent_id in ("codex", "antigravity"):
            self.assertEqual(self.targets(agent_id), (["ssh:build", "ssh:build-alt", "ssh:later"], "local"))
        self.assertEqual(self.targets("claude-code"), ([], "local"))

        daemon, port = self.serve()
        typed = self.call(port, "POST", "/api/agent/gateways/select?agent=codex",
                          {"add_target": {"endpoint": "ssh://dev@devbox.invalid:22", "default_cwd": "/srv/app"}})
        self.assertEqual(typed["active_remote_target_id"], "ssh:dev@devbox.invalid:22")
        for bad in ("-oProxyCommand=touch", "ssh://-lroot@box", "me@-box"):
            self.call(port, "POST", "/api/agent/gateways/select?agent=codex", {"add_target": {"endpoint": bad}})
        # The host is unreachable (the ssh stand-in fails): only the target's default folder is offered.
        body = self.call(port, "GET", "/api/chat/workspaces?agent=codex")
        self.assertEqual([p["primary_path"] for p in body["projects"]], ["/srv/app"])
        self.assertEqual(body["default_cwd"], "/srv/app")
        calls = read_lines(ssh_log)
        self.assertEqual(len(calls), 1)
        self.assertTrue(calls[0].startswith("-o BatchMode=yes -o ConnectTimeout=3 -o StrictHostKeyChecking=accept-new "
                                            "-p 22 dev@devbox.invalid { ls -d "), calls)
        self.call(port, "POST", "/api/agent/gateways/select?agent=codex", {"target_id": "ssh:later"})
        self.assertEqual(daemon.finish(signal.SIGINT), 0)

        # Restarts keep the typed target; a host removed from the file disappears, and so does its selection.
        self.scan()
        self.assertEqual(self.targets("codex"),
                         (["ssh:build", "ssh:build-alt", "ssh:later", "ssh:dev@devbox.invalid:22"], "ssh:later"))
        self.write(".ssh/config", self.SSH_CONFIG.replace("Host later", "Host other"))
        self.scan()
        self.assertEqual(self.targets("codex"),
                         (["ssh:build", "ssh:build-alt", "ssh:other", "ssh:dev@devbox.invalid:22"], "local"))
        self.assertEqual(len(read_lines(ssh_log)), 1)  # scans run no ssh

    def test_ssh_config_equals_forms_and_a_target_without_destination(self):
        self.write(".ssh/config", "Host box\n  HostName = box.invalid\n  Port=2201\n  User =alice\n")
        self.seed_config({"pairingToken": TOKEN})
        self.scan()
        box = next(t for t in self.read_config()["agents"] if t["id"] == "codex")["remoteTargets"][0]
        self.assertEqual((box["id"], box["label"], box["endpoint"], box["sshHost"], box["sshPort"], box["sshUser"]),
                         ("ssh:box", "box (box.invalid:2201)", "alice@box.invalid:2201", "box", 2201, "alice"))

        ssh_log = install_failing_ssh(self.home)
        self.edit_config(lambda c: next(a for a in c["agents"] if a["id"] == "codex").update(
            remoteTargets=[{"id": "ssh:nowhere", "label": "Nowhere", "transport": "ssh", "endpoint": "",
                            "defaultCwd": "/srv/app", "source": "手动添加"}], activeRemoteTargetID="ssh:nowhere"))
        daemon, port = self.serve()
        body = self.call(port, "GET", "/api/chat/workspaces?agent=codex")
        self.assertEqual(body["projects"], [])
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        self.assertEqual(read_lines(ssh_log), [])

    def test_hermes_gateways_once_with_tokens_in_memory_only(self):
        self.write(".hermes/gateway-connection-tokens.json",
                   json.dumps({"tokens": {"one": {"accessToken": HERMES_TOKENS[0]}}}))
        self.write(".hermes/gateway-connections.json", json.dumps({"connections": [
            {"kind": "remote", "url": "http://GW.example.invalid:8642/", "id": "one", "label": "Office"},
            {"kind": "Remote", "url": "http://gw.example.invalid:8642", "id": "dup"},
            {"kind": "remote", "url": "http://other.invalid", "token": HERMES_TOKENS[1]},
            {"kind": "local", "url": "http://local.invalid", "id": "l"}]}))
        self.seed_config({"pairingToken": TOKEN})
        self.scan()
        self.assertEqual(self.targets("hermes"), (["hermes:one", "hermes:http://other.invalid"], "local"))
        daemon, port = self.serve()
        manifest = self.call(port, "GET", "/api/zerva/manifest")
        hermes = next(a for a in manifest["agents"] if a["id"] == "hermes")
        auth = {t["id"]: (t.get("saved_token"), t.get("auth_header_mode")) for t in hermes["remote_targets"]}
        self.assertEqual(auth["hermes:one"], (HERMES_TOKENS[0], "bearer"))
        self.assertEqual(auth["hermes:http://other.invalid"], (HERMES_TOKENS[1], "session_token"))
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        on_disk = ""
        for folder, _, files in os.walk(os.path.join(self.home, ".config")):
            for name in files:
                with open(os.path.join(folder, name), errors="replace") as f:
                    on_disk += f.read()
        for token in HERMES_TOKENS:
            for text in (on_disk, daemon.stdout(), daemon.stderr()):
                self.assertNotIn(token, text)


class Workspaces(ProbeCase):
    def repo(self, relative, git="dir"):
        path = os.path.join(self.home, relative)
        os.makedirs(path, exist_ok=True)
        if git == "dir":
            os.makedirs(os.path.join(path, ".git"), exist_ok=True)
        elif git:
            with open(os.path.join(path, ".git"), "w") as f:
                f.write(git)
        return path

    def test_code_folder_repositories_and_the_matrix(self):
        beta, alpha, gamma = self.repo("code/beta"), self.repo("code/Alpha"), self.repo("code/gamma")
        self.repo("code/.hidden")
        self.repo("code/node_modules")
        self.repo("code/lane", "gitdir: /elsewhere/.git/worktrees/lane\n")
        self.repo("code/plain", git=None)
        box_x, box_y = self.repo("box/x", git=None), self.repo("box/y", git=None)
        box = os.path.join(self.home, "box")
        sessions = os.path.join(self.home, ".config", "Zerva", "sessions")
        os.makedirs(sessions)
        for number, (agent_id, cwd) in enumerate([("a", gamma), ("a", gamma + "/"), ("b", gamma), ("a", beta),
                                                   ("b", box_y), ("off", alpha)]):
            with open(os.path.join(sessions, "s%d.json" % number), "w") as f:
                json.dump({"id": "s%d" % number, "agentID": agent_id, "title": "t", "cwd": cwd, "model": "",
                           "provider": "", "createdAt": "2025-01-01T00:00:00Z", "updatedAt": "2025-01-01T00:00:00Z",
                           "revision": 1, "generation": 1, "messages": []}, f)
        custom = {"kind": "customAgent", "enabled": True, "supportsWorkspaces": True}
        self.seed_config({"pairingToken": TOKEN, "workspaces": [box, box_x, box_y, self.home, "~/Documents"],
                          "agents": [dict(custom, id="a", displayName="Alpha agent"),
                                     dict(custom, id="b", displayName="beta agent"),
                                     dict(custom, id="off", displayName="Off", enabled=False)]})
        self.scan()
        # The configured ones stay, the filter's doubts said at the gateway's start (the home folder names
        # no workspace and goes); the repositories found are added after them.
        documents = os.path.join(self.home, "Documents")
        self.assertEqual(self.read_config()["workspaces"], [box, box_x, box_y, documents, alpha, beta, gamma])

        daemon, port = self.serve()
        entries = self.call(port, "GET", "/api/zerva/workspaces/matrix")["workspaces"]
        self.assertEqual([e["primary_path"] for e in entries], [gamma, beta, box_y, alpha, box_x])
        for entry in entries:
            self.assertEqual(set(entry), {"name", "slug", "primary_path", "total_sessions", "detected_agent_count",
                                          "shared_agent_count", "agents"})
        self.assertEqual([(e["total_sessions"], e["detected_agent_count"]) for e in entries],
                         [(3, 2), (1, 1), (1, 1), (0, 0), (0, 0)])
        self.assertEqual([a["agent_id"] for a in entries[0]["agents"]], ["a", "b"])
        self.assertEqual([a["agent_id"] for a in entries[2]["agents"]], ["b", "a"])
        self.assertEqual(daemon.finish(signal.SIGINT), 0)


if __name__ == "__main__":
    NAMESPACE_REFUSED = in_own_network_namespace()
    main(["Scan", "Loopback", "Routes", "Merge", "Remote", "Workspaces"])
