#!/usr/bin/env python3
"""Memory a file download through the cloud relay adds to zervad: the real zervad attached to the fake relay of
the end-to-end tests (tests/e2e/relay_support.py) on loopback and a paired test phone ask for
GET /api/files/download of a file of SIZE bytes in one sealed http_req frame. The relay answers a request in
one frame, so the file is held in memory while its answer is sealed; the figure is zervad's peak resident
memory during the request (VmHWM, reset through /proc/PID/clear_refs) less its resident memory before, as
bytes per byte of the file, beside the same download over the LAN in the same run. A file larger than the
relay takes is refused before it is read: that request is timed and measured too.

Usage: [SIZE=<bytes>] bench/relay_download_memory.py <zervad>
"""
import http.client
import os
import sys
import time

from relay_gateway import TOKEN, relay_gateway

LARGEST_RELAYED = 32 << 20  # what the gateway relays at most (CloudE2EERelayClient::kMaxRelayedFileBytes)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def measured(pid, run):
    """Runs `run`; returns (its result, peak resident bytes added, seconds)."""
    reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    start = time.perf_counter()
    result = run()
    seconds = time.perf_counter() - start
    return result, (status_kib(pid, "VmHWM") - before) * 1024, seconds


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def main():
    zervad = os.path.abspath(sys.argv[1])
    size = int(os.environ.get("SIZE", str(LARGEST_RELAYED)))
    with relay_gateway(zervad, "zerva-relay-download-", timeout=60) as gateway:
        proc, port, relay, phone = gateway.proc, gateway.port, gateway.relay, gateway.phone
        fits = os.path.join(gateway.home, "fits.bin")
        too_large = os.path.join(gateway.home, "too-large.bin")
        sparse_file(fits, size)
        sparse_file(too_large, LARGEST_RELAYED + 1)

        def lan():
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("GET", "/api/files/download?path=" + fits, headers={"Authorization": "Bearer " + TOKEN})
            answer = c.getresponse()
            got = 0
            while True:
                piece = answer.read(1 << 16)
                if not piece:
                    break
                got += len(piece)
            return answer.status, got

        def relayed(path, name):
            def run():
                before = len(relay.sends)
                relay.push(phone.message({"id": name, "kind": "http_req", "method": "GET",
                                          "path": "/api/files/download?path=" + path,
                                          "headers": {"Authorization": "Bearer " + TOKEN}}))
                relay.wait(lambda: len(relay.sends) > before, "the answer to " + name, deadline=300)
                return relay.sends[before][1]["envelope"]
            return run

        (status, got), lan_peak, lan_seconds = measured(proc.pid, lan)
        assert status == 200 and got == size, (status, got)
        envelope, relay_peak, relay_seconds = measured(proc.pid, relayed(fits, "fits"))
        answer = phone.open(envelope)
        assert answer["status"] == 200 and len(answer.get("body_base64", "")) == (size + 2) // 3 * 4, answer["status"]
        envelope, refused_peak, refused_seconds = measured(proc.pid, relayed(too_large, "too-large"))
        refused = phone.open(envelope)

        print("file of %d bytes over the LAN:       peak RSS added %7.1f MiB = %5.2f bytes per byte, %.2f s"
              % (size, lan_peak / 1048576, lan_peak / size, lan_seconds))
        print("the same through the relay:          peak RSS added %7.1f MiB = %5.2f bytes per byte, %.2f s"
              % (relay_peak / 1048576, relay_peak / size, relay_seconds))
        print("a file past the relay's %d MiB: status %d in %.3f s, peak RSS added %.1f MiB"
              % (LARGEST_RELAYED >> 20, refused["status"], refused_seconds, refused_peak / 1048576))


if __name__ == "__main__":
    main()
