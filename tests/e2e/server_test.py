#!/usr/bin/env python3
"""End-to-end tests of the gateway port of the real zervad, over raw sockets where a client library would
hide what goes over the wire: half-closes, HEAD and absolute-form targets, chunked bodies, large bodies of
unauthorised heads, 100-continue (also with curl), time-outs, connection caps, the descriptor limit, and
the WebSocket rules of RFC 6455 (also with npm ws when it is installed)."""
# groups: HTTP Limits TotalLimits DescriptorCap WebSocket Stopping
import resource
import select
import shutil
import subprocess

from zerva_e2e import *  # noqa: F401,F403

CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def connect(port, source="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(DEADLINE)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError("closed after %r" % data)
        data += chunk
    return data


def exchange(port, data, source="127.0.0.1"):
    with connect(port, source) as sock:
        sock.sendall(data)
        return read_all(sock)


def status_of(reply):
    return int(reply.split(b" ", 2)[1])


def masked_frame(opcode, payload, masked=True, fin=True):
    header = bytes([(0x80 if fin else 0) | opcode])
    length = len(payload)
    bit = 0x80 if masked else 0
    if length < 126:
        header += bytes([bit | length])
    else:
        header += bytes([bit | 126]) + struct.pack("!H", length)
    if not masked:
        return header + payload
    mask = os.urandom(4)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    first, second = read_exactly(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exactly(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exactly(sock, 8))[0]
    return first & 0x0F, read_exactly(sock, length)


class Gateway(SharedDaemonCase):
    home_prefix = "zervad-e2e-server-"

    def auth_line(self):
        return b"Authorization: Bearer " + self.token.encode() + b"\r\n"


class HTTP(Gateway):
    def test_half_close_after_a_complete_request_is_answered_every_time(self):
        for round_number in range(30):
            with connect(self.port) as sock:
                sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                sock.shutdown(socket.SHUT_WR)
                reply = read_all(sock)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), (round_number, reply[:80]))
            self.assertEqual(json.loads(reply.split(b"\r\n\r\n", 1)[1])["service"], "zerva")

    def test_head_is_answered_like_get_without_the_body(self):
        get = exchange(self.port, b"GET /health HTTP/1.1\r\n\r\n")
        head = exchange(self.port, b"HEAD /health HTTP/1.1\r\n\r\n")
        get_head, get_body = get.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertTrue(head.endswith(b"\r\n\r\n"), head)  # nothing after the head
        self.assertIn(b"Content-Length: %d\r\n" % len(get_body), head)
        self.assertEqual(sorted(head[:-4].split(b"\r\n")), sorted(get_head.split(b"\r\n")))

    def test_absolute_form_target_is_routed_by_its_path(self):
        reply = exchange(self.port, b"GET http://127.0.0.1:%d/health HTTP/1.1\r\n\r\n" % self.port)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:80])
        self.assertEqual(json.loads(reply.split(b"\r\n\r\n", 1)[1])["service"], "zerva")

    def test_chunked_body_is_decoded(self):
        body = json.dumps({"password": self.token}).encode()
        chunks = b"".join(b"%x;x=y\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7]) for i in range(0, len(body), 7))
        reply = exchange(self.port, b"POST /auth/password-login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                         b"Content-Type: application/json\r\n\r\n" + chunks + b"0\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
        self.assertIn(b"zerva_session=", reply)
        bad = exchange(self.port, b"POST /auth/password-login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"zz\r\n{}\r\n0\r\n\r\n")
        self.assertTrue(bad.startswith(b"HTTP/1.1 400 Bad Request\r\n"), bad[:80])

    def test_large_body_of_an_unauthorised_head_is_refused_before_it_is_read(self):
        with connect(self.port) as sock:
            sock.sendall(b"POST /api/chat/interrupt HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n")
            reply = read_all(sock)  # only the head was sent
        self.assertTrue(reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), reply[:80])
        self.assertIn(b"Unauthorized", reply.split(b"\r\n\r\n", 1)[1])

    def test_expect_continue_comes_once_the_head_passes_its_checks(self):
        body = json.dumps({"session_id": "none", "pad": "x" * (2 << 20)}).encode()
        with connect(self.port) as sock:
            sock.sendall(b"POST /api/chat/interrupt HTTP/1.1\r\n" + self.auth_line() +
                         b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            self.assertEqual(read_exactly(sock, len(CONTINUE)), CONTINUE)
            sock.sendall(body)
            reply = read_all(sock)
        self.assertNotEqual(status_of(reply), 401, reply[:200])
        self.assertNotEqual(status_of(reply), 100, reply[:200])

    def test_curl_upload_gets_100_continue(self):
        require_program("curl", "curl")
        path = os.path.join(self.home, "upload.json")
        with open(path, "w") as f:
            json.dump({"session_id": "none", "pad": "y" * (2 << 20)}, f)
        result = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                 "-H", "Authorization: Bearer " + self.token, "-H", "Content-Type: application/json",
                                 "--data-binary", "@" + path, "http://127.0.0.1:%d/api/chat/interrupt" % self.port],
                                capture_output=True, text=True, timeout=DEADLINE + 10)
        self.assertIn("< HTTP/1.1 100 Continue", result.stderr)
        self.assertNotIn(result.stdout, ("000", "401"), result.stderr[-400:])


class Limits(Gateway):
    def test_incomplete_head_times_out(self):
        with connect(self.port) as sock:
            sock.sendall(b"GET /health HT")
            reply = read_all(sock)  # within the socket's 20 s deadline; the server's is 10 s
        self.assertTrue(reply.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), reply[:80])

    def test_one_peer_address_gets_64_connections(self):
        held = []
        try:
            for _ in range(64):
                sock = connect(self.port)
                sock.sendall(b"GET /health HT")
                held.append(sock)
            refused = exchange(self.port, b"GET /health HTTP/1.1\r\n\r\n")
            self.assertTrue(refused.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), refused[:80])
            other = exchange(self.port, b"GET /health HTTP/1.1\r\n\r\n", source="127.0.0.2")
            self.assertTrue(other.startswith(b"HTTP/1.1 200 OK\r\n"), other[:80])
        finally:
            for sock in held:
                sock.close()
        # Slots come back once the connections are gone.
        deadline = time.monotonic() + DEADLINE
        while True:
            reply = exchange(self.port, b"GET /health HTTP/1.1\r\n\r\n")
            if reply.startswith(b"HTTP/1.1 200 OK\r\n") or time.monotonic() > deadline:
                break
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:80])

    def test_descriptor_limit_is_raised_to_the_hard_limit(self):
        with open("/proc/%d/limits" % self.daemon.proc.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        soft, hard = line.split()[3:5]
        self.assertEqual(soft, hard, line)


class TotalLimits(Gateway):
    """Idle limits alone let a peer without credentials hold a connection for ever by sending a little now
    and then; the head and the body also have limits counted from the connection's first byte."""

    def trickle(self, sock, piece, every, until):
        """Sends `piece` every `every` seconds until the server closes or `until` seconds pass: (what the
        server sent, seconds until it closed or None)."""
        started = time.monotonic()
        received = b""
        while time.monotonic() - started < until:
            readable, _, _ = select.select([sock], [], [], every)
            if not readable:
                sock.sendall(piece)
                continue
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return received, time.monotonic() - started
            received += chunk
        return received, None

    def test_a_body_trickled_without_credentials_is_closed_by_its_total_limit(self):
        with connect(self.port) as sock:
            sock.sendall(b"POST /api/chat/interrupt HTTP/1.1\r\nContent-Length: 100000\r\n\r\n")
            received, closed_after = self.trickle(sock, b"x", 1.0, 60)
        self.assertIsNotNone(closed_after, "still open after 60 s")
        self.assertLess(closed_after, 30 + 10)
        self.assertTrue(received.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), received[:80])

    def test_repeated_preflights_do_not_extend_the_head_limit(self):
        with connect(self.port) as sock:
            preflight = b"OPTIONS /api/chat/sessions HTTP/1.1\r\nOrigin: http://x\r\n\r\n"
            sock.sendall(preflight)
            received, closed_after = self.trickle(sock, preflight, 2.0, 40)
        self.assertIsNotNone(closed_after, "still open after 40 s")
        self.assertLess(closed_after, 10 + 8)
        self.assertTrue(received.startswith(b"HTTP/1.1 204 "), received[:80])
        self.assertIn(b"HTTP/1.1 408 Request Timeout\r\n", received)


