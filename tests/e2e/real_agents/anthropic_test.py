#!/usr/bin/env python3
"""The Anthropic Messages family of real agents behind the real zervad: Claude Code through its stream-json
driver and claude-code-acp as a custom ACP agent, each against the scripted model service on loopback."""
# groups: ClaudeCode ClaudeCodeAcp
import glob
import json
import os
import subprocess

from real_agents import *  # noqa: F401,F403

# The stream-json driver shows each retry's HTTP status (or that the request failed) while Claude Code retries.
CLAUDE_CAUSES = {401: "HTTP 401", 429: "HTTP 429", 500: "HTTP 500", "cut": "API 请求失败"}
ENV = {"ANTHROPIC_BASE_URL": "http://127.0.0.1:{port}", "ANTHROPIC_API_KEY": "{key}"}


def bash(command, asking=True):
    return "Bash", {"command": command, "description": "Write the file"}


def desktop_claude(case, prompt):
    """`claude -p` in the project folder, as its user would run it; the session id of its transcript."""
    before = set(glob.glob(os.path.join(case.home, ".claude", "projects", "*", "*.jsonl")))
    out = subprocess.run(["claude", "-p", prompt, "--output-format", "json"], cwd=case.work, capture_output=True,
                         text=True, timeout=DEADLINE * 2, stdin=subprocess.DEVNULL)
    case.assertEqual(out.returncode, 0, out.stderr)
    made = set(glob.glob(os.path.join(case.home, ".claude", "projects", "*", "*.jsonl"))) - before
    case.assertEqual(len(made), 1, made)
    return json.loads(out.stdout)["session_id"]


ClaudeCode = agent_case(AgentSpec("claude-code", "@anthropic-ai/claude-code", "anthropic", ENV, shell=bash,
                                  native=True, causes=CLAUDE_CAUSES), run_on_desktop=desktop_claude)
# claude-code-acp always lets Claude Code skip permissions, which Claude Code refuses as root unless told it
# runs in a sandbox (as CI's root is); its own approvals still go to the phone.
ACP_ROOT = {"customEnv": {"IS_SANDBOX": "1"}} if os.geteuid() == 0 else {}
ClaudeCodeAcp = agent_case(AgentSpec("claude-code-acp", "@zed-industries/claude-code-acp", "anthropic", ENV,
                                     shell=bash, acp=["claude-code-acp"], profile=ACP_ROOT,
                                     causes={"cut": "Unable to connect to API"}))

if __name__ == "__main__":
    run([ClaudeCode, ClaudeCodeAcp])
