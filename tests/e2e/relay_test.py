#!/usr/bin/env python3
"""End-to-end tests of the cloud relay: the real zervad attached to a fake relay on loopback, a test phone
with its own X25519 key sealing requests and opening the replies."""
# groups: Relayed Sockets Transport Backoff Refused Ping Tls Flood
import base64
import os
import stat
import sys
import tempfile
import uuid

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from relay_support import FakeRelay, Phone, b64, raw_private, raw_public, self_signed_certificate
from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TOKEN = "RelayPairingTokenRelayPairing"
CLOUD = "cloud-access-token-123"


class RelayCase(ZervadCase):
    tls = False

    def setUp(self):
        super().setUp()
        cert = self_signed_certificate(self.home) if self.tls else None
        self.relay = FakeRelay(CLOUD, tls=cert)
        self.addCleanup(self.relay.close)
        gateway_key = X25519PrivateKey.generate()
        self.gateway_pub = b64(raw_public(gateway_key))
        self.pylon_id = str(uuid.uuid4()).upper()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "pylonID": self.pylon_id,
                          "e2eePrivateKeyBase64": b64(raw_private(gateway_key)),
                          "defaultAgentID": "claude", "agents": [{
                              "id": "claude", "kind": "claudeCode", "displayName": "claude", "enabled": True,
                              "binaryPath": os.path.join(FIXTURES, "fake-claude"), "mode": "claudeStreamJSON",
                              "autoApprove": True, "supportsWorkspaces": True}],
                          "accountSync": {"serverURL": self.server_url(), "accessToken": CLOUD}})
        self.phone = Phone(self.gateway_pub, self.pylon_id)

    def server_url(self):
        return self.relay.url()

    def start_gateway(self):
        self.daemon, self.port = self.serve()

    def pair(self, phone=None):
        phone = phone or self.phone
        status, _, body = request(self.port, "POST", "/api/push/register",
                                  {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"},
                                  json.dumps({"device_id": phone.device_id, "e2ee_pub_key": phone.public,
                                              "platform": "iOS", "apns_token": "abc"}))
        self.assertEqual(status, 200, body)

    def wait_ws(self):
        self.relay.wait(lambda: self.relay.live, "relay WebSocket")

    def exchange(self, frame, **kwargs):
        """Pushes one sealed frame and returns the opened reply with the same id."""
        before = len(self.relay.replies())
        self.relay.push(self.phone.message(frame, **kwargs))
        self.relay.wait(lambda: len(self.relay.sends) > before, "reply to " + frame["id"])
        via, item = self.relay.sends[before]
        sender = kwargs.get("from_client_id", self.phone.client_id)
        # An empty relay client id sends the reply to the device id of the envelope.
        self.assertEqual(item["client_id"], sender or self.phone.device_id)
        reply = self.phone.open(item["envelope"])
        self.assertEqual(reply["id"], frame["id"])
        return reply

    def log_lines(self, text):
        return [line for line in self.daemon.stdout().splitlines() if "[E2EE Relay]" in line and text in line]


class Relayed(RelayCase):
    def test_health_authorised_routes_ping_and_refused_senders(self):
        self.start_gateway()
        self.wait_ws()
        self.pair()
        first = self.relay.requests[0]
        self.assertEqual(first["path"], "/v1/relay/ws")
        self.assertEqual(first["query"], [("pylon_id", self.pylon_id.lower()), ("role", "mac"),
                                          ("client_id", self.pylon_id.lower())])
        self.assertEqual(first["authorization"], "Bearer " + CLOUD)

        # Without method and path the router sees GET "/", which needs the token.
        self.assertEqual(self.exchange({"id": "h0", "kind": "http_req"})["status"], 401)
        health = self.exchange({"id": "h1", "kind": "http_req", "path": "/health"})
        self.assertEqual((health["kind"], health["status"]), ("http_resp", 200))
        document = json.loads(base64.b64decode(health["body_base64"]))
        self.assertEqual((document["ok"], document["pylon_id"]), (True, self.pylon_id))
        # A relayed request is no LAN peer: without the token the key stays hidden.
        self.assertNotIn("e2ee_public_key", document)
        # A relayed frame names no Host of its own; the public routes answer it all the same.
        account = b64(json.dumps({"email": "relayed@x.test", "password": "secret1"}).encode())
        registered = self.exchange({"id": "g1", "kind": "http_req", "method": "POST", "path": "/v1/auth/register",
                                    "body_base64": account})
        self.assertEqual(registered["status"], 200)
        self.assertEqual(self.relay.sends[-1][0], "ws")

        refused = self.exchange({"id": "a1", "kind": "http_req", "method": "GET", "path": "/api/approvals/pending"})
        self.assertEqual(refused["status"], 401)
        allowed = self.exchange({"id": "a2", "kind": "http_req", "method": "GET", "path": "/api/approvals/pending",
                                 "headers": {"Authorization": "Bearer " + TOKEN}, "body_base64": "%%bad%%"})
        self.assertEqual(allowed["status"], 200)

        pong = self.exchange({"id": "p1", "kind": "ping"}, from_client_id="")
        self.assertEqual(pong, {"id": "p1", "kind": "ping", "status": 200, "text": "pong"})

        # Refused: a replayed envelope, an unpaired phone, another phone's key under a paired id, another
        # channel. None is answered; each logs the unseal warning.
        replay = self.phone.message({"id": "r1", "kind": "ping"})
        answered = len(self.relay.sends)
        self.relay.push(replay)
        self.relay.wait(lambda: len(self.relay.sends) > answered, "the first answer to r1")
        stranger = Phone(self.gateway_pub, self.pylon_id)
        impostor = Phone(self.gateway_pub, self.pylon_id, device_id=self.phone.device_id)
        before = len(self.relay.sends)
        self.relay.push(replay)
        self.relay.push(stranger.message({"id": "s1", "kind": "ping"}))
        self.relay.push(impostor.message({"id": "s2", "kind": "ping"}))
        self.relay.push(self.phone.message({"id": "s3", "kind": "ping"}, channel_id="apns"))
        self.daemon.wait_for(lambda: len(self.log_lines("中继密文解包失败：")) >= 4, "four unseal warnings")
        self.assertEqual(len(self.log_lines("中继消息发送方身份与已配对设备公钥不匹配，已拦截")), 2)
        self.assertEqual(len(self.log_lines("密文校验失败或已被篡改")), 2)
        self.exchange({"id": "after", "kind": "ping"})
        self.assertEqual([self.phone.open(s[1]["envelope"])["id"] for s in self.relay.sends[before:]], ["after"])
        self.assertEqual(self.relay.unmasked_frames, 0)
        # Secrets never reach the log.
        self.assertNotIn(CLOUD, self.daemon.stdout() + self.daemon.stderr())

    def test_paired_keys_survive_a_restart_and_only_authenticated_registrations_count(self):
        self.start_gateway()
        self.wait_ws()
        status, _, _ = request(self.port, "POST", "/api/push/register", {"Content-Type": "application/json"},
                               json.dumps({"device_id": self.phone.device_id, "e2ee_pub_key": self.phone.public}))
        self.assertEqual(status, 401)
        self.relay.push(self.phone.message({"id": "x", "kind": "ping"}))
        self.daemon.wait_for(lambda: self.log_lines("中继消息发送方身份与已配对设备公钥不匹配"), "refused sender")
        self.pair()
        path = os.path.join(self.home, ".config", "Zerva", "relay_paired_devices.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        self.relay.sends.clear()
        self.start_gateway()
        self.wait_ws()
        self.assertEqual(self.exchange({"id": "again", "kind": "ping"})["text"], "pong")


    def test_a_message_replayed_after_a_restart_is_refused(self):
        self.start_gateway()
        self.wait_ws()
        self.pair()
        stored = self.phone.message({"id": "once", "kind": "http_req", "method": "GET",
                                     "path": "/api/approvals/pending",
                                     "headers": {"Authorization": "Bearer " + TOKEN}})
        before = len(self.relay.sends)
        self.relay.push(stored)
        self.relay.wait(lambda: len(self.relay.sends) > before, "the first answer")
        self.assertEqual(self.phone.open(self.relay.sends[before][1]["envelope"])["status"], 200)
        folder = os.path.join(self.home, ".config", "Zerva", "relay-replay-window")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        for name in os.listdir(folder):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o600, name)
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)

        self.relay.sends.clear()
        self.start_gateway()
        self.wait_ws()
        self.relay.push(stored)
        self.daemon.wait_for(lambda: self.log_lines("密文校验失败或已被篡改"), "the replay refused")
        # A fresh message after it is answered, and it is the only answer.
        self.assertEqual(self.exchange({"id": "fresh", "kind": "ping"})["text"], "pong")
        self.assertEqual([self.phone.open(s[1]["envelope"])["id"] for s in self.relay.sends], ["fresh"])

    def test_a_download_comes_whole_and_a_file_too_large_for_the_relay_is_refused_unread(self):
        small = os.path.join(self.home, "notes.bin")
        with open(small, "wb") as f:
            f.write(bytes(range(256)) * 40)
        large = os.path.join(self.home, "large.bin")
        with open(large, "wb") as f:
            f.truncate((32 << 20) + 1)  # sparse: reading it would cost nothing but memory
        self.start_gateway()
        self.wait_ws()
        self.pair()
        for name, path, status in (("d1", small, 200), ("d2", large, 413)):
            reply = self.exchange({"id": name, "kind": "http_req", "method": "GET",
                                   "path": "/api/files/download?path=" + path,
                                   "headers": {"Authorization": "Bearer " + TOKEN}})
            self.assertEqual(reply["status"], status, name)
            body = base64.b64decode(reply["body_base64"])
            if status == 200:
                self.assertEqual(body, bytes(range(256)) * 40)
            else:
                self.assertIn("too large for the relay", json.loads(body)["error"]["message"])


