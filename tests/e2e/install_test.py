#!/usr/bin/env python3
"""The install of the build zervad belongs to (cmake --install into a scratch DESTDIR): the program, its manual
page and its systemd user unit, and with the desktop app its program, desktop entry and icon."""
# groups: Install
import re
import shutil
import subprocess

from zerva_e2e import *  # noqa: F401,F403
import zerva_e2e


class Install(unittest.TestCase):
    def test_the_daemon_and_the_app_install_their_files(self):
        build = os.path.dirname(zerva_e2e.ZERVAD)
        cache = os.path.join(build, "CMakeCache.txt")
        if not os.path.exists(cache):
            self.skipTest("zervad is not in its build folder: " + build)
        with open(cache) as f:
            app = re.search(r"^ZERVA_BUILD_APP:BOOL=(ON|TRUE|1)$", f.read(), re.M | re.I) is not None
        scratch = tempfile.mkdtemp(prefix="zerva-install-")
        self.addCleanup(shutil.rmtree, scratch, True)
        result = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], capture_output=True, text=True,
                                env=dict(os.environ, DESTDIR=scratch), timeout=DEADLINE)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = os.path.join(scratch, "usr")

        program = os.path.join(root, "bin", "zervad")
        self.assertTrue(os.access(program, os.X_OK), program)
        usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=DEADLINE,
                               env=dict(os.environ, HOME=scratch)).stdout
        self.assertTrue(usage.startswith("Usage: zervad"), usage)
        manual = read(os.path.join(root, "share", "man", "man1", "zervad.1"))
        self.assertTrue(manual.startswith(".TH ZERVAD 1"), manual[:40])
        # Every option the usage text names is in the manual page too (roff writes "-" as "\-").
        for option in sorted(set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", usage))):
            self.assertIn(option.replace("-", "\\-"), manual, option)
        unit = read(os.path.join(root, "lib", "systemd", "user", "zervad.service"))
        self.assertIn("\nExecStart=/usr/bin/zervad\n", unit)
        self.assertIn("\nRestart=on-failure\n", unit)
        self.assertIn("\nWantedBy=default.target\n", unit)

        app_files = [os.path.join(root, "bin", "zerva"), os.path.join(root, "share", "applications", "zerva.desktop"),
                     os.path.join(root, "share", "icons", "hicolor", "scalable", "apps", "zerva.svg")]
        if not app:
            self.assertEqual([p for p in app_files if os.path.exists(p)], [])
            return
        for path in app_files:
            self.assertTrue(os.path.exists(path), path)
        entry = read(app_files[1])
        self.assertIn("\nExec=zerva %u\n", entry)
        self.assertIn("\nIcon=zerva\n", entry)
        self.assertIn("<svg", read(app_files[2]))


if __name__ == "__main__":
    main(["Install"])
