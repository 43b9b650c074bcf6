#!/usr/bin/env python3
"""End-to-end tests of the real zervad: each test starts the daemon with a temporary HOME on a free loopback
port and talks HTTP and WebSocket to it over 127.0.0.1 only.

Usage: zervad_test.py <path to zervad> [unittest arguments]
"""
import base64
import errno
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZERVAD = None
DEADLINE = 20.0  # seconds for any single wait
BANNER_LABELS = ["  Machine: ", "  LAN URL: http://", "  Token:   ", "  Pair:    pylon3://pair?host=", "  Agents:  "]
PORT_ERROR = "Invalid --port value (must be 1..65535)\n"


def free_port():
    """A port no socket is bound to at the moment (zervad binds it dual-stack, so check both families)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                s6.bind(("::1", port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                continue  # taken on the other family
        return port
    raise RuntimeError("no free port")


class Daemon:
    """One zervad process with its output collected line by line."""

    def __init__(self, args, home, stdin=subprocess.DEVNULL, input_text=None):
        env = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        env["HOME"] = home
        self.proc = subprocess.Popen([ZERVAD] + args, env=env, cwd=home, stdin=subprocess.PIPE if input_text is not None else stdin,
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

    def serve(self, extra=(), port_arg=None):
        """Starts the gateway on a free port; retries when another process took the port meanwhile."""
        for _ in range(3):
            port = free_port()
            daemon = self.start(["--port", port_arg(port) if port_arg else str(port)] + list(extra))
            try:
                daemon.banner()
                return daemon, port
            except AssertionError:
                if "Failed to start server" not in daemon.stderr():
                    raise
        self.fail("could not start zervad on a free port")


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


def websocket_upgrade(port, target, headers=None):
    """Opens a raw socket, sends an upgrade request and returns (status line, socket)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    for name, value in (headers or {}).items():
        lines.append("%s: %s" % (name, value))
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    return head.split(b"\r\n", 1)[0].decode(), sock


def send_text_frame(sock, text):
    payload = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    else:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_text_frame(sock):
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("socket closed")
            data += chunk
        return data
    first, second = exact(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", exact(2))[0]
    elif length == 127:
        length = struct.unpack("!Q", exact(8))[0]
    payload = exact(length)
    assert first & 0x0F == 1, "expected a text frame"
    return payload.decode()


class PortOptions(ZervadCase):
    def test_invalid_values_exit_2_before_the_scan(self):
        for value in ["0", "65536", "-1", "abc", ""]:
            with self.subTest(value=value):
                daemon = self.start(["--scan", "--port", value])
                self.assertEqual(daemon.finish(), 2)
                self.assertEqual(daemon.stderr(), PORT_ERROR)
                self.assertEqual(daemon.stdout(), "")

    def test_signed_and_zero_padded_values(self):
        for form in [lambda p: "+%d" % p, lambda p: "0%d" % p]:
            daemon, port = self.serve(port_arg=form)
            self.assertTrue(daemon.banner()[2].endswith(":%d" % port), daemon.banner())
            self.assertEqual(request(port, "GET", "/health")[0], 200)
            self.assertEqual(daemon.finish(signal.SIGTERM), 0)

    def test_first_port_wins_and_a_trailing_port_keeps_the_configured_one(self):
        daemon, port = self.serve(extra=["--port", str(free_port())])
        self.assertTrue(daemon.banner()[2].endswith(":%d" % port))
        self.assertEqual(request(port, "GET", "/health")[0], 200)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)

        configured = free_port()
        self.seed_config({"port": configured})
        daemon = self.start(["--port"])
        self.assertTrue(daemon.banner()[2].endswith(":%d" % configured), daemon.banner())
        self.assertEqual(request(configured, "GET", "/health")[0], 200)
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        self.assertEqual(self.read_config()["port"], configured)

    def test_a_taken_port_fails_with_exit_1(self):
        # A loopback listener is enough: the daemon's wildcard bind overlaps it.
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        try:
            daemon = self.start(["--port", str(port)])
            self.assertEqual(daemon.finish(), 1)
            self.assertTrue(daemon.stderr().startswith("Failed to start server: "), daemon.stderr())
            self.assertGreater(len(daemon.stderr().strip()), len("Failed to start server:"))
            self.assertNotIn("Zerva Daemon (zervad) running", daemon.stdout())
        finally:
            blocker.close()


