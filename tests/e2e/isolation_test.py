#!/usr/bin/env python3
"""End-to-end tests of what keeps a web page, another local user or a stale token away from the gateway,
against the real zervad: the preview's origin of its own, credentials that end with their pairing token,
the owner of a loopback MCP caller, sign-in limits that count failures only, the requests the HTTP parser
refuses, and a data root only its owner can read."""
# groups: PreviewOrigin PreviewBrowser Revocation LoopbackUser SignIn Parser DataRoot
import http.client
import http.server
import json
import os
import socket
import stat
import subprocess
import sys
import threading
import urllib.parse

from browser_support import HeadlessChromium
from zerva_e2e import *  # noqa: F401,F403

TOKEN = "IsolationPairingTokenIsolation1"


def exchange(port, method, target, headers=None, body=None, host="127.0.0.1"):
    """(status, headers with lower-case names, body bytes) of one request; redirects are not followed."""
    conn = http.client.HTTPConnection(host, port, timeout=DEADLINE)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def raw_exchange(port, data):
    """The status line the gateway answers raw request bytes with."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as sock:
        sock.sendall(data)
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode()


class DevServer:
    """A loopback dev server: a page that loads its own script, stylesheet, image and data, and a record of
    what it was sent."""

    PAGE = """<!doctype html><html><head><link rel="stylesheet" href="style.css"></head><body>
