#!/usr/bin/env python3
"""End-to-end tests of the provider catalogs behind GET /api/model/options of the real zervad: fixture
homes with the agents' own configuration files and a "cc-switch" database made with the sqlite3 program.
The files are re-read on every request, never changed, and none of the keys in them reaches the answer
or the daemon's output."""
# groups: Readers CCSwitch Targets
import json
import os
import subprocess

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "CatalogE2ETokenCatalogE2E12"
SECRETS = ["sk-hermes-S3CRET", "oc-refresh-S3CRET", "cc-token-S3CRET", "claude-token-S3CRET", "pw-S3CRET"]


def agent(id, kind, name, models, **extra):
    profile = {"id": id, "kind": kind, "displayName": name, "enabled": True, "availableModels": models}
    profile.update(extra)
    return profile


def seeded_agents():
    return [
        agent("codex", "codex", "Codex", ["gpt-5"],
              remoteTargets=[{"id": "ssh:box", "label": " ", "transport": "ssh", "endpoint": "dev@box",
                              "source": "手动添加"}]),
        agent("claude-code", "claudeCode", "Claude Code", ["sonnet"]),
        agent("hermes", "hermes", "Hermes", ["h-1"]),
        agent("opencode", "opencode", "OpenCode", ["oc-1"]),
        agent("gemini", "gemini", "Gemini", ["default", "gemini-2.5-pro"], endpointURL="https://proxy.example/v1"),
        agent("cursor", "cursor", "Cursor", ["c-1"], endpointURL="http://10.1.2.3:9000/v1"),
        agent("gpt", "gpt", "GPT", ["g-1"], activeRemoteTargetID="hermes:gw",
              remoteTargets=[{"id": "hermes:gw", "label": "Gateway", "transport": "hermesHTTP",
                              "endpoint": "http://ops:pw-S3CRET@gw.lan:8642/", "source": "手动添加"}]),
    ]


def entry(slug, name, models, base_url="", source="custom", current=False):
    return {"slug": slug, "name": name, "models": models, "base_url": base_url, "source": source,
            "is_current": current}


class CatalogCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.old_path = os.environ.get("PATH")
        os.environ["PATH"] = "/usr/bin:/bin"  # no agent program of this machine is found by the scan
        self.seed_config({"pairingToken": TOKEN, "defaultAgentID": "codex", "agents": seeded_agents()})
        self.daemon, self.port = self.serve()
        self.files = {}

    def tearDown(self):
        os.environ["PATH"] = self.old_path
        super().tearDown()

    def write(self, relative, text):
        path = os.path.join(self.home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        self.files[path] = None

    def options(self, agent_id, target=None):
        path = "/api/model/options?agent=" + agent_id + ("&target=" + target if target else "")
        status, _, answer = request(self.port, "GET", path, {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200, answer)
        return answer

    def catalog(self, agent_id, target=None):
        answer = self.options(agent_id, target)
        return answer["provider"], answer["model"], answer["providers"]

    def fallback(self, agent_id):
        """The profile's models as the daemon stored them after its start-up scan."""
        profile = next(a for a in self.read_config()["agents"] if a["id"] == agent_id)
        if profile.get("availableModels"):
            return profile["availableModels"]
        return [profile["defaultModel"]] if profile.get("defaultModel") else []

    def preferred(self, agent_id, otherwise):
        """The profile's own default model when it names one, else `otherwise`."""
        profile = next(a for a in self.read_config()["agents"] if a["id"] == agent_id)
        model = profile.get("defaultModel", "").strip()
        return otherwise if model.lower() in ("", "default") else model

    def snapshot_files(self):
        folders = {os.path.dirname(p) for p in self.files}
        state = {}
        for folder in folders:
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    state[path] = (f.read(), os.stat(path).st_mtime_ns)
        return state

    def assertNothingLeaked(self, answers):
        text = json.dumps(answers, ensure_ascii=False) + self.daemon.stdout() + self.daemon.stderr()
        for secret in SECRETS:
            self.assertNotIn(secret, text)


class Readers(CatalogCase):
    def test_codex_without_and_with_config(self):
        fb = self.fallback("codex")
        self.assertEqual(self.catalog("codex"), ("openai", self.preferred("codex", fb[0]),
                                                 [entry("openai", "Codex", fb, current=True)]))

        self.write(".codex/config.toml", "model = \"gpt-5-codex\"  # mine\nmodel_provider = \"lab\"\n\n"
                   "[model_providers.lab]\nname = \"Lab Cloud\"\nbase_url = \"https://lab.example/v1\"\n")
        models = ["gpt-5-codex"] + [m for m in fb if m != "gpt-5-codex"]
        self.assertEqual(self.catalog("codex"), ("lab", "gpt-5-codex", [
            entry("openai", "OpenAI 官方", models, source="official"),
            entry("lab", "Lab Cloud", models, "https://lab.example/v1", current=True)]))

    def test_claude_endpoint_and_hermes_keys(self):
        before = self.catalog("claude-code")
        self.assertEqual(before[0], "anthropic")
        self.write(".claude/settings.json", json.dumps({"model": "opus", "env": {
            "ANTHROPIC_BASE_URL": "https://relay.example:8443/api", "ANTHROPIC_AUTH_TOKEN": "claude-token-S3CRET"}}))
        models = ["opus"] + self.fallback("claude-code")
        self.assertEqual(self.catalog("claude-code"), ("relay.example", self.preferred("claude-code", "opus"), [
            entry("anthropic", "Anthropic 官方", models, source="official"),
            entry("relay.example", "relay.example", models, "https://relay.example:8443/api", current=True)]))

        # Without "config.yaml" Hermes lists nothing of its own; the profile stands in.
        self.write(".hermes/.env", "DEEPSEEK_API_KEY=sk-hermes-S3CRET\nOPENAI_API_KEY=\nANTHROPIC_API_KEY=\"\"\n")
        fb = self.fallback("hermes")
        self.assertEqual(self.catalog("hermes")[2], [entry("hermes", "Hermes", fb, source="official", current=True)])
        self.write(".hermes/config.yaml", "model:\n  provider: deepseek\n  default: deepseek-chat\n")
        self.assertEqual(self.catalog("hermes"), ("deepseek", self.preferred("hermes", "deepseek-chat"), [
            entry("deepseek", "deepseek", ["deepseek-chat", "deepseek-reasoner"], source="official", current=True)]))

        # Models written as a list belong to their provider; the probe's settings schema reads them alike.
        self.write(".hermes/config.yaml", "custom_providers:\n  - name: local\n    models:\n"
                   "      - name: qwen3\n      - name: glm-4\n  - name: cloud\n    models:\n      gpt-5:\n")
        self.assertEqual([(p["slug"], p["models"]) for p in self.catalog("hermes")[2]],
                         [("local", ["qwen3", "glm-4"]), ("cloud", ["gpt-5"]),
                          ("deepseek", ["deepseek-chat", "deepseek-reasoner"])])
        providers = next(s for s in self.options("hermes")["settings_schema"] if s["key"] == "provider")
        self.assertEqual([o["value"] for o in providers["options"]], ["auto", "local", "cloud"])

        answers = [self.options(a) for a in ("claude-code", "hermes")]
        self.assertNothingLeaked(answers)

    def test_opencode_sign_ins_configs_and_files_left_alone(self):
        fb = self.fallback("opencode")
        self.write(".local/share/opencode/auth.json", json.dumps({
            "openai": {"type": "oauth", "refresh": "oc-refresh-S3CRET"}, "zai": {"type": "api", "key": "x"}}))
        self.assertEqual(self.catalog("opencode"), ("openai", self.preferred("opencode", fb[0]), [
            entry("openai", "OpenAI 官方", fb, source="official", current=True),
            entry("zai", "zai", fb, source="official")]))

        self.write(".config/opencode/opencode.jsonc", """// mine
{
  /* the model, with its provider in front */
  "model": "openrouter/anthropic/claude-sonnet-4", // trailing
  "provider": {
    "openrouter": {"name": "OpenRouter", "options": {"baseURL": "https://openrouter.ai/api//v1"},
                   "models": {"anthropic/claude-sonnet-4": {}}}
  }
}
""")
        before = self.snapshot_files()
        self.assertEqual(self.catalog("opencode"), ("openrouter", self.preferred("opencode", "anthropic/claude-sonnet-4"), [
            entry("openai", "OpenAI 官方", fb),
            entry("zai", "zai", fb),
            entry("openrouter", "OpenRouter", ["anthropic/claude-sonnet-4"], "https://openrouter.ai/api//v1",
                  current=True)]))
        self.assertEqual(self.snapshot_files(), before)
        self.assertNothingLeaked(self.options("opencode"))


class CCSwitch(CatalogCase):
    def make_db(self, rows):
        folder = os.path.join(self.home, ".cc-switch")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "cc-switch.db")
        sql = ["CREATE TABLE providers (id TEXT NOT NULL, name TEXT, is_current INTEGER, settings_config TEXT, "
               "app_type TEXT, sort_index INTEGER);"]
        for row in rows:
            values = ", ".join("NULL" if v is None else (str(v) if isinstance(v, int) else
                               "'" + v.replace("'", "''") + "'") for v in row)
            sql.append("INSERT INTO providers VALUES (%s);" % values)
        subprocess.run(["sqlite3", path, "\n".join(sql)], check=True)
        self.files[path] = None
        return path

    def test_rows_follow_the_primary_catalog(self):
        self.make_db([
            ("relay", "Relay", 1, json.dumps({"env": {"ANTHROPIC_AUTH_TOKEN": "cc-token-S3CRET"},
                                              "base_url": "https://k:pw-S3CRET@relay.example/v1",
                                              "config": "model_provider = \"x\"\nmodel = 'gpt-4o'\n"}), "codex", 2),
            ("broken", "Broken", 0, "{not json", "codex", 1),
            ("other", None, 1, "{}", "claude", 0),
            ("desk", "Desk", 0, json.dumps({"models": [{"id": "c-9"}]}), "claude-desktop", 0),
        ])
        before = self.snapshot_files()
        fb = self.fallback("codex")
        provider, model, providers = self.catalog("codex")
        # The primary catalog names the provider ("openai") but no model: the switched-on row's model serves.
        self.assertEqual((provider, model), ("openai", self.preferred("codex", "gpt-4o")))
        self.assertEqual(providers, [
            entry("openai", "Codex", fb, current=True),
            entry("cc-switch:relay", "Relay", ["gpt-4o"], "https://***@relay.example/v1", source="cc-switch"),
            entry("cc-switch:broken", "Broken", fb, source="cc-switch")])

        # Both of Claude Code's products, in the query's order: switched on first.
        self.assertEqual([p["slug"] for p in self.catalog("claude-code")[2]],
                         ["anthropic", "cc-switch:other", "cc-switch:desk"])
        self.assertEqual(self.catalog("claude-code")[2][1]["name"], "other")

        self.assertEqual(self.snapshot_files(), before)
        self.assertNothingLeaked([self.options("codex"), self.options("claude-code")])

    def test_active_model_from_the_switched_on_row(self):
        self.make_db([
            ("h1", "Hermes Relay", 1, json.dumps({"model": "relay-model", "base_url": "http://relay.lan/v1"}), "hermes", 0),
            ("h0", "Earlier", 0, json.dumps({"model": "other"}), "hermes", 0),
        ])
        self.write(".hermes/config.yaml", "custom_providers:\n  - name: local\n    models:\n      q-1:\n")
        self.assertEqual(self.catalog("hermes"), ("cc-switch:h1", self.preferred("hermes", "relay-model"), [
            entry("local", "local", ["q-1"]),
            entry("cc-switch:h1", "Hermes Relay", ["relay-model"], "http://relay.lan/v1", source="cc-switch",
                  current=True),
            entry("cc-switch:h0", "Earlier", ["other"], source="cc-switch")]))


class Targets(CatalogCase):
    def test_google_rule_kinds_without_reader_and_remote_targets(self):
        fb = self.fallback("gemini")
        usable = next((m for m in fb if m.lower() != "default"), "default")
        self.assertEqual(self.catalog("gemini"), ("google", self.preferred("gemini", usable), [
            entry("google", "Google 官方", fb, source="official", current=True),
            entry("proxy.example", "proxy.example", fb, "https://proxy.example/v1")]))

        fb = self.fallback("cursor")
        self.assertEqual(self.catalog("cursor"), ("cursor", self.preferred("cursor", fb[0]), [
            entry("cursor", "Cursor · 10.1.2.3", fb, "http://10.1.2.3:9000/v1", current=True)]))

        # A remote target is the whole catalog: no agent file is read for it.
        self.write(".codex/config.toml", "model_provider = \"lab\"\n[model_providers.lab]\n")
        fb = self.fallback("codex")
        self.assertEqual(self.catalog("codex", "ssh:box"), ("ssh:box", self.preferred("codex", fb[0]), [
            entry("ssh:box", "Codex", fb, "dev@box", current=True)]))
        self.assertEqual(self.catalog("codex")[0], "lab")

        # The stored active target; the user and password in its endpoint are masked in the whole answer.
        answer = self.options("gpt")
        self.assertEqual((answer["provider"], answer["providers"]), ("hermes:gw", [
            entry("hermes:gw", "Gateway", self.fallback("gpt"), "http://***@gw.lan:8642/", current=True)]))
        gateway = next(t for t in answer["remote_targets"] if t["id"] == "hermes:gw")
        self.assertEqual(gateway["endpoint"], "http://***@gw.lan:8642/")
        self.assertNothingLeaked(answer)


if __name__ == "__main__":
    main(["Readers", "CCSwitch", "Targets"])
