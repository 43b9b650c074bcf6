#!/usr/bin/env python3
"""End-to-end tests of the agent probes through the real zervad: `zervad --scan` and the agent routes over
fake agent programs in $HOME/.local/bin (reached only through the enriched PATH) and fake loopback servers
on the OpenCode and Ollama ports. Each group runs in a network namespace of its own, so those fixed
ports are free and no server of the machine answers."""
# groups: Scan Loopback Routes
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


def in_own_network_namespace():
    """Re-runs this script inside a new user and network namespace with only its loopback up."""
    if os.environ.get("ZERVA_E2E_NETNS") == "1":
        return
    os.environ["ZERVA_E2E_NETNS"] = "1"
    ip = shutil.which("ip") or "/usr/sbin/ip"
    os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--net", "sh", "-c",
                          ip + ' link set lo up && exec "$@"', "sh", sys.executable] + sys.argv)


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


if __name__ == "__main__":
    in_own_network_namespace()
    main(["Scan", "Loopback", "Routes"])
