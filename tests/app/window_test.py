"""The desktop app in a real window: under Xvfb, in a network namespace of its own (loopback only), with a
temporary HOME holding a prepared config.json and the app's settings with the account sign-in skipped.
Finds the window, waits until the overview's QR code reads (zbarimg) as the pairing link, sends a shortcut,
forwards a second launch to the first, quits with SIGTERM and checks that the process ended and config.json
is still 0600; then starts it again and checks that closing its window (no tray here) ends it. Exits 77
(skipped), saying why, where the namespace or the X tools are not available.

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
# A bound for each wait, far above what a loaded machine takes; ctest's time limit covers the whole run.
DEADLINE = 60.0
PORT = 18899
TOKEN = "window-test-token"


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
    for tool in ("unshare", "xvfb-run", "xdotool", "import", "zbarimg"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    refused = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True, timeout=DEADLINE)
    if refused.returncode != 0:
        skip("the app runs only in a network namespace of its own, and unshare -rn is refused here: " +
             refused.stderr.strip())
    # Inside: a new network namespace (only loopback, brought up), then a private X server. The X server and
    # the tools (xdotool, import, zbarimg) get a home of their own too: none reads or writes the user's.
    # -noreset: the app starts twice, and a server that resets as its last client leaves can refuse the next.
    script = 'ip link set lo up 2>/dev/null; exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"'
    inner = ["unshare", "-rn", "sh", "-c", script, "sh", sys.executable, os.path.abspath(__file__), zerva, "--inner"]
    tools_home = tempfile.mkdtemp(prefix="zerva-window-tools-", dir=os.environ.get("TMPDIR") or None)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = tools_home
    env["XDG_CACHE_HOME"] = os.path.join(tools_home, ".cache")  # Mesa's shader cache follows it, not HOME
    try:
        code = subprocess.run(inner, env=env, timeout=570).returncode
    finally:
        shutil.rmtree(tools_home, ignore_errors=True)
    sys.exit(code)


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
    """The text of the QR code in the picture; "" when it shows none."""
    found = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True, timeout=DEADLINE)
    return found.stdout.strip() if found.returncode == 0 else ""


def check_pairing_link(link):
    assert link.startswith("pylon3://pair?host=http://127.0.0.1:%d&" % PORT), "the QR code holds " + link
    assert "&token=%s" % TOKEN in link, "the QR code holds another token: " + link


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
        json.dump({"port": PORT, "pairingToken": TOKEN, "allowLANNoAuth": False}, f, indent=2, sort_keys=True)
    # The app's own settings, where the account pages keep the flag and the permissions guide its own: the
    # window opens on the overview (no avahi-daemon runs in the namespace, so the guide would cover it).
    with open(os.path.join(data, "Zerva.conf"), "w") as f:
        f.write("[General]\nzerva.accountSync.skippedLogin=true\nzerva.perm.dontAutoPrompt=true\n")

    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("QT_QPA_PLATFORM", None)
    # The namespace holds no network but the system bus is a file: without it no Avahi daemon of this
    # machine publishes the test's gateway.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-system-bus")
    if os.environ.get("ZERVA_SANITIZED"):
        # Mesa's driver is unloaded before the leak check runs, so what it keeps at exit cannot be matched to
        # a suppression: the sanitized run draws with Qt Quick's software renderer (the tour covers GL).
        env["QT_QUICK_BACKEND"] = "software"
    app = subprocess.Popen([zerva], env=env)
    try:
        win = wait_for("the main window", find_window)
        # The window exists before it has drawn, and the code appears once the gateway runs.
        shot = os.path.join(home, "window.png")
        link = wait_for("the overview's QR code", lambda: capture(shot) and decode_qr(shot))
        check_pairing_link(link)
        before = capture(shot)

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
