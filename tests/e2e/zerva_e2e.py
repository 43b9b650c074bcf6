"""Shared pieces of the end-to-end tests: the real zervad with a temporary HOME on a free loopback port,
plain HTTP requests and a small WebSocket client, all over 127.0.0.1 only.

A test file imports this module, then calls main() with its groups; ctest runs one group per entry:
    <test file> <path to zervad> <group>
"""
import atexit
import base64
import errno
import http.client
import json
import os
import shutil
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZERVAD = None  # set by main()
DEADLINE = 60.0  # seconds for any single wait: far above what a loaded machine takes, never the assertion
BANNER_LABELS = ["  Machine: ", "  LAN URL: http://", "  Token:   ", "  Pair:    pylon3://pair?host=", "  Agents:  "]
PORT_ERROR = "Invalid --port value (must be 1..65535)\n"


def free_port():
    """A port no socket is bound to at the moment (zervad binds it dual-stack, so check both families).

    Taken below the kernel's ephemeral range, so that no client socket of a test running in parallel can
    take it between this check and the daemon's bind."""
    low, _ = ephemeral_port_range()
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                continue
            raise
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                s6.bind(("::1", port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                continue  # taken on the other family
        return port
    raise RuntimeError("no free port")


def ephemeral_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def wait_until(predicate, what, deadline=DEADLINE):
    """Polls `predicate` until it holds; fails naming `what` after `deadline` seconds."""
    until = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > until:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def process_ended(pid):
    """Gone, or a zombie nobody has reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Daemon:
    """One zervad process with its output collected line by line."""

    def __init__(self, args, home, stdin=subprocess.DEVNULL, input_text=None, prefix=(), env=None):
        """`prefix`: a command that runs zervad in its place (prlimit, nsenter), exec'ing it as it goes;
        `env`: variables set on top of the test's own (a home of bytes may be given), None unsetting one."""
        base = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        base["HOME"] = home
        env = {k: v for k, v in dict(base, **(env or {})).items() if v is not None}
        self.proc = subprocess.Popen(list(prefix) + [ZERVAD] + args, env=env, cwd=home, stdin=subprocess.PIPE if input_text is not None else stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.errors = []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors), daemon=True)]
        for reader in self.readers:
            reader.start()
        if input_text is not None:
            self.proc.stdin.write(input_text.encode())
            self.proc.stdin.close()

    def _read(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self.cond:
                into.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, predicate, what):
        with self.cond:
            ok = self.cond.wait_for(lambda: predicate() or self.proc.poll() is not None and predicate(),
                                    timeout=DEADLINE)
        if not ok:
            raise AssertionError("timed out waiting for %s; stdout=%r stderr=%r" % (what, self.lines, self.errors))

    def banner(self):
        """The six banner lines, once printed."""
        def ready():
            return any(l.startswith("  Agents:  ") for l in self.lines) or self.proc.poll() is not None
        with self.cond:
            self.cond.wait_for(ready, timeout=DEADLINE)
            lines = [l.rstrip("\n") for l in self.lines]
        start = lines.index("Zerva Daemon (zervad) running") if "Zerva Daemon (zervad) running" in lines else -1
        if start < 0 or len(lines) < start + 6:
            raise AssertionError("no banner; stdout=%r stderr=%r" % (self.lines, self.errors))
        return lines[start:start + 6]

    def finish(self, sig=None):
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self.close()
        return code

    def close(self):
        for reader in self.readers:
            reader.join(DEADLINE)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def stdout(self):
        with self.cond:
            return "".join(self.lines)

    def stderr(self):
        with self.cond:
            return "".join(self.errors)


class ZervadCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zervad-e2e-")
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            if daemon.proc.poll() is None:
                daemon.proc.kill()
                daemon.proc.wait()
            daemon.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, args, **kwargs):
        daemon = Daemon(args, self.home, **kwargs)
        self.daemons.append(daemon)
        return daemon

    def config_path(self):
        return os.path.join(self.home, ".config", "Zerva", "config.json")

    def seed_config(self, values):
        os.makedirs(os.path.dirname(self.config_path()), exist_ok=True)
        with open(self.config_path(), "w") as f:
            json.dump(values, f)

    def read_config(self):
        with open(self.config_path()) as f:
            return json.load(f)

    def serve(self, extra=(), port_arg=None, prefix=()):
        """Starts the gateway on a free port; retries when another process took the port meanwhile."""
        for _ in range(3):
            port = free_port()
            daemon = self.start(["--port", port_arg(port) if port_arg else str(port)] + list(extra), prefix=prefix)
            try:
                daemon.banner()
                return daemon, port
            except AssertionError:
                if "Failed to start server" not in daemon.stderr():
                    raise
        self.fail("could not start zervad on a free port")


class TokenCase(ZervadCase):
    """A case whose REST calls carry the bearer `token`; `ok` also insists on 200 and "ok": true."""
    token = ""

    def call(self, method, path, body=None, headers=None):
        data = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body)
        auth = {"Authorization": "Bearer " + self.token}
        return request(self.port, method, path, dict(auth, **(headers or {})), data)

    def ok(self, method, path, body=None, headers=None):
        status, _, answer = self.call(method, path, body, headers)
        self.assertEqual(status, 200, answer)
        self.assertIs(answer["ok"], True, answer)
        return answer


def fake_claude_config(token):
    """A configuration whose default agent "claude" is the fake-claude fixture, approving everything, with a
    safety policy that lets turns run back to back."""
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
    return {"pairingToken": token, "allowLANNoAuth": False, "defaultAgentID": "claude",
            "agents": [{"id": "claude", "kind": "claudeCode", "displayName": "claude", "enabled": True,
                        "binaryPath": os.path.join(fixtures, "fake-claude"), "mode": "claudeStreamJSON",
                        "autoApprove": True, "supportsWorkspaces": True}],
            "safetyPolicy": {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000,
                             "serializePerAccount": False}}


def start_shared_daemon(home, args=()):
    """A zervad over `home` for a whole test class: (daemon, port, pairing token). Retries when another
    process took the free port meanwhile."""
    for _ in range(3):
        port = free_port()
        daemon = Daemon(["--port", str(port)] + list(args), home)
        try:
            daemon.banner()
        except AssertionError:
            daemon.proc.kill()
            daemon.proc.wait()
            daemon.close()
            continue
        with open(os.path.join(home, ".config", "Zerva", "config.json")) as f:
            return daemon, port, json.load(f)["pairingToken"]
    raise RuntimeError("could not start zervad")


class SharedDaemonCase(ZervadCase):
    """One zervad for the whole class, over a temporary HOME that prepare_home may fill before the start."""

    home_prefix = "zervad-e2e-shared-"

    @classmethod
    def prepare_home(cls, home):
        pass

    @classmethod
    def setUpClass(cls):
        cls.shared_home = tempfile.mkdtemp(prefix=cls.home_prefix)
        cls.prepare_home(cls.shared_home)
        cls.daemon, cls.port, cls.token = start_shared_daemon(cls.shared_home)

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.finish(signal.SIGTERM)
        shutil.rmtree(cls.shared_home, ignore_errors=True)
        assert code == 0, code


FAILING_SSH = """#!/bin/sh
printf '%s\\n' "$*" >> "$HOME/ssh-calls.log"
echo "ssh: connect to host: Network is unreachable" >&2
exit 255
"""


