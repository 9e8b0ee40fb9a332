"""The real window's Search panel and plan view: a word from a session Claude Code ran before
the program started is found, its snippet shown with the word marked and the text around it
intact, and clicking the result resumes that session; a session whose plan waits shows it in the
plan view."""

import copy
import datetime
import json
import os
import sys
import time
import unittest
import uuid
import zoneinfo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import contract  # noqa: E402
from btharness import test_clock  # noqa: E402
from btwindow import WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_transcripts import cut_after, transcript_of  # noqa: E402

PROMPT = "Is a<b & c for kingfishers?"
CARDS = "#searchList .search-card"


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class SearchPanelWindow(WindowTest):
    MODEL = ModelServer
    # Claude Code, the program and its page on one clock: a Sunday morning in a zone where UTC
    # still reads Saturday evening, so the plan's time shows in the zone or the test says not.
    CLOCK = ("2027-01-03 08:40:00", "Pacific/Kiritimati", "en_US.UTF-8")

    @classmethod
    def program_env(cls):
        return cls.clock

    @classmethod
    def prepare(cls):
        cls.clock = test_clock(*cls.CLOCK)
        assert cls.clock, "the test clock needs libfaketime (scripts/deps.sh installs it)"
        cls.project = cls.make_folder("birds")
        claude_on_path(cls.sandbox.home, [cls.project])
        cls.model.script(text("Kingfishers dive fast."))
        cls.session = str(uuid.uuid4())
        cls.claude_print(cls.project, PROMPT, cls.session)
        # A session that proposed a plan; a copy cut where Claude Code waited for the answer.
        cls.model.script(
            tool_use("ExitPlanMode", {"plan": "## Nest plan\n1. gather twigs"}),
            text("Done planning."),
        )
        planned = str(uuid.uuid4())
        cls.claude_print(cls.project, "Plan the heron nest", planned)
        full = transcript_of(cls.sandbox.home, planned)
        cls.planned = str(uuid.uuid4())
        cut = os.path.join(os.path.dirname(full), cls.planned + ".jsonl")
        cut_after(full, cut, '"name":"ExitPlanMode"')
        os.remove(full)
        with open(cut, encoding="utf-8") as f:
            cls.proposed = json.loads(f.readlines()[-1])["timestamp"]
        # Sessions that are done, not ones that may still be open in a terminal.
        old = time.time() - 3600
        for sid in (cls.session, cls.planned):
            os.utime(transcript_of(cls.sandbox.home, sid), (old, old))

    def type_text(self, s):
        actions = []
        for ch in s:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.app.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def test_a_word_from_a_past_session_is_found_and_resumes_it(self):
        app, sid = self.app, self.session
        app.run("document.querySelector('.railbtn[data-panel=\"search\"]').click(); return 1;")
        app.wait("return document.activeElement && document.activeElement.id === 'tsearch'", what="the focus in the box")
        app.wait("return document.getElementById('searchList').textContent.includes('Search every conversation in every workspace.')",
                 what="the text-mode hint")

        self.type_text("KINGF")
        app.wait("return document.querySelectorAll(arguments[0]).length === 1", CARDS, timeout=60, what="one result")
        card = app.run("const c = document.querySelector(arguments[0]);"
                       "return { id: c.dataset.id, text: c.textContent, marks: [...c.querySelectorAll('mark')].map(m => m.textContent),"
                       " tip: c.title };", CARDS)
        self.assertEqual(card["id"], sid)
        self.assertEqual(card["tip"], self.project)
        # What the real page was answered is held to the written contract: with a field of the
        # answer renamed there, the check names both names.
        real = contract.contract()
        renamed = copy.deepcopy(real)
        item = renamed["commands"]["transcript_search"]["answer"][0]
        item["totals"] = item.pop("total")
        contract._loaded = renamed
        try:
            faults = app.driver.contract_faults()
        finally:
            contract._loaded = real
        self.assertIn("transcript_search answer[0].totals: missing", faults)
        self.assertIn("transcript_search answer[0].total: not in the contract", faults)
        self.assertIn("you " + PROMPT, card["text"])  # the text around the mark is intact, not escaped twice
        total = app.driver.invoke("transcript_search", {"query": "KINGF", "limit": 60})["ok"][0]["total"]
        self.assertGreaterEqual(total, 2)  # the prompt and the reply
        self.assertIn(f"{total} matches", card["text"])
        self.assertEqual(card["marks"][0], "kingf")
        self.assertEqual({m.lower() for m in card["marks"]}, {"kingf"})

        # The toggle switches to files: too short a query asks nothing and says so.
        app.click("tsearchMode")
        app.wait("return document.getElementById('tsearch').placeholder === 'File name or path, e.g. src/main.ts'", what="the file placeholder")
        app.run("const b = document.getElementById('tsearch'); b.value = 'ki'; b.dispatchEvent(new Event('input')); return 1;")
        app.wait("return document.getElementById('searchList').textContent.includes('Which sessions touched a file?')", what="the file-mode hint")
        app.click("tsearchMode")
        app.run("const b = document.getElementById('tsearch'); b.value = 'kingfishers'; b.dispatchEvent(new Event('input')); return 1;")
        app.wait("return document.querySelectorAll(arguments[0]).length === 1", CARDS, timeout=60, what="the result again")

        self.model.script(text("Still about kingfishers."))
        app.run("document.querySelector(arguments[0]).click(); return 1;", CARDS)
        app.wait("return window.__bt_page.P.state.activeId === arguments[0]", sid, what="the resumed session selected")
        app.click("btnResume")
        try:
            app.wait_screen(sid, f"resumed {sid[:8]} in {self.project}", timeout=60)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- log ---\n{self.sandbox.log_text()[-3000:]}") from None
        self.assertIn(f"--resume {sid}", self.sandbox.log_text().replace('"', "").replace(",", ""))

    def test_b_a_pending_plan_shows_in_the_plan_view(self):
        app, sid = self.app, self.planned
        app.wait("return (window.__bt_page.P.past || []).some(e => e.id === arguments[0])", sid, what="the past sessions")
        app.run("const p = window.__bt_page; p.resumePast(p.P.past.find(e => e.id === arguments[0])); return 1;", sid)
        app.wait("const b = document.getElementById('btnPlan');"
                 "return !b.classList.contains('hidden') && b.textContent === 'Plan to review'", what="the plan button")
        app.click("btnPlan")
        app.wait("return !document.getElementById('planview').classList.contains('hidden')", what="the plan view")
        shown = app.run("const v = document.getElementById('planview');"
                        "return { text: v.innerText, heading: (v.querySelector('.md h2, .md h3, .md h1, .md h4') || {}).textContent || '' };")
        self.assertIn("Claude is waiting for you to approve or change this plan in the console.", shown["text"])
        # When Claude Code wrote the plan, as the page's language says a weekday and a time in
        # the clock's zone.
        at = datetime.datetime.fromisoformat(self.proposed.replace("Z", "+00:00"))
        local = at.astimezone(zoneinfo.ZoneInfo(self.clock["TZ"]))
        when = "%s %02d:%02d %s" % ("Mon Tue Wed Thu Fri Sat Sun".split()[local.weekday()], (local.hour + 11) % 12 + 1,
                                    local.minute, "AM" if local.hour < 12 else "PM")
        self.assertIn("Proposed %s." % when, shown["text"])
        self.assertEqual(shown["heading"], "Nest plan")
        self.assertIn("gather twigs", shown["text"])
        self.assertTrue(app.run("return document.getElementById('bar').classList.contains('hidden')"))
        app.click("planBack")
        app.wait("return document.getElementById('planview').classList.contains('hidden')"
                 " && !document.getElementById('bar').classList.contains('hidden')", what="back to the console")


if __name__ == "__main__":
    unittest.main()
