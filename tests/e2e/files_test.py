#!/usr/bin/env python3
"""End-to-end tests of the file routes of the real zervad: listing, downloads, uploads, folders, deletion,
the path policy's refusals, credential files by kind, links swapped while the routes run, the longest file
names, and listing and download on an SSH target through a fake ssh program."""
# groups: FileRoutes FileRefusals CredentialKinds LinkRaces ControlBytes SSHFiles
import base64
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from urllib.parse import quote

from zerva_e2e import *  # noqa: F401,F403
import zerva_e2e

DENIED = {"error": {"message": "Access denied: path outside allowed workspace roots"}}
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


class FilesCase(unittest.TestCase):
    """One zervad per class over a home folder outside /tmp: "/tmp" is a writable root of its own, so a
    home under it would let every write into the home folder through."""

    @classmethod
    def make_home(cls):
        # The daemon runs without TMPDIR, so /tmp is its temporary root; the folder ctest gives (never below
        # /tmp or another system folder) serves, else the build folder.
        def in_temp(path):
            return path == "/tmp" or path.startswith("/tmp/")
        candidates = [os.environ.get("TMPDIR"), os.path.dirname(zerva_e2e.ZERVAD)]
        bases = [os.path.join(os.path.realpath(c), "e2e-homes") for c in candidates if c]
        base = next((b for b in bases if not in_temp(b)), None)
        if base is None:
            raise unittest.SkipTest("no home folder outside the temporary folders")
        os.makedirs(base, exist_ok=True)
        return os.path.realpath(tempfile.mkdtemp(prefix="files-", dir=base))

    @classmethod
    def populate(cls, home):
        pass

    @classmethod
    def start_daemon(cls, env_changes=None):
        saved = {}
        for key, value in dict(env_changes or {}, TMPDIR=None).items():
            saved[key] = os.environ.get(key)
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        try:
            for _ in range(3):
                port = free_port()
                daemon = Daemon(["--port", str(port)], cls.home)
                try:
                    daemon.banner()
                    return daemon, port
                except AssertionError:
                    daemon.proc.kill()
                    daemon.proc.wait()
                    daemon.close()
            raise RuntimeError("could not start zervad")
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value

    @classmethod
    def setUpClass(cls):
        cls.home = cls.make_home()
        cls.populate(cls.home)
        cls.daemon, cls.port = cls.start_daemon()
        cls.read_token()

    @classmethod
    def read_token(cls):
        with open(os.path.join(cls.home, ".config", "Zerva", "config.json")) as f:
            cls.token = json.load(f)["pairingToken"]

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.finish(signal.SIGTERM)
        shutil.rmtree(cls.home, ignore_errors=True)
        assert code == 0, code

    def auth(self, extra=None):
        return dict({"Authorization": "Bearer " + self.token}, **(extra or {}))

    def get(self, route, path=None, headers=None):
        target = route if path is None else route + "?path=" + quote(path, safe="/~")
        return raw_request(self.port, "GET", target, self.auth(headers))

    def send(self, method, route, body, headers=None):
        return request(self.port, method, route, self.auth(headers), body if isinstance(body, str) else json.dumps(body))

    def at(self, *parts):
        return os.path.join(self.home, *parts)


def build_home(home):
    for folder in ["Desktop", "Documents", ".ssh", ".hermes/media", ".config/Zerva/CodexWorkMedia"]:
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    files = {".ssh/id_rsa": b"PRIVATE", ".bashrc": b"export X=1\n", ".hermes/media/pic.png": PNG,
             ".config/Zerva/CodexWorkMedia/ab.png": PNG, "Documents/keep.txt": b"keep"}
    for name, data in files.items():
        with open(os.path.join(home, name), "wb") as f:
            f.write(data)
    for name in CREDENTIAL_FILES:
        os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
        with open(os.path.join(home, name), "wb") as f:
            f.write(b"TOKEN")
    os.symlink("../.ssh", os.path.join(home, "Desktop", "keys"))
    os.symlink("../.ssh/authorized_keys", os.path.join(home, "Desktop", "dangling"))
    os.symlink("../Documents", os.path.join(home, "Desktop", "docs"))


# Other programs' sign-ins and publishing tokens: none of them leaves through the file routes, just as the
# built-in agent may not read them.
CREDENTIAL_FILES = [".npmrc", ".netrc", ".git-credentials", ".config/git/credentials", ".config/gh/hosts.yml",
                    ".docker/config.json", ".aws/credentials", ".azure/accessTokens.json", ".config/gcloud/adc.json",
                    ".kube/config", ".pypirc", ".cargo/credentials.toml", ".gem/credentials",
                    ".terraform.d/credentials.tfrc.json", ".m2/settings.xml", ".gradle/gradle.properties",
                    ".config/hub", ".config/github-copilot/apps.json", ".password-store/mail.gpg",
                    ".local/share/opencode/auth.json", ".qwen/oauth_creds.json"]


