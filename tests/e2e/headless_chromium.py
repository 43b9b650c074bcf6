"""Debian's headless chromium driven over its DevTools pipe (fd 3 in, fd 4 out, NUL-framed JSON), as a
user's browser would load pages from the loopback gateway. Skips the calling test when chromium is missing."""
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

CHROMIUM_CANDIDATES = ["/usr/bin/chromium", "/usr/bin/chromium-browser"]


def chromium_path():
    return next((p for p in CHROMIUM_CANDIDATES if os.access(p, os.X_OK)), None) or shutil.which("chromium")


class HeadlessChromium:
    """One browser with a profile of its own; call() sends one DevTools command at the browser level."""

    def __init__(self, deadline):
        path = chromium_path()
        if path is None:
            raise unittest.SkipTest("chromium is not installed")
        self.deadline = deadline
        self.profile = tempfile.mkdtemp(prefix="zerva-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # The child's ends above 9, so moving them to 3 and 4 there overwrites neither.
        to_browser_r, from_browser_w = (self._above_nine(fd) for fd in (to_browser_r, from_browser_w))

        args = [path, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile, "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--proxy-server=direct://", "--proxy-bypass-list=*", "about:blank"]
        # The browser reads fd 3 and writes fd 4: bash moves the pipe ends there, whatever their numbers.
        remap = 'exec 3<&%d 4>&%d %d<&- %d>&-; exec "$@"' % (to_browser_r, from_browser_w, to_browser_r,
                                                              from_browser_w)
        self.proc = subprocess.Popen(["/bin/bash", "-c", remap, "bash"] + args,
                                     pass_fds=(to_browser_r, from_browser_w),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 0
        self._answers = {}
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @staticmethod
    def _above_nine(fd):
        moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        return moved

    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                frame, buffer = buffer.split(b"\0", 1)
                message = json.loads(frame)
                if "id" in message:
                    with self._cond:
                        self._answers[message["id"]] = message
                        self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def call(self, method, params=None):
        self._next_id += 1
        request_id = self._next_id
        os.write(self._to_browser, json.dumps({"id": request_id, "method": method,
                                               "params": params or {}}).encode() + b"\0")
        with self._cond:
            ok = self._cond.wait_for(lambda: request_id in self._answers or self.proc.poll() is not None,
                                     timeout=self.deadline)
            answer = self._answers.pop(request_id, None)
        if not ok or answer is None:
            raise AssertionError("chromium did not answer %s" % method)
        if "error" in answer:
            raise AssertionError("%s failed: %r" % (method, answer["error"]))
        return answer.get("result", {})

    def open(self, url):
        """Opens `url` in a new tab, as a user would type it."""
        return self.call("Target.createTarget", {"url": url})["targetId"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("Browser.close")
            except AssertionError:
                pass
        try:
            self.proc.wait(timeout=self.deadline)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_browser)
        self._reader.join(self.deadline)
        os.close(self._from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)
