#!/usr/bin/env python3
"""End-to-end tests of the gateway's admission step against the real zervad: which Origin may act with a
cookie, which Host the gateway answers to without the token, the registration and sign-in limits, one log
line per event, the listen address, and a real browser holding the gateway's cookie."""
# groups: Origins Hosts Limits Log Bind Browser
import http.server
import os
import signal
import socket
import threading

from browser_support import HeadlessChromium
from zerva_e2e import *  # noqa: F401,F403

TOKEN = "AdmissionPairingTokenAdmissio"
FOREIGN = "http://127.0.0.1:3000"


call = raw_request


class AdmissionCase(ZervadCase):
    extra_args = ()

    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.home, "ws")
        os.makedirs(self.workspace)
        self.seed_config(dict({"pairingToken": TOKEN, "allowLANNoAuth": False, "workspaces": [self.workspace]},
                              **self.config()))
        self.daemon, self.port = self.serve(self.extra_args)
        self.own = "http://127.0.0.1:%d" % self.port

    def config(self):
        return {}

    def cookie(self):
        status, headers, _ = call(self.port, "POST", "/auth/password-login", {"Content-Type": "application/json"},
                                  json.dumps({"token": TOKEN}))
        self.assertEqual(status, 200)
        return headers["Set-Cookie"].split(";")[0]

    def exec_body(self, name):
        return json.dumps({"cwd": self.workspace, "command": "touch " + name})


class Origins(AdmissionCase):
    def test_a_cookie_acts_only_from_the_gateways_own_origin_or_none(self):
        cookie = {"Cookie": self.cookie()}
        token = {"Authorization": "Bearer " + TOKEN}
        plain = {"Content-Type": "text/plain"}
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        # (credential, Origin, method, path, extra headers, expected status)
        cases = [
            (cookie, FOREIGN, "POST", "/api/terminal/exec", plain, 403),
            (cookie, "null", "POST", "/api/terminal/exec", plain, 403),
            (cookie, "http://localhost:%d" % self.port, "POST", "/api/terminal/exec", plain, 403),
            (cookie, "https://127.0.0.1:%d" % self.port, "POST", "/api/terminal/exec", plain, 403),
            (cookie, FOREIGN, "POST", "/api/chat/sessions", form, 403),
            (cookie, FOREIGN, "DELETE", "/api/chat/sessions/x", {}, 403),
            (cookie, self.own, "POST", "/api/terminal/exec", plain, 200),
            (cookie, None, "POST", "/api/terminal/exec", plain, 200),
            # Reading passes: a page cannot read what it gets back, and the channel below is an upgrade.
            (cookie, FOREIGN, "GET", "/api/chat/sessions", {}, 200),
            # The token is no ambient credential: a page cannot have it.
            (token, FOREIGN, "POST", "/api/terminal/exec", plain, 200),
            (token, "null", "POST", "/api/terminal/exec", plain, 200),
            # The public routes act without a credential, so a page may not use them either.
            ({}, FOREIGN, "POST", "/v1/auth/register", plain, 403),
            ({}, FOREIGN, "POST", "/auth/password-login", plain, 403),
            ({}, self.own, "POST", "/v1/auth/register", plain, 200),
        ]
        for number, (credential, origin, method, path, extra, expected) in enumerate(cases):
            with self.subTest(number=number, origin=origin, method=method, path=path):
                headers = dict(credential, **extra)
                if origin is not None:
                    headers["Origin"] = origin
                name = "ran-%d" % number
                body = self.exec_body(name) if path == "/api/terminal/exec" else \
                    json.dumps({"email": "u%d@x.test" % number, "password": "secret1"})
                status, _, answer = call(self.port, method, path, headers, body if method != "GET" else None)
                self.assertEqual(status, expected, answer)
                if path == "/api/terminal/exec":
                    self.assertEqual(os.path.exists(os.path.join(self.workspace, name)), expected == 200)
                if expected == 403:
                    self.assertEqual(json.loads(answer)["error"]["message"],
                                     "Forbidden: a request from another origin needs the pairing token")

    def test_a_websocket_upgrade_needs_the_token_or_the_gateways_own_origin(self):
        cookie = self.cookie()

        def ticket(headers):
            status, _, body = request(self.port, "POST", "/api/auth/ws-ticket", headers)
            self.assertEqual(status, 200)
            return body["ticket"]

        cases = [
            ("/", {"Cookie": cookie, "Origin": FOREIGN}, "403"),
            ("/", {"Cookie": cookie, "Origin": "null"}, "403"),
            ("/", {"Cookie": cookie, "Origin": self.own}, "101"),
            ("/", {"Cookie": cookie}, "101"),
            ("/", {"Origin": FOREIGN, "Authorization": "Bearer " + TOKEN}, "101"),
            ("/?token=" + TOKEN, {"Origin": FOREIGN}, "101"),
            ("/", {"Origin": self.own}, "401"),
            # A ticket is what its taker was: one taken with the token goes anywhere, one taken with a cookie
            # only where the cookie may.
            ("/?ticket=" + ticket({"Authorization": "Bearer " + TOKEN}), {"Origin": FOREIGN}, "101"),
            ("/?ticket=" + ticket({"Cookie": cookie}), {"Origin": FOREIGN}, "403"),
            ("/?ticket=" + ticket({"Cookie": cookie}), {"Origin": self.own}, "101"),
        ]
        for target, headers, expected in cases:
            with self.subTest(target=target[:12], headers=sorted(headers)):
                status, sock = websocket_upgrade(self.port, target, headers)
                sock.close()
                self.assertIn(" %s " % expected, status + " ")