class FileRoutes(FilesCase):
    @classmethod
    def populate(cls, home):
        build_home(home)
        for name in ["a.JPG", "b.svg", "c.png", "d.webp", "e.gif", "f.jpeg", "g"]:
            with open(os.path.join(home, "Desktop", name), "wb") as f:
                f.write(b"\x00\xffbytes of " + name.encode())

    def test_listing_of_home_and_of_a_folder(self):
        status, _, raw = self.get("/api/files")
        self.assertEqual(status, 200)
        body = json.loads(raw)
        self.assertEqual(body["path"], self.home)
        self.assertEqual(body["parent"], os.path.dirname(self.home))
        entries = {e["name"]: e for e in body["entries"]}
        self.assertIn(".ssh", entries)  # hidden items are listed
        desktop = entries["Desktop"]
        self.assertEqual(desktop["path"], self.at("Desktop"))
        self.assertTrue(desktop["is_directory"])
        self.assertIsInstance(desktop["size"], int)
        self.assertRegex(desktop["modified_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        status, _, raw = self.get("/api/files", "~/Desktop")
        entries = {e["name"]: e for e in json.loads(raw)["entries"]}
        self.assertEqual(status, 200)
        self.assertFalse(entries["docs"]["is_directory"])  # a link to a folder is not a folder here
        self.assertFalse(entries["c.png"]["is_directory"])
        self.assertEqual(entries["c.png"]["size"], len(b"\x00\xffbytes of c.png"))

        status, _, raw = self.get("/api/files", "~/Desktop/nope")
        self.assertEqual((status, json.loads(raw)),
                         (404, {"error": {"message": "Directory not found: " + self.at("Desktop", "nope")}}))

    def test_answers_name_the_path_as_asked_through_links(self):
        # ~/Desktop/docs is a link to ~/Documents: the listing stays under the link, so "parent" climbs
        # back to the Desktop, while what is read is the link's target.
        status, _, raw = self.get("/api/files", "~/Desktop/docs/")
        body = json.loads(raw)
        self.assertEqual(status, 200)
        self.assertEqual((body["path"], body["parent"]), (self.at("Desktop", "docs"), self.at("Desktop")))
        keep = next(e for e in body["entries"] if e["name"] == "keep.txt")
        self.assertEqual((keep["path"], keep["size"]), (self.at("Desktop", "docs", "keep.txt"), 4))
        self.assertEqual(self.get("/api/files/download", keep["path"])[2], b"keep")

        self.addCleanup(shutil.rmtree, self.at("Documents", "made"), True)
        uploaded = self.at("Documents", "up.txt")
        self.addCleanup(lambda: os.path.lexists(uploaded) and os.remove(uploaded))
        status, _, body = self.send("POST", "/api/files/upload", {"path": "~/Desktop/docs/sub/../up.txt",
                                                                  "data_url": ",QUJD"})
        self.assertEqual((status, body), (200, {"ok": True, "path": self.at("Desktop", "docs", "up.txt")}))
        with open(self.at("Documents", "up.txt"), "rb") as f:
            self.assertEqual(f.read(), b"ABC")
        status, _, body = self.send("POST", "/api/files/mkdir", {"path": "~/Desktop/docs/made"})
        self.assertEqual((status, body), (200, {"ok": True, "path": self.at("Desktop", "docs", "made")}))
        self.assertTrue(os.path.isdir(self.at("Documents", "made")))

        # After a link, ".." climbs from the link's target (as the kernel walks it), so the text as typed
        # would name another folder: the answer names the folder that was listed.
        status, _, raw = self.get("/api/files", "~/Desktop/docs/../Desktop")
        self.assertEqual((status, json.loads(raw)["path"]), (200, self.at("Desktop")))

    def test_download_content_types(self):
        table = {"a.JPG": "image/jpeg", "b.svg": "application/octet-stream", "c.png": "image/png",
                 "d.webp": "image/webp", "e.gif": "image/gif", "f.jpeg": "image/jpeg",
                 "g": "application/octet-stream"}
        for name, content_type in table.items():
            with self.subTest(name=name):
                status, headers, data = self.get("/api/files/download", "~/Desktop/" + name)
                self.assertEqual(status, 200)
                self.assertEqual(data, b"\x00\xffbytes of " + name.encode())
                self.assertEqual(headers["Content-Type"], content_type)
                self.assertEqual(headers["Content-Length"], str(len(data)))
                # What the token let through is for no other origin to read.
                self.assertNotIn("Access-Control-Allow-Origin", headers)
        # Reads of the agents' media folders pass although the folders around them are denied.
        for path in ["~/.hermes/media/pic.png", "~/.config/Zerva/CodexWorkMedia/ab.png"]:
            status, headers, data = self.get("/api/files/download", path)
            self.assertEqual((status, headers["Content-Type"], data), (200, "image/png", PNG), path)
        self.assertEqual(self.get("/api/files/download", "~/.bashrc")[2], b"export X=1\n")

        for path, status, message in [(None, 400, "Missing file path"), ("  ", 400, "Missing file path"),
                                      ("~/Desktop/missing.png", 404, "File not found"),
                                      ("~/Desktop", 404, "File not found")]:
            code, _, raw = self.get("/api/files/download", path)
            self.assertEqual((code, json.loads(raw)), (status, {"error": {"message": message}}), path)

    def test_a_large_download_arrives_whole_and_head_names_its_length(self):
        # 12 MiB: many pieces from disk, more than one socket buffer holds. Random bytes with a hole in the
        # middle, so a piece sent twice, skipped or out of order shows.
        path = self.at("Desktop", "large.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(5 << 20))
            f.seek(7 << 20)
            f.write(os.urandom(5 << 20))
        with open(path, "rb") as f:
            expected = f.read()
        status, headers, data = self.get("/api/files/download", "~/Desktop/large.bin")
        self.assertEqual((status, headers["Content-Length"], headers["Content-Type"]),
                         (200, str(len(expected)), "application/octet-stream"))
        self.assertEqual(len(data), len(expected))
        self.assertTrue(data == expected, "the downloaded bytes differ from the file's")

        status, headers, data = raw_request(self.port, "HEAD", "/api/files/download?path=~/Desktop/large.bin",
                                            self.auth())
        self.assertEqual((status, headers["Content-Length"], data), (200, str(len(expected)), b""))
        os.remove(path)

        # An empty file is a complete answer of no bytes.
        write(self.at("Desktop", "empty.bin"), "")
        status, headers, data = self.get("/api/files/download", "~/Desktop/empty.bin")
        self.assertEqual((status, headers["Content-Length"], data), (200, "0", b""))
        os.remove(self.at("Desktop", "empty.bin"))

    def test_upload_by_data_url_and_by_bare_base64(self):
        target = self.at("Desktop", "up", "pic.png")
        status, _, body = self.send("POST", "/api/files/upload",
                                    {"path": "~/Desktop/up/pic.png",
                                     "data_url": "data:image/png;base64," + base64.b64encode(PNG).decode()})
        self.assertEqual((status, body), (200, {"ok": True, "path": target}))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), PNG)
        # Anything before the first comma is ignored; characters outside the alphabet are skipped.
        payload = base64.encodebytes(b"replaced \x00 content" * 20).decode()  # with line breaks
        status, _, body = self.send("POST", "/api/files/upload", {"path": target, "data_url": "," + payload})
        self.assertEqual((status, body["path"]), (200, target))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"replaced \x00 content" * 20)

        for body, message in [({"path": target}, "Missing path or data_url"),
                              ({"path": 5, "data_url": ",AAAA"}, "Missing path or data_url"),
                              ("not json", "Missing path or data_url"),
                              ({"path": target, "data_url": "no comma"}, "Invalid data_url"),
                              ({"path": target, "data_url": "data:,abc"}, "Invalid base64 payload")]:
            status, _, answer = self.send("POST", "/api/files/upload", body)
            self.assertEqual((status, answer), (400, {"error": {"message": message}}), body)

    def test_mkdir_and_delete(self):
        status, _, body = self.send("POST", "/api/files/mkdir", {"path": "~/Documents/a/b"})
        self.assertEqual((status, body), (200, {"ok": True, "path": self.at("Documents", "a", "b")}))
        self.assertTrue(os.path.isdir(self.at("Documents", "a", "b")))
        self.assertEqual(self.send("POST", "/api/files/mkdir", {"path": "~/Documents/a/b"})[0], 200)  # exists
        status, _, body = self.send("POST", "/api/files/mkdir", {"nope": 1})
        self.assertEqual((status, body), (400, {"error": {"message": "Missing path"}}))

        status, _, body = self.send("DELETE", "/api/files", {"path": "~/Documents/a"})
        self.assertEqual((status, body), (200, {"ok": True}))
        self.assertFalse(os.path.exists(self.at("Documents", "a")))
        status, _, body = self.send("DELETE", "/api/files", {"path": "~/Documents/a"})
        self.assertEqual(status, 500)
        self.assertIn("message", body["error"])
        self.assertEqual(self.send("DELETE", "/api/files", "[]")[2], {"error": {"message": "Missing path"}})

    def test_deleting_a_link_removes_the_link_only(self):
        os.symlink("../Documents", self.at("Desktop", "docs2"))
        status, _, body = self.send("DELETE", "/api/files", {"path": "~/Desktop/docs2"})
        self.assertEqual((status, body), (200, {"ok": True}))
        self.assertFalse(os.path.lexists(self.at("Desktop", "docs2")))
        self.assertTrue(os.path.exists(self.at("Documents", "keep.txt")))

    def test_other_methods_fall_through(self):
        status, _, body = self.send("PUT", "/api/files", {"path": "~/Desktop"})
        self.assertEqual((status, body), (404, {"error": {"message": "Not found: /api/files"}}))


