"""A real browser for the end-to-end tests: Debian's headless Chromium driven over its DevTools pipe.

    with HeadlessChromium() as browser:          # skips the test when chromium is missing
        page = browser.open("http://127.0.0.1:%d/" % port)
        value = page.evaluate("fetch('/x').then(r => r.status)")

The browser gets a fresh profile, no first-run work, no background or component traffic, and a host
resolver that resolves nothing but localhost and 127.0.0.1, so it can only ever reach loopback.
"""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import zerva_e2e

DEADLINE = 60.0
CANDIDATES = ("chromium", "/usr/bin/chromium", "chromium-browser")


def find_chromium():
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


class Page:
    """One tab, attached with its own DevTools session."""

    def __init__(self, browser, session_id):
        self.browser = browser
        self.session_id = session_id

    def send(self, method, params=None):
        return self.browser.send(method, params, self.session_id)

    def navigate(self, url):
        loaded = self.browser.expect_event("Page.loadEventFired", self.session_id)
        reply = self.send("Page.navigate", {"url": url})
        if reply.get("errorText"):
            raise AssertionError("navigation to %s failed: %s" % (url, reply["errorText"]))
        loaded.wait()

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page, promises awaited."""
        reply = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                               "returnByValue": True})
        if "exceptionDetails" in reply:
            raise AssertionError("page script failed: %s" % json.dumps(reply["exceptionDetails"])[:2000])
        return reply["result"].get("value")

    def events(self, method):
        with self.browser.changed:
            return [params for name, session, params in self.browser.seen
                    if name == method and session == self.session_id]

    def wait_events(self, method, predicate, what):
        """The page's events named `method` once `predicate` holds for their list (events may trail replies)."""
        with self.browser.changed:
            found = self.browser.changed.wait_for(lambda: predicate(self.events(method)), DEADLINE)
        if not found:
            raise AssertionError("the browser never reported " + what)
        return self.events(method)


class _Expected:
    def __init__(self, browser, method, session_id):
        self.browser, self.method, self.session_id = browser, method, session_id
        self.start = len(browser.seen)

    def wait(self):
        def arrived():
            return any(name == self.method and session == self.session_id
                       for name, session, _ in self.browser.seen[self.start:])
        with self.browser.changed:
            if not self.browser.changed.wait_for(lambda: arrived() or self.browser.ended, DEADLINE) or not arrived():
                raise AssertionError("the browser sent no " + self.method)


class HeadlessChromium:
    def __init__(self):
        self.path = find_chromium()
        if not self.path:
            zerva_e2e.skip_for_missing("chromium is not installed (apt-get install chromium)")
        self.profile = tempfile.mkdtemp(prefix="zerva-chromium-")
        self.next_id = 1
        self.replies = {}
        self.seen = []  # (method, session id, params) of every event
        self.ended = False
        self.changed = threading.Condition()
        # The DevTools pipe: the browser reads commands on descriptor 3 and writes to descriptor 4.
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-default-apps", "--no-default-browser-check",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1", "--user-data-dir=" + self.profile,
                 "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to run its sandbox as root

        def wire():
            os.dup2(commands_read, 3)
            os.dup2(answers_write, 4)

        # No bus to talk to: a bus address that names nothing makes its D-Bus calls fail at once and cleanly.
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
        self.proc = subprocess.Popen([self.path] + flags + ["about:blank"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=(3, 4),
                                     preexec_fn=wire)
        os.close(commands_read)
        os.close(answers_write)
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        self._stderr_reader = threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)
        self._stderr_reader.start()

    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self._answers, 65536)
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                text, buffer = buffer.split(b"\0", 1)
                message = json.loads(text)
                with self.changed:
                    if "id" in message:
                        self.replies[message["id"]] = message
                    else:
                        self.seen.append((message.get("method"), message.get("sessionId"), message.get("params", {})))
                    self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def send(self, method, params=None, session_id=None):
        with self.changed:
            call_id = self.next_id
            self.next_id += 1
        message = {"id": call_id, "method": method, "params": params or {}}
        if session_id:
            message["sessionId"] = session_id
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        with self.changed:
            if not self.changed.wait_for(lambda: call_id in self.replies or self.ended, DEADLINE) \
                    or call_id not in self.replies:
                raise AssertionError("the browser did not answer %s: %s" % (method, b"".join(self.stderr)[-2000:]))
            reply = self.replies.pop(call_id)
        if "error" in reply:
            raise AssertionError("%s failed: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def expect_event(self, method, session_id):
        return _Expected(self, method, session_id)

    def open(self, url, network=False):
        """A new tab showing `url`; `network` also records its network events (Page.events)."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        page.send("Page.enable")
        if network:
            page.send("Network.enable")
        page.navigate(url)
        return page

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("Browser.close")
            except (AssertionError, OSError):
                pass
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr_reader.join(DEADLINE)
        self.proc.stderr.close()
        for fd in (self._commands, self._answers):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
