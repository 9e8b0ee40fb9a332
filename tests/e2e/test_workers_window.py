"""The Models tab of Settings and the Workers dialog in the real window: the real program under
Xvfb with the real Claude Code in its console, talking to one scripted model server; a model
entry is added through the Models tab (pointing at a second scripted server), tested and tried
with Claude Code; the More menu lets the session hand work to it; a worker's run shows in the
Workers dialog, and a running one is stopped from there."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
from btwindow import ENTER, PAGE, WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text  # noqa: E402
from test_browser_claude import tool, tool_results  # noqa: E402
from test_workers import processes_with, wait_until  # noqa: E402

BUILD = os.environ.get("BT_BUILD", os.path.join(HERE, "..", "..", "build"))
# The Workers dialog as the person sees it: per run its head, facts line, folds and Stop.
DIALOG = ("const d = document.getElementById('dlgWorkers'); return { open: d.open, title: d.querySelector('h3')?.textContent,"
          " runs: [...d.querySelectorAll('.workerRun')].map(b => ({ id: b.dataset.run, head: b.querySelector('b').textContent,"
          " facts: b.querySelector('.hint').textContent, stop: !!b.querySelector('button[data-act=stop]'),"
          " folds: [...b.querySelectorAll('details')].map(x => [x.querySelector('summary').textContent, x.querySelector('pre').textContent, x.open]) })) };")


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class WorkersWindow(WindowTest):
    MODEL = ModelServer
    PER_TEST = True

    @classmethod
    def prepare(cls):
        # The second server stands for the model entry added through the Models tab.
        cls.other = ModelServer()
        cls.close_later(cls.other.close)
        cls.project = cls.make_folder("project")
        claude_on_path(cls.sandbox.home, [cls.project])

    def shot(self, name):
        with open(os.path.join(BUILD, f"workers-{name}.png"), "wb") as f:
            f.write(self.app.driver.screenshot_png())

    def set_value(self, element_id, value):
        self.app.run("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                     "e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true})); return 1;",
                     element_id, value)

    def card_said(self, entry):
        return self.app.run("return document.querySelector(`.modelCard[data-entry=\"${arguments[0]}\"] .modelSaid`)?.textContent || '';", entry)

    def test_models_tab_then_a_worker_in_the_dialog(self):
        app = self.app
        app.driver.s("POST", "/window/rect", {"width": 1320, "height": 840})

        # The Models tab: an entry added through the form, tested, and tried with Claude Code.
        app.run(PAGE + ".openSettings('models'); return 1;")
        app.wait("return document.getElementById('modelsAdd') && 1", what="the Add a model button")
        app.click("modelsAdd")
        app.wait("return document.getElementById('modelPreset') && 1", what="the form")
        self.set_value("modelPreset", "other")
        app.wait("return document.getElementById('modelAddress')?.value === ''", what="the other-address preset")
        self.set_value("modelName", "Helper")
        self.set_value("modelAddress", self.other.url)
        self.set_value("modelModels", "claude-helper 128k")
        app.click("modelKeep")
        card = app.wait("const c = document.querySelector('.modelCard[data-entry=\"helper\"]');"
                        "return c && [...c.querySelectorAll('div')].map(d => d.textContent);", what="the new entry's card")
        self.assertIn(self.other.url, card)
        self.assertIn("Stays on this computer.", "\n".join(card))
        app.run("document.querySelector('.modelCard[data-entry=\"helper\"] button[data-act=test]').click(); return 1;")
        said = app.wait("const t = document.querySelector('.modelCard[data-entry=\"helper\"] .modelSaid')?.textContent || '';"
                        "return t.includes('answered') || t.startsWith('No answer') ? t : null;", what="the test's answer")
        self.assertTrue(said.startswith('claude-helper answered "OK." in '), said)
        self.shot("models-tab")
        app.run("document.querySelector('.modelCard[data-entry=\"helper\"] button[data-act=try]').click(); return 1;")
        said = app.wait("const t = document.querySelector('.modelCard[data-entry=\"helper\"] .modelSaid')?.textContent || '';"
                        "return t.startsWith('Claude Code ran') || t.startsWith('Claude Code could not') ? t : null;",
                        timeout=120, what="Claude Code's try")
        self.assertTrue(said.startswith("Claude Code ran on claude-helper and answered"), said)
        self.assertEqual(self.other.conversation_requests()[-1]["body"]["model"], "claude-helper")
        app.run("document.getElementById('dlgSettings')?.close?.(); return 1;")

        # A session whose More menu lets Claude hand work to the entry.
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'work'}); return 1;", self.project)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions[0]; return r && r.id;")
        app.wait_status(sid, ["idle"], timeout=60)
        app.wait_screen(sid, "❯", timeout=60)
        self.assertTrue(app.run("return document.getElementById('btnWorkers').classList.contains('hidden');"))
        app.click("btnMore")
        label = app.wait("const b = document.getElementById('moreWorkers'); return !b.classList.contains('hidden') && b.textContent;",
                         what="the More menu's switch")
        self.assertEqual(label, "Let Claude hand work to other models")
        app.click("moreWorkers")
        app.wait("return !document.getElementById('btnWorkers').classList.contains('hidden')", what="the Workers button")

        self.other.script(text("REPORT_FROM_HELPER", usage={"input_tokens": 12400, "output_tokens": 999}))
        self.model.script(tool("worker_start", {"task": "Look through the project and report"}),
                          tool("worker_result", {"id": "w1", "wait_seconds": 90}), text("WINDOW_WORKER_DONE"))
        app.wait("return (() => { const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.visible; })()", sid)
        app.ready_for_keys(sid)
        app.type_keys(sid, "hand it over" + ENTER)
        app.wait_screen(sid, "WINDOW_WORKER_DONE", timeout=180)
        self.assertTrue(tool_results(self.model)[-1][0].startswith("Worker w1 finished in "), tool_results(self.model))

        app.wait("return document.getElementById('btnWorkers').textContent === 'Workers: 1 done'", what="the bar's summary")
        app.click("btnWorkers")
        dialog = app.wait("const s = (() => {" + DIALOG + "})(); return s.open && s.runs.length ? s : null;", what="the dialog")
        self.assertEqual(dialog["title"], "Workers of work")
        [run] = dialog["runs"]
        self.assertEqual((run["id"], run["head"], run["stop"]), ("w1", "Task to Helper (claude-helper)", False))
        facts = run["facts"].split(" · ")
        self.assertEqual(facts[0], "done")
        self.assertRegex(facts[1], r"^\d+ s$")
        self.assertTrue(facts[2].endswith(" out") and " tokens in, " in facts[2], facts)
        self.assertEqual(facts[3], "on this computer")
        self.assertEqual(run["folds"], [["What Claude asked", "Look through the project and report", False],
                                        ["The report", "REPORT_FROM_HELPER", True]])
        self.shot("dialog")
        app.run("document.getElementById('dlgWorkers').close(); return 1;")

        # A slow worker shows as running with Stop; Stop in the dialog ends it.
        self.other.script(text("never given", delay=150))
        self.model.script(tool("worker_start", {"task": "SLOW-WINDOW-TASK-4713 look around"}), text("SLOW_WINDOW_STARTED"))
        app.ready_for_keys(sid)
        app.type_keys(sid, "start a slow one" + ENTER)
        app.wait_screen(sid, "SLOW_WINDOW_STARTED", timeout=180)
        wait_until(lambda: processes_with("SLOW-WINDOW-TASK-4713"), timeout=60, what="the slow worker's process")
        app.click("btnWorkers")
        dialog = app.wait("const s = (() => {" + DIALOG + "})(); return s.open && s.runs.length === 2 ? s : null;", what="two runs")
        self.assertEqual([(r["id"], r["stop"]) for r in dialog["runs"]], [("w2", True), ("w1", False)])
        self.assertEqual(dialog["runs"][0]["facts"].split(" · ")[0], "running")
        app.run("document.querySelector('#dlgWorkers .workerRun[data-run=w2] button[data-act=stop]').click(); return 1;")
        dialog = app.wait("const s = (() => {" + DIALOG + "})(); return s.runs[0] && s.runs[0].facts.startsWith('stopped') ? s : null;",
                          what="the stopped run")
        self.assertFalse(dialog["runs"][0]["stop"])
        wait_until(lambda: not processes_with("SLOW-WINDOW-TASK-4713"), timeout=30, what="the stopped worker's process to end")


if __name__ == "__main__":
    unittest.main()