class FileRefusals(FilesCase):
    @classmethod
    def populate(cls, home):
        build_home(home)

    def test_refusals(self):
        upload = lambda path: ("POST", "/api/files/upload", {"path": path, "data_url": ",QUJD"})
        mkdir = lambda path: ("POST", "/api/files/mkdir", {"path": path})
        delete = lambda path: ("DELETE", "/api/files", {"path": path})
        table = [
            ("GET", "/api/files", "~/Desktop/../.ssh"),
            ("GET", "/api/files/download", "~/Desktop/../.ssh/id_rsa"),
            ("GET", "/api/files/download", "~/Desktop/keys/id_rsa"),  # link into ~/.ssh
            ("GET", "/api/files", "~/Desktop/keys"),
            ("GET", "/api/files/download", "~/.config/Zerva/config.json"),
            ("GET", "/api/files/download", "/etc/passwd"),
            ("GET", "/api/files/download", "~/.hermes/config.yaml"),
            upload("~/notes.txt"),  # directly in home: a read-only root
            upload("~/Desktop/keys/../notes.txt"),  # kernel order: lands in home, not on the Desktop
            upload("~/Desktop/dangling"),  # would create ~/.ssh/authorized_keys
            upload("~/.hermes/media/new.png"),  # media folders are for reads only
            upload("~/.config/Zerva/config.json"),
            mkdir("~/Desktop"),  # a root itself
            mkdir("~/newfolder"),
            delete("~/Desktop"),
            delete("~/.bashrc"),  # dot file directly in home
            delete("~/Desktop/keys"),  # a link whose target is denied
            delete("~/Desktop/.."),
        ]
        for row in table:
            with self.subTest(row=row):
                if row[0] == "GET":
                    status, _, raw = self.get(row[1], row[2])
                    body = json.loads(raw)
                else:
                    status, _, body = self.send(*row)
                self.assertEqual((status, body), (403, DENIED))
        self.assertFalse(os.path.lexists(self.at("notes.txt")))
        self.assertFalse(os.path.lexists(self.at(".ssh", "authorized_keys")))
        self.assertFalse(os.path.lexists(self.at("newfolder")))
        self.assertTrue(os.path.islink(self.at("Desktop", "keys")))
        self.assertTrue(os.path.isfile(self.at(".bashrc")))
        with open(self.at(".config", "Zerva", "config.json")) as f:
            self.assertEqual(json.load(f)["pairingToken"], self.token)

    def test_credential_files_are_refused(self):
        folders = [".config/gh", ".aws", ".azure", ".config/gcloud", ".kube", ".config/github-copilot",
                   ".password-store"]
        rows = [("/api/files/download", "~/" + name) for name in CREDENTIAL_FILES]
        rows += [("/api/files/download", "~/Desktop/../" + name) for name in CREDENTIAL_FILES]
        rows += [("/api/files", "~/" + folder) for folder in folders]
        for route, path in rows:
            with self.subTest(route=route, path=path):
                status, _, raw = self.get(route, path)
                self.assertEqual((status, json.loads(raw)), (403, DENIED))
        # The folders around them stay readable.
        for folder in ["~/.config", "~/.config/git", "~/.docker", "~/.cargo"]:
            with self.subTest(folder=folder):
                self.assertEqual(self.get("/api/files", folder)[0], 200)

    def test_a_configured_workspace_outside_home_takes_writes(self):
        work = os.path.join(os.path.dirname(self.home), os.path.basename(self.home) + "-work")
        os.makedirs(work, exist_ok=True)
        self.addCleanup(shutil.rmtree, work, True)
        target = os.path.join(work, "src", "x.txt")
        self.assertEqual(self.send(*("POST", "/api/files/upload", {"path": target, "data_url": ",QUJD"}))[0], 403)
        self.daemon.finish(signal.SIGTERM)
        with open(os.path.join(self.home, ".config", "Zerva", "config.json")) as f:
            config = json.load(f)
        config["workspaces"] = [work, "~"]
        with open(os.path.join(self.home, ".config", "Zerva", "config.json"), "w") as f:
            json.dump(config, f)
        type(self).daemon, type(self).port = self.start_daemon()
        status, _, body = self.send("POST", "/api/files/upload", {"path": target, "data_url": ",QUJD"})
        self.assertEqual((status, body), (200, {"ok": True, "path": target}))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"ABC")
        self.assertEqual(self.send("DELETE", "/api/files", {"path": work})[2], DENIED)
        # "~" among the workspaces adds nothing: home stays read-only.
        self.assertEqual(self.send("POST", "/api/files/upload", {"path": "~/n.txt", "data_url": ",QUJD"})[2], DENIED)


