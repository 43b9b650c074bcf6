#!/usr/bin/env python3
"""End-to-end tests of the session index of the real zervad: sessions read after the port opens still
answer the first list and search in full, and the search follows every write path (a prompt turn's
messages, rename, fork, delete, files written and removed by another process); after a restart, listed
from the summary cache the first start left, the list and search hold what the files hold, also files
changed, removed and added while the gateway was down."""
# groups: SearchIndex
import json
import os
import time
import urllib.parse

from zerva_e2e import *  # noqa: F401,F403

TOKEN = "IndexTokenIndexTokenIndexTok"
SEEDED = 3000


def stamp(second):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1_750_000_000 + second))


def stored_session(sid, second, title, text):
    return {"id": sid, "agentID": "claude", "title": title, "cwd": "/work/p", "model": "", "provider": "claude",
            "createdAt": stamp(0), "updatedAt": stamp(second), "revision": 1, "generation": 1,
            "messages": [{"id": sid + "-m", "role": "user", "content": text, "createdAt": stamp(second)}]}


class SearchIndex(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config(fake_claude_config(TOKEN))
        self.folder = os.path.join(self.home, ".config", "Zerva", "sessions")
        os.makedirs(self.folder)
        # Enough files that reading them outlasts the first requests.
        for i in range(SEEDED):
            self.write("filler-%04d" % i, stored_session("filler-%04d" % i, 10 + i, "Filler %d" % i, "filler %d" % i))
        self.write("walrus-1", stored_session("walrus-1", 100000, "Zoo", "a walrus sleeps"))

    def write(self, sid, session):
        with open(os.path.join(self.folder, sid + ".json"), "w") as f:
            json.dump(session, f)

    def call(self, method, path, body=None):
        payload = None if body is None else json.dumps(body)
        return request(self.port, method, path, {"Authorization": "Bearer " + TOKEN}, payload)

    def found(self, word):
        status, _, answer = self.call("GET", "/api/sessions/search?q=" + urllib.parse.quote(word))
        self.assertEqual(status, 200, answer)
        return sorted(r["session_id"] for r in answer["results"])

    def test_search_follows_every_write_path_from_the_first_request_on(self):
        self.daemon, self.port = self.serve()
        # Asked as soon as the port answers: the list waits for the sessions rather than answering a part.
        status, _, listing = self.call("GET", "/api/sessions?limit=3")
        self.assertEqual(status, 200, listing)
        self.assertEqual(([s["id"] for s in listing["sessions"]], listing["total"]),
                         (["walrus-1", "filler-2999", "filler-2998"], 500))
        self.assertEqual(self.found("walrus"), ["walrus-1"])
        self.assertEqual(self.found("filler 1234"), ["filler-1234"])

        # A prompt turn stores its prompt and the agent's answer.
        status, _, created = self.call("POST", "/api/chat/sessions", {"cwd": self.home})
        self.assertEqual(status, 200, created)
        sid = created["id"]
        ws = WSClient.with_ticket(self.port, TOKEN)
        self.addCleanup(ws.close)
        params = {"session_id": sid, "text": "narwhal scenario:reply"}
        self.assertEqual(ws.result_of(ws.call("prompt.submit", params))["result"]["status"], "accepted")
        ws.event("turn.completed")
        self.assertEqual(self.found("narwhal"), [sid])
        self.assertEqual(self.found("hello world"), [sid])

        status, _, _ = self.call("PATCH", "/api/sessions/" + sid, {"title": "Okapi notes"})
        self.assertEqual(status, 200)
        self.assertEqual(self.found("okapi"), [sid])

        status, _, fork = self.call("POST", "/api/sessions/fork", {"session_id": sid})
        self.assertEqual(status, 200, fork)
        self.assertEqual(self.found("narwhal"), sorted([sid, fork["session_id"]]))
        status, _, _ = self.call("DELETE", "/api/sessions/" + fork["session_id"])
        self.assertEqual(status, 200)
        self.assertEqual(self.found("narwhal"), [sid])
        status, _, _ = self.call("DELETE", "/api/sessions/walrus-1")
        self.assertEqual(status, 200)
        self.assertEqual(self.found("walrus"), [])

        # Written and removed by another process.
        self.write("other-1", stored_session("other-1", 200000, "Elsewhere", "a penguin waddles"))
        self.assertEqual(self.found("penguin"), ["other-1"])
        os.remove(os.path.join(self.folder, "other-1.json"))
        self.assertEqual(self.found("penguin"), [])
        self.assertEqual(self.found("filler 1234"), ["filler-1234"])

    def test_a_restart_lists_and_finds_what_the_files_hold(self):
        daemon, self.port = self.serve()
        self.assertEqual(self.found("walrus"), ["walrus-1"])
        # The first start reads every file and then leaves the summary cache beside them.
        cache = os.path.join(self.folder, ".summaries.cache")
        deadline = time.monotonic() + 60
        while not os.path.exists(cache) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(os.path.exists(cache))
        daemon.proc.terminate()
        daemon.proc.wait(timeout=30)

        # Changed while the gateway is down: one rewritten, one removed, one added.
        self.write("filler-0005", stored_session("filler-0005", 300000, "Renamed elsewhere", "a heron waits"))
        os.remove(os.path.join(self.folder, "walrus-1.json"))
        self.write("added-1", stored_session("added-1", 200000, "Added", "a bison grazes"))
        self.daemon, self.port = self.serve()
        status, _, listing = self.call("GET", "/api/sessions?limit=3")
        self.assertEqual(status, 200, listing)
        self.assertEqual([(s["id"], s["title"]) for s in listing["sessions"]],
                         [("filler-0005", "Renamed elsewhere"), ("added-1", "Added"), ("filler-2999", "Filler 2999")])
        self.assertEqual(self.found("heron"), ["filler-0005"])
        self.assertEqual(self.found("bison"), ["added-1"])
        self.assertEqual(self.found("walrus"), [])
        self.assertEqual(self.found("filler 1234"), ["filler-1234"])


if __name__ == "__main__":
    main([SearchIndex])