class Sockets(RelayCase):
    def ticket(self):
        status, _, body = request(self.port, "POST", "/api/auth/ws-ticket", {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(status, 200)
        return body["ticket"]

    def stream_texts(self, stream_id, start):
        out = []
        for via, item in self.relay.sends[start:]:
            frame = self.phone.open(item["envelope"])
            if frame["kind"] == "ws_text" and frame["stream_id"] == stream_id:
                self.assertEqual(frame["id"], frame["id"].upper())
                out.append(json.loads(frame["text"]))
        return out

    def stored_session(self):
        session_id = str(uuid.uuid4())
        folder = os.path.join(self.home, ".config", "Zerva", "sessions")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, session_id + ".json"), "w") as f:
            json.dump({"id": session_id, "agentID": "claude", "title": "", "cwd": self.home, "model": "",
                       "provider": "", "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z",
                       "revision": 1, "generation": 1, "messages": []}, f)
        return session_id

    def test_open_refused_admitted_reused_and_a_whole_prompt_turn(self):
        session_id = self.stored_session()
        self.start_gateway()
        self.wait_ws()
        self.pair()
        refused = self.exchange({"id": "o1", "kind": "ws_open", "stream_id": "s1"})
        self.assertEqual(refused, {"id": "o1", "kind": "ws_close", "status": 401, "text": "unauthorized",
                                   "stream_id": "s1"})
        start = len(self.relay.sends)
        self.relay.push(self.phone.message({"id": "o2", "kind": "ws_open", "stream_id": "s1",
                                            "path": "/ws?ticket=" + self.ticket()}))
        self.relay.wait(lambda: any(self.phone.open(i["envelope"])["kind"] == "ws_open"
                                    for _, i in self.relay.sends[start:]), "ws_open answer")
        opened = [self.phone.open(i["envelope"]) for _, i in self.relay.sends[start:]]
        self.assertIn({"id": "o2", "kind": "ws_open", "status": 101, "stream_id": "s1"}, opened)
        # The same stream id again replaces the first socket.
        self.relay.push(self.phone.message({"id": "o3", "kind": "ws_open", "stream_id": "s1",
                                            "path": "/ws?ticket=" + self.ticket()}))
        self.relay.wait(lambda: any(self.phone.open(i["envelope"]).get("id") == "o3"
                                    for _, i in self.relay.sends[start:]), "second ws_open answer")

        start = len(self.relay.sends)
        submit = {"jsonrpc": "2.0", "id": 7, "method": "prompt.submit",
                  "params": {"session_id": session_id, "text": "scenario:reply first"}}
        self.relay.push(self.phone.message({"id": "t1", "kind": "ws_text", "stream_id": "s1",
                                            "text": json.dumps(submit)}))

        def completed():
            return any(m.get("method") == "event" and m["params"]["type"] == "turn.completed"
                       for m in self.stream_texts("s1", start))
        try:
            self.relay.wait(completed, "turn.completed over the relayed socket")
        except AssertionError:
            raise AssertionError("stream: %r" % self.stream_texts("s1", start))
        messages = self.stream_texts("s1", start)
        answer = [m for m in messages if m.get("id") == 7]
        self.assertEqual(answer[0]["result"]["status"], "accepted", answer)
        kinds = [m["params"]["type"] for m in messages if m.get("method") == "event"
                 and m["params"]["payload"].get("session_id") == answer[0]["result"]["session_id"]
                 and m["params"]["type"] != "session.title"]
        self.assertEqual(kinds, ["reasoning.delta", "message.delta", "message.delta", "tool.start", "tool.complete",
                                 "message.delta", "turn.completed"])
        deltas = "".join(m["params"]["payload"].get("delta", m["params"]["payload"].get("text", ""))
                         for m in messages if m.get("method") == "event" and m["params"]["type"] == "message.delta")
        self.assertIn("Hello world", deltas)

        # ws_close ends the stream: later text for it is ignored, yet counted.
        self.relay.push(self.phone.message({"id": "c1", "kind": "ws_close", "stream_id": "s1"}))
        self.exchange({"id": "after-close", "kind": "ping"})