# Credentials by kind, wherever they lie: browser profiles' cookie and login stores, histories, database and
# cloud clients' passwords and tokens, one of the gateway's other data folders.
CREDENTIAL_KINDS = [".config/google-chrome/Default/Cookies", ".config/google-chrome/Default/Login Data",
                    ".config/chromium/Profile 1/Network/Cookies", ".config/chromium/Default/Login Data For Account",
                    ".config/BraveSoftware/Brave-Browser/Default/Cookies",
                    ".config/BraveSoftware/Brave-Browser/Default/Login Data",
                    ".mozilla/firefox/ab12.default-release/logins.json",
                    ".mozilla/firefox/ab12.default-release/key4.db",
                    ".mozilla/firefox/ab12.default-release/cookies.sqlite",
                    ".bash_history", ".zsh_history", ".psql_history", ".mysql_history", ".sqlite_history",
                    ".python_history", ".node_repl_history", ".local/share/fish/fish_history",
                    ".pgpass", ".my.cnf", ".vault-token", ".s3cfg", ".config/rclone/rclone.conf", ".boto",
                    ".oci/config", "Library/Application Support/Zerva/config.json",
                    "Desktop/old-zerva/Zerva/config.json", "Desktop/copied/.bash_history",
                    "Documents/profile/Default/Cookies", "Documents/backup/.pgpass"]