class Hosts(AdmissionCase):
    def test_without_the_token_only_hosts_no_rebinding_page_can_name(self):
        machine = socket.gethostname()
        health = ("GET", "/health", None)
        register = ("POST", "/v1/auth/register", json.dumps({"email": "r@x.test", "password": "secret1"}))
        login = ("POST", "/auth/password-login", json.dumps({"token": TOKEN}))
        token = {"Authorization": "Bearer " + TOKEN}
        # (Host, extra headers, request, expected status)
        cases = [
            ("attacker.test", {}, health, 403),
            ("attacker.test:%d" % self.port, {}, register, 403),
            ("attacker.test", {}, login, 403),
            ("localhost.attacker.test", {}, health, 403),
            ("127.0.0.1.nip.io:%d" % self.port, {}, health, 403),
            ("attacker.test", token, health, 200),
            ("attacker.test", token, ("GET", "/api/chat/sessions", None), 200),
            ("127.0.0.1:%d" % self.port, {}, health, 200),
            ("[::1]:%d" % self.port, {}, health, 200),
            ("localhost:%d" % self.port, {}, health, 200),
            # Any LAN host can answer mDNS for a .local name (a rebinding page's too): only this machine's own.
            (machine.split(".")[0] + ".local", {}, health, 200),
            ("evil.local", {}, health, 403),
            ("evil.local:%d" % self.port, {}, register, 403),
            (machine, {}, health, 200),
            ("127.0.0.1:%d" % self.port, {}, login, 200),
        ]
        for host, extra, (method, path, body), expected in cases:
            with self.subTest(host=host, path=path, token=bool(extra)):
                status, _, answer = call(self.port, method, path, dict(extra, Host=host), body)
                self.assertEqual(status, expected, answer)
                if expected == 403:
                    self.assertEqual(json.loads(answer)["error"]["message"],
                                     "Forbidden: the gateway does not answer to this Host")
                    self.assertNotIn(b"machine_name", answer)
        # The refused registration made no account.
        status, _, answer = call(self.port, "POST", "/v1/auth/login", {"Content-Type": "application/json"},
                                 json.dumps({"email": "r@x.test", "password": "secret1"}))
        self.assertEqual(status, 401, answer)