class Roads(ZervadCase):
    def test_banner_has_six_lines_and_the_token(self):
        daemon, port = self.serve()
        banner = daemon.banner()
        self.assertEqual(banner[0], "Zerva Daemon (zervad) running")
        for line, label in zip(banner[1:], BANNER_LABELS):
            self.assertTrue(line.startswith(label), line)
        config = self.read_config()
        self.assertEqual(banner[1], "  Machine: " + config["machineName"])
        self.assertEqual(banner[3], "  Token:   " + config["pairingToken"])
        self.assertIn(":%d&" % port, banner[4])
        self.assertIn("&pylon_id=" + config["pylonID"], banner[4])
        self.assertTrue(banner[4].endswith("&token=" + config["pairingToken"]), banner[4])
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)

    def test_no_auth_hides_the_token_and_is_not_stored(self):
        daemon, _ = self.serve(extra=["--no-auth"])
        banner = daemon.banner()
        self.assertEqual(banner[3], "  Token:   (disabled via --no-auth)")
        self.assertNotIn("token=", banner[4])
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        self.assertFalse(self.read_config()["allowLANNoAuth"])

    def test_scan_lists_every_configured_agent(self):
        self.seed_config({"agents": [{"id": "my-tool", "kind": "customAgent", "displayName": "My Tool",
                                      "enabled": True, "statusNote": "mine"}]})
        daemon = self.start(["--scan"])
        self.assertEqual(daemon.finish(), 0)
        lines = daemon.stdout().splitlines()
        self.assertEqual(lines[0], "=== Detected Agents ===")
        agents = self.read_config()["agents"]
        self.assertEqual(len(lines), 1 + len(agents))
        self.assertIn("[ ] my-tool (My Tool) - enabled - mine", lines)
        self.assertEqual(agents[0]["id"], "my-tool")
        for line in lines[1:]:
            self.assertRegex(line, r"^\[(✓| )\] \S+ \(.*\) - (enabled|disabled) - ")

    def test_mcp_with_closed_input_writes_nothing_and_exits_0(self):
        daemon = self.start(["--mcp", "--scan"])
        self.assertEqual(daemon.finish(), 0)
        self.assertEqual(daemon.stdout(), "")

    def test_mcp_writes_only_json_rpc(self):
        messages = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}},
                    {"jsonrpc": "2.0", "method": "notifications/initialized"},
                    "not json",
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]
        text = "".join((m if isinstance(m, str) else json.dumps(m)) + "\n" for m in messages)
        daemon = self.start(["--mcp"], input_text=text)
        self.assertEqual(daemon.finish(), 0)
        answers = [json.loads(line) for line in daemon.stdout().splitlines()]
        self.assertEqual([a["id"] for a in answers], [1, 2])
        self.assertTrue(all(a["jsonrpc"] == "2.0" for a in answers))
        self.assertEqual(answers[0]["result"]["protocolVersion"], "2024-11-05")
        self.assertEqual(answers[1]["result"], {"tools": []})

    def test_sigterm_and_sigint_exit_0(self):
        for sig in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(sig=sig):
                daemon, port = self.serve()
                self.assertEqual(request(port, "GET", "/health")[0], 200)
                daemon.proc.send_signal(sig)
                daemon.proc.send_signal(sig)  # a second one during shutdown changes nothing
                self.assertEqual(daemon.finish(), 0)
                self.assertEqual(daemon.stderr(), "")