class CredentialKinds(FilesCase):
    @classmethod
    def populate(cls, home):
        build_home(home)
        for name in CREDENTIAL_KINDS:
            path = os.path.join(home, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"SECRET-KIND")
        with open(os.path.join(home, "Documents", "history.txt"), "wb") as f:
            f.write(b"plain")
        os.symlink("../.bash_history", os.path.join(home, "Desktop", "notes.txt"))

    def test_every_kind_is_refused_by_every_route(self):
        for name in CREDENTIAL_KINDS + ["Desktop/notes.txt"]:
            with self.subTest(name=name):
                status, _, raw = self.get("/api/files/download", "~/" + name)
                self.assertEqual((status, json.loads(raw)), (403, DENIED))
        writable = [n for n in CREDENTIAL_KINDS if n.startswith(("Desktop/", "Documents/"))]
        for name in writable:
            with self.subTest(name=name, route="upload"):
                status, _, body = self.send("POST", "/api/files/upload", {"path": "~/" + name, "data_url": ",QUJD"})
                self.assertEqual((status, body), (403, DENIED))
                status, _, body = self.send("DELETE", "/api/files", {"path": "~/" + name})
                self.assertEqual((status, body), (403, DENIED))
                with open(self.at(name), "rb") as f:
                    self.assertEqual(f.read(), b"SECRET-KIND")
        for folder in [".oci", "Library/Application Support/Zerva"]:
            with self.subTest(folder=folder):
                self.assertEqual(self.get("/api/files", "~/" + folder)[0], 403)
        # Their neighbours stay ordinary files and folders.
        self.assertEqual(self.get("/api/files/download", "~/Documents/history.txt")[2], b"plain")
        for folder in ["~/.config/google-chrome/Default", "~/.mozilla/firefox/ab12.default-release", "~/Documents/backup"]:
            with self.subTest(folder=folder):
                self.assertEqual(self.get("/api/files", folder)[0], 200)


# Swaps a link or a folder between a harmless item and one outside what the routes allow, as fast as it can,
# until its standard input closes; prints how many swaps it made.
FLIPPER = r"""
import os, shutil, sys, threading
mode, name, harmless, secret = sys.argv[1:5]
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
tmp = name + ".new"
flips = 0
while not stop.is_set():
    try:
        if mode == "link":
            for target in (harmless, secret):
                os.symlink(target, tmp)
                os.replace(tmp, name)
        else:
            # The harmless folder and a link to the secret folder take turns under one name.
            os.rename(harmless, name)
            os.rename(name, harmless)
            os.symlink(secret, tmp)
            os.replace(tmp, name)
            os.unlink(name)
        flips += 2
    except OSError:
        # An upload made a folder of that name while it was missing (and may still write in it): clear it
        # and go on.
        try:
            if os.path.lexists(tmp):
                os.unlink(tmp)
            if not os.path.isdir(harmless):
                os.rename(name, harmless)
            elif os.path.islink(name):
                os.unlink(name)
            elif os.path.isdir(name):
                shutil.rmtree(name)
        except OSError:
            pass
print(flips, flush=True)
"""

TRIES = 2000