def install_failing_ssh(home):
    """An ssh in ~/.local/bin, found first on the gateway's enriched PATH, that reaches no host: it logs its
    arguments to ~/ssh-calls.log and fails the way an unreachable host does. Returns the log's path."""
    folder = os.path.join(home, ".local", "bin")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "ssh")
    with open(path, "w") as f:
        f.write(FAILING_SSH)
    os.chmod(path, 0o755)
    return os.path.join(home, "ssh-calls.log")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def git_in(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout


def make_repo(repo, first_file="a.txt", text="a\n"):
    """A new repository on branch main with one commit holding one file."""
    os.makedirs(repo)
    git_in(repo, "init", "-q", "-b", "main")
    git_in(repo, "config", "user.name", "T")
    git_in(repo, "config", "user.email", "t@example.invalid")
    write(os.path.join(repo, first_file), text)
    git_in(repo, "add", "-A")
    git_in(repo, "commit", "-q", "-m", "initial")


def read_lines(path):
    """The lines of a file, or [] while it does not exist."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def request(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        data = body.encode() if isinstance(body, str) else body
        conn.request(method, path, body=data, headers=headers or {})
        response = conn.getresponse()
        payload = response.read()
        parsed = json.loads(payload) if payload else None
        return response.status, dict(response.getheaders()), parsed
    finally:
        conn.close()


def raw_request(port, method, path, headers=None, body=None, source=None):
    """Like request(), but the body stays bytes (downloads are not JSON); sent from the loopback address
    `source` when given."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body.encode() if isinstance(body, str) else body, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def websocket_upgrade(port, target, headers=None):
    """Opens a raw socket, sends an upgrade request and returns (status line, socket)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    for name, value in (headers or {}).items():
        lines.append("%s: %s" % (name, value))
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    # One byte at a time: the server may send its first frame in the same packet as the 101 answer.
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            break
        head += byte
    return head.split(b"\r\n", 1)[0].decode(), sock


def send_text_frame(sock, text):
    payload = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    elif len(payload) < 65536:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_text_frame(sock, on_ping=None):
    """The next text message; a long one may come in several frames, continuations up to the final one."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("socket closed")
            data += chunk
        return data

    def frame():
        first, second = exact(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", exact(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", exact(8))[0]
        return bool(first & 0x80), first & 0x0F, exact(length)

    message = None
    while True:
        fin, opcode, payload = frame()
        if opcode == 9 and on_ping is not None:
            on_ping(payload)
            continue
        if opcode == 8:
            raise AssertionError("socket closed by the server")
        if message is None:
            assert opcode == 1, "expected a text frame"
            message = payload
        else:
            assert opcode == 0, "expected a continuation frame"
            message += payload
        if fin:
            return message.decode()


class WSClient:
    """One WebSocket to zervad. Frames from the server are unmasked; pings are answered."""

    def __init__(self, port, target="/", headers=None):
        status, self.sock = websocket_upgrade(port, target, headers)
        if " 101 " not in status + " ":
            self.sock.close()
            raise AssertionError("upgrade refused: " + status)
        self.next_id = 1
        self.seen = []

    @classmethod
    def with_ticket(cls, port, token, path_prefix="", agent=None):
        """Fetches a ticket with the pairing token (for `agent` when given) and opens the socket with it."""
        headers = {"Authorization": "Bearer " + token}
        if agent:
            headers["x-zerva-agent"] = agent
        status, _, body = request(port, "POST", path_prefix + "/api/auth/ws-ticket", headers)
        assert status == 200, (status, body)
        return cls(port, "/?ticket=" + body["ticket"])

    def send(self, message):
        send_text_frame(self.sock, message if isinstance(message, str) else json.dumps(message))

    def call(self, method, params=None):
        """Sends a request with a fresh id and returns the id."""
        request_id = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return request_id

    def receive(self, timeout=DEADLINE):
        """The next JSON message, or None when nothing arrives within `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            return json.loads(read_text_frame(self.sock, on_ping=self._pong))
        except socket.timeout:
            return None

    def _pong(self, payload):
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                          bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def wait_for(self, predicate, what, timeout=DEADLINE):
        """Reads messages until one satisfies `predicate`; returns it and keeps the others in `self.seen`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            message = self.receive(max(left, 0.01)) if left > 0 else None
            if message is None:
                raise AssertionError("timed out waiting for " + what)
            self.seen.append(message)
            if predicate(message):
                return message

    def result_of(self, request_id, timeout=DEADLINE):
        """The result or error object answering `request_id`."""
        return self.wait_for(lambda m: m.get("id") == request_id and ("result" in m or "error" in m),
                             "answer to %r" % request_id, timeout)

    def event(self, event_type, timeout=DEADLINE):
        """The next event of this type; its params (type and payload)."""
        message = self.wait_for(lambda m: m.get("method") == "event" and m["params"]["type"] == event_type,
                                "event " + event_type, timeout)
        return message["params"]["payload"]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The exit status of a group that ran no case to its end: ctest shows the group as skipped (SKIP_RETURN_CODE).
SKIPPED_EXIT = 77


def under_ci():
    """CI (and scripts/test --ci) installed every program the tests run: none of them may be missing there."""
    return os.environ.get("CI", "").lower() == "true" or os.environ.get("ZERVA_CI") == "1"


# The reasons of the cases skipped for want of a program, which make their group show as skipped.
MISSING_SKIPS = []


def skip_for_missing(what):
    """Skips the running test because `what` is missing; under CI, where the scripts installed it, fails it."""
    if under_ci():
        raise AssertionError(what + "; under CI, where scripts/test installs it, that is a fault")
    MISSING_SKIPS.append(what)
    raise unittest.SkipTest(what)


def require_program(name, package):
    """The path of the program `name`, which the Debian package `package` installs; skips the test without it."""
    path = shutil.which(name)
    if path is None:
        skip_for_missing("%s is not installed (apt-get install %s)" % (name, package))
    return path


def node_modules_with(package):
    """Node and the folder of the npm packages scripts/test installs for the tests, which must hold `package`;
    skips the test without them."""
    node = require_program("node", "nodejs")
    modules = os.environ.get("ZERVA_NODE_MODULES") or os.path.join(os.path.dirname(ZERVAD), "node-clients",
                                                                   "node_modules")
    if not os.path.isdir(os.path.join(modules, package)):
        skip_for_missing("the npm package %s is not installed in %s (scripts/test installs it with npm%s)"
                         % (package, modules, "" if shutil.which("npm") else ", and npm is not installed"))
    return node, modules


class MissingProgram(str):
    """A reason that names a program the scripts install: under CI its absence is a fault, not a skip."""


def in_own_network_namespace():
    """Re-runs this script inside a new user and network namespace with only its loopback up. Returns why it
    cannot when no such namespace can be made (None once inside); a missing program is a MissingProgram."""
    if os.environ.get("ZERVA_E2E_NETNS") == "1":
        return None
    for program, package in (("unshare", "util-linux"), ("ip", "iproute2")):
        if shutil.which(program) is None:
            return MissingProgram("%s is not installed (apt-get install %s)" % (program, package))
    tried = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"], capture_output=True, text=True,
                           timeout=DEADLINE)
    if tried.returncode != 0:
        return "unshare --user --net is refused here: " + tried.stderr.strip()
    os.environ["ZERVA_E2E_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--net", "sh", "-c",
                          shutil.which("ip") + ' link set lo up && exec "$@"', "sh", sys.executable] + sys.argv)


