#!/usr/bin/env python3
"""What the cloud relay adds to a request: the real zervad attached to the fake relay of the end-to-end tests
(tests/e2e/relay_support.py) on loopback, a paired test phone, and the median round trip of GET /health
sealed through the relay against the same request sent directly. Goal: the relayed one adds under 1 ms.

Usage: bench/relay_overhead.py <zervad> [requests]
"""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from relay_support import FakeRelay, Phone, b64, raw_private, raw_public  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402

TOKEN = "RelayBenchTokenRelayBenchToken"
CLOUD = "relay-bench-cloud-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    zervad = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    home = tempfile.mkdtemp(prefix="zerva-relay-bench-")
    relay = FakeRelay(CLOUD)
    key = X25519PrivateKey.generate()
    pylon_id = str(uuid.uuid4()).upper()
    os.makedirs(os.path.join(home, ".config", "Zerva"))
    with open(os.path.join(home, ".config", "Zerva", "config.json"), "w") as f:
        json.dump({"pairingToken": TOKEN, "allowLANNoAuth": False, "pylonID": pylon_id,
                   "e2eePrivateKeyBase64": b64(raw_private(key)),
                   "accountSync": {"serverURL": relay.url(), "accessToken": CLOUD}}, f)
    port = free_port()
    env = dict(os.environ, HOME=home)
    env.pop("XDG_CONFIG_HOME", None)
    proc = subprocess.Popen([zervad, "--port", str(port)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for line in iter(proc.stdout.readline, b""):
            if line.startswith(b"  Agents:  "):
                break
        threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()
        relay.wait(lambda: relay.live, "the relay WebSocket")
        phone = Phone(b64(raw_public(key)), pylon_id)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        conn.request("POST", "/api/push/register", json.dumps({"device_id": phone.device_id,
                                                                "e2ee_pub_key": phone.public}),
                     {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
        assert conn.getresponse().read() and True

        direct = []
        for _ in range(count):
            start = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            c.request("GET", "/health")
            c.getresponse().read()
            c.close()
            direct.append(time.perf_counter() - start)

        relayed = []
        for i in range(count):
            frame = {"id": "b%d" % i, "kind": "http_req", "path": "/health"}
            before = len(relay.sends)
            start = time.perf_counter()
            relay.push(phone.message(frame))
            relay.wait(lambda: len(relay.sends) > before, "reply %d" % i)
            reply = phone.open(relay.sends[before][1]["envelope"])
            relayed.append(time.perf_counter() - start)
            assert reply["status"] == 200, reply

        d, r = statistics.median(direct) * 1000, statistics.median(relayed) * 1000
        print("direct  GET /health median %.3f ms" % d)
        print("relayed GET /health median %.3f ms (phone sealing and opening in Python included)" % r)
        print("relay overhead %.3f ms (goal < 1 ms)" % (r - d))
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        relay.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