class DescriptorCap(ZervadCase):
    def test_the_connection_cap_stays_below_a_hard_descriptor_limit_of_1024(self):
        require_program("prlimit", "util-linux")
        peers, per_peer = 17, 64  # more connections than the limit has descriptors
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = peers * per_peer + 200
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest("this process may not open %d descriptors" % wanted)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        daemon, port = self.serve(prefix=["prlimit", "--nofile=1024:1024", "--"])
        with open("/proc/%d/limits" % daemon.proc.pid) as f:
            self.assertIn("1024", next(l for l in f if l.startswith("Max open files")))

        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for peer in range(1, peers + 1):
            for _ in range(per_peer):
                sock = connect(port, "127.0.0.%d" % peer)
                sock.sendall(b"GET /health HT")
                held.append(sock)
        # The cap is reached before the descriptors run out: a new peer takes the place of the oldest connection
        # that never finished its head, which is told 503.
        reply = exchange(port, b"GET /health HTTP/1.1\r\n\r\n", source="127.0.0.%d" % (peers + 1))
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:80])
        self.assertTrue(read_all(held[0]).startswith(b"HTTP/1.1 503 Service Unavailable\r\n"))
        self.assertLess(len(os.listdir("/proc/%d/fd" % daemon.proc.pid)), 1024)
        for sock in held:
            sock.close()
        held.clear()
        wait_until(lambda: exchange(port, b"GET /health HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200 OK\r\n"),
                   "the slots to come back")


