#!/usr/bin/env python3
"""End-to-end tests of the terminal route and the loopback dev-server preview against the real zervad."""
# groups: Terminal Preview
import http.client
import http.server
import json
import os
import threading
import urllib.parse

from zerva_e2e import *  # noqa: F401,F403

NOTE_48000 = "\n... (输出已截断至 48000 字节)"
ERROR_NOTE = "\n... (错误输出已截断)"


def raw_request(port, method, target, headers=None, body=None):
    """(status, reason, headers with lower-case names, body bytes) of one request to 127.0.0.1."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        payload = response.read()
        return response.status, response.reason, {k.lower(): v for k, v in response.getheaders()}, payload
    finally:
        conn.close()


class GatewayCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.daemon, self.port = self.serve()
        self.token = self.read_config()["pairingToken"]
        self.auth = {"Authorization": "Bearer " + self.token}


class Terminal(GatewayCase):
    def run_command(self, body):
        status, _, answer = request(self.port, "POST", "/api/terminal/exec",
                                    dict(self.auth, **{"Content-Type": "application/json"}), json.dumps(body))
        self.assertEqual(status, 200, answer)
        self.assertEqual(set(answer), {"ok", "command", "cwd", "exit_code", "stdout", "stderr", "duration_ms",
                                       "timed_out"})
        return answer

    def test_results_table(self):
        cases = [
            ({"command": "  \n "}, {"ok": False, "exit_code": 2, "stdout": "", "stderr": "命令不能为空",
                                    "duration_ms": 0, "timed_out": False, "command": ""}),
            ({"command": " printf hi "}, {"ok": True, "exit_code": 0, "stdout": "hi", "stderr": "",
                                          "command": "printf hi"}),
            ({"command": "echo bad >&2; exit 3", "timeout_seconds": "30"},
             {"ok": False, "exit_code": 3, "stdout": "", "stderr": "bad\n", "timed_out": False}),
            ({"command": "head -c 100000 /dev/zero | tr '\\0' x"}, {"stdout": "x" * 48000 + NOTE_48000}),
            ({"command": "head -c 48000 /dev/zero | tr '\\0' y"}, {"stdout": "y" * 48000}),
            ({"command": "head -c 60000 /dev/zero | tr '\\0' z >&2"},
             {"stdout": "", "stderr": "z" * 48000 + ERROR_NOTE, "ok": True}),
            ({"command": "printf '%s' \"$TERM\""}, {"stdout": "dumb"}),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                answer = self.run_command(body)
                for key, value in expected.items():
                    self.assertEqual(answer[key], value, key)

    def test_time_out_answers_124_after_the_one_second_floor(self):
        answer = self.run_command({"command": "sleep 5", "timeout_seconds": 0.2})
        self.assertEqual(answer["exit_code"], 124)
        self.assertTrue(answer["timed_out"])
        self.assertFalse(answer["ok"])
        self.assertGreaterEqual(answer["duration_ms"], 1000)
        self.assertLess(answer["duration_ms"], 4500)

    def test_working_folders_and_home_tools(self):
        os.makedirs(os.path.join(self.home, "code"))
        tools = os.path.join(self.home, ".local", "bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "zerva-e2e-tool"), "w") as f:
            f.write("#!/bin/sh\necho tool-ran\n")
        os.chmod(os.path.join(tools, "zerva-e2e-tool"), 0o755)
        real_home = os.path.realpath(self.home)

        answer = self.run_command({"command": "pwd -P; zerva-e2e-tool", "cwd": "~/code"})
        self.assertEqual(answer["cwd"], os.path.join(self.home, "code"))
        self.assertEqual(answer["stdout"], os.path.join(real_home, "code") + "\ntool-ran\n", answer["stderr"])

        blank = self.run_command({"command": "pwd -P", "cwd": "  "})
        self.assertEqual(blank["cwd"], self.home)
        self.assertEqual(blank["stdout"], real_home + "\n")

        # A folder that does not exist is reported as asked; the command runs in the daemon's folder.
        missing = self.run_command({"command": "pwd -P", "cwd": "~/nowhere"})
        self.assertEqual(missing["cwd"], os.path.join(self.home, "nowhere"))
        self.assertEqual(missing["stdout"], real_home + "\n")
        self.assertIn("执行命令 (0): pwd -P", self.daemon.stdout())

    def test_folders_outside_the_workspaces_are_refused_before_anything_runs(self):
        marker = os.path.join(self.home, "ran")
        for cwd in ["/etc", "~/.ssh", "/usr/bin", os.path.join(self.home, ".config", "Zerva")]:
            with self.subTest(cwd=cwd):
                status, _, answer = request(self.port, "POST", "/api/terminal/exec",
                                            dict(self.auth, **{"Content-Type": "application/json"}),
                                            json.dumps({"command": "touch " + marker, "cwd": cwd}))
                self.assertEqual((status, answer), (403, {"ok": False, "error": {"message": "拒绝访问工作区外的路径"}}))
        self.assertFalse(os.path.exists(marker))

    def test_a_time_out_that_is_not_a_number_counts_as_thirty_seconds(self):
        # Read as one second, the command would be stopped; as thirty it ends on its own.
        answer = self.run_command({"command": "sleep 1.5; echo done", "timeout_seconds": "1"})
        self.assertEqual((answer["exit_code"], answer["timed_out"], answer["stdout"]), (0, False, "done\n"))

    def test_other_methods_and_missing_credentials(self):
        self.assertEqual(request(self.port, "GET", "/api/terminal/exec", self.auth)[0], 404)
        status, _, body = request(self.port, "POST", "/api/terminal/exec", {}, json.dumps({"command": "echo"}))
        self.assertEqual(status, 401)


class FakeDevServer:
    """A loopback HTTP server that records each request and answers by path."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                seen = {"method": self.command, "path": self.path, "body": body.decode(),
                        "headers": {k.lower(): v for k, v in self.headers.items()}}
                with outer.lock:
                    outer.requests.append(seen)
                if self.path.startswith("/missing"):
                    self.answer(404, b"nope", [("Content-Type", "text/plain")])
                elif self.path.startswith("/status/"):
                    self.answer(int(self.path.split("/")[2]), b"s", [("Content-Type", "text/plain")])
                elif self.path.startswith("/to-same"):
                    self.answer(302, b"", [("Location", "http://localhost:%d/echo?from=redirect" % outer.port)])
                elif self.path.startswith("/page"):
                    self.answer(200, outer.page.encode(), [("Content-Type", "text/html; charset=utf-8")])
                elif self.path.startswith("/report"):
                    with outer.lock:
                        outer.reports.append(self.path)
                    self.answer(204, b"")
                elif self.path.startswith("/split-cr"):
                    # A header value with a bare CR would start a header of the dev server's choosing in the
                    # gateway's answer; so would one with a NUL, for a reader that ends lines there.
                    self.answer(200, b"split", [("Cache-Control", "no-store\rSet-Cookie: zerva_session=forged"),
                                                ("Content-Type", "text/plain\rSet-Cookie: b=forged")])
                elif self.path.startswith("/split-nul"):
                    self.answer(200, b"split", [("Cache-Control", "no-store\x00Set-Cookie: zerva_session=forged")])
                elif self.path.startswith("/to-other"):
                    self.answer(302, b"moved", [("Location", outer.other_location), ("Content-Type", "text/plain"),
                                                ("Cache-Control", "no-store")])
                else:
                    self.answer(200, json.dumps(seen).encode(),
                                [("Content-Type", "application/json"), ("Cache-Control", "no-cache"),
                                 ("Set-Cookie", "dev=1"), ("X-Dev-Only", "1")])

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.other_location = ""
        self.page = ""
        self.reports = []
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Preview(GatewayCase):
    """The preview as the phone's browser sees it: the gateway sends it on to the preview listener, whose
    cookie then opens the dev server's port."""

    def setUp(self):
        super().setUp()
        self.dev = FakeDevServer()
        self.other = FakeDevServer()
        self.dev.other_location = "http://127.0.0.1:%d/echo" % self.other.port
        self.preview_port, self.preview_cookie = self.open_preview(self.dev.port)

    def tearDown(self):
        self.dev.close()
        self.other.close()
        super().tearDown()

    def open_preview(self, dev_port):
        """(the preview listener's port, its cookie for `dev_port`), as the phone's first load gets them."""
        status, _, headers, _ = raw_request(self.port, "GET", "/api/preview/%d/" % dev_port, self.auth)
        self.assertEqual(status, 307)
        location = urllib.parse.urlsplit(headers["location"])
        status, _, headers, _ = raw_request(location.port, "GET", location.path + "?" + location.query)
        self.assertEqual(status, 307)
        return location.port, headers["set-cookie"].split(";", 1)[0]

    def on_listener(self, method, target, headers=None, body=None):
        """One request to the preview listener with its cookie; its own redirects to the canonical path
        are followed as a browser follows a 307."""
        headers = dict(headers or {})
        headers["Cookie"] = "; ".join(filter(None, [self.preview_cookie, headers.get("Cookie")]))
        for _ in range(3):
            answer = raw_request(self.preview_port, method, target, headers, body)
            if answer[0] != 307 or not answer[2]["location"].startswith("/"):
                return answer
            target = answer[2]["location"]
        self.fail("redirected in a loop")

    def preview(self, method, rest, headers=None, body=None):
        return self.on_listener(method, "/api/preview/%d%s" % (self.dev.port, rest), headers, body)

    def test_forwards_path_query_and_safe_headers(self):
        status, reason, headers, body = self.preview("GET", "/app/main.js?x=1",
                                                     {"Cookie": "zerva_session=abc", "Accept": "text/html",
                                                      "X-Test": "yes"})
        self.assertEqual((status, reason), (200, "OK"))
        seen = json.loads(body)
        self.assertEqual(seen["path"], "/app/main.js?x=1")
        self.assertEqual(seen["headers"]["accept"], "text/html")
        self.assertEqual(seen["headers"]["x-test"], "yes")
        self.assertNotIn("authorization", seen["headers"])
        self.assertNotIn("cookie", seen["headers"])
        self.assertEqual(seen["headers"]["host"], "127.0.0.1:%d" % self.dev.port)
        self.assertEqual(headers["x-zerva-preview-port"], str(self.dev.port))
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["cache-control"], "no-cache")
        self.assertNotIn("set-cookie", headers)
        self.assertNotIn("x-dev-only", headers)

        for rest in ["", "/"]:
            _, _, _, body = self.preview("GET", rest)
            self.assertEqual(json.loads(body)["path"], "/")

    def test_the_gateways_origin_never_serves_the_page(self):
        bad_port = "/api/preview/abc/"
        rows = [("/api/preview/%d/echo" % self.dev.port, self.auth, 307),
                ("/api/preview/%d/echo?token=%s" % (self.dev.port, self.token), {}, 307),  # the phone's way
                ("/api/preview/%d/missing" % self.dev.port, self.auth, 307),
                (bad_port, self.auth, 400)]
        for target, headers, expected in rows:
            with self.subTest(target=target):
                status, _, answer, body = raw_request(self.port, "GET", target, headers)
                self.assertEqual(status, expected)
                self.assertNotIn(b"path", body)  # nothing of the dev server's
                policy = answer.get("content-security-policy", "")
                self.assertEqual(policy.split()[:2], ["sandbox", "allow-scripts"])
                self.assertNotIn("allow-same-origin", policy)
                if status == 307:
                    self.assertNotIn(self.token, answer["location"])
                    self.assertNotIn(":%d/" % self.port, answer["location"])
        self.assertEqual(len(self.dev.seen()), 0)
        # The gateway's own answers carry no sandbox.
        status, _, answer, _ = raw_request(self.port, "GET", "/health", self.auth)
        self.assertEqual(status, 200)
        self.assertNotIn("content-security-policy", answer)

    def test_header_values_with_line_breaks_or_nul_are_dropped(self):
        def fetch(rest):
            conn = http.client.HTTPConnection("127.0.0.1", self.preview_port, timeout=DEADLINE)
            try:
                conn.request("GET", "/api/preview/%d%s" % (self.dev.port, rest),
                             headers={"Cookie": self.preview_cookie})
                response = conn.getresponse()
                return response, response.read()
            finally:
                conn.close()
        response, body = fetch("/split-cr")
        self.assertEqual((response.status, body), (200, b"split"))
        names = [k.lower() for k in response.headers.keys()]
        for name in ["set-cookie", "cache-control", "content-type"]:
            self.assertNotIn(name, names)
        self.assertNotIn("forged", response.msg.as_string())
        self.assertEqual(response.headers["X-Zerva-Preview-Port"], str(self.dev.port))
        # The HTTP client refuses an answer with a NUL in a header outright: the 502 page, nothing forged.
        response, body = fetch("/split-nul")
        self.assertIn(response.status, (200, 502))
        self.assertNotIn("set-cookie", [k.lower() for k in response.headers.keys()])
        self.assertNotIn("forged", response.msg.as_string())

    def test_preview_paths_table(self):
        port = self.dev.port
        cases = [
            ("/api/preview/%d" % port, "GET", "/"),
            ("/api/preview/%d/" % port, "GET", "/"),
            ("/api/preview/%d/app/main.js?x=1" % port, "GET", "/app/main.js?x=1"),
            ("/api/preview/%d/a//b/?" % port, "GET", "/a//b/"),
            ("/api/preview/%d?q=2" % port, "GET", "/?q=2"),
            ("/api/preview/+%d/signed" % port, "GET", "/signed"),
            ("/api/preview/000%d/zeros" % port, "GET", "/zeros"),
            ("/api/preview/%d/del" % port, "DELETE", "/del"),
            ("/api/preview/%d/patch" % port, "PATCH", "/patch"),
        ]
        for target, method, forwarded in cases:
            with self.subTest(target=target, method=method):
                status, reason, _, body = self.on_listener(method, target, None,
                                                           b"payload" if method != "GET" else None)
                self.assertEqual((status, reason), (200, "OK"), body)
                seen = json.loads(body)
                self.assertEqual((seen["method"], seen["path"]), (method, forwarded))
                if method != "GET":
                    self.assertEqual(seen["body"], "payload")

    def test_pairing_token_in_the_query_stays_with_the_gateway(self):
        status, _, _, body = self.on_listener("GET", "/api/preview/%d/echo?token=%s&v=2" % (self.dev.port, self.token))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["path"], "/echo?v=2")

    def test_bodies_go_along_except_for_get(self):
        _, _, _, body = self.preview("POST", "/form", {"Content-Type": "text/plain"}, b"hello")
        self.assertEqual(json.loads(body)["body"], "hello")
        _, _, _, body = self.preview("PUT", "/put", {}, b"again")
        self.assertEqual(json.loads(body)["method"], "PUT")
        self.assertEqual(json.loads(body)["body"], "again")
        _, _, _, body = self.preview("GET", "/get", {}, b"dropped")
        self.assertEqual(json.loads(body)["body"], "")

    def test_dev_server_errors_pass_through(self):
        status, reason, headers, body = self.preview("GET", "/missing")
        self.assertEqual((status, reason, body), (404, "OK", b"nope"))
        self.assertEqual(headers["x-zerva-preview-port"], str(self.dev.port))
        self.assertEqual(headers["content-type"], "text/plain")
        # Each status as the dev server sent it, always with the reason phrase "OK".
        for code in [201, 204, 401, 410, 429, 500, 503, 599]:
            with self.subTest(code=code):
                status, reason, headers, _ = self.preview("GET", "/status/%d" % code)
                self.assertEqual((status, reason), (code, "OK"))
                self.assertEqual(headers["x-zerva-preview-port"], str(self.dev.port))

    def test_redirects_are_followed_only_to_the_same_loopback_port(self):
        status, _, _, body = self.preview("GET", "/to-same")
        self.assertEqual(status, 200)
        seen = json.loads(body)
        self.assertEqual(seen["path"], "/echo?from=redirect")
        self.assertEqual(seen["headers"]["host"], "localhost:%d" % self.dev.port)

        status, _, headers, body = self.preview("GET", "/to-other")
        self.assertEqual((status, body), (302, b"moved"))
        self.assertNotIn("location", headers)
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertEqual(self.other.seen(), [])

    def test_port_range_and_bad_ports(self):
        range_text = "预览端口仅支持 1024-65535 范围的本机开发服务"
        for port in ["80", "1023", "70000", "-5"]:
            with self.subTest(port=port):
                listener, cookie = self.open_preview(int(port))
                status, _, headers, body = raw_request(listener, "GET", "/api/preview/%s/" % port, {"Cookie": cookie})
                self.assertEqual(status, 400, port)
                self.assertEqual(json.loads(body), {"ok": False, "error": {"message": range_text}})
        for target in ["/api/preview/", "/api/preview//x", "/api/preview/abc/"]:
            for port, headers in [(self.port, self.auth), (self.preview_port, {"Cookie": self.preview_cookie})]:
                status, _, _, body = raw_request(port, "GET", target, headers)
                self.assertEqual(status, 400, target)
                self.assertEqual(json.loads(body)["error"]["message"], "请提供有效端口，例如 /api/preview/3000/")
        self.assertEqual(raw_request(self.port, "GET", "/api/preview/%d/" % self.dev.port)[0], 401)

    def test_nothing_listening_answers_the_502_page(self):
        port = free_port()
        listener, cookie = self.open_preview(port)
        status, reason, headers, body = raw_request(listener, "GET", "/api/preview/%d/a?x=1&y=2" % port,
                                                    {"Cookie": cookie})
        page = body.decode()
        self.assertEqual((status, reason), (502, "OK"))
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn("本机端口 :%d 暂未响应" % port, page)
        self.assertIn("<code>127.0.0.1:%d</code>" % port, page)
        pre = page.split('<pre style="font-size:12px;color:#666">', 1)[1].split("</pre>", 1)[0]
        self.assertIn("x=1&amp;y=2", pre)
        self.assertNotIn("x=1&y", pre)
        self.assertTrue(page.endswith("</pre>\n</body></html>"))

if __name__ == "__main__":
    main(["Terminal", "Preview"])
