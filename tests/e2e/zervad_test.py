#!/usr/bin/env python3
"""End-to-end tests of the real zervad: port options, the start-up roads and the gateway's front door."""
# groups: PortOptions Roads Gateway MCPGateOpen DataFiles
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import shlex
import tempfile
import unicodedata

from zerva_e2e import *  # noqa: F401,F403
import zerva_e2e

# The colours a dark terminal shows light (white, bright white), besides its default foreground.
LIGHT_COLOURS = {37, 47, 97, 107}
HALF_BLOCKS = {"\u2588": "fg fg", "\u2580": "fg bg", "\u2584": "bg fg"}


def terminal_pixels(lines, columns, scale):
    """A grey map of a screen captured with its colours (tmux capture-pane -e) as a dark terminal lights it:
    each cell is two square pixels of `scale` x `scale`, its upper and lower half, light or dark as the half
    block drawn there and its colours say; any other character shows its background, and so do the cells
    after a line's end, which nothing was written to."""
    pixels = bytearray()
    fg, bg = True, False  # colours carry over from line to line, as tmux writes them once
    for line in lines:
        halves = []
        i = 0
        while i < len(line):
            if line.startswith("\x1b[", i):
                end = line.index("m", i)
                for code in (int(c) if c else 0 for c in line[i + 2:end].split(";")):
                    if code == 0:
                        fg, bg = True, False
                    elif code == 39:
                        fg = True
                    elif code == 49:
                        bg = False
                    elif 30 <= code <= 37 or 90 <= code <= 97:
                        fg = code in LIGHT_COLOURS
                    elif 40 <= code <= 47 or 100 <= code <= 107:
                        bg = code in LIGHT_COLOURS
                i = end + 1
                continue
            light = {"fg": fg, "bg": bg}
            top, bottom = HALF_BLOCKS.get(line[i], "bg bg").split()
            width = 2 if unicodedata.east_asian_width(line[i]) in "WF" else 1
            halves += [(light[top], light[bottom])] * width
            i += 1
        halves = (halves + [(False, False)] * columns)[:columns]
        for half in (0, 1):
            row = bytes(255 if cell[half] else 0 for cell in halves for _ in range(scale))
            pixels += row * scale
    return bytes(pixels)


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
        daemon = self.start([])
        self.assertTrue(daemon.banner()[2].endswith(":%d" % configured), daemon.banner())
        self.assertEqual(request(configured, "GET", "/health")[0], 200)
        self.assertEqual(daemon.finish(signal.SIGINT), 0)
        self.assertEqual(self.read_config()["port"], configured)

    def test_equals_form_and_unknown_options(self):
        daemon, port = self.serve(extra=["--frobnicate", "x"])
        self.assertEqual(request(port, "GET", "/health")[0], 200)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)
        self.assertEqual(daemon.stderr(), "zervad: ignoring unknown options: --frobnicate, x\n")
        port = free_port()
        daemon = self.start(["--port=%d" % port])
        self.assertTrue(daemon.banner()[2].endswith(":%d" % port), daemon.banner())
        self.assertEqual(request(port, "GET", "/health")[0], 200)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)
        self.assertEqual(daemon.stderr(), "")

    def test_help_version_and_refused_ports_leave_the_home_untouched(self):
        data_root = os.path.join(self.home, ".config", "Zerva")
        cases = [(["--help"], 0), (["-h", "--scan"], 0), (["--version"], 0), (["-v"], 0),
                 (["--port"], 2), (["--scan", "--port"], 2), (["--port="], 2), (["--port=70000"], 2),
                 (["--port", "x", "--help"], 2)]
        for args, code in cases:
            with self.subTest(args=args):
                daemon = self.start(args)
                self.assertEqual(daemon.finish(), code)
                self.assertEqual(os.listdir(self.home), [])
                if code == 2:
                    self.assertEqual(daemon.stderr(), PORT_ERROR)
                    self.assertEqual(daemon.stdout(), "")
                elif args[0] in ("--help", "-h"):
                    out = daemon.stdout()
                    self.assertTrue(out.startswith("Usage: zervad "), out)
                    for option in ["--port N", "--port=N", "--no-auth", "--scan", "--mcp", "--relay", "--help",
                                   "--version", "18787", "Data folder: " + data_root + "\n"]:
                        self.assertIn(option, out)
                else:
                    self.assertRegex(daemon.stdout(), r"^zervad \d+\.\d+\.\d+\n$")

    def test_an_80_by_24_terminal_shows_the_whole_pairing_qr_code(self):
        tmux = [require_program("tmux", "tmux"), "-S", os.path.join(self.home, "tmux"), "-f", "/dev/null"]
        zbar = require_program("zbarimg", "zbar-tools")
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "TMUX")}
        env.update(HOME=self.home, TERM="xterm-256color")
        command = "exec %s --port %d" % (shlex.quote(zerva_e2e.ZERVAD), free_port())
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24", command], env=env, check=True,
                       timeout=DEADLINE)
        try:
            # The screen as the terminal shows it, once the code's last line (its bottom quiet zone) is drawn.
            def screen():
                return subprocess.run(tmux + ["capture-pane", "-p", "-e", "-N"], capture_output=True, text=True,
                                      timeout=DEADLINE, check=True).stdout.split("\n")[:24]
            shown = []
            def drawn():
                # Its last line is the bottom quiet zone alone (spaces), under a line of modules.
                shown[:] = screen()
                plain = [re.sub("\x1b\\[[0-9;]*m", "", line) for line in shown]
                filled = [i for i, line in enumerate(plain) if line]
                return (any("  Scan with Pylon to pair" in line for line in plain) and len(filled) > 4 and
                        not plain[filled[-1]].strip() and any(c in HALF_BLOCKS for c in plain[filled[-1] - 1]))
            try:
                wait_until(drawn, "the whole pairing QR code on the terminal")
            except AssertionError as missing:
                raise AssertionError("%s; the screen:\n%s" % (missing, "\n".join(shown))) from None
            history = subprocess.run(tmux + ["capture-pane", "-p", "-J", "-S", "-"], capture_output=True, text=True,
                                     timeout=DEADLINE, check=True).stdout
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, timeout=DEADLINE)
        pair = next(l for l in history.splitlines() if l.startswith("  Pair:    ")).split("    ", 1)[1]
        self.assertIn("&token=" + self.read_config()["pairingToken"], pair)
        # The 80 x 24 cells as a dark terminal lights them: each cell two square pixels of 4 x 4, the upper
        # and the lower half, taken from the half block drawn and its colours.
        image = os.path.join(self.home, "screen.pgm")
        with open(image, "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (80 * 4, 48 * 4) + terminal_pixels(shown, 80, 4))
        decoded = subprocess.run([zbar, "--quiet", "--raw", image], capture_output=True, text=True,
                                 timeout=DEADLINE).stdout.strip()
        self.assertEqual(decoded, pair)

    def test_output_to_a_pipe_has_no_qr_code(self):
        daemon, _ = self.serve()
        daemon.banner()
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)
        self.assertNotIn("\x1b[", daemon.stdout())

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
    def test_without_a_system_bus_the_bus_libraries_are_not_loaded(self):
        # No system bus to reach: the Avahi client and D-Bus are not loaded just to fail, neither at start
        # nor by a WebSocket handshake (its accept key, a SHA-1, is OpenSSL's).
        saved = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.home, "no-bus")
        try:
            daemon, port = self.serve()
        finally:
            if saved is None:
                del os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
            else:
                os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = saved
        self.assertEqual(request(port, "GET", "/health")[0], 200)

        def mapped():
            with open("/proc/%d/maps" % daemon.proc.pid) as f:
                return f.read()
        for library in ("libavahi-client", "libdbus"):
            self.assertNotIn(library, mapped())
        # The handshake example of RFC 6455.
        ticket = request(port, "POST", "/api/auth/ws-ticket",
                         {"Authorization": "Bearer " + self.read_config()["pairingToken"]})[2]["ticket"]
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as sock:
            sock.sendall(("GET /?ticket=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n" % ticket).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, head)
                head += chunk
        self.assertIn(b" 101 ", head.split(b"\r\n", 1)[0])
        self.assertIn(b"\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", head)
        for library in ("libavahi-client", "libdbus"):
            self.assertNotIn(library, mapped())
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)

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
        self.assertEqual([t["name"] for t in answers[1]["result"]["tools"]],
                         ["pylon_list_agents", "pylon_list_workspaces", "pylon_list_spaces",
                          "pylon_post_space_message", "pylon_send_notification"])

    def test_no_road_makes_agent_folders_in_a_fresh_home(self):
        # Each road over one fresh HOME; only the data root may appear, and no room workspace anywhere.
        self.assertEqual(self.start(["--scan"]).finish(), 0)
        self.assertEqual(self.start(["--mcp"], input_text="").finish(), 0)
        daemon, port = self.serve()
        self.assertEqual(request(port, "GET", "/health")[0], 200)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)
        self.assertEqual(sorted(os.listdir(self.home)), [".config"])
        found = [folder for folder, dirs, _ in os.walk(self.home) if os.path.basename(folder) == "PYLON"]
        self.assertEqual(found, [])

    def test_sigterm_and_sigint_exit_0(self):
        for sig in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(sig=sig):
                daemon, port = self.serve()
                self.assertEqual(request(port, "GET", "/health")[0], 200)
                daemon.proc.send_signal(sig)
                daemon.proc.send_signal(sig)  # a second one during shutdown changes nothing
                self.assertEqual(daemon.finish(), 0)
                self.assertEqual(daemon.stderr(), "")


