"""The desktop app as a screen reader reads it: under Xvfb with a session bus of its own (the accessibility bus
starts from it), in a network namespace of its own (loopback only), with a temporary HOME. Over AT-SPI it
finds the app's window with its controls by role and name (the sidebar's entries, the overview's switch),
presses the sidebar's "设置" through AT-SPI's action and finds the open sheet's fields, then opens the chat
page the same way and finds its composer and send button. Exits 77 (skipped), saying why, where the
namespace, the session bus, Xvfb or the AT-SPI bindings (gir1.2-atspi-2.0) are not available.

    screen_reader_test.py <path to zerva>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
# A bound for each wait, far above what a loaded machine takes; ctest's time limit covers the whole run.
DEADLINE = 60.0
PORT = 18898


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def wait_for(what, probe, shown=None, deadline=DEADLINE):
    """The probe's first true value; an error naming `what` (and what `shown` lists) once the time is up."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what + ("; shown: " + shown() if shown else ""))


def outer(zerva):
    for tool in ("unshare", "xvfb-run", "dbus-run-session"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    # The bindings are Debian's, for the system's Python, which may not be the one running this.
    python = None
    for candidate in (sys.executable, "/usr/bin/python3"):
        probe = subprocess.run([candidate, "-c", "import gi; gi.require_version('Atspi', '2.0')"],
                               capture_output=True, text=True, timeout=DEADLINE)
        if probe.returncode == 0:
            python = candidate
            break
    if python is None:
        skip("the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0) are not installed")
    refused = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True, timeout=DEADLINE)
    if refused.returncode != 0:
        skip("the app runs only in a network namespace of its own, and unshare -rn is refused here: " +
             refused.stderr.strip())
    script = ('ip link set lo up 2>/dev/null; exec dbus-run-session -- '
              'xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"')
    inner = ["unshare", "-rn", "sh", "-c", script, "sh", python, os.path.abspath(__file__), zerva, "--inner"]
    tools_home = tempfile.mkdtemp(prefix="zerva-reader-tools-", dir=os.environ.get("TMPDIR") or None)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = tools_home
    env["XDG_RUNTIME_DIR"] = tools_home
    try:
        code = subprocess.run(inner, env=env, timeout=570).returncode
    finally:
        shutil.rmtree(tools_home, ignore_errors=True)
    sys.exit(code)


def nodes(root, depth=0):
    """Every (role name, name, node) below `root`, depth first, shown ones only."""
    from gi.repository import Atspi
    found = []
    if root is None or depth > 200:
        return found
    try:
        count = root.get_child_count()
    except Exception:  # a node that went away while it was read
        return found
    for i in range(count):
        try:
            child = root.get_child_at_index(i)
            if child is None or not child.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            found.append((child.get_role_name(), child.get_name(), child))
        except Exception:
            continue
        found.extend(nodes(child, depth + 1))
    return found


def app_window():
    """The app's node on the desktop, once it has a window with children; None before."""
    from gi.repository import Atspi
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name().lower() == "zerva" and app.get_child_count() > 0:
            window = app.get_child_at_index(0)
            if window is not None and window.get_child_count() > 0:
                return app
    return None


def find(app, role, name):
    for node_role, node_name, node in nodes(app):
        if node_role == role and node_name == name:
            return node
    return None


def listing(app):
    return " | ".join("%s:%s" % (role, name) for role, name, _ in nodes(app) if name)


def press(node):
    action = node.get_action_iface()  # the one spelling every bindings' version has
    assert action is not None, "no action on " + node.get_name()
    assert action.do_action(0), "the action on %s was refused" % node.get_name()


def inner(zerva):
    import gi
    gi.require_version("Atspi", "2.0")
    base = os.environ.get("TMPDIR") or tempfile.gettempdir()
    home = tempfile.mkdtemp(prefix="zerva-reader-", dir=base)
    data = os.path.join(home, ".config", "Zerva")
    runtime = os.path.join(home, "run")
    os.makedirs(data)
    os.makedirs(runtime, mode=0o700)
    fd = os.open(os.path.join(data, "config.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"port": PORT, "pairingToken": "reader-test-token", "enableBuiltInAgentAndChatUI": True}, f)
    with open(os.path.join(data, "Zerva.conf"), "w") as f:
        f.write("[General]\nzerva.accountSync.skippedLogin=true\nzerva.perm.dontAutoPrompt=true\n")

    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("QT_QPA_PLATFORM", None)
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-system-bus")
    # Qt serves its accessibility tree when a reader is about; none announces itself under a bare X server.
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    if os.environ.get("ZERVA_SANITIZED"):
        env["QT_QUICK_BACKEND"] = "software"
    app = subprocess.Popen([zerva], env=env)
    try:
        reader = wait_for("the app's window over AT-SPI", app_window)
        for entry in ("总览", "Agents", "对话", "设置"):
            wait_for("the sidebar's " + entry, lambda: find(reader, "push button", entry))
        assert find(reader, "check box", "局域网免密"), listing(reader)

        press(find(reader, "push button", "设置"))
        wait_for("the settings sheet's port field", lambda: find(reader, "text", "监听端口"),
                 lambda: listing(reader))
        assert find(reader, "push button", "关闭"), listing(reader)
        press(find(reader, "push button", "关闭"))
        wait_for("the sheet to close", lambda: find(reader, "text", "监听端口") is None)

        press(find(reader, "push button", "对话"))
        wait_for("the composer", lambda: find(reader, "text", "消息"), lambda: listing(reader))
        assert find(reader, "push button", "发送"), listing(reader)
    finally:
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
    shutil.rmtree(home, ignore_errors=True)
    print("screen reader test passed")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[2] == "--inner":
        inner(sys.argv[1])
    elif len(sys.argv) == 2:
        outer(sys.argv[1])
    else:
        print(__doc__)
        sys.exit(2)
