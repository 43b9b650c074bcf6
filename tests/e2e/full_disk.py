"""A folder that runs out of room, for the end-to-end tests of writes that fail on a full disk.

A small tmpfs is mounted over the folder inside a mount namespace of the test's own, held by a sleeping
process, so nothing outside the test sees it. zervad runs inside that namespace (`prefix()` names the
command that puts it there and then runs it, keeping its pid); the test reaches the folder's content through
the holder's view (`path()`), fills it (`fill()`) and frees it again (`free()`). The namespace outlives
daemon restarts and goes with the holder when the test ends.

    disk = FullDisk(self, os.path.join(home, ".config", "Zerva"), size="2m")  # skips where refused
    daemon, port = self.serve(prefix=disk.prefix())
    disk.fill()
    ...
    disk.free()
"""
import errno
import os
import shutil
import subprocess
import unittest

import zerva_e2e

FILLER = ".full-disk-filler"


class FullDisk:
    def __init__(self, case, folder, size="2m"):
        """Mounts a tmpfs of `size` over `folder` (made when missing) for the rest of `case`; skips the test
        with a message where namespaces or mounts are refused."""
        for tool in ("unshare", "nsenter"):
            zerva_e2e.require_program(tool, "util-linux")
        self.folder = os.path.realpath(folder)
        os.makedirs(self.folder, exist_ok=True)
        script = 'mount -t tmpfs -o size=%s,mode=0700 zerva-full-disk "$0" && echo mounted && exec sleep 100000'
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        script % size, self.folder],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        case.addCleanup(self.close)
        line = self.holder.stdout.readline()
        if line.strip() != "mounted":
            self.holder.wait()
            raise unittest.SkipTest("no tmpfs in a mount namespace of our own: " + self.holder.stderr.read().strip())

    def prefix(self):
        """The command that runs a program inside the namespace, in place of itself."""
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--"]

    def path(self, *parts):
        """A path inside the folder as the namespace sees it, reachable from the test."""
        return os.path.join("/proc/%d/root" % self.holder.pid, self.folder.lstrip("/"), *parts)

    def fill(self):
        """Takes every free byte of the folder's file system."""
        chunk = b"\0" * 65536
        with open(self.path(FILLER), "ab", buffering=0) as filler:
            while True:
                try:
                    filler.write(chunk)
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
                    if len(chunk) == 1:
                        return
                    chunk = chunk[:len(chunk) // 2]

    def free(self):
        try:
            os.remove(self.path(FILLER))
        except FileNotFoundError:
            pass

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()
        self.holder.stderr.close()
