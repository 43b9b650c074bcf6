#!/usr/bin/env python3
"""End-to-end tests of push notifications: the real zervad signed in to a fake cloud on loopback (the relay
and the push service of one base URL), test phones with their own X25519 keys opening the sealed alerts."""
# groups: Push
import os
import sys
import uuid

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from relay_support import FakeRelay, b64, open_envelope, raw_private, raw_public
from zerva_e2e import *  # noqa: F401,F403

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
sys.path.insert(0, FIXTURES)
sys.dont_write_bytecode = True  # nothing written into the fixtures folder
from push_service import PushCloud  # noqa: E402

TOKEN = "PushPairingTokenPushPairing1"
CLOUD = "cloud-access-token-push-77"
APNS = "apns-device-token-secret"


class TestPhone:
    def __init__(self):
        self.key = X25519PrivateKey.generate()
        self.public = b64(raw_public(self.key))
        self.device_id = str(uuid.uuid4()).upper()

    def target(self, key=None):
        return {"device_id": self.device_id.lower(), "platform": "iOS",
                "e2ee_pub_key": self.public if key is None else key}


class Push(ZervadCase):
    def setUp(self):
        super().setUp()
        self.relay = FakeRelay(CLOUD)
        self.addCleanup(self.relay.close)
        self.cloud = PushCloud(CLOUD)
        self.relay.routes.append(self.cloud.handle)
        gateway_key = X25519PrivateKey.generate()
        self.gateway_pub = b64(raw_public(gateway_key))
        self.pylon_id = str(uuid.uuid4()).upper()
        # The account as the account loop stores it: base URL and access token under "accountSync".
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False, "pylonID": self.pylon_id,
                          "machineName": "Test Mac", "e2eePrivateKeyBase64": b64(raw_private(gateway_key)),
                          "defaultAgentID": "claude", "agents": [{
                              "id": "claude", "kind": "claudeCode", "displayName": "claude", "enabled": True,
                              "binaryPath": os.path.join(FIXTURES, "fake-claude"), "mode": "claudeStreamJSON",
                              "autoApprove": False, "supportsWorkspaces": True}],
                          "accountSync": {"serverURL": self.relay.url(), "accessToken": CLOUD}})
        self.daemon, self.port = self.serve()
        self.auth = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}

    def register(self, phone):
        status, _, body = request(self.port, "POST", "/api/push/register", self.auth,
                                  json.dumps({"device_id": phone.device_id, "e2ee_pub_key": phone.public,
                                              "platform": "iOS", "apns_token": APNS}))
        self.assertEqual(status, 200, body)
        return body

    def open(self, notify, phone):
        envelope = notify["encrypted_envelopes"][phone.device_id.lower()]
        self.assertEqual((envelope["channel_id"], envelope["sender_pub"]), ("apns", self.gateway_pub))
        self.assertEqual(envelope["pylon_id"], self.pylon_id.lower())
        self.assertEqual(envelope["sender_device_id"], self.pylon_id.lower())
        return json.loads(open_envelope(envelope, phone.key))

    def push_lines(self):
        return [line for line in self.daemon.stdout().splitlines() if "[Push]" in line]

    def test_a_turn_waiting_for_approval_sends_one_sealed_push(self):
        local, remote, keyless = TestPhone(), TestPhone(), TestPhone()
        # `local` paired here; the cloud lists a different key for it, which must not be used.
        self.cloud.control({"targets": [local.target(b64(raw_public(X25519PrivateKey.generate()))),
                                        remote.target(), keyless.target("")]})
        self.assertEqual(self.register(local), {"ok": True, "cloud_synced": True, "detail": "已注册到云端 APNs"})
        upload = self.cloud.state()["uploads"][-1]
        self.assertEqual((upload["device_id"], upload["e2ee_pub_key"], upload["apns_token"]),
                         (local.device_id.lower(), local.public, APNS))

        with WSClient.with_ticket(self.port, TOKEN) as ws:
            session_id = ws.result_of(ws.call("session.create", {"agent_id": "claude"}))["result"]["session_id"]
            ws.result_of(ws.call("prompt.submit", {"session_id": session_id, "text": "scenario:approval"}))
            approval = ws.event("approval.request")
            self.cloud.wait(lambda: self.cloud.notifies, "the approval push")
            notify = self.cloud.state()["notifies"][0]
            self.assertEqual(sorted(notify["encrypted_envelopes"]),
                             sorted([local.device_id.lower(), remote.device_id.lower()]))
            self.assertEqual((notify["category"], notify["fallback_body"]),
                             ("PYLON_APPROVAL", "有一项高风险操作等待你审批"))
            alert = self.open(notify, local)
            self.assertEqual(self.open(notify, remote), alert)
            self.assertEqual((alert["category"], alert["request_id"], alert["session_id"], alert["agent_id"]),
                             ("PYLON_APPROVAL", approval["approval_id"], session_id, "claude"))
            self.assertEqual((alert["pylon_id"], alert["machine_name"]), (self.pylon_id.lower(), "Test Mac"))
            self.assertEqual(len(alert), 10)

            status, _, _ = request(self.port, "POST", "/api/approvals/resolve", self.auth,
                                   json.dumps({"approval_id": approval["approval_id"], "approved": False}))
            self.assertEqual(status, 200)
            ws.event("turn.completed")
        self.assertEqual(len(self.cloud.state()["notifies"]), 1)

        fetches = self.cloud.state()["target_fetches"]
        status, _, body = request(self.port, "POST", "/api/push/test", self.auth)
        self.assertEqual((status, body), (200, {"ok": True, "delivered": 2, "detail": "已向 2 台设备投递 APNs 通知"}))
        self.assertEqual(self.cloud.state()["target_fetches"], fetches + 1)

        # An unreadable target list is a failed fetch: the cached list serves, unchanged.
        self.cloud.control({"targets_raw": '{"targets":[{"device_id":"x","platform":"iOS"}]}'})
        status, _, body = request(self.port, "POST", "/api/push/test", self.auth)
        self.assertEqual((status, body), (200, {"ok": True, "delivered": 2, "detail": "已向 2 台设备投递 APNs 通知"}))
        self.assertEqual(len(self.cloud.state()["notifies"]), 3)
        self.assertEqual(len(self.cloud.state()["notifies"][-1]["encrypted_envelopes"]), 2)

        output = self.daemon.stdout() + self.daemon.stderr()
        for secret in (CLOUD, APNS, local.public, remote.public, alert["body"], alert["title"]):
            self.assertNotIn(secret, output)


if __name__ == "__main__":
    main(None)