class LinkRaces(FilesCase):
    @classmethod
    def populate(cls, home):
        build_home(home)
        os.makedirs(os.path.join(home, "Desktop", "race", "real"))
        with open(os.path.join(home, "Desktop", "race", "real", "id_rsa"), "wb") as f:
            f.write(b"HARMLESS")
        with open(os.path.join(home, "Desktop", "race", "harmless"), "wb") as f:
            f.write(b"HARMLESS")

    def flipper(self, mode, name, harmless, secret):
        proc = subprocess.Popen([sys.executable, "-c", FLIPPER, mode, name, harmless, secret],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def finish():
            proc.stdin.close()
            flips = int(proc.stdout.read() or 0)
            proc.wait()
            for leftover in (name, name + ".new"):
                if os.path.islink(leftover):
                    os.unlink(leftover)
            if mode == "folder" and not os.path.isdir(harmless) and os.path.isdir(name):
                os.rename(name, harmless)
            return flips
        return finish

    def hammer(self, method, route, make_body):
        """TRIES requests over one kept-alive connection (a new one when the gateway closes it); their answers."""
        answers = []
        conn = None
        for i in range(TRIES):
            for _ in range(2):
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
                    target, body = make_body(i)
                    conn.request(method, target, body=body, headers=self.auth({"Content-Type": "application/json"}))
                    response = conn.getresponse()
                    answers.append((response.status, response.read()))
                    if response.getheader("Connection", "").lower() == "close":
                        conn.close()
                        conn = None
                    break
                except (http.client.HTTPException, ConnectionError):
                    conn.close()
                    conn = None
        if conn:
            conn.close()
        self.assertEqual(len(answers), TRIES)
        return answers

    def test_downloads_never_follow_a_swapped_link(self):
        race = self.at("Desktop", "race")
        secret = self.at(".ssh", "id_rsa")
        for mode, name, harmless, asked, outside in [
                ("link", os.path.join(race, "link"), os.path.join(race, "harmless"), "~/Desktop/race/link", secret),
                ("folder", os.path.join(race, "dir"), os.path.join(race, "real"), "~/Desktop/race/dir/id_rsa",
                 self.at(".ssh"))]:
            with self.subTest(mode=mode):
                finish = self.flipper(mode, name, harmless, outside)
                try:
                    answers = self.hammer("GET", "/api/files/download",
                                          lambda i: ("/api/files/download?path=" + quote(asked, safe="/~"), None))
                finally:
                    flips = finish()
                escapes = [a for a in answers if b"PRIVATE" in a[1]]
                served = [a for a in answers if a == (200, b"HARMLESS")]
                self.assertEqual(len(escapes), 0, "%d of %d downloads returned ~/.ssh/id_rsa" % (len(escapes), TRIES))
                self.assertGreater(flips, 100)
                self.assertGreater(len(served), 0)
                self.assertTrue({s for s, _ in answers} <= {200, 403, 404}, {s for s, _ in answers})

    def test_uploads_never_write_through_a_swapped_link(self):
        race = self.at("Desktop", "race")
        keys = self.at(".ssh", "authorized_keys")
        ok_target = os.path.join(race, "ok.txt")
        with open(ok_target, "wb") as f:
            f.write(b"old")
        for mode, name, harmless, asked, outside in [
                ("link", os.path.join(race, "up"), ok_target, "~/Desktop/race/up", keys),
                ("folder", os.path.join(race, "dir"), os.path.join(race, "real"), "~/Desktop/race/dir/authorized_keys",
                 self.at(".ssh"))]:
            with self.subTest(mode=mode):
                finish = self.flipper(mode, name, harmless, outside)
                body = json.dumps({"path": asked, "data_url": "," + base64.b64encode(b"ssh-ed25519 ATTACKER").decode()})
                try:
                    answers = self.hammer("POST", "/api/files/upload", lambda i: ("/api/files/upload", body))
                finally:
                    flips = finish()
                self.assertFalse(os.path.lexists(keys), "an upload wrote ~/.ssh/authorized_keys")
                self.assertGreater(flips, 100)
                self.assertGreater(sum(1 for s, _ in answers if s == 200), 0)
                self.assertTrue({s for s, _ in answers} <= {200, 403, 404, 409}, {s for s, _ in answers})
        self.assertEqual(sorted(os.listdir(self.at(".ssh"))), ["id_rsa"])

    def test_the_longest_names_are_stored_and_longer_ones_refused_with_400(self):
        folder = self.at("Documents", "long")
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, folder, True)
        # 255 bytes each: ASCII, three-byte characters, and a four-byte one ending exactly at the limit.
        names = ["a" * 255, "文" * 85, "b" * 251 + "😀"]
        for name in names:
            with self.subTest(name=name[:8]):
                self.assertEqual(len(name.encode()), 255)
                status, _, body = self.send("POST", "/api/files/upload",
                                            {"path": "~/Documents/long/" + name, "data_url": ",QUJD"})
                self.assertEqual((status, body), (200, {"ok": True, "path": os.path.join(folder, name)}))
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(f.read(), b"ABC")
                # Replacing it needs a temporary beside it too.
                self.assertEqual(self.send("POST", "/api/files/upload",
                                           {"path": "~/Documents/long/" + name, "data_url": ",QUJD"})[0], 200)
        for name in ["c" * 256, "文" * 86, "d" * 252 + "😀"]:
            with self.subTest(name=name[:8]):
                status, _, body = self.send("POST", "/api/files/upload",
                                            {"path": "~/Documents/long/" + name, "data_url": ",QUJD"})
                self.assertEqual(status, 400, body)
                self.assertIn("File name too long", body["error"]["message"])
                status, _, body = self.send("POST", "/api/files/mkdir", {"path": "~/Documents/long/" + name})
                self.assertTrue(400 <= status < 500, (status, body))
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))


