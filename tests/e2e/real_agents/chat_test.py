#!/usr/bin/env python3
"""The OpenAI Chat Completions family of real agents behind the real zervad: Qwen Code in its one-shot mode,
`qwen --acp` as a custom ACP agent and OpenCode, each against the scripted model service on loopback."""
# groups: QwenCode QwenAcp Opencode
import json
import os
import subprocess

from real_agents import *  # noqa: F401,F403

def desktop_opencode(case, prompt):
    """`opencode run` in the project folder, as its user would run it; the session id it reports."""
    out = subprocess.run(["opencode", "run", "--format", "json", prompt], cwd=case.work, capture_output=True,
                         text=True, timeout=DEADLINE * 2, stdin=subprocess.DEVNULL)
    case.assertEqual(out.returncode, 0, out.stderr)
    return next(json.loads(l)["sessionID"] for l in out.stdout.splitlines() if '"sessionID"' in l)


QWEN_ENV = {"OPENAI_API_KEY": "{key}", "OPENAI_BASE_URL": "http://127.0.0.1:{port}/v1",
            "OPENAI_MODEL": "scripted-model"}


def opencode_home(home, fill):
    """Its user added the service as a provider of their own, as OpenCode's documentation shows."""
    folder = os.path.join(home, ".config", "opencode")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "opencode.json"), "w") as f:
        json.dump({"$schema": "https://opencode.ai/config.json", "autoupdate": False, "share": "disabled",
                   "model": "scripted/scripted-model",
                   "provider": {"scripted": {"npm": "@ai-sdk/openai-compatible", "name": "Scripted",
                                             "options": {"baseURL": "http://127.0.0.1:%d/v1" % fill["port"],
                                                         "apiKey": fill["key"]},
                                             "models": {"scripted-model": {"name": "Scripted"}}}}}, f)


def qwen_shell(command, asking=True):
    return "run_shell_command", {"command": command, "description": "Write the file", "is_background": False}


def opencode_bash(command, asking=True):
    return "bash", {"command": command, "description": "Write the file"}


# Qwen Code waits a minute and more between its ten tries after a 429, and says nothing meanwhile.
QWEN_CAUSES = {429: Unreported("Qwen Code retries a 429 for half an hour and says nothing meanwhile"),
               "cut": "without a finish reason"}
QwenCode = agent_case(AgentSpec("qwen-code", "@qwen-code/qwen-code", "chat", QWEN_ENV, resumes=False, lines=True,
                                causes=QWEN_CAUSES))
QwenAcp = agent_case(AgentSpec("qwen-acp", "@qwen-code/qwen-code", "chat", QWEN_ENV, shell=qwen_shell,
                               acp=["qwen", "--acp"], causes=QWEN_CAUSES))
# OpenCode's one-shot mode runs its tools without asking and starts every turn afresh; the gateway reads its
# history.
Opencode = agent_case(AgentSpec("opencode", "opencode-ai", "chat", {}, shell=opencode_bash, asks=False,
                                lines=True, resumes=False, native=True, prepare=opencode_home,
                                profile={"defaultModel": "scripted/scripted-model"},
                                causes={"cut": Unreported("opencode run retries a cut-off stream on end, silently")}),
                      run_on_desktop=desktop_opencode)

if __name__ == "__main__":
    run([QwenCode, QwenAcp, Opencode])
