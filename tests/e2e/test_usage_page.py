"""The Usage panel in the real window (the real program under Xvfb, driven through WebKitGTK's
WebDriver): transcripts with known token counts are seeded in the test home, and the panel shows
the same dollars, tokens, sessions and days as the core's usage report; the budget field stores
the alert in cents and an empty field removes it."""

import datetime
import json
import os
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btharness import clock_date, clock_time, test_clock  # noqa: E402
from btwindow import PAGE, WindowTest, wait  # noqa: E402


def dollars(v):
    if v is None or v <= 0:
        return "$0"
    if v < 100:
        return "$%.2f" % v
    return "${:,}".format(int(v + 0.5))


def tokens_text(n):
    if n < 1000:
        return str(int(n))
    if n < 999500:
        return "%dk" % int(n / 1000 + 0.5)
    if 999500 <= n < 10e6:
        return ("%.1f" % (n / 1e6)).replace(".0", "") + "M"
    raise AssertionError("the fixture keeps token totals below a million per row")


def total(t):
    return t["input"] + t["output"] + t["cache_read"] + t["cache_write"]


def assistant(cwd, msg_id, when, usage, model="claude-sonnet-4-6"):
    return {"type": "assistant", "cwd": cwd, "isSidechain": False,
            "timestamp": when.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
            "message": {"id": msg_id, "model": model, "role": "assistant", "usage": usage}}


def usage(i, o, cr=0, cw=0):
    return {"input_tokens": i, "output_tokens": o, "cache_read_input_tokens": cr, "cache_creation_input_tokens": cw}


