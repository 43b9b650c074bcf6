"""A fake cloud relay on loopback (HTTP poll and send, WebSocket, optionally TLS) and a test phone with its
own X25519 key that seals requests to the gateway and opens its replies. Used by relay_test.py and by
bench/relay_overhead.py."""
import base64
import datetime
import hashlib
import json
import os
import socket
import ssl
import struct
import threading
import time
import urllib.parse
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

from zerva_e2e import DEADLINE

# The phone app's copy of the gateway's envelope label: both sides must agree byte for byte.
ENVELOPE_LABEL = "zerva-e2ee-1|"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def b64(data):
    return base64.b64encode(data).decode()


def raw_public(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_private(private_key):
    return private_key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                     serialization.NoEncryption())


def _info(pylon_id, channel_id, sender_device_id, sender_pub, ephemeral_pub, recipient_pub):
    return (ENVELOPE_LABEL + "|".join([pylon_id, channel_id, sender_device_id, sender_pub, ephemeral_pub,
                                       recipient_pub])).encode()


def seal(plaintext, sender_key, sender_device_id, recipient_pub_b64, pylon_id, channel_id="relay"):
    ephemeral = X25519PrivateKey.generate()
    recipient = X25519PublicKey.from_public_bytes(base64.b64decode(recipient_pub_b64))
    ikm = ephemeral.exchange(recipient) + sender_key.exchange(recipient)
    salt = os.urandom(16)
    sender_pub, ephemeral_pub = b64(raw_public(sender_key)), b64(raw_public(ephemeral))
    info = _info(pylon_id, channel_id, sender_device_id, sender_pub, ephemeral_pub, recipient_pub_b64)
    key = HKDF(hashes.SHA256(), 32, salt, info).derive(ikm)
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plaintext, info)
    return {"v": 1, "pylon_id": pylon_id, "channel_id": channel_id, "sender_device_id": sender_device_id,
            "sender_pub": sender_pub, "ephemeral_pub": ephemeral_pub, "salt": b64(salt),
            "combined": b64(nonce + sealed)}


def open_envelope(envelope, recipient_key):
    sender = X25519PublicKey.from_public_bytes(base64.b64decode(envelope["sender_pub"]))
    ephemeral = X25519PublicKey.from_public_bytes(base64.b64decode(envelope["ephemeral_pub"]))
    ikm = recipient_key.exchange(ephemeral) + recipient_key.exchange(sender)
    info = _info(envelope["pylon_id"], envelope["channel_id"], envelope["sender_device_id"], envelope["sender_pub"],
                 envelope["ephemeral_pub"], b64(raw_public(recipient_key)))
    key = HKDF(hashes.SHA256(), 32, base64.b64decode(envelope["salt"]), info).derive(ikm)
    box = base64.b64decode(envelope["combined"])
    return ChaCha20Poly1305(key).decrypt(box[:12], box[12:], info)


class Phone:
    """A paired phone: its own key, sealing frames to the gateway and opening the gateway's replies."""

    def __init__(self, gateway_pub, pylon_id, device_id=None, client_id="phone-client"):
        self.key = X25519PrivateKey.generate()
        self.public = b64(raw_public(self.key))
        self.gateway_pub = gateway_pub
        self.pylon_id = pylon_id.lower()
        self.device_id = device_id or str(uuid.uuid4())
        self.client_id = client_id

    def message(self, frame, channel_id="relay", pylon_id=None, from_client_id=None):
        envelope = seal(json.dumps(frame).encode(), self.key, self.device_id, self.gateway_pub,
                        pylon_id or self.pylon_id, channel_id)
        return {"id": str(uuid.uuid4()), "from_client_id": self.client_id if from_client_id is None else from_client_id,
                "envelope": envelope}

    def open(self, envelope):
        assert envelope["sender_pub"] == self.gateway_pub, "reply not from the gateway's key"
        assert envelope["channel_id"] == "relay" and envelope["pylon_id"] == self.pylon_id
        return json.loads(open_envelope(envelope, self.key))