<img id="img" src="pixel.gif"><div id="styled">x</div><script src="app.js"></script></body></html>"""
    GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")

    def __init__(self):
        self.requests = []
        self.reports = []
        self.lock = threading.Lock()
        self.script = ""
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, body, content_type, status=200):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with outer.lock:
                    outer.requests.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
                path = self.path.split("?", 1)[0]
                if path == "/report":
                    with outer.lock:
                        outer.reports.append(json.loads(body))
                    self.answer(b"{}", "application/json")
                elif path.endswith("/page"):
                    self.answer(outer.PAGE.encode(), "text/html; charset=utf-8")
                elif path.endswith("/style.css"):
                    self.answer(b"#styled { color: rgb(1, 2, 3); }", "text/css")
                elif path.endswith("/pixel.gif"):
                    self.answer(outer.GIF, "image/gif")
                elif path.endswith("/app.js"):
                    self.answer(outer.script.encode(), "text/javascript")
                elif path.endswith("/data.json"):
                    self.answer(b'{"loaded": true}', "application/json")
                else:
                    self.answer(json.dumps({"path": self.path}).encode(), "application/json")

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GatewayCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.home, "ws")
        os.makedirs(self.workspace)
        self.seed_config(dict({"pairingToken": TOKEN, "allowLANNoAuth": False, "workspaces": [self.workspace]},
                              **self.config()))
        self.daemon, self.port = self.serve()
        self.auth = {"Authorization": "Bearer " + TOKEN}

    def config(self):
        return {}

    def cookie(self, token=TOKEN):
        status, headers, _ = exchange(self.port, "POST", "/auth/password-login", {"Content-Type": "application/json"},
                                      json.dumps({"token": token}))
        self.assertEqual(status, 200)
        return headers["set-cookie"].split(";")[0]

    def exec_as(self, headers, name):
        return exchange(self.port, "POST", "/api/terminal/exec", dict(headers, **{"Content-Type": "application/json"}),
                        json.dumps({"cwd": self.workspace, "command": "touch " + name}))[0]


class PreviewCase(GatewayCase):
    def setUp(self):
        super().setUp()
        self.dev = DevServer()
        self.addCleanup(self.dev.close)

    def open_preview(self, rest, headers=None):
        """The gateway's redirect for the phone's URL: (preview port, path and query it names)."""
        status, answer, _ = exchange(self.port, "GET", "/api/preview/%d%s" % (self.dev.port, rest),
                                     self.auth if headers is None else headers)
        self.assertEqual(status, 307)
        location = urllib.parse.urlsplit(answer["location"])
        self.assertEqual(location.hostname, "127.0.0.1")
        self.assertNotEqual(location.port, self.port)
        self.assertEqual(answer["referrer-policy"], "no-referrer")
        return location.port, location.path + "?" + location.query


class PreviewOrigin(PreviewCase):
    def test_the_token_is_traded_for_a_preview_cookie_on_a_listener_of_its_own(self):
        preview, target = self.open_preview("/echo?token=%s&v=2" % TOKEN, {})
        self.assertNotIn(TOKEN, target)
        self.assertIn("v=2", target)
        # The code opens once: its answer sets the preview's own cookie and sends the browser on without it.
        status, answer, _ = exchange(preview, "GET", target)
        self.assertEqual(status, 307)
        self.assertEqual(answer["location"], "/api/preview/%d/echo?v=2" % self.dev.port)
        cookie = answer["set-cookie"]
        self.assertIn("Path=/api/preview/%d/" % self.dev.port, cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertEqual(exchange(preview, "GET", target)[0], 401)
        preview_cookie = cookie.split(";")[0]
        gateway_cookie = self.cookie()
        status, answer, body = exchange(preview, "GET", "/api/preview/%d/echo?v=2" % self.dev.port, {
            "Cookie": "%s; %s" % (gateway_cookie, preview_cookie), "Proxy-Authorization": "Basic eDp5",
            "Authorization": "Bearer " + TOKEN, "X-Kept": "1",
            "Referer": "http://127.0.0.1:%d/api/preview/%d/?token=%s" % (self.port, self.dev.port, TOKEN)})
        self.assertEqual((status, json.loads(body)), (200, {"path": "/echo?v=2"}))
        self.assertNotIn("access-control-allow-origin", answer)
        self.assertNotIn("content-security-policy", answer)  # the page has an origin of its own
        sent = self.dev.seen()[-1]["headers"]
        self.assertEqual(sent["x-kept"], "1")
        for name in ["cookie", "authorization", "proxy-authorization", "referer"]:
            self.assertNotIn(name, sent)
        # Everything the dev server ever got is free of the token and of the gateway's credentials.
        everything = json.dumps(self.dev.seen())
        for secret in [TOKEN, gateway_cookie.split("=")[1], preview_cookie.split("=")[1]]:
            self.assertNotIn(secret, everything)

    def test_the_preview_listener_takes_nothing_but_its_own_cookie_for_its_own_port(self):
        preview, target = self.open_preview("/")
        _, answer, _ = exchange(preview, "GET", target)
        own = answer["set-cookie"].split(";")[0]
        other = DevServer()
        self.addCleanup(other.close)
        # (headers, target, expected status)
        cases = [
            ({"Cookie": own}, "/api/preview/%d/x" % self.dev.port, 200),
            ({}, "/api/preview/%d/x" % self.dev.port, 401),
            ({"Authorization": "Bearer " + TOKEN}, "/api/preview/%d/x" % self.dev.port, 401),
            ({}, "/api/preview/%d/x?token=%s" % (self.dev.port, TOKEN), 401),
            ({"Cookie": self.cookie()}, "/api/preview/%d/x" % self.dev.port, 401),
            ({"Cookie": own}, "/api/preview/%d/x" % other.port, 401),  # scoped to the port it was opened for
            ({"Cookie": own, "Authorization": "Bearer " + TOKEN}, "/api/terminal/exec", 404),
            ({"Cookie": own, "Authorization": "Bearer " + TOKEN}, "/health", 404),
            ({"Cookie": own, "Host": "evil.test:%d" % preview}, "/api/preview/%d/x" % self.dev.port, 403),
            ({"Cookie": own, "Origin": "http://127.0.0.1:%d" % self.port}, "/api/preview/%d/x" % self.dev.port, 403),
        ]
        for headers, path, expected in cases:
            with self.subTest(headers=headers, path=path):
                method = "POST" if "Origin" in headers or path == "/api/terminal/exec" else "GET"
                self.assertEqual(exchange(preview, method, path, headers, b"{}" if method == "POST" else None)[0],
                                 expected)
        # A code is for one port too.
        _, code_target = self.open_preview("/")
        wrong = code_target.replace("/api/preview/%d/" % self.dev.port, "/api/preview/%d/" % other.port)
        self.assertEqual(exchange(preview, "GET", wrong)[0], 401)
        self.assertEqual(other.seen(), [])

    def test_only_a_signed_in_caller_gets_a_code_and_signed_in_answers_carry_no_open_cors(self):
        self.assertEqual(exchange(self.port, "GET", "/api/preview/%d/" % self.dev.port)[0], 401)
        self.open_preview("/", {"Cookie": self.cookie()})
        status, answer, _ = exchange(self.port, "GET", "/api/chat/sessions", self.auth)
        self.assertEqual(status, 200)
        self.assertNotIn("access-control-allow-origin", answer)
        status, answer, _ = exchange(self.port, "GET", "/health")
        self.assertEqual((status, answer["access-control-allow-origin"]), (200, "*"))


class PreviewBrowser(PreviewCase):
    """The previewed page in Chromium, as the phone's browser opens it: the token in the gateway's URL."""

    def test_the_page_loads_its_own_four_and_reaches_neither_token_nor_gateway(self):
        marker = os.path.join(self.workspace, "ran")
        gateway = "http://127.0.0.1:%d" % self.port
        self.dev.script = """