class Transport(RelayCase):
    def test_one_socket_attempt_then_one_poll_and_messages_one_after_another(self):
        self.relay.ws_mode = "refuse"
        self.start_gateway()
        self.pair()
        self.relay.push(self.phone.message({"id": "m1", "kind": "ping"}))
        self.relay.push(self.phone.message({"id": "m2", "kind": "http_req"}))
        self.relay.push(self.phone.message({"id": "m3", "kind": "ping"}))
        self.relay.wait(lambda: len(self.relay.sends) >= 3, "three posted replies")
        self.assertEqual([via for via, _ in self.relay.sends], ["post"] * 3)
        self.assertEqual([self.phone.open(item["envelope"])["id"] for _, item in self.relay.sends], ["m1", "m2", "m3"])
        body = self.relay.sends[0][1]
        self.assertEqual((body["pylon_id"], body["target"]), (self.pylon_id.lower(), "client"))
        passes = lambda: [p for p in self.relay.paths() if p != "/v1/relay/send"]  # noqa: E731
        self.relay.wait(lambda: len(passes()) >= 6, "three passes")
        paths = passes()[:6]
        self.assertEqual(paths, ["/v1/relay/ws", "/v1/relay/poll"] * 3)
        poll = [r for r in self.relay.requests if r["path"] == "/v1/relay/poll"][0]
        self.assertEqual(poll["query"], [("pylon_id", self.pylon_id.lower()), ("role", "mac"),
                                         ("client_id", self.pylon_id.lower()), ("wait", "20")])

    def test_a_socket_closed_after_ready_is_reopened_at_once_without_polling(self):
        self.relay.ws_mode = "close-after-ready"
        self.start_gateway()
        self.relay.wait(lambda: self.relay.paths().count("/v1/relay/ws") >= 4, "four socket sessions")
        self.assertNotIn("/v1/relay/poll", self.relay.paths())


