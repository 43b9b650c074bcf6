#!/usr/bin/env python3
"""End-to-end tests of the safety guard and the budgets through zervad: the per-minute cap and the pause
between turns of one account, seen in the fake agent's own start times, and the daily budget refusing a
turn on the live channel before the agent gets it."""
# groups: Pacing Budget
import json
import os
import re

from zerva_e2e import *  # noqa: F401,F403
from prompt_test import PromptCase


def read_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


class Pacing(PromptCase):
    policy = {"enabled": True, "serializePerAccount": True, "minIntervalSeconds": 1.0, "maxTurnsPerMinute": 2}

    def starts(self):
        return {e["start"]: e["at"] for e in read_lines(os.path.join(self.home, "fake-claude-slow.log"))}

    def ends(self):
        return {e["end"]: e["at"] for e in read_lines(os.path.join(self.home, "fake-claude-slow-ends.log"))}

    def test_the_second_turn_of_an_account_starts_a_pause_after_the_first_ended_and_the_third_is_capped(self):
        one, two, three = (self.session(agent="slow", title=t) for t in ("1", "2", "3"))
        self.start_daemon()
        ws = self.socket()
        # Both at once: the second waits for the first turn's slot, then for the pause after its end.
        self.submit(ws, one, "name:first")
        self.submit(ws, two, "name:second")
        done = {ws.event("turn.completed")["session_id"], ws.event("turn.completed")["session_id"]}
        self.assertEqual(done, {one, two})
        starts, ends = self.starts(), self.ends()
        earlier, later = sorted(["first", "second"], key=starts.get)  # whichever took the slot first
        self.assertGreaterEqual(starts[later] - ends[earlier], 1.0, (starts, ends))

        # Two turns started within the minute: the third is refused before its agent starts.
        self.submit(ws, three, "name:third")
        error = ws.event("error")
        self.assertEqual(error["session_id"], three)
        self.assertNotIn("code", error)
        match = re.fullmatch(r"\[Anthropic / Claude\] 本机风控保护：1 分钟内调用已达 2 次上限，请约 (\d+) 秒后再试。",
                             error["message"])
        self.assertIsNotNone(match, error["message"])
        self.assertTrue(1 <= int(match.group(1)) <= 60, error["message"])
        self.assertNotIn("third", self.starts())
        self.assertEqual([m["content"] for m in self.stored(three)["messages"]], ["name:third"])


class Budget(PromptCase):
    policy = dict(PromptCase.policy, dailyBudgetUSD=0.01)

    def test_a_turn_over_the_daily_budget_is_refused_with_its_code_and_the_agent_gets_nothing(self):
        sid = self.session(title="t")
        self.start_daemon()
        ws = self.socket()
        self.submit(ws, sid, "scenario:reply first")  # the fake reports 0.0123 USD
        ws.event("turn.completed")
        self.submit(ws, sid, "scenario:reply second")
        error = ws.event("error")
        self.assertEqual(error, {"session_id": sid, "code": "daily_budget",
                                 "message": "已触及今日估算预算上限（$0.01 / $0.01），已硬熔断暂停自动派单。"
                                            "可在「安全与用量」中上调限额。"})
        invocations = [e for e in read_lines(os.path.join(self.home, "fake-claude.log")) if "argv" in e]
        self.assertEqual(len(invocations), 1)

        ledger_path = os.path.join(self.home, ".config", "Zerva", "usage_cost.json")
        # The ledger is written just after the turn's end has gone out.
        wait_until(lambda: os.path.exists(ledger_path), "the usage ledger on disk")
        with open(ledger_path) as f:
            ledger = json.load(f)
        self.assertEqual(ledger["sessions"][sid], {"sessionID": sid, "inputTokens": 120, "outputTokens": 45,
                                                   "estimatedUSD": 0.0123, "turnCount": 1})
        self.assertEqual(len(ledger["days"]), 1)
        day = next(iter(ledger["days"].values()))
        self.assertEqual(day["byAgent"]["claude"]["turnCount"], 1)


if __name__ == "__main__":
    main([Pacing, Budget])
