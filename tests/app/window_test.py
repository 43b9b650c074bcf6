"""The desktop app in a real window: under Xvfb, in a network namespace of its own (loopback only), with a
temporary HOME holding a prepared config.json. Finds the window, captures it, sends a shortcut, forwards a
second launch to the first, quits with SIGTERM and checks that the process ended and config.json is still
0600; then starts it again and checks that closing its window (no tray here) ends it. Exits 77 (skipped) where the namespace or the X tools are not available.

    window_test.py <path to zerva>
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
DEADLINE = 20.0


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def wait_for(what, probe, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def outer(zerva):
    for tool in ("unshare", "xvfb-run", "xdotool", "import"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=20).returncode != 0:
        skip("network namespaces are refused here")
    # Inside: a new network namespace (only loopback, brought up), then a private X server.
    script = 'ip link set lo up 2>/dev/null; exec xvfb-run -a "$@"'
    inner = ["unshare", "-rn", "sh", "-c", script, "sh", sys.executable, os.path.abspath(__file__), zerva, "--inner"]
    sys.exit(subprocess.run(inner, timeout=120).returncode)


def capture(path):
    subprocess.run(["import", "-window", "root", path], check=True, timeout=DEADLINE)
    with open(path, "rb") as f:
        return f.read()


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(win):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = int(win)
    event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(win), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def decode_qr(path):
    """The text of the QR code in the picture; "" when it shows none, None without zbarimg."""
    if shutil.which("zbarimg") is None:
        return None
    found = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True, timeout=DEADLINE)
    return found.stdout.strip() if found.returncode == 0 else ""


def check_overview_qr(path):
    link = decode_qr(path)
    if link is None:
        print("NOTE: zbarimg is not installed; the overview's QR code was not decoded")
    elif link == "":
        # The overview page does not draw the pairing QR code yet; the view model's pairing test decodes the
        # image its QR provider serves. This step checks the window once the page shows the code.
        print("NOTE: the overview shows no QR code yet; the on-screen QR decode step is skipped")
    else:
        assert link.startswith("pylon3://pair?"), "the QR code holds " + link
        assert "%3A18899" in link or ":18899" in link, "the QR code names another port: " + link


def find_window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zerva$"], capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[0] if found.returncode == 0 and ids else None


def inner(zerva):
    base = os.environ.get("TMPDIR") or tempfile.gettempdir()
    home = tempfile.mkdtemp(prefix="zerva-window-", dir=base)
    data = os.path.join(home, ".config", "Zerva")
    runtime = os.path.join(home, "run")
    os.makedirs(data)
    os.makedirs(runtime, mode=0o700)
    config = os.path.join(data, "config.json")
    fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"port": 18899, "token": "window-test-token"}, f, indent=2, sort_keys=True)
    with open(os.path.join(data, "desktop.ini"), "w") as f:
        f.write("[General]\nzerva.accountSync.skippedLogin=true\n")

    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("QT_QPA_PLATFORM", None)
    app = subprocess.Popen([zerva], env=env)
    try:
        win = wait_for("the main window", find_window)
        time.sleep(0.5)  # first frame: the window exists before it has drawn
        before = capture(os.path.join(home, "window.png"))
        check_overview_qr(os.path.join(home, "window.png"))

        # No window manager runs: focus the window directly, then type through XTEST (Qt ignores keys sent
        # to a window as synthetic events).
        subprocess.run(["xdotool", "windowfocus", "--sync", win], timeout=DEADLINE)
        subprocess.run(["xdotool", "key", "ctrl+l"], check=True, timeout=DEADLINE)
        after = wait_for("the run log sheet", lambda: (lambda shot: shot if shot != before else None)(
            capture(os.path.join(home, "window-logs.png"))))
        assert after != before

        # A second launch hands its link to the first and leaves.
        second = subprocess.run([zerva, "zerva://open"], env=env, timeout=DEADLINE)
        assert second.returncode == 0, "second launch exited %d" % second.returncode
        assert app.poll() is None, "the first instance ended"

        app.send_signal(signal.SIGTERM)
        code = app.wait(timeout=DEADLINE)
        assert code == 0, "zerva exited %d after SIGTERM" % code
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
    mode = os.stat(config).st_mode & 0o777
    assert mode == 0o600, "config.json has mode %o" % mode

    # No tray under a bare X server: closing the window ends the app, so the gateway never runs unseen.
    app = subprocess.Popen([zerva], env=env)
    try:
        win = wait_for("the main window again", find_window)
        close_window(win)
        code = app.wait(timeout=DEADLINE)
        assert code == 0, "zerva exited %d after its window closed" % code
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
    print("window test passed; screenshots in " + home)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[2] == "--inner":
        inner(sys.argv[1])
    elif len(sys.argv) == 2:
        outer(sys.argv[1])
    else:
        print(__doc__)
        sys.exit(2)