FAKE_SSH = r"""#!/bin/sh
printf '%s\n' "$@" >> "$FAKE_SSH_LOG"
echo "stdin=$(readlink /proc/self/fd/0)" >> "$FAKE_SSH_LOG"
for last; do :; done
case "$last" in
  *"'/fail'"*) exit 255 ;;
  "cat -- '/srv/empty'") exit 0 ;;
  "cat -- "*) printf 'REMOTE\000\377BYTES' ;;
  *"ls -1Ap") printf '/srv/proj\n./\n../\nsrc/\nREADME.md\n\n' ;;
esac
"""


class SSHFiles(FilesCase):
    @classmethod
    def setUpClass(cls):
        cls.home = cls.make_home()
        bin_dir = os.path.join(cls.home, "fakebin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "ssh"), "w") as f:
            f.write(FAKE_SSH)
        os.chmod(os.path.join(bin_dir, "ssh"), 0o755)
        cls.log = os.path.join(cls.home, "ssh.log")
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "FAKE_SSH_LOG": cls.log}
        # The first start writes the configuration; the target is added while the daemon is stopped.
        cls.daemon, cls.port = cls.start_daemon(env)
        cls.daemon.finish(signal.SIGTERM)
        path = os.path.join(cls.home, ".config", "Zerva", "config.json")
        with open(path) as f:
            config = json.load(f)
        agent = config["agents"][0]
        cls.agent = agent["id"]
        agent["remoteTargets"] = [{"id": "box", "label": "Box", "transport": "ssh", "endpoint": "me@devbox:2222",
                                   "source": "手动添加", "sshHost": "devbox", "sshUser": "me", "sshPort": 2222,
                                   "defaultCwd": "/srv/proj"}]
        with open(path, "w") as f:
            json.dump(config, f)
        cls.daemon, cls.port = cls.start_daemon(env)
        cls.read_token()

    def setUp(self):
        open(self.log, "w").close()

    def remote(self):
        return {"x-zerva-agent": self.agent, "x-zerva-target": "box"}

    def calls(self):
        with open(self.log) as f:
            return f.read()

    def test_listing_runs_cd_and_ls_on_the_target(self):
        status, _, raw = self.get("/api/files", None, self.remote())
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(raw), {
            "path": "/srv/proj", "parent": "/srv",
            "entries": [{"name": "src", "path": "/srv/proj/src", "is_directory": True},
                        {"name": "README.md", "path": "/srv/proj/README.md", "is_directory": False}]})
        self.assertEqual(self.calls(),
                         "-o\nBatchMode=yes\n-o\nConnectTimeout=10\n-o\nServerAliveInterval=15\n-o\n"
                         "StrictHostKeyChecking=accept-new\n-p\n2222\nme@devbox\n"
                         "cd -- '/srv/proj' && pwd && ls -1Ap\nstdin=/dev/null\n")
        # A quote in the path stays inside one quoted word.
        self.get("/a/%s/api/files" % self.agent, "/srv/it's", {"x-zerva-target": "box"})
        self.assertIn("cd -- '/srv/it'\\''s' && pwd && ls -1Ap\n", self.calls())

        status, _, raw = self.get("/api/files", "/fail", self.remote())
        self.assertEqual((status, json.loads(raw)), (502, {"error": {"message": "SSH 远程目录读取失败：/fail"}}))

    def test_download_runs_cat(self):
        status, headers, data = self.get("/api/files/download", "~/pic.PNG", self.remote())
        self.assertEqual((status, data, headers["Content-Type"]), (200, b"REMOTE\x00\xffBYTES", "image/png"))
        self.assertIn("cat -- '~/pic.PNG'\nstdin=/dev/null\n", self.calls())
        status, _, raw = self.get("/api/files/download", "/srv/empty", self.remote())
        self.assertEqual((status, json.loads(raw)), (404, {"error": {"message": "File not found"}}))
        status, _, raw = self.get("/api/files/download", None, self.remote())
        self.assertEqual(status, 400)

    def test_mutating_routes_are_refused_for_ssh_targets(self):
        for method, route, message in [("POST", "/api/files/upload", "SSH 远程目标暂不支持直接上传文件"),
                                       ("POST", "/api/files/mkdir", "SSH 远程目标暂不支持直接新建目录"),
                                       ("DELETE", "/api/files", "SSH 远程目标暂不支持直接删除文件")]:
            status, _, body = self.send(method, route, "not even json", self.remote())
            self.assertEqual((status, body), (501, {"error": {"message": message}}))
        self.assertEqual(self.calls(), "")


