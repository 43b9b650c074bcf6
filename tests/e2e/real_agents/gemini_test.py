#!/usr/bin/env python3
"""The Gemini family of real agents behind the real zervad: Gemini CLI in its one-shot mode and `gemini --acp`
as a custom ACP agent, each against the scripted model service's streamGenerateContent on loopback."""
# groups: GeminiCli GeminiAcp
import json
import os

from real_agents import *  # noqa: F401,F403

ENV = {"GEMINI_API_KEY": "{key}", "GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:{port}"}


def gemini_home(home, fill):
    """Its user chose the API key and trusted the project folder, as its first interactive start asks."""
    folder = os.path.join(home, ".gemini")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}}}, f)
    with open(os.path.join(folder, "trustedFolders.json"), "w") as f:
        json.dump({fill["work"]: "TRUST_FOLDER"}, f)


def shell(command, asking=True):
    return "run_shell_command", {"command": command, "description": "Write the file"}


# Its one-shot mode retries a stream cut off midway and then ends with what came, reporting nothing.
GeminiCli = agent_case(AgentSpec("gemini-cli", "@google/gemini-cli", "gemini", ENV, resumes=False, lines=True,
                                 causes={"cut": None}, prepare=gemini_home))
GeminiAcp = agent_case(AgentSpec("gemini-acp", "@google/gemini-cli", "gemini", ENV, shell=shell,
                                 acp=["gemini", "--acp"], causes={"cut": "NO_FINISH_REASON"},
                                 prepare=gemini_home))

if __name__ == "__main__":
    run([GeminiCli, GeminiAcp])