class Backoff(RelayCase):
    def test_failed_polls_back_off_doubling(self):
        self.relay.ws_mode = "refuse"
        self.relay.poll_status = 500
        self.start_gateway()
        self.relay.wait(lambda: self.relay.paths().count("/v1/relay/poll") >= 6, "six polls", deadline=40 + DEADLINE)
        polls = [r["time"] for r in self.relay.requests if r["path"] == "/v1/relay/poll"]
        gaps = [b - a for a, b in zip(polls, polls[1:])]
        for gap, pause in zip(gaps, [0.3, 0.6, 1.2, 2.4, 4.8]):
            self.assertGreaterEqual(gap, pause * 0.9, gaps)
            self.assertLess(gap, pause + 1.5, gaps)


class Refused(RelayCase):
    def assert_quiet(self):
        count = len(self.relay.requests)
        # Nothing more may arrive: several of the shortest back-off pauses pass without a request.
        with self.relay.cond:
            self.relay.cond.wait_for(lambda: len(self.relay.requests) > count, timeout=1.5)
        self.assertEqual(len(self.relay.requests), count, self.relay.paths())

    def test_poll_refused_with_401_or_403_stops_the_transport(self):
        for status in (401, 403):
            with self.subTest(status=status):
                self.relay.ws_mode = "refuse"
                self.relay.poll_status = status
                self.start_gateway()
                self.daemon.wait_for(lambda: self.log_lines("中继鉴权已过期，暂停长轮询"), "poll refused warning")
                self.assert_quiet()
                self.assertEqual(self.relay.paths()[-2:], ["/v1/relay/ws", "/v1/relay/poll"])
                self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
                self.relay.requests.clear()

    def test_socket_refused_with_401_or_403_stops_without_polling(self):
        for status in (401, 403):
            with self.subTest(status=status):
                self.relay.ws_mode = status
                self.start_gateway()
                self.daemon.wait_for(lambda: self.log_lines("中继鉴权已过期，暂停跨网连接"), "socket refused warning")
                self.assert_quiet()
                self.assertEqual(self.relay.paths(), ["/v1/relay/ws"])
                self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
                self.relay.requests.clear()


