"""The real zervad attached to the fake relay of the end-to-end tests (tests/e2e/relay_support.py) on loopback,
with a test phone paired to it: what the relay benchmarks share."""
import contextlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from relay_support import FakeRelay, Phone, b64, raw_private, raw_public  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402

TOKEN = "RelayBenchTokenRelayBenchToken"
CLOUD = "relay-bench-cloud-token"


class RelayGateway:
    def __init__(self, home, proc, port, relay, phone):
        self.home, self.proc, self.port, self.relay, self.phone = home, proc, port, relay, phone


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def relay_gateway(zervad, prefix, timeout=20):
    """Yields a RelayGateway once zervad is live on the relay and the phone is registered; stops it after."""
    home = tempfile.mkdtemp(prefix=prefix)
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
    proc = subprocess.Popen([zervad, "--port", str(port)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        for line in iter(proc.stdout.readline, b""):
            if line.startswith(b"  Agents:  "):
                break
        threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()
        relay.wait(lambda: relay.live, "the relay WebSocket")
        phone = Phone(b64(raw_public(key)), pylon_id)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("POST", "/api/push/register", json.dumps({"device_id": phone.device_id,
                                                                "e2ee_pub_key": phone.public}),
                     {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        assert answer.status == 200, "registering the phone: %d" % answer.status
        yield RelayGateway(home, proc, port, relay, phone)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        relay.close()
        shutil.rmtree(home, ignore_errors=True)