class DataFiles(ZervadCase):
    NAMES = ["config.json", "spaces.json", "account_sync.json", "usage_cost.json"]

    def data_root(self):
        return os.path.join(self.home, ".config", "Zerva")

    def place(self, fifo_names):
        """A FIFO in place of each of `fifo_names`, a link to /dev/zero in place of the other data files."""
        root = self.data_root()
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        for name in self.NAMES:
            if name in fifo_names:
                os.mkfifo(os.path.join(root, name))
            else:
                os.symlink("/dev/zero", os.path.join(root, name))

    def test_fifos_and_devices_in_place_of_data_files_are_kept_aside(self):
        for fifos in (self.NAMES[0::2], self.NAMES[1::2]):
            with self.subTest(fifos=fifos):
                self.place(fifos)
                daemon, port = self.serve()
                self.assertEqual(request(port, "GET", "/health")[0], 200)
                token = self.read_config()["pairingToken"]
                self.assertEqual(request(port, "GET", "/api/zerva/spaces", {"Authorization": "Bearer " + token})[0], 200)
                out = daemon.stdout()
                for name in self.NAMES:
                    kind = "命名管道" if name in fifos else "字符设备"
                    said = name + " 不是普通文件（" + kind + "），已移到 " + name + ".bak."
                    line = next((l for l in out.splitlines() if said in l), None)
                    self.assertIsNotNone(line, out)
                    backup = line.split("已移到 ")[1].split("，")[0]
                    kept = os.path.join(self.data_root(), backup)
                    # Kept as it was: the FIFO itself, the link itself.
                    if name in fifos:
                        self.assertTrue(stat.S_ISFIFO(os.lstat(kept).st_mode), backup)
                    else:
                        self.assertEqual(os.readlink(kept), "/dev/zero")
                self.assertTrue(stat.S_ISREG(os.lstat(self.config_path()).st_mode))
                self.assertEqual(daemon.finish(signal.SIGTERM), 0)

    def test_sigterm_during_start_ends_it(self):
        self.place(self.NAMES[1::2])
        daemon = self.start(["--port", str(free_port())])
        daemon.wait_for(lambda: "不是普通文件" in daemon.stdout(), "the first start-up line")
        daemon.proc.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.finish(), 0)

    def test_a_damaged_config_is_logged_with_its_backup(self):
        os.makedirs(self.data_root())
        with open(self.config_path(), "w") as f:
            f.write("{not json")
        daemon, port = self.serve()
        line = next((l for l in daemon.stdout().splitlines() if "config.json 无法读取" in l), None)
        self.assertIsNotNone(line, daemon.stdout())
        backup = line.split("已另存为 ")[1].split("；")[0]
        with open(os.path.join(self.data_root(), backup)) as f:
            self.assertEqual(f.read(), "{not json")
        self.assertIn("配对令牌", line)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)

    def test_a_home_that_cannot_be_written_is_named_with_the_reason(self):
        # A root user is refused nothing by the mode bits: zervad then runs as nobody.
        prefix = []
        if os.geteuid() == 0:
            setpriv = require_program("setpriv", "util-linux")
            prefix = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
            if subprocess.run(prefix + ["test", "-x", zerva_e2e.ZERVAD]).returncode != 0:
                self.skipTest("running as root, and nobody cannot run " + zerva_e2e.ZERVAD)
        os.chmod(self.home, 0o555)
        try:
            daemon = self.start(["--port", str(free_port())], prefix=prefix)
            self.assertEqual(daemon.finish(), 1)
            scan = self.start(["--scan"], prefix=prefix)
            self.assertEqual(scan.finish(), 0)
        finally:
            os.chmod(self.home, 0o700)
        folder = os.path.join(self.home, ".config", "Zerva")
        self.assertEqual(daemon.stderr(), "Failed to start server: 无法创建数据目录 %s：Permission denied\n" % folder)
        self.assertNotIn("No such file", daemon.stdout() + scan.stdout() + scan.stderr())
        self.assertIn("无法创建数据目录 %s：Permission denied" % folder, scan.stdout())
        self.assertIn("=== Detected Agents ===", scan.stdout())


class Gateway(SharedDaemonCase):
    home_prefix = "zervad-e2e-gw-"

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
            send_text_frame(sock, json.dumps({"jsonrpc": "2.0", "id": 9, "method": "no.such.method"}))
            answer = json.loads(read_text_frame(sock))
            while "id" not in answer:  # the settings snapshot and replayed items come first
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
        for headers, status in [({"X-Forwarded-For": "203.0.113.9"}, 401), ({"CF-Connecting-IP": "203.0.113.9"}, 401),
                                ({"Origin": "http://evil.example"}, 403),
                                ({"Host": "rebind.evil.example:%d" % port}, 403)]:
            with self.subTest(headers=headers):
                self.assertEqual(request(port, "POST", "/api/mcp", headers, ping)[0], status)
        self.assertEqual(daemon.finish(signal.SIGTERM), 0)


if __name__ == "__main__":
    main(["PortOptions", "Roads", "Gateway", "MCPGateOpen", "DataFiles"])