class Ping(RelayCase):
    def test_the_socket_is_pinged_every_twenty_seconds(self):
        self.start_gateway()
        self.wait_ws()
        opened = time.monotonic()
        self.relay.wait(lambda: self.relay.pings >= 1, "a ping", deadline=20 + DEADLINE)
        self.assertGreaterEqual(time.monotonic() - opened, 18)


class Flood(RelayCase):
    def status_kib(self, field):
        with open("/proc/%d/status" % self.daemon.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError("no " + field)

    def test_a_flood_of_large_messages_keeps_resident_memory_bounded(self):
        self.start_gateway()
        self.wait_ws()
        self.pair()
        self.exchange({"id": "warm", "kind": "ping"})
        before = self.status_kib("VmRSS")
        # 60 messages of 15 MiB that open nothing, sent as fast as the socket takes them.
        junk = {"id": "j", "from_client_id": "c", "envelope": {
            "v": 1, "pylon_id": self.pylon_id.lower(), "channel_id": "relay", "sender_device_id": "nobody",
            "sender_pub": "A", "ephemeral_pub": "B", "salt": "C", "combined": "D" * (15 << 20)}}
        self.relay.push(junk, times=60)
        answered = len(self.relay.sends)
        self.relay.push(self.phone.message({"id": "after", "kind": "ping"}))
        # 900 MiB through the gateway: a loaded machine takes minutes; ctest's time limit covers a stall.
        self.relay.wait(lambda: len(self.relay.sends) > answered, "the ping after the flood", deadline=10 * DEADLINE)
        self.assertEqual(self.phone.open(self.relay.sends[answered][1]["envelope"])["text"], "pong")
        growth = (self.status_kib("VmHWM") - before) / 1024.0
        sys.stderr.write("resident memory growth under the flood: %.0f MiB\n" % growth)
        # The socket holds at most 16 MiB of messages waiting, one being assembled and one being read. The
        # sanitizers' allocator keeps freed memory resident in its quarantine, so the figure means nothing there.
        if not os.environ.get("ZERVA_SANITIZED"):
            self.assertLess(growth, 160)


class Tls(RelayCase):
    tls = True

    def server_url(self):
        return self.relay.url("localhost")

    def test_wss_with_a_certificate_the_gateway_trusts(self):
        # Until the phone is paired the socket is refused and polls fail, so the sealed frame waits in the
        # relay's queue and the socket's own thread writes it (one TLS stream is not written from two threads).
        self.relay.ws_mode = "refuse"
        self.relay.poll_status = 500
        previous = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = os.path.join(self.home, "relay-cert.pem")
        try:
            self.start_gateway()
        finally:
            if previous is None:
                del os.environ["SSL_CERT_FILE"]
            else:
                os.environ["SSL_CERT_FILE"] = previous
        self.pair()
        self.relay.push(self.phone.message({"id": "tls1", "kind": "ping"}))
        self.relay.ws_mode = "accept"
        self.relay.wait(lambda: self.relay.sends, "reply over TLS")
        via, item = self.relay.sends[0]
        self.assertEqual(via, "ws")
        self.assertEqual(self.phone.open(item["envelope"])["text"], "pong")
        self.assertIn("localhost", self.relay.server_names)

    def test_an_untrusted_certificate_is_refused(self):
        self.start_gateway()  # without SSL_CERT_FILE: the self-signed certificate is not trusted
        self.relay.wait(lambda: len(self.relay.server_names) >= 3, "three TLS attempts")
        self.assertEqual(self.relay.requests, [])  # no handshake completed, so no request ever arrived
        self.assertEqual(self.relay.live, [])


if __name__ == "__main__":
    main(None)