def main(groups):
    """Runs the named unittest classes; argv: <zervad> <group> [unittest arguments]."""
    global ZERVAD
    if len(sys.argv) < 2:
        sys.exit("usage: %s <path to zervad> [group]" % sys.argv[0])
    ZERVAD = os.path.abspath(sys.argv.pop(1))
    if not os.environ.get("TMPDIR"):
        # Started by hand: the build's test folder, as ctest gives it (the workspace filter rejects /tmp).
        tmp = os.path.join(os.path.dirname(ZERVAD), "test-tmp")
        os.makedirs(tmp, exist_ok=True)
        os.environ["TMPDIR"] = tmp
        os.environ.setdefault("GIT_CEILING_DIRECTORIES", tmp)
        tempfile.tempdir = None
    # The test process itself (git, node, the fake servers) reads nothing of the user's home either.
    home = tempfile.mkdtemp(prefix="zerva-e2e-home-")
    atexit.register(shutil.rmtree, home, True)
    os.environ["HOME"] = home
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        os.environ.pop(name, None)
    result = unittest.main(module="__main__", verbosity=2, exit=False).result
    # Every skipped case says why, after the run's own summary. ctest shows the group skipped when a case
    # lacked a program or none ran; a case that does not apply (an agent's mode without approvals) is no
    # reason to hide the cases that passed.
    for case, reason in result.skipped:
        print("SKIPPED %s: %s" % (case.id(), reason))
    if not result.wasSuccessful():
        sys.exit(1)
    none_ran = result.skipped and len(result.skipped) >= result.testsRun
    sys.exit(SKIPPED_EXIT if MISSING_SKIPS or none_ran else 0)
