#!/usr/bin/env python3
"""End-to-end tests of the gateway's own account routes: the real zervad with a temporary HOME, reached
without its pairing token (the routes have bearer tokens of their own)."""
# groups: LocalAccount DamagedAccountStore
import glob
import stat

from zerva_e2e import *  # noqa: F401,F403

PAIRING = "AccountPairingTokenAccount12"
JSON_TYPE = "application/json; charset=utf-8"


def heartbeat_record(device_id, name):
    return {"deviceID": device_id, "pylonID": device_id.upper(), "deviceName": name, "platform": "linux",
            "candidateHosts": ["http://192.0.2.7:18787"], "pairingToken": "pair-" + device_id,
            "agents": [{"id": "claude", "kind": "claudeCode", "displayName": "Claude", "defaultModel": "",
                        "remoteTargetID": "", "remoteTargetName": ""}],
            "online": False, "lastSeenAt": "2020-01-01T00:00:00Z"}


class AccountCase(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": PAIRING, "allowLANNoAuth": False})

    def store_path(self):
        return os.path.join(self.home, ".config", "Zerva", "account_sync.json")

    def post(self, path, body, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        return request(self.port, "POST", path, headers, json.dumps(body))

    def authed(self, method, path, token, body=None):
        return request(self.port, method, path, {"Authorization": "Bearer " + token},
                       None if body is None else json.dumps(body))


class LocalAccount(AccountCase):
    def test_register_login_heartbeat_list_and_remove(self):
        self.daemon, self.port = self.serve()
        status, headers, reg = self.post("/v1/auth/register", {"email": " Dev@Example.TEST ", "password": "secret1"})
        self.assertEqual(status, 200, reg)
        self.assertEqual(headers["Content-Type"], JSON_TYPE)
        self.assertEqual(reg["user"]["email"], "dev@example.test")
        self.assertEqual(reg["user"]["display_name"], "dev")
        self.assertTrue(reg["access_token"].startswith("pylon_at_"), reg)

        status, _, wrong = self.post("/v1/auth/login", {"email": "dev@example.test", "password": "secret2"})
        self.assertEqual((status, wrong), (401, {"error": {"message": "账号不存在或密码错误"}}))
        status, _, login = self.post("/v1/auth/login", {"email": "dev@example.test", "password": "secret1"})
        self.assertEqual(status, 200, login)
        self.assertEqual(login["user"]["id"], reg["user"]["id"])
        token = login["access_token"]

        # The pairing token is no account token, and the account token opens no other route.
        status, _, body = self.authed("GET", "/v1/devices", PAIRING)
        self.assertEqual((status, body), (401, {"error": {"message": "账号未登录或令牌已失效"}}))
        status, _, _ = self.authed("GET", "/api/sessions", token)
        self.assertEqual(status, 401)

        status, _, beat = self.authed("PUT", "/v1/devices/heartbeat", token, heartbeat_record("dev-1", "Box"))
        self.assertEqual(status, 200, beat)
        self.assertIs(beat["device"]["online"], True)
        self.assertNotEqual(beat["device"]["lastSeenAt"], "2020-01-01T00:00:00Z")
        self.authed("PUT", "/v1/devices/heartbeat", token, heartbeat_record("dev-1", "Box renamed"))
        status, _, listed = self.authed("GET", "/v1/devices", token)
        self.assertEqual(status, 200, listed)
        self.assertEqual([(d["deviceID"], d["deviceName"], d["online"]) for d in listed["devices"]],
                         [("dev-1", "Box renamed", True)])
        status, _, bad = self.authed("PUT", "/v1/devices/heartbeat", token, {"deviceID": "x"})
        self.assertEqual((status, bad), (400, {"error": {"message": "设备心跳数据格式无效"}}))

        self.assertEqual(self.authed("DELETE", "/v1/devices/nope", token)[::2], (404, {"ok": False}))
        self.assertEqual(self.authed("DELETE", "/v1/devices/dev-1", token)[::2], (200, {"ok": True}))

        # Kept across a restart, stored owner-only and without the issued tokens.
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        text = read(self.store_path())
        self.assertNotIn("pylon_", text)
        self.assertEqual(stat.S_IMODE(os.stat(self.store_path()).st_mode), 0o600)
        self.daemon, self.port = self.serve()
        status, _, refreshed = self.post("/v1/auth/refresh", {"refresh_token": login["refresh_token"]})
        self.assertEqual(status, 200, refreshed)
        status, _, _ = self.post("/v1/auth/logout", {}, refreshed["access_token"])
        self.assertEqual(status, 200)
        self.assertEqual(self.authed("GET", "/v1/devices", refreshed["access_token"])[0], 401)
        self.assertEqual(self.authed("GET", "/v1/devices", token)[0], 200)


class DamagedAccountStore(AccountCase):
    def test_a_damaged_store_is_kept_aside_not_lost(self):
        damaged = '{"users": [{"id": "u1", "email": "old@example.test"}], "tokens": []'
        os.makedirs(os.path.dirname(self.store_path()), exist_ok=True)
        write(self.store_path(), damaged)
        self.daemon, self.port = self.serve()
        status, _, body = self.post("/v1/auth/login", {"email": "old@example.test", "password": "secret1"})
        self.assertEqual(status, 401, body)
        self.assertEqual(read(self.store_path()), damaged)  # untouched until something is written

        status, _, body = self.post("/v1/auth/register", {"email": "new@example.test", "password": "secret1"})
        self.assertEqual(status, 200, body)
        kept = glob.glob(self.store_path() + ".bak.*")
        self.assertEqual(len(kept), 1, os.listdir(os.path.dirname(self.store_path())))
        self.assertEqual(read(kept[0]), damaged)
        self.assertEqual(stat.S_IMODE(os.stat(kept[0]).st_mode), 0o600)
        self.assertEqual([u["email"] for u in json.loads(read(self.store_path()))["users"]], ["new@example.test"])
        said = "account_sync.json 无法读取，已另存为 " + os.path.basename(kept[0])
        self.daemon.wait_for(lambda: any(said in l for l in self.daemon.lines), "the kept-aside log line")
        # Said once: the next write has nothing to keep aside.
        self.assertEqual(self.post("/v1/auth/register", {"email": "two@example.test", "password": "secret1"})[0], 200)
        self.assertEqual(self.daemon.finish(signal.SIGTERM), 0)
        self.assertEqual(sum(said in l for l in self.daemon.lines), 1)


if __name__ == "__main__":
    main(["LocalAccount", "DamagedAccountStore"])