class ControlBytes(FilesCase):
    """A NUL ends the path the kernel sees: "<root>/\0" would be the root itself. Every path from outside
    with a control byte is refused with 400 before any rule looks at it, and nothing is touched."""

    @classmethod
    def populate(cls, home):
        build_home(home)
        os.makedirs(os.path.join(home, "work", "inner"))
        os.makedirs(os.path.join(home, ".config", "Zerva"), exist_ok=True)
        with open(os.path.join(home, ".config", "Zerva", "config.json"), "w") as f:
            json.dump({"workspaces": [os.path.join(home, "work")]}, f)

    def test_paths_with_control_bytes_are_refused_and_nothing_is_removed(self):
        work, documents = self.at("work"), self.at("Documents")
        rooms = lambda: request(self.port, "GET", "/api/zerva/spaces", self.auth())[2]["spaces"]
        rooms_before = rooms()
        query = lambda route, key, value: ("GET", route + "?" + key + "=" + quote(value, safe="/~"), None)
        table = [
            ("DELETE", "/api/files", {"path": documents + "/\u0000"}),
            ("DELETE", "/api/files", {"path": "~/Documents/\u0000"}),
            ("DELETE", "/api/files", {"path": work + "/\u0000"}),  # a configured workspace
            ("DELETE", "/api/files", {"path": work + "/inner\u0000/x"}),
            ("DELETE", "/api/files", {"path": documents + "/keep.txt\u0001"}),
            ("DELETE", "/api/files", {"path": documents + "/\u007f"}),
            query("/api/files", "path", documents + "/\0"),
            query("/api/files/download", "path", documents + "/keep.txt\0.png"),
            ("POST", "/api/files/upload", {"path": documents + "/new\n.txt", "data_url": ",QUJD"}),
            ("POST", "/api/files/mkdir", {"path": documents + "/made\u0000"}),
            query("/api/workspaces/git", "cwd", work + "\0"),
            query("/api/workspaces/checkpoints", "cwd", work + "\0"),
            query("/api/workspaces/worktrees", "cwd", work + "\t/inner"),
            ("POST", "/api/workspaces/checkpoints/create", {"cwd": work + "\u0000"}),
            ("POST", "/api/workspaces/git/commit", {"cwd": work + "\u0000", "message": "m"}),
            ("POST", "/api/workspaces/worktrees/remove", {"cwd": work, "worktree_path": work + "/\u0000"}),
            ("POST", "/api/terminal/exec", {"cwd": work + "\u0000", "command": "rm -rf inner"}),
            ("POST", "/api/chat/sessions", {"cwd": work + "\u0000"}),
            query("/api/sessions", "cwd_prefix", work + "\0"),
            ("POST", "/api/zerva/spaces", {"name": "r", "cwd": work + "\u0000"}),
        ]
        for method, route, body in table:
            with self.subTest(route=route, body=body):
                status, _, answer = request(self.port, method, route, self.auth(),
                                            None if body is None else json.dumps(body))
                self.assertEqual(status, 400, answer)
                self.assertIn("control characters are not allowed", answer["error"]["message"])
        for kept in [documents, self.at("Documents", "keep.txt"), work, self.at("work", "inner")]:
            self.assertTrue(os.path.exists(kept), kept)
        self.assertEqual(sorted(os.listdir(documents)), ["keep.txt"])
        self.assertEqual(rooms(), rooms_before)

        with WSClient.with_ticket(self.port, self.token) as ws:
            refused = ws.result_of(ws.call("session.create", {"cwd": work + "\u0000"}))
            self.assertEqual(refused["error"]["code"], -32602)
            self.assertIn("control characters are not allowed", refused["error"]["message"])

        # The same paths without the byte still do what they did: the root itself stays undeletable.
        status, _, body = self.send("DELETE", "/api/files", {"path": documents + "/"})
        self.assertEqual((status, body), (403, DENIED))


if __name__ == "__main__":
    main(["FileRoutes", "FileRefusals", "CredentialKinds", "LinkRaces", "ControlBytes", "SSHFiles"])
