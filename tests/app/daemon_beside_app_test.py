"""The MCP client configuration that the app offers names `zervad` in the folder of the running app's
program. This checks that such a file is there beside the built app and serves MCP on stdio as a client
would start it: with a temporary HOME, one initialize request, then end of input.

    daemon_beside_app_test.py <path to zerva>
"""
import json
import os
import subprocess
import sys
import tempfile


def main(zerva):
    # The app reads its own location from /proc/self/exe, which has every link resolved.
    daemon = os.path.join(os.path.dirname(os.path.realpath(zerva)), "zervad")
    if not os.access(daemon, os.X_OK):
        print("FAIL: no program at " + daemon)
        return 1
    with tempfile.TemporaryDirectory(prefix="zerva daemon ") as home:
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        request = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}}
        done = subprocess.run([daemon, "--mcp"], input=json.dumps(request) + "\n", capture_output=True, text=True,
                              env=env, cwd=home, timeout=60)
    if done.returncode != 0:
        print("FAIL: %s --mcp exited %d: %s" % (daemon, done.returncode, done.stderr))
        return 1
    answer = json.loads(done.stdout.splitlines()[0])
    if answer.get("id") != 1 or answer.get("result", {}).get("serverInfo", {}).get("name") != "Zerva":
        print("FAIL: unexpected answer " + done.stdout)
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