(async () => {
  const result = {href: location.href, cookies: document.cookie, referrer: document.referrer};
  result.script = true;
  result.style = getComputedStyle(document.getElementById("styled")).color === "rgb(1, 2, 3)";
  const img = document.getElementById("img");
  await (img.complete ? Promise.resolve() : new Promise(r => { img.onload = r; img.onerror = r; }));
  result.image = img.naturalWidth === 1;
  result.fetch = await fetch("data.json").then(r => r.json()).then(j => j.loaded === true, () => false);
  const tryCall = (url, init) => fetch(url, init).then(r => "status " + r.status, e => "refused");
  result.exec = await tryCall("%(gateway)s/api/terminal/exec", {method: "POST", credentials: "include",
      headers: {"Content-Type": "text/plain"}, body: JSON.stringify({cwd: %(cwd)s, command: "touch %(marker)s"})});
  result.read = await tryCall("%(gateway)s/api/chat/sessions", {credentials: "include"});
  await fetch("http://127.0.0.1:%(dev)d/report", {method: "POST", mode: "no-cors", body: JSON.stringify(result)});
})();
""" % {"gateway": gateway, "cwd": json.dumps(self.workspace), "marker": marker, "dev": self.dev.port}
        browser = HeadlessChromium()
        self.addCleanup(browser.close)
        # The user's browser also holds the gateway's cookie, as after a sign-in.
        cookie = self.cookie().split("=", 1)[1]
        browser.send("Storage.setCookies", {"cookies": [{"name": "zerva_session", "value": cookie,
                                                         "url": gateway + "/", "httpOnly": True, "sameSite": "Lax"}]})
        browser.open("%s/api/preview/%d/page?token=%s" % (gateway, self.dev.port, TOKEN))
        wait_until(lambda: self.dev.reports, "the previewed page to report")
        report = self.dev.reports[0]
        loaded = [name for name in ["script", "style", "image", "fetch"] if report[name]]
        self.assertEqual(loaded, ["script", "style", "image", "fetch"], report)
        for where in ["href", "cookies", "referrer"]:
            self.assertNotIn(TOKEN, report[where], where)
        self.assertNotIn(cookie, report["cookies"])
        # The gateway refuses the call (its log says so), and the page may not even read that answer; nor
        # the answer to a read its cookie was let through for.
        self.assertEqual((report["exec"], report["read"]), ("refused", "refused"))
        self.daemon.wait_for(lambda: "403 Forbidden POST /api/terminal/exec" in self.daemon.stdout(),
                             "the gateway to refuse the page's call")
        self.assertNotIn(str(self.port), urllib.parse.urlsplit(report["href"]).netloc)
        self.assertFalse(os.path.exists(marker))
        self.assertNotIn(TOKEN, json.dumps(self.dev.seen()))


class Revocation(GatewayCase):
    def rotate(self, token):
        config = self.read_config()
        config["pairingToken"] = token
        # Another program's change: a whole new file put in place, as an editor or the app writes it.
        scratch = self.config_path() + ".edit"
        with open(scratch, "w") as f:
            json.dump(config, f, indent=2, sort_keys=True)
        os.replace(scratch, self.config_path())

    def assert_closed_by_the_gateway(self, channel):
        with self.assertRaisesRegex(AssertionError, "socket closed"):
            while True:
                if channel.receive() is None:
                    self.fail("the channel stayed open")

    def test_a_changed_token_ends_the_old_cookie_ticket_and_channel(self):
        cookie = {"Cookie": self.cookie()}
        status, _, body = exchange(self.port, "POST", "/api/auth/ws-ticket", self.auth)
        self.assertEqual(status, 200)
        ticket = json.loads(body)["ticket"]
        channel = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(channel.close)
        channel.result_of(channel.call("channel.sync"))
        self.assertEqual(self.exec_as(cookie, "before"), 200)

        self.rotate("IsolationRotatedTokenIsolation2")
        self.daemon.wait_for(lambda: "配对令牌已更换" in self.daemon.stdout(), "the gateway to see the new token")
        self.assert_closed_by_the_gateway(channel)
        self.assertEqual(self.exec_as(cookie, "after"), 401)
        self.assertEqual(self.exec_as(self.auth, "after-token"), 401)
        status, _ = websocket_upgrade(self.port, "/?ticket=" + ticket)
        self.assertIn(" 401 ", status + " ")
        self.assertFalse(os.path.exists(os.path.join(self.workspace, "after")))
        # The new token works, and so does what is made with it.
        fresh = {"Authorization": "Bearer IsolationRotatedTokenIsolation2"}
        self.assertEqual(self.exec_as(fresh, "fresh"), 200)
        self.assertEqual(self.exec_as({"Cookie": self.cookie("IsolationRotatedTokenIsolation2")}, "fresh2"), 200)

    def test_sign_out_ends_a_cookie(self):
        cookie = {"Cookie": self.cookie()}
        other = {"Cookie": self.cookie()}
        status, answer, _ = exchange(self.port, "POST", "/auth/logout", cookie)
        self.assertEqual(status, 200)
        self.assertIn("Max-Age=0", answer["set-cookie"])
        self.assertEqual(self.exec_as(cookie, "signed-out"), 401)
        self.assertEqual(self.exec_as(other, "still-in"), 200)
        # A page elsewhere cannot sign the user out either.
        status, _, _ = exchange(self.port, "POST", "/auth/logout", dict(other, Origin="http://127.0.0.1:3000"))
        self.assertEqual(status, 403)
        self.assertEqual(self.exec_as(other, "still-in-2"), 200)


class LoopbackUser(GatewayCase):
    PING = json.dumps({"jsonrpc": "2.0", "id": 5, "method": "ping"})

    def config(self):
        return {"mcpServerExpose": {"enabled": True, "requireAuth": False}}

    def post_as(self, uid, headers=None):
        """The status of POST /api/mcp without the token, sent by a child process running as `uid`."""
        code = ("import http.client, sys\n"
                "c = http.client.HTTPConnection('127.0.0.1', %d, timeout=%d)\n"
                "c.request('POST', '/api/mcp', body=%r, headers=%r)\n"
                "print(c.getresponse().status)\n") % (self.port, DEADLINE, self.PING, headers or {})
        def drop():
            if uid is not None:
                os.setgid(uid)
                os.setuid(uid)
        done = subprocess.run([self.python, "-c", code], preexec_fn=drop, capture_output=True, text=True,
                              timeout=DEADLINE, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        return int(done.stdout)

    def test_a_tokenless_loopback_caller_passes_only_as_the_gateways_own_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as another user (os.setuid)")
        # An interpreter every user may run (a per-user one under /root is not).
        self.python = next((p for p in ["/usr/bin/python3", sys.executable]
                            if os.access(p, os.X_OK) and os.stat(p).st_mode & stat.S_IXOTH), None)
        if not self.python:
            self.skipTest("no python3 that another user may run")
        self.assertEqual(self.post_as(None), 200)
        self.assertEqual(self.post_as(65534), 401)
        self.assertEqual(self.post_as(65534, {"Authorization": "Bearer " + TOKEN}), 200)


class SignIn(GatewayCase):
    def sign_in(self, token, source):
        return raw_request(self.port, "POST", "/auth/password-login", {"Content-Type": "application/json"},
                           json.dumps({"token": token}), source)[0]

    def test_a_flood_of_wrong_guesses_never_locks_out_a_peer_that_has_not_failed(self):
        flooders = ["127.0.0.%d" % n for n in range(2, 10)]
        refused = set()
        for round_number in range(15):
            for peer in flooders:
                status = self.sign_in("guess-%d" % round_number, peer)
                self.assertIn(status, (401, 429))
                if status == 429:
                    refused.add(peer)
        self.assertEqual(refused, set(flooders), "the guesses were never limited")
        owner = [self.sign_in(TOKEN, "127.0.0.%d" % n) for n in (1, 10, 11)]
        self.assertEqual(owner, [200, 200, 200])
        # Account sign-ins count the same way: a fresh peer's wrong password is an answer, not a 429.
        status = raw_request(self.port, "POST", "/v1/auth/login", {"Content-Type": "application/json"},
                             json.dumps({"email": "a@x.test", "password": "secret1"}), "127.0.0.12")[0]
        self.assertEqual(status, 401)
        self.assertEqual(self.sign_in(TOKEN, flooders[0]), 429)


class Parser(GatewayCase):
    def test_what_rfc_9112_refuses_is_answered_400(self):
        host = "Host: 127.0.0.1:%d\r\n" % self.port
        auth = "Authorization: Bearer %s\r\n" % TOKEN
        refused = [
            "POST /health HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
            "POST /health HTTP/1.1\r\n" + host + "Content-Length: 2, 3\r\n\r\nabc",
            "GET /health HTTP/1.1\r\nHost: evil.test\r\n" + host + "\r\n",
            "GET /health HTTP/1.1\r\n" + host + "X-Long: a\r\n b\r\n\r\n",
            "GET /health HTTP/1.1\r\n" + host + "X-Long: a\r\n\tb\r\n\r\n",
            "GET /health HTTP/1.1\r\n" + host + "X-Bad: a\rb\r\n\r\n",
            "GET /health HTTP/1.1\r\n" + host + "X-Bad: a\x00b\r\n\r\n",
            "GET /health HTTP/1.1\r\n" + host + "X-Bad : a\r\n\r\n",
            "GET http://evil.test/health HTTP/1.1\r\n" + host + "\r\n",
            "GET http://evil.test/api/chat/sessions HTTP/1.1\r\n" + host + auth + "\r\n",
        ]
        for data in refused:
            with self.subTest(request=data):
                self.assertEqual(raw_exchange(self.port, data.encode()), "HTTP/1.1 400 Bad Request")
        accepted = [
            "GET /health HTTP/1.1\r\n" + host + "\r\n",
            "POST /health HTTP/1.1\r\n" + host + auth + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
            "GET http://127.0.0.1:%d/health HTTP/1.1\r\n" % self.port + host + "\r\n",
            "GET http://127.0.0.1:%d/health HTTP/1.1\r\n\r\n" % self.port,
            "GET /health HTTP/1.1\r\n" + host + "X-Odd: a\x7f\xc3\xa9\r\n\r\n",
        ]
        for data in accepted:
            with self.subTest(request=data):
                self.assertIn(raw_exchange(self.port, data.encode()), ("HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"))

    def test_the_clients_that_talk_to_the_gateway_still_get_through(self):
        # Python's http.client, curl and Node's fetch (the clients the phone-side tools and our tests use).
        self.assertEqual(exchange(self.port, "GET", "/health", self.auth)[0], 200)
        self.assertEqual(exchange(self.port, "POST", "/api/terminal/exec", self.auth,
                                  json.dumps({"cwd": self.workspace, "command": "true"}))[0], 200)
        clients = []
        if shutil.which("curl"):
            clients.append(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + TOKEN,
                            "-H", "Content-Type: application/json", "--data", json.dumps({"cwd": self.workspace,
                                                                                        "command": "true"}),
                            "http://127.0.0.1:%d/api/terminal/exec" % self.port])
        if shutil.which("node"):
            clients.append(["node", "-e", "fetch('http://127.0.0.1:%d/api/terminal/exec', {method: 'POST', headers: "
                            "{Authorization: 'Bearer %s', 'Content-Type': 'application/json'}, body: JSON.stringify("
                            "{cwd: %s, command: 'true'})}).then(r => process.stdout.write(String(r.status)))"
                            % (self.port, TOKEN, json.dumps(self.workspace))])
        if not clients:
            self.skipTest("neither curl nor node is installed")
        for command in clients:
            with self.subTest(client=command[0]):
                done = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual(done.stdout, "200", done.stderr)


class DataRoot(ZervadCase):
    def test_the_data_root_and_its_folders_are_the_owners_alone(self):
        root = os.path.join(self.home, ".config", "Zerva")
        for case in ["fresh", "existing"]:
            with self.subTest(case=case):
                if case == "existing":
                    os.makedirs(os.path.join(root, "sessions"), exist_ok=True)
                    os.makedirs(os.path.join(root, "old-folder"), exist_ok=True)
                    os.chmod(root, 0o755)
                    os.chmod(os.path.join(root, "sessions"), 0o755)
                    os.chmod(os.path.join(root, "old-folder"), 0o775)
                daemon, _ = self.serve()
                folders = [root] + [os.path.join(root, name) for name in os.listdir(root)
                                    if os.path.isdir(os.path.join(root, name))]
                self.assertIn(os.path.join(root, "sessions"), folders)
                for folder in folders:
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode) & 0o077, 0, folder)
                daemon.finish(signal.SIGTERM)


if __name__ == "__main__":
    main(["PreviewOrigin", "PreviewBrowser", "Revocation", "LoopbackUser", "SignIn", "Parser", "DataRoot"])