class WebSocket(Gateway):
    def ticket_socket(self, extra=None):
        headers = {"Authorization": "Bearer " + self.token}
        status, _, body = request(self.port, "POST", "/api/auth/ws-ticket", headers)
        self.assertEqual(status, 200, body)
        status_line, sock = websocket_upgrade(self.port, "/?ticket=" + body["ticket"], extra)
        self.assertIn(" 101 ", status_line)
        return sock

    def close_code_after(self, frames):
        with self.ticket_socket() as sock:
            read_text_frame(sock)  # the first frame the router sends
            sock.sendall(frames)
            while True:
                opcode, payload = read_frame(sock)
                if opcode == 8:
                    return struct.unpack("!H", payload[:2])[0] if payload else None

    def test_frame_rules(self):
        cases = [
            ("unmasked text", masked_frame(1, b'{"jsonrpc":"2.0","id":1,"method":"x"}', masked=False), 1002),
            ("text that is not UTF-8", masked_frame(1, b"\xc3\x28"), 1007),
            ("fragmented text that is not UTF-8", masked_frame(1, b"a", fin=False) + masked_frame(0, b"\xff"), 1007),
            ("binary message", masked_frame(2, b"\x00\x01"), 1003),
            ("close 1000", masked_frame(8, struct.pack("!H", 1000)), 1000),
            ("close 4321 with a reason", masked_frame(8, struct.pack("!H", 4321) + b"bye"), 4321),
        ]
        for what, frames, code in cases:
            self.assertEqual(self.close_code_after(frames), code, what)

    def test_version_other_than_13_gets_426(self):
        for version in ("8", "12"):
            with connect(self.port) as sock:
                sock.sendall(("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: %s\r\n"
                              "Authorization: Bearer %s\r\n\r\n" % (version, self.token)).encode())
                reply = read_all(sock)
            self.assertTrue(reply.startswith(b"HTTP/1.1 426 Upgrade Required\r\n"), reply[:80])
            self.assertIn(b"\r\nSec-WebSocket-Version: 13\r\n", reply)

    def test_only_the_spoken_subprotocol_is_echoed(self):
        # A bare LF in a value could start a line of its own in some reader: such a head is refused whole.
        cases = [("chat, superchat", None), ("chat, raduzo-redarud-u1", "raduzo-redarud-u1"),
                 ("raduzo-redarud-u1\nX-Injected: yes", "refused")]
        for offered, echoed in cases:
            headers = {"Authorization": "Bearer " + self.token}
            status, _, body = request(self.port, "POST", "/api/auth/ws-ticket", headers)
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
            with sock:
                sock.sendall(("GET /?ticket=%s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: %s\r\n\r\n" % (body["ticket"], offered)).encode())
                head = b""
                while not head.endswith(b"\r\n\r\n"):
                    head += read_exactly(sock, 1)
            self.assertNotIn(b"X-Injected", head)
            if echoed == "refused":
                self.assertTrue(head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head)
                continue
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
            self.assertEqual(head.count(b"\n"), head.count(b"\r\n"), head)
            if echoed is None:
                self.assertNotIn(b"Sec-WebSocket-Protocol", head, offered)
            else:
                self.assertIn(b"Sec-WebSocket-Protocol: " + echoed.encode() + b"\r\n", head)

    def test_npm_ws_client(self):
        node, modules = node_modules_with("ws")
        status, _, body = request(self.port, "POST", "/api/auth/ws-ticket", {"Authorization": "Bearer " + self.token})
        script = """
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[1], ['raduzo-redarud-u1']);
const seen = [];
ws.on('message', (data, isBinary) => {
  seen.push(JSON.parse(data.toString()));
  if (seen.length === 1) ws.send(JSON.stringify({jsonrpc: '2.0', id: 7, method: 'no.such.method'}));
  if (seen.some((m) => m.id === 7)) ws.close(4100, 'done');
});
ws.on('close', (code) => { console.log(JSON.stringify({protocol: ws.protocol, code, seen})); });
ws.on('error', (e) => { console.error(String(e)); process.exit(1); });
"""
        env = dict(os.environ, NODE_PATH=modules)
        result = subprocess.run([node, "-e", script, "ws://127.0.0.1:%d/?ticket=%s" % (self.port, body["ticket"])],
                                capture_output=True, text=True, timeout=DEADLINE, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        outcome = json.loads(result.stdout)
        self.assertEqual(outcome["protocol"], "raduzo-redarud-u1")
        self.assertEqual(outcome["code"], 4100)  # our close code, echoed by the server
        answer = next(m for m in outcome["seen"] if m.get("id") == 7)
        self.assertIn("error", answer)


class Stopping(ZervadCase):
    STOP_WATCHER = """
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[1]);
ws.once('message', () => console.log('open'));
ws.on('close', (code) => { console.log(JSON.stringify({code})); });
ws.on('error', (e) => { console.error(String(e)); process.exit(1); });
"""

    def ticket(self, port, token):
        return request(port, "POST", "/api/auth/ws-ticket", {"Authorization": "Bearer " + token})[2]["ticket"]

    def test_sigterm_ends_every_socket_with_close_going_away(self):
        daemon, port = self.serve()
        token = self.read_config()["pairingToken"]
        raw = WSClient(port, "/?ticket=" + self.ticket(port, token))
        self.assertIsNotNone(raw.receive())  # the channel is open: its first message has come
        node = shutil.which("node")
        modules = os.environ.get("ZERVA_NODE_MODULES", "")
        watcher = None
        if node is not None and os.path.isdir(os.path.join(modules, "ws")):
            watcher = subprocess.Popen([node, "-e", self.STOP_WATCHER, "ws://127.0.0.1:%d/?ticket=%s" % (
                port, self.ticket(port, token))], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, NODE_PATH=modules))
            self.assertEqual(watcher.stdout.readline(), "open\n", watcher.stderr.read() if watcher.poll() else "")
        daemon.proc.send_signal(signal.SIGTERM)
        # Whatever the server sent before, its last frame is a close with 1001 (going away), then the FIN.
        frames = []
        data = read_all(raw.sock)
        while data:
            first, second = data[0], data[1]
            length, start = second & 0x7F, 2
            if length == 126:
                length, start = struct.unpack("!H", data[2:4])[0], 4
            elif length == 127:
                length, start = struct.unpack("!Q", data[2:10])[0], 10
            frames.append((first & 0x0F, data[start:start + length]))
            data = data[start + length:]
        self.assertTrue(frames, "no frame before the close")
        self.assertEqual(frames[-1], (8, struct.pack("!H", 1001)))
        raw.sock.close()
        self.assertEqual(daemon.finish(), 0)
        if watcher is None:
            skip_for_missing("npm ws is not installed (scripts/test installs it with npm): only the raw socket was "
                             "checked")
        out, err = watcher.communicate(timeout=DEADLINE)
        self.assertEqual(watcher.returncode, 0, err)
        self.assertEqual(json.loads(out), {"code": 1001})


if __name__ == "__main__":
    main(["HTTP", "Limits", "TotalLimits", "DescriptorCap", "WebSocket", "Stopping"])
