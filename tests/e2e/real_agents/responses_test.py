#!/usr/bin/env python3
"""The OpenAI Responses family of real agents behind the real zervad: Codex through its own driver and
codex-acp as a custom ACP agent, each against the scripted model service on loopback, logged in with an API
key the way `codex login --with-api-key` stores it."""
# groups: Codex CodexAcp
import glob
import json
import os
import subprocess

from real_agents import *  # noqa: F401,F403

CONFIG = """model = "gpt-5.5"
model_provider = "scripted"

[model_providers.scripted]
name = "Scripted"
base_url = "http://127.0.0.1:{port}/v1"
wire_api = "responses"
requires_openai_auth = true
request_max_retries = 1
stream_max_retries = 1
"""


# Codex shows its own words for some errors: the last status after its retries, "high demand" for a 500.
CAUSES = {429: "429 Too Many Requests", 500: "high demand", "cut": "stream disconnected before completion"}


def codex_home(home, fill):
    folder = os.path.join(home, ".codex")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.toml"), "w") as f:
        f.write(CONFIG.format(**fill))
    login = subprocess.run(["codex", "login", "--with-api-key"], input=fill["key"], capture_output=True, text=True,
                           timeout=DEADLINE, cwd=home)
    assert login.returncode == 0, login.stderr


def exec_command(command, asking=True):
    # Asked to ask, the model asks to run outside the sandbox, as it does for a command that needs approval.
    if not asking:
        return "exec_command", {"cmd": command}
    return "exec_command", {"cmd": command, "sandbox_permissions": "require_escalated",
                            "justification": "Write the file"}


def desktop_codex(case, prompt):
    """`codex exec` in the project folder, as its user would run it; the thread id it reports."""
    out = subprocess.run(["codex", "exec", "--json", "--skip-git-repo-check", prompt], cwd=case.work,
                         capture_output=True, text=True, timeout=DEADLINE * 2, stdin=subprocess.DEVNULL)
    case.assertEqual(out.returncode, 0, out.stderr)
    started = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
    return next(e["thread_id"] for e in started if e.get("type") == "thread.started")


Codex = agent_case(AgentSpec("codex", "@openai/codex", "responses", {}, shell=exec_command, native=True,
                             causes=CAUSES, prepare=codex_home), run_on_desktop=desktop_codex)
CodexAcp = agent_case(AgentSpec("codex-acp", "@zed-industries/codex-acp", "responses", {}, shell=exec_command,
                                acp=["codex-acp"], causes=CAUSES, prepare=codex_home))

if __name__ == "__main__":
    run([Codex, CodexAcp])
