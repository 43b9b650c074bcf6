#!/usr/bin/env python3
"""End-to-end tests of room turns against the real zervad: a posted message runs the mentioned members
(fake-room-agent, Claude stream-json), their replies and a hand-off reach the room stream, and a stop ends a
running member's process group."""
# groups: RoomTurns
import json
import os

from zerva_e2e import *  # noqa: F401,F403
from workspace_test import EventStream, TOKEN

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
AUTH = {"Authorization": "Bearer " + TOKEN}


def member(agent_id):
    return {"id": agent_id, "kind": "claudeCode", "displayName": agent_id, "enabled": True,
            "binaryPath": os.path.join(FIXTURES, "fake-room-agent"), "mode": "claudeStreamJSON",
            "autoApprove": False, "supportsWorkspaces": True}


class RoomTurns(ZervadCase):
    def setUp(self):
        super().setUp()
        self.seed_config({"pairingToken": TOKEN, "allowLANNoAuth": False,
                          "agents": [member("alpha"), member("beta"), member("gamma")],
                          "safetyPolicy": {"enabled": True, "minIntervalSeconds": 0, "maxTurnsPerMinute": 1000,
                                           "serializePerAccount": False}})
        self.plan({})
        _, self.port = self.serve()
        status, _, self.room = request(self.port, "POST", "/api/zerva/spaces", AUTH,
                                       json.dumps({"name": "Team", "member_agent_ids": ["alpha", "beta", "gamma"],
                                                   "max_auto_hops": 4}))
        self.assertEqual(status, 200, self.room)
        self.path = "/api/zerva/spaces/" + self.room["id"]
        self.stream = EventStream(self.port, self.path + "/stream")
        self.addCleanup(self.stream.close)
        self.assertEqual(self.stream.event()["type"], "snapshot")

    def plan(self, plan):
        with open(os.path.join(self.home, "room-agents.json"), "w") as f:
            json.dump(plan, f)

    def post(self, text):
        status, _, answer = request(self.port, "POST", self.path + "/messages", AUTH, json.dumps({"text": text}))
        self.assertEqual(status, 200, answer)
        return answer

    def events_until_idle(self):
        events = []
        while not events or events[-1]["type"] != "room.idle":
            events.append(self.stream.event())
        return events

    def test_two_mentioned_members_answer_and_one_hands_off(self):
        self.plan({"alpha": {"reply": "alpha done, @gamma please check"}, "beta": {"reply": "beta done"},
                   "gamma": {"reply": "gamma checked"}})
        posted = self.post("@alpha @beta start")
        self.assertEqual(posted["targets"], ["alpha", "beta"])
        events = self.events_until_idle()
        kinds = [e["type"] for e in events]
        self.assertEqual((kinds[0], events[0]["message"]["content"]), ("message.added", "@alpha @beta start"))
        self.assertEqual(kinds.count("room.idle"), 1)

        def index(kind, agent, key="agent_id"):
            for i, e in enumerate(events):
                who = e.get("agent", {}).get("agent_id") if key == "agent" else \
                    e.get("message", {}).get("sender_id") if key == "sender" else e.get(key)
                if e["type"] == kind and who == agent:
                    return i
            self.fail("no %s of %s in %s" % (kind, agent, kinds))

        for agent in ["alpha", "beta", "gamma"]:
            start, delta = index("agent.start", agent, "agent"), index("agent.delta", agent)
            reply, complete = index("message.added", agent, "sender"), index("agent.complete", agent)
            self.assertLess(start, delta)
            self.assertLess(delta, reply)
            self.assertEqual(complete, reply + 1)
        notice = index("message.added", "handoff", "sender")
        self.assertEqual(notice, index("agent.complete", "alpha") + 1)
        self.assertEqual(events[notice]["message"]["content"], "alpha 指挥了 @gamma 接力处理（第 1 轮）")
        self.assertLess(notice, index("agent.start", "gamma", "agent"))
        self.assertEqual(events[-1], {"type": "room.idle", "room_id": self.room["id"], "live_agents": [],
                                      "is_running": False})

        status, _, room = request(self.port, "GET", self.path, AUTH)
        replies = {m["sender_id"]: m for m in room["messages"] if m["sender_type"] == "agent"}
        self.assertEqual({k: m["content"] for k, m in replies.items()},
                         {"alpha": "alpha done, @gamma please check", "beta": "beta done", "gamma": "gamma checked"})
        self.assertEqual((replies["gamma"]["hop_depth"], replies["gamma"]["triggered_by_sender_name"]), (1, "alpha"))
        self.assertEqual(replies["alpha"]["mentioned_agent_ids"], ["gamma"])
        self.assertEqual((room["is_running"], room["live_agents"]), (False, []))
        status, _, sessions = request(self.port, "GET", "/api/chat/sessions", AUTH)
        self.assertEqual(status, 200)
        self.assertFalse(any(s.get("id", "").startswith("space-") for s in sessions["sessions"]))

    def test_stop_ends_a_running_member_and_nothing_of_it_follows(self):
        self.plan({"alpha": {"reply": "never finished", "hang": True}, "beta": {"reply": "beta here"}})
        self.post("@alpha go")
        while True:
            event = self.stream.event()
            if event["type"] == "agent.delta":
                break
        self.assertEqual(event["agent_id"], "alpha")
        launched = [json.loads(line) for line in read_lines(os.path.join(self.home, "room-agents.log"))]
        self.assertEqual([l["id"] for l in launched], ["alpha"])

        status, _, answer = request(self.port, "POST", self.path + "/stop", AUTH)
        self.assertEqual((status, answer), (200, {"ok": True}))
        notice, idle = self.stream.event(), self.stream.event()
        self.assertEqual((notice["type"], notice["message"]["content"]), ("message.added", "已停止当前所有正在执行的 Agent"))
        self.assertEqual(idle["type"], "room.idle")

        def group_gone():
            try:
                os.killpg(launched[0]["pgid"], 0)
                return False
            except ProcessLookupError:
                return True
        wait_until(group_gone, "the stopped member's process group to end")

        # The next events belong to a new message: nothing of the stopped turn came in between.
        self.post("@beta after")
        events = self.events_until_idle()
        self.assertEqual((events[0]["type"], events[0]["message"]["content"]), ("message.added", "@beta after"))
        self.assertFalse([e for e in events if "alpha" in (e.get("agent_id"), e.get("agent", {}).get("agent_id"),
                                                           e.get("message", {}).get("sender_id"))])
        status, _, room = request(self.port, "GET", self.path, AUTH)
        self.assertEqual([m["content"] for m in room["messages"]],
                         ["@alpha go", "已停止当前所有正在执行的 Agent", "@beta after", "beta here"])


if __name__ == "__main__":
    main(["RoomTurns"])