class Limits(AdmissionCase):
    def register(self, source, number):
        return call(self.port, "POST", "/v1/auth/register", {"Content-Type": "text/plain"},
                    json.dumps({"email": "%s-%d@x.test" % (source, number), "password": "secret1"}), source)

    def assert_limited(self, reply):
        status, headers, body = reply
        self.assertEqual(status, 429, body)
        self.assertGreaterEqual(int(headers["Retry-After"]), 1)
        self.assertIn("秒后再试", json.loads(body)["error"]["message"])

    def test_registration_is_limited_per_peer_and_in_total(self):
        # Five from one address, then that address waits.
        for number in range(5):
            self.assertEqual(self.register("127.0.0.1", number)[0], 200)
        self.assert_limited(self.register("127.0.0.1", 5))
        # Other addresses have their own five, until all together reach the total.
        peers = ["127.0.0.%d" % n for n in range(2, 12)]
        accepted, refused_fresh = 0, None
        for peer in peers:
            for number in range(5):
                reply = self.register(peer, number)
                if reply[0] == 429:
                    refused_fresh = (peer, number, reply)
                    break
                self.assertEqual(reply[0], 200, reply[2])
                accepted += 1
            if refused_fresh:
                break
        self.assertIsNotNone(refused_fresh, "the total never held")
        self.assert_limited(refused_fresh[2])
        self.assertGreaterEqual(5 + accepted, 20)
        self.assertIn("尝试过于频繁", self.daemon.stdout())

    def test_sign_in_is_limited_per_peer_and_the_users_own_still_gets_in(self):
        attempts = 0
        while True:
            reply = call(self.port, "POST", "/auth/password-login", {"Content-Type": "application/json"},
                         json.dumps({"token": "guess-%d" % attempts}))
            if reply[0] == 429:
                break
            self.assertEqual(reply[0], 401, reply[2])
            attempts += 1
            self.assertLessEqual(attempts, 12, "guesses were never limited")
        self.assertGreaterEqual(attempts, 10)
        self.assert_limited(reply)
        # The account routes' sign-in counts with it.
        self.assert_limited(call(self.port, "POST", "/v1/auth/login", {"Content-Type": "application/json"},
                                 json.dumps({"email": "a@x.test", "password": "secret1"})))
        status, _, _ = call(self.port, "POST", "/auth/password-login", {"Content-Type": "application/json"},
                            json.dumps({"token": TOKEN}), source="127.0.0.2")
        self.assertEqual(status, 200)


class Log(AdmissionCase):
    def test_what_a_peer_sends_never_makes_a_line_of_its_own(self):
        forged = "[2026-01-01T00:00:00Z] [Auth] FORGED"
        status, _, _ = call(self.port, "GET", "/api/x%0d%0a" + forged.replace(" ", "%20"))
        self.assertEqual(status, 401)
        status, _, _ = call(self.port, "GET", "/api/y%0a%1b[2J" + forged.replace(" ", "%20"), {"Host": "attacker.test"})
        self.assertEqual(status, 403)
        self.daemon.wait_for(lambda: "/api/y" in self.daemon.stdout(), "the refusal logged")
        lines = self.daemon.stdout().splitlines()
        self.assertFalse([line for line in lines if line.startswith(forged)], lines)
        self.assertTrue([line for line in lines if "/api/x\\r\\n" + forged in line], lines)
        self.assertTrue([line for line in lines if "/api/y\\n\\x1b[2J" + forged in line], lines)
        self.assertNotIn("\x1b", self.daemon.stdout())


class Bind(ZervadCase):
    def start_bound(self, bind, extra=()):
        self.seed_config({"pairingToken": TOKEN, "bindAddress": bind} if bind is not None else {"pairingToken": TOKEN})
        return self.serve(extra)

    def reaches(self, host, port):
        try:
            with socket.create_connection((host, port), timeout=DEADLINE):
                return True
        except ConnectionRefusedError:
            return False

    def test_the_gateway_listens_where_bind_address_says(self):
        has_ipv6 = socket.has_ipv6 and self.reaches_ipv6()
        # (bindAddress, address -> reachable)
        cases = [
            ("127.0.0.1", {"127.0.0.1": True, "127.0.0.2": False, "::1": False}),
            ("127.0.0.2", {"127.0.0.2": True, "127.0.0.1": False}),
            ("localhost", {"127.0.0.1": True, "::1": False}),
            ("0.0.0.0", {"127.0.0.1": True, "127.0.0.2": True, "::1": True}),
            (None, {"127.0.0.1": True, "::1": True}),
        ]
        if has_ipv6:
            cases.append(("::1", {"::1": True, "127.0.0.1": False}))
        for bind, reachable in cases:
            with self.subTest(bind=bind):
                daemon, port = self.start_bound(bind)
                for address, expected in reachable.items():
                    if ":" in address and not has_ipv6:
                        continue
                    self.assertEqual(self.reaches(address, port), expected, address)
                # A gateway only this machine can reach is announced nowhere.
                announced = [line for line in daemon.stdout().splitlines() if "[Bonjour]" in line]
                if bind in ("127.0.0.1", "127.0.0.2", "localhost", "::1"):
                    self.assertEqual(announced, [])
                banner = daemon.stdout()
                self.assertEqual(daemon.finish(signal.SIGTERM), 0)
                # The banner's address is one the gateway can be reached at.
                if bind in ("127.0.0.1", "127.0.0.2", "localhost"):
                    url = "http://%s:%d" % ("127.0.0.1" if bind == "localhost" else bind, port)
                    self.assertIn("  LAN URL: " + url, banner)

    def reaches_ipv6(self):
        try:
            probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            probe.bind(("::1", 0))
            probe.close()
            return True
        except OSError:
            return False

    def test_an_address_that_is_no_ip_address_stops_the_start(self):
        self.seed_config({"pairingToken": TOKEN, "bindAddress": "attacker.test"})
        daemon = self.start(["--port", str(free_port())])
        self.assertEqual(daemon.finish(), 1)
        self.assertIn('Failed to start server: bindAddress "attacker.test" is no IP address', daemon.stderr())

    def test_no_auth_says_what_it_opens(self):
        for extra, warned in [(["--no-auth"], True), ([], False)]:
            daemon, _ = self.start_bound("127.0.0.1", extra)
            self.assertEqual(daemon.finish(signal.SIGTERM), 0)
            self.assertEqual("Warning: --no-auth lets every device on the local network" in daemon.stderr(), warned)


