"""The session browser pane in the real window: the real program under Xvfb with the real
Claude Code in its console, the scripted model server calling the browser tools, Debian's
Chromium (through tests/stubs/chromium) opening a page on loopback, and the pane beside the
console showing its live picture, its Stop and its "Let it run"."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
from btwindow import ENTER, PAGE, WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_browser import HAVE_CHROMIUM, WRAPPER, Site  # noqa: E402
from test_browser_claude import STOP, refusals, tool_results  # noqa: E402

PANE = ("const $ = (id) => document.getElementById(id);"
        "return { shown: !$('browserpane').classList.contains('hidden'), addr: $('bpAddr').textContent,"
        " size: $('bpSize').textContent, doing: $('bpDoing').textContent, seq: Number($('bpImg').dataset.seq || 0),"
        " img: !$('bpImg').classList.contains('hidden'), stop: !$('bpStop').classList.contains('hidden'),"
        " resume: !$('bpResume').classList.contains('hidden'), button: !$('btnBrowser').classList.contains('hidden') };")


def tool(name, args):
    return tool_use("mcp__brambletide__" + name, args)


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
@unittest.skipUnless(HAVE_CHROMIUM, "Chromium is not installed (bash scripts/deps.sh)")
class BrowserPaneWindow(WindowTest):
    MODEL = ModelServer
    PER_TEST = True

    @classmethod
    def prepare(cls):
        cls.site = Site()
        cls.close_later(cls.site.close)
        cls.project = cls.make_folder("project")
        claude_on_path(cls.sandbox.home, [cls.project])

    @classmethod
    def program_env(cls):
        return {"BRAMBLETIDE_BROWSER": os.path.abspath(WRAPPER)}

    def pane(self):
        return self.app.run(PANE)

    def test_the_pane_shows_the_page_live_and_stop_holds(self):
        app = self.app
        url = f"http://localhost:{self.site.port}/form"
        app.run(PAGE + ".createSessions({folder: arguments[0], name: 'web'}); return 1;", self.project)
        sid = app.wait("const r = " + PAGE + ".P.state.sessions[0]; return r && r.id;")
        app.wait_status(sid, ["idle"], timeout=60)
        app.wait_screen(sid, "❯", timeout=60)
        self.model.script(tool("browser_open", {"url": url}), tool("browser_click", {"text": "Greet"}), text("PANE_ROUND_DONE"))
        app.wait("return (() => { const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.visible; })()", sid)
        app.ready_for_keys(sid)
        app.type_keys(sid, "open the form" + ENTER)
        app.wait_screen(sid, "PANE_ROUND_DONE", timeout=120)

        # The pane shows beside the console with the live picture of the page.
        state = app.wait("const s = (() => {" + PANE + "})(); return s.shown && s.img && s.seq > 0 ? s : null;", timeout=60,
                         what="the pane with a frame")
        self.assertEqual(state["addr"], f"localhost:{self.site.port}/form")
        self.assertEqual(state["size"], "Desktop 1280×800")
        self.assertTrue(state["stop"] and state["button"] and not state["resume"])
        drawn = app.run("const c = document.getElementById('bpImg'); return [c.width, c.height];")
        self.assertEqual(drawn, [1280, 800])
        self.assertEqual(app.run("return document.getElementById('btnBrowser').getAttribute('aria-pressed')"), "true")

        # Stop in the pane: the browser closes and every later call is refused.
        app.click("bpStop")
        app.wait("const s = (() => {" + PANE + "})(); return s.resume && !s.stop ? s : null;", what="Let it run after Stop")
        self.model.script(tool("browser_read", {}), tool("browser_open", {"url": url}), text("STOPPED_ROUND_DONE"))
        app.ready_for_keys(sid)
        app.type_keys(sid, "read it" + ENTER)
        app.wait_screen(sid, "STOPPED_ROUND_DONE", timeout=120)
        self.assertEqual(refusals(tool_results(self.model)[-2:]), [(STOP, True), (STOP, True)])

        # "Let it run": the next call opens the browser again and the pane follows it.
        app.click("bpResume")
        app.wait("const s = (() => {" + PANE + "})(); return !s.resume ? s : null;", what="Let it run taken")
        self.model.script(tool("browser_open", {"url": url}), text("RESUMED_ROUND_DONE"))
        app.ready_for_keys(sid)
        app.type_keys(sid, "open it again" + ENTER)
        app.wait_screen(sid, "RESUMED_ROUND_DONE", timeout=120)
        self.assertFalse(tool_results(self.model)[-1][1])
        app.wait("const s = (() => {" + PANE + "})(); return s.shown && s.stop && s.seq > 0 ? s : null;", timeout=60,
                 what="the pane open again")


if __name__ == "__main__":
    unittest.main()