def self_signed_certificate(folder, host="localhost"):
    """(certificate path, key path) of a fresh self-signed certificate for `host`."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(folder, "relay-cert.pem"), os.path.join(folder, "relay-key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def _read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def _server_frame(opcode, payload):
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([127]) + struct.pack("!Q", len(payload))
    return head + payload


class FakeRelay:
    """The relay of the cloud service on 127.0.0.1. Checks the bearer on every request, records requests,
    WebSocket sends and pings, POSTed sends; delivers pushed messages on the open WebSocket or the next poll.

    ws_mode: "accept", "refuse" (answers 404, never upgrades), 401, 403, "close-after-ready".
    poll_status: the status of poll answers (200 serves the queue)."""

    def __init__(self, token, tls=None, poll_hold=0.3):
        self.token = token
        self.cond = threading.Condition()
        self.requests = []  # dicts: method, path, query, authorization, time
        self.sends = []  # (via, command or body), via "ws" or "post"
        self.pings = 0
        self.unmasked_frames = 0
        self.server_names = []
        self.ws_mode = "accept"
        self.poll_status = 200
        self.poll_hold = poll_hold
        self.queue = []
        self.sockets = []
        self.live = []  # upgraded relay WebSockets, newest last
        # Further services of the same cloud: callables (method, path, authorization, body) giving
        # (status, JSON text), or None for a path they do not serve.
        self.routes = []
        self.tls = None
        if tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(*tls)
            self.tls.sni_callback = lambda sslsock, name, ctx: self._record_sni(name)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _record_sni(self, name):
        with self.cond:
            self.server_names.append(name)

    def close(self):
        self.closed = True
        try:
            self.listener.close()
        except OSError:
            pass
        with self.cond:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.cond.notify_all()

    def url(self, host="127.0.0.1"):
        return "%s://%s:%d/" % ("https" if self.tls else "http", host, self.port)

    # What tests look at.
    def wait(self, predicate, what, deadline=DEADLINE):
        with self.cond:
            if not self.cond.wait_for(predicate, timeout=deadline):
                raise AssertionError("fake relay: timed out waiting for " + what)

    def paths(self):
        with self.cond:
            return [r["path"] for r in self.requests]

    def push(self, message, times=1):
        """Delivers `times` copies on the open WebSocket when there is one, else on the next poll."""
        with self.cond:
            live = self.live
            if not live:
                self.queue.extend([message] * times)
                self.cond.notify_all()
                return
            sock = live[-1]
            # Framed once: a flood of large copies costs the test nothing but the sending.
            frame = _server_frame(1, json.dumps({"type": "message", "message": message}).encode())
            for _ in range(times):
                sock.sendall(frame)

    def replies(self):
        """The envelopes the gateway sent, in order."""
        with self.cond:
            return [item["envelope"] for via, item in self.sends]

    # Server side.
    def _accept(self):
        while not self.closed:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            if self.tls:
                sock = self.tls.wrap_socket(sock, server_side=True)
            with self.cond:
                self.sockets.append(sock)
            self._handle(sock)
        except (OSError, ConnectionError, ssl.SSLError):
            pass
        finally:
            with self.cond:
                if sock in self.sockets:
                    self.sockets.remove(sock)
                if sock in self.live:
                    self.live.remove(sock)
                self.cond.notify_all()
            try:
                sock.close()
            except OSError:
                pass

    def _handle(self, sock):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return
            head += chunk
        head, body = head.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            body += sock.recv(65536)
        parsed = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        for route in self.routes:
            answer = route(method, parsed.path, headers.get("authorization"), body.decode())
            if answer:
                return self._answer_text(sock, *answer)
        # The gateway's other cloud calls (push) are no relay traffic: not recorded here.
        if not parsed.path.startswith("/v1/relay/"):
            return self._answer(sock, 404, {"error": "not found"})
        with self.cond:
            self.requests.append({"method": method, "path": parsed.path, "query": query,
                                  "authorization": headers.get("authorization"), "time": time.monotonic()})
            self.cond.notify_all()
        if headers.get("authorization") != "Bearer " + self.token:
            return self._answer(sock, 401, {"error": "bad token"})
        if parsed.path == "/v1/relay/ws":
            return self._websocket(sock, headers)
        if parsed.path == "/v1/relay/poll" and method == "GET":
            return self._poll(sock, dict(query))
        if parsed.path == "/v1/relay/send" and method == "POST":
            with self.cond:
                self.sends.append(("post", json.loads(body)))
                self.cond.notify_all()
            return self._answer(sock, 200, {"ok": True})
        return self._answer(sock, 404, {"error": "not found"})

    def _answer(self, sock, status, document):
        self._answer_text(sock, status, json.dumps(document))

    def _answer_text(self, sock, status, text):
        payload = text.encode()
        sock.sendall(("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n" % (status, len(payload))).encode() + payload)

    def _poll(self, sock, query):
        hold = min(float(query.get("wait", "0")), self.poll_hold)
        if self.poll_status != 200:
            return self._answer(sock, self.poll_status, {"error": "poll refused"})
        with self.cond:
            self.cond.wait_for(lambda: self.queue or self.closed, timeout=hold)
            messages, self.queue = self.queue, []
        self._answer(sock, 200, {"messages": messages})

    def _websocket(self, sock, headers):
        mode = self.ws_mode
        if mode in (401, 403):
            return self._answer(sock, mode, {"error": "refused"})
        if mode == "refuse":
            return self._answer(sock, 404, {"error": "no upgrade here"})
        accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        sock.sendall(_server_frame(1, b'{"type":"ready"}'))
        if mode == "close-after-ready":
            sock.sendall(_server_frame(8, struct.pack("!H", 1000)))
            return
        with self.cond:
            self.live.append(sock)
            queued, self.queue = self.queue, []
            self.cond.notify_all()
        for message in queued:
            self.push(message)
        while True:
            b0, b1 = _read_exact(sock, 2)
            opcode, masked, length = b0 & 0x0F, b1 & 0x80, b1 & 0x7F
            if length == 126:
                length = struct.unpack("!H", _read_exact(sock, 2))[0]
            elif length == 127:
                length = struct.unpack("!Q", _read_exact(sock, 8))[0]
            mask = _read_exact(sock, 4) if masked else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(_read_exact(sock, length)))
            with self.cond:
                if not masked:
                    self.unmasked_frames += 1
                if opcode == 8:
                    self.cond.notify_all()
                    return
                if opcode == 1:
                    command = json.loads(payload)
                    if command.get("type") == "ping":
                        self.pings += 1
                    elif command.get("type") == "send":
                        self.sends.append(("ws", command))
                self.cond.notify_all()