class AttackerSite:
    """A page on another loopback port: another origin, but the same site for the browser's cookies."""

    def __init__(self):
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>elsewhere</title><p>another site"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


EXEC = """fetch(%(url)s, {method: "POST", mode: %(mode)s, credentials: "include",
                headers: {"Content-Type": "text/plain"}, body: %(body)s})
          .then(r => r.type === "opaque" ? "opaque" : String(r.status), e => "failed: " + e)"""
CHANNEL = """new Promise(done => {
               const socket = new WebSocket(%s);
               socket.onopen = () => { socket.close(); done("open"); };
               socket.onerror = () => done("refused");
             })"""


class Browser(AdmissionCase):
    def test_a_page_elsewhere_cannot_use_the_browsers_cookie(self):
        site = AttackerSite()
        self.addCleanup(site.close)
        with HeadlessChromium() as browser:
            # Signed in on the gateway's own origin, as a user's browser would be.
            own = browser.open(self.own + "/health")
            login = own.evaluate("""fetch("/auth/password-login", {method: "POST",
                                      headers: {"Content-Type": "application/json"},
                                      body: JSON.stringify({token: %s})}).then(r => r.status)""" % json.dumps(TOKEN))
            self.assertEqual(login, 200)
            self.assertEqual(own.evaluate(EXEC % {"url": json.dumps("/api/terminal/exec"), "mode": '"same-origin"',
                                                  "body": json.dumps(self.exec_body("own"))}), "200")
            self.assertTrue(os.path.exists(os.path.join(self.workspace, "own")))
            self.assertEqual(own.evaluate(CHANNEL % json.dumps("ws://127.0.0.1:%d/" % self.port)), "open")

            page = browser.open(site.url, network=True)
            answer = page.evaluate(EXEC % {"url": json.dumps(self.own + "/api/terminal/exec"), "mode": '"no-cors"',
                                           "body": json.dumps(self.exec_body("elsewhere"))})
            self.assertEqual(answer, "opaque")
            self.assertFalse(os.path.exists(os.path.join(self.workspace, "elsewhere")))
            # The browser did send the cookie, and the gateway refused the request for its origin.
            # Cookies do not tell ports apart: the page's own load carried it too. Only the call is looked at.
            ids = {e["requestId"] for e in page.events("Network.requestWillBeSent")
                   if e["request"]["url"] == self.own + "/api/terminal/exec"}
            self.assertEqual(len(ids), 1)

            def with_cookie(events):
                return [e for e in events if e["requestId"] in ids and any(
                    c["cookie"]["name"] == "zerva_session" and not c.get("blockedReasons")
                    for c in e.get("associatedCookies", []))]
            page.wait_events("Network.requestWillBeSentExtraInfo", with_cookie, "the call carrying the cookie")
            answered = page.wait_events("Network.responseReceivedExtraInfo",
                                        lambda events: any(e["requestId"] in ids for e in events), "the answer")
            self.assertEqual([e["statusCode"] for e in answered if e["requestId"] in ids], [403])
            self.assertEqual(page.evaluate(CHANNEL % json.dumps("ws://127.0.0.1:%d/" % self.port)), "refused")
        self.daemon.wait_for(lambda: "403 WebSocket" in self.daemon.stdout(), "the refused channel logged")
        self.assertIn("403 Forbidden POST /api/terminal/exec", self.daemon.stdout())


if __name__ == "__main__":
    main(["Origins", "Hosts", "Limits", "Log", "Bind", "Browser"])