class UsagePage(WindowTest):
    # The program and its page on one clock, at noon on the day Berlin's clocks go forward: the
    # turns of five minutes ago are today's however long the start takes, and the seven and
    # thirty days reach back over a day of 23 hours.
    CLOCK = ("2027-03-28 12:00:00", "Europe/Berlin", "de_DE.UTF-8")

    @classmethod
    def program_env(cls):
        return cls.clock

    @classmethod
    def prepare(cls):
        cls.clock = test_clock(*cls.CLOCK) or {}
        cls.api = os.path.realpath(os.path.join(cls.sandbox.root, "api"))
        cls.web = os.path.realpath(os.path.join(cls.sandbox.root, "web"))
        cls.lab = os.path.realpath(os.path.join(cls.sandbox.root, "lab"))
        now = datetime.datetime.fromtimestamp(clock_time(cls.clock), datetime.timezone.utc)
        # A busy session today, a smaller one three days ago elsewhere.
        cls.busy = str(uuid.uuid4())
        cls.small = str(uuid.uuid4())
        # And one today on a model no price list knows (a made-up name, so it stays unknown).
        cls.unpriced = str(uuid.uuid4())
        seeds = [
            (cls.lab, cls.unpriced, [assistant(cls.lab, "m4", now - datetime.timedelta(minutes=3), usage(60000, 2000),
                                               model="claude-made-up-7-3")]),
            (cls.api, cls.busy, [assistant(cls.api, "m1", now - datetime.timedelta(minutes=5), usage(1200, 340, 51000, 3000)),
                                 assistant(cls.api, "m2", now - datetime.timedelta(minutes=4), usage(15, 7700, 122000, 60000))]),
            (cls.web, cls.small, [assistant(cls.web, "m3", now - datetime.timedelta(days=3), usage(2000, 500))]),
        ]
        for folder, session, entries in seeds:
            os.makedirs(folder, exist_ok=True)
            project = os.path.join(cls.sandbox.home, ".claude", "projects", folder.replace("/", "-"))
            os.makedirs(project, exist_ok=True)
            with open(os.path.join(project, session + ".jsonl"), "w", encoding="utf-8") as f:
                for e in entries:
                    e["sessionId"] = session
                    f.write(json.dumps(e) + "\n")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.run("document.querySelector('#rail [data-panel=\"usage\"]').click(); return 1;")
        wait(cls.app, "return document.querySelector('#usageList .usage-figs') && 1", what="the usage figures")

    def run_js(self, script, *args):
        return self.app.run(script, *args)

    def report(self):
        answer = self.app.invoke("usage_report", {"days": 30})
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def test_panel_shows_the_reports_numbers(self):
        rep = self.report()
        self.assertEqual([s["session"] for s in rep["sessions"]], [self.busy, self.small, self.unpriced])
        shown = self.run_js(
            "const q = (s) => [...document.querySelectorAll(s)];"
            "return {figs: q('#usageList .usage-fig .usage-val').map(e => e.textContent),"
            " labels: q('#usageList .usage-fig .usage-lbl').map(e => e.textContent),"
            " heads: q('#usageList .head').map(e => e.textContent),"
            " ws: q('#usageList .usage-ws').map(e => [e.querySelector('.nm').textContent, e.querySelector('.usage-money').textContent, e.title]),"
            " sess: q('#usageList .usage-sess').map(e => [e.dataset.usage, e.querySelector('.usage-money').textContent, e.querySelector('.l2 span').textContent]),"
            " ctx: q('#usageList .usage-ctx').map(e => [e.className, e.title]),"
            " bars: q('#usageList .usage-chart .usage-day').length, hits: q('#usageList .usage-chart g').length,"
            " chart: document.querySelector('#usageList .usage-chart').getAttribute('aria-label'),"
            " refresh: [...document.querySelectorAll('#panelActions button')].map(b => [b.textContent, b.title])};")
        self.assertEqual(shown["figs"], [dollars(rep["today"]), dollars(rep["week"]), dollars(rep["month"])])
        self.assertEqual(shown["labels"], ["Today", "7 days", "30 days"])
        self.assertGreater(rep["today"], 0)
        # The days are the clock's local days: today's turns and the one three days before.
        self.assertEqual([d["day"] for d in rep["days"] if d["cost"] > 0], [clock_date(self.clock, 3), clock_date(self.clock)])
        days = rep["days"][-14:]
        self.assertEqual(shown["heads"], ["Cost per day, last %d days" % len(days), "By workspace, 30 days", "Sessions, 30 days"])
        self.assertEqual(shown["hits"], len(days))
        self.assertEqual(shown["bars"], len([d for d in days if d["cost"] > 0]))
        self.assertEqual(shown["chart"], "Cost per day, highest " + dollars(max(d["cost"] for d in days)))
        rows = sorted(rep["sessions"], key=lambda s: -s["cost"])

        def money(s):
            return "price unknown" if s["unpriced_models"] else dollars(s["cost"])
        self.assertEqual(shown["ws"], [[os.path.basename(s["cwd"]), money(s), s["cwd"]] for s in rows])
        self.assertEqual(shown["sess"], [[s["session"], money(s),
                                          "%s tokens, %d %s, list price" % (tokens_text(total(s["tokens"])), s["messages"],
                                                                              "reply" if s["messages"] == 1 else "replies")]
                                         for s in rep["sessions"]])
        busy = rep["sessions"][0]
        pct = min(100, round(busy["ctx_tokens"] * 100 / busy["ctx_limit"]))
        self.assertGreater(pct, 0)
        level = "full" if pct >= 90 else "warn" if pct >= 70 else "ok"
        title = "Context %d%% full: %s of %s tokens" % (pct, tokens_text(busy["ctx_tokens"]), tokens_text(busy["ctx_limit"]))
        if pct >= 90:
            title += " - Claude will compact the conversation soon"
        self.assertEqual(shown["ctx"][0], ["usage-ctx " + level, title])
        self.assertEqual(shown["refresh"], [["Refresh", "Read the transcripts again"]])

    def test_a_model_without_a_price_shows_its_tokens_and_price_unknown(self):
        rep = self.report()
        row = next(s for s in rep["sessions"] if s["session"] == self.unpriced)
        self.assertEqual((row["cost"], row["unpriced_models"]), (0, ["claude-made-up-7-3"]))
        self.assertEqual(rep["unknown_models"], ["claude-made-up-7-3"])
        shown = self.run_js(
            "const e = document.querySelector('#usageList [data-usage=\"' + arguments[0] + '\"]');"
            "return [e.querySelector('.usage-money').textContent, e.querySelector('.usage-money').title,"
            " e.querySelector('.l2 span').textContent, document.getElementById('usageUnpriced').textContent];", self.unpriced)
        self.assertEqual(shown[0], "price unknown")
        self.assertTrue(shown[1].startswith("62k tokens. No price is known for claude-made-up-7-3"), shown[1])
        self.assertTrue(shown[2].startswith("62k tokens, 1 reply"), shown[2])
        self.assertTrue(shown[3].startswith('No price is known for claude-made-up-7-3: its sessions show their tokens and "price unknown"'), shown[3])
        self.assertIn("can be added to your own price list, prices.json", shown[3])

    def test_budget_field_stores_cents_and_empty_removes(self):
        set_budget = ("const i = document.getElementById('usageBudget'); i.value = arguments[0];"
                      "i.dispatchEvent(new Event('change')); return 1;")
        self.run_js(set_budget, "12.346")
        self.assertEqual(self.run_js("return " + PAGE + ".P.state.settings.dailyBudget;"), 12.35)
        wait(self.app, "return document.querySelector('#usageList .usage-of')?.textContent", what="the budget beside today")
        self.assertEqual(self.run_js("return document.querySelector('#usageList .usage-of').textContent;"), " of $12.35")
        self.assertEqual(self.run_js("return document.getElementById('usageBudget').value;"), "12.35")
        self.run_js(set_budget, "")
        self.assertIsNone(self.run_js("return " + PAGE + ".P.state.settings.dailyBudget ?? null;"))
        self.assertIsNone(self.run_js("return document.querySelector('#usageList .usage-of');"))

    def test_refresh_reads_again(self):
        self.run_js("document.querySelector('#panelActions [data-ua=\"refresh\"]').click(); return 1;")
        wait(self.app, "return !" + PAGE + ".usage.loading && document.querySelector('#usageList .usage-figs') && 1",
             what="the panel after a refresh")
        self.assertEqual(self.run_js("return " + PAGE + ".usage.report().sessions.length;"), 3)


if __name__ == "__main__":
    unittest.main()