class Gateway(ZervadCase):
    @classmethod
    def setUpClass(cls):
        cls.shared_home = tempfile.mkdtemp(prefix="zervad-e2e-gw-")
        cls.daemon = None
        for _ in range(3):
            cls.port = free_port()
            cls.daemon = Daemon(["--port", str(cls.port)], cls.shared_home)
            try:
                cls.daemon.banner()
                break
            except AssertionError:
                cls.daemon.proc.kill()
                cls.daemon.proc.wait()
                cls.daemon.close()
                cls.daemon = None
        if cls.daemon is None:
            raise RuntimeError("could not start zervad")
        with open(os.path.join(cls.shared_home, ".config", "Zerva", "config.json")) as f:
            cls.token = json.load(f)["pairingToken"]

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.finish(signal.SIGTERM)
        shutil.rmtree(cls.shared_home, ignore_errors=True)
        assert code == 0, code

    def auth(self):
        return {"Authorization": "Bearer " + self.token}

    def test_health_with_and_without_credentials(self):
        base = {"ok", "service", "backend", "version", "pylon_id", "machine_name", "auth_required", "enabled_agents"}
        status, headers, body = request(self.port, "GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(set(body), base)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(body["service"], "zerva")
        self.assertTrue(body["auth_required"])
        status, _, full = request(self.port, "GET", "/health", self.auth())
        self.assertEqual(set(full), base | {"e2ee_public_key"})
        self.assertEqual(len(base64.b64decode(full["e2ee_public_key"])), 32)
        _, _, query = request(self.port, "GET", "/health?token=" + self.token)
        self.assertIn("e2ee_public_key", query)

    def test_unauthorised_and_not_found_texts(self):
        status, _, body = request(self.port, "GET", "/api/zerva/manifest")
        self.assertEqual(status, 401)
        self.assertEqual(body, {"error": {"message": "Unauthorized: invalid or missing pairing token"}})
        self.daemon.wait_for(lambda: any("[HTTP] 401 Unauthorized GET /api/zerva/manifest" in l for l in self.daemon.lines),
                             "the 401 log line")
        self.assertEqual(request(self.port, "GET", "/api/x", {"Authorization": "Bearer wrong"})[0], 401)
        status, _, body = request(self.port, "GET", "/a/codex/nope", self.auth())
        self.assertEqual(status, 404)
        self.assertEqual(body, {"error": {"message": "Not found: /nope"}})

    def test_login_cookie_round_trip(self):
        status, _, body = request(self.port, "POST", "/api/auth/login", body=json.dumps({"password": "wrong"}))
        self.assertEqual(status, 401)
        self.assertEqual(body, {"error": {"message": "配对令牌无效"}})
        status, headers, body = request(self.port, "POST", "/auth/password-login", body=json.dumps({"token": self.token}))
        self.assertEqual(status, 200)
        self.assertTrue(body["ok"])
        cookie_header = headers["Set-Cookie"]
        self.assertRegex(cookie_header, r"^zerva_session=[0-9A-F]{32}; Path=/; HttpOnly; SameSite=Lax$")
        cookie = cookie_header.split(";")[0]
        status, _, body = request(self.port, "POST", "/api/auth/ws-ticket", {"Cookie": "other=1; " + cookie})
        self.assertEqual(status, 200)
        self.assertRegex(body["ticket"], r"^[0-9A-F]{32}$")
        self.assertEqual(request(self.port, "POST", "/api/auth/ws-ticket", {"Cookie": "zerva_session=" + "0" * 32})[0], 401)

    def test_ticket_opens_one_socket_only(self):
        _, _, body = request(self.port, "POST", "/a/codex/api/auth/ws-ticket", self.auth())
        ticket = body["ticket"]
        status, sock = websocket_upgrade(self.port, "/ws?ticket=" + ticket)
        try:
            self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
            send_text_frame(sock, json.dumps({"jsonrpc": "2.0", "id": 9, "method": "session.create"}))
            answer = json.loads(read_text_frame(sock))
            self.assertEqual(answer["id"], 9)
            self.assertEqual(answer["error"]["code"], -32601)
        finally:
            sock.close()
        status, sock = websocket_upgrade(self.port, "/ws?ticket=" + ticket)
        sock.close()
        self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
        status, sock = websocket_upgrade(self.port, "/ws")
        sock.close()
        self.assertEqual(status, "HTTP/1.1 401 Unauthorized")

    def test_punch_answers_400_and_503(self):
        status, _, body = request(self.port, "POST", "/api/p2p/punch", self.auth(), json.dumps({"client_port": 5000}))
        self.assertEqual(status, 400)
        self.assertEqual(body, {"error": {"message": "Missing client_ip or client_port"}})
        status, _, body = request(self.port, "POST", "/api/p2p/punch", self.auth(),
                                  json.dumps({"client_ip": "198.51.100.7", "client_port": "5000"}))
        self.assertEqual(status, 503)
        self.assertEqual(body, {"ok": False, "error": {"message": "P2P UDP 打洞服务尚未就绪"}})
        self.assertEqual(request(self.port, "POST", "/api/p2p/punch", body="{}")[0], 401)

    def test_mcp_gate_is_closed_by_default(self):
        for method in ["GET", "POST"]:
            status, _, body = request(self.port, method, "/api/mcp", body="{}" if method == "POST" else None)
            self.assertEqual(status, 403)
            self.assertEqual(body["jsonrpc"], "2.0")
            self.assertEqual(body["error"]["code"], -32001)
            self.assertNotIn("id", body)


class MCPGateOpen(ZervadCase):
    def test_loopback_admission_without_a_token(self):
        self.seed_config({"mcpServerExpose": {"enabled": True, "requireAuth": False}})
        daemon, port = self.serve()
        ping = json.dumps({"jsonrpc": "2.0", "id": 3, "method": "ping"})
        status, _, body = request(port, "POST", "/api/mcp", body=ping)
        self.assertEqual(status, 200)
        self.assertEqual(body, {"jsonrpc": "2.0", "id": 3, "result": {}})
        for headers in [{"X-Forwarded-For": "203.0.113.9"}, {"CF-Connecting-IP": "203.0.113.9"},
                        {"Origin": "http://evil.example"}, {"Host": "rebind.evil.example:%d" % port}]:
            with self.subTest(headers=headers):
                self.assertEqual(request(port, "POST", "/api/mcp", headers, ping)[0], 401)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ZERVAD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
