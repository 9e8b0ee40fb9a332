"""The active session's companions in the real window (the real program under Xvfb, driven
through WebKitGTK's WebDriver, with the real Claude Code against the scripted model server): the
details drawer shows a session's tasks, subagents, last turn and pictures from its transcript;
the header bar shows its context and cost; a day past the budget is told once; a selection quoted
in reply, and text another program put on the clipboard quoted with "Quote clipboard", go
through the compose box into the console and Claude answers them; a turn past the
runaway guard's tool limit is interrupted and told; Shift+Enter gives Claude Code's prompt a new
line; its manual mode reads as the default mode in the header."""

import json
import os
import re
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btdesktop import notification_service_missing, start_notification_service, stop  # noqa: E402
from btharness import test_clock  # noqa: E402
from btwindow import ENTER, PAGE, SCREEN, WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_transcripts import DOT_PNG, transcript_of  # noqa: E402
from test_looks_window import looked_at  # noqa: E402
from test_usage_page import dollars, tokens_text  # noqa: E402
from xwindows import ClipboardOwner  # noqa: E402

# The text of the line the page shows over the console of session arguments[0], or null.
NOTE_TEXT = ("((c) => { const n = c && c.el.querySelector('.term-note'); return n ? n.textContent : null; })("
             + PAGE + ".P.consoles.get(arguments[0]))")

# With the details drawer open: session arguments[0]'s console has room for arguments[1]
# columns at least (what fitting gives its box now).
DRAWER_ROOM = r"""
const c = window.__bt_page.P.consoles.get(arguments[0]);
const want = c && c.fit && c.fit.proposeDimensions();
const d = document.getElementById('inspector').getBoundingClientRect();
const t = document.getElementById('terms').getBoundingClientRect();
return want && want.cols >= arguments[1] ? [] : [`the console has room for ${want && want.cols} columns beside the drawer, not ${arguments[1]}:`
  + ` ${Math.round(t.width)}px, the drawer ${Math.round(d.width)}px, the window ${window.innerWidth}px`];
"""


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class SessionTools(WindowTest):
    """The tests share one program and run in name order."""

    MODEL = ModelServer
    # Claude Code, the program and its page on one clock, a Sunday morning east of UTC+12: the
    # turns of the run before the program starts are today's usage whenever the test runs.
    CLOCK = ("2027-01-03 08:40:00", "Pacific/Kiritimati", "en_US.UTF-8")

    @classmethod
    def program_env(cls):
        return cls.clock

    @classmethod
    def prepare(cls):
        cls.clock = test_clock(*cls.CLOCK) or {}
        cls.project = os.path.realpath(os.path.join(cls.sandbox.root, "harbour"))
        os.makedirs(os.path.join(cls.project, "src"))
        with open(os.path.join(cls.project, "dot.png"), "wb") as f:
            f.write(DOT_PNG)
        claude_on_path(cls.sandbox.home, [cls.project])
        p = cls.project
        big = {"input_tokens": 20000, "output_tokens": 3000, "cache_read_input_tokens": 40000, "cache_creation_input_tokens": 5000}
        cls.model.script(
            tool_use("TodoWrite", {"todos": [
                {"content": "Chart the harbour", "status": "completed", "activeForm": "Charting the harbour"},
                {"content": "Moor the boats", "status": "in_progress", "activeForm": "Mooring the boats"},
            ]}, usage=big),
            tool_use("Write", {"file_path": os.path.join(p, "src", "tide.txt"), "content": "high\n"}, usage=big),
            tool_use("Bash", {"command": "echo moored", "description": "Say it"}, usage=big),
            tool_use("Read", {"file_path": os.path.join(p, "dot.png")}, usage=big),
            tool_use("Task", {"description": "Count the gulls", "prompt": "count", "subagent_type": "general-purpose"}),
            text("Seven gulls."),
            text("The boats are moored.", usage=big),
        )
        cls.session = str(uuid.uuid4())
        cls.claude_print(p, "Moor the boats in the harbour", cls.session,
                         "--permission-mode", "acceptEdits", "--allowedTools", "Bash,Read,Write,Edit,Task,TodoWrite")
        old = time.time() - 3600
        os.utime(transcript_of(cls.sandbox.home, cls.session), (old, old))

    @classmethod
    def before_program(cls):
        cls.notices = None
        # The desktop's notification service, which records what it is asked to show.
        cls.record = os.path.join(cls.sandbox.root, "notify")
        if not notification_service_missing():
            env = cls.sandbox.env(**cls.desktop.env, NOTIFY_RECORD=cls.record, NOTIFY_ANSWER="close")
            cls.notices = start_notification_service(env)
            cls.close_later(stop, cls.notices)

    def select_past(self):
        app, sid = self.app, self.session
        app.wait("return (window.__bt_page.P.past || []).some(e => e.id === arguments[0])", sid, what="the past sessions")
        app.run("const p = window.__bt_page; if (!p.P.state.sessions.some(s => s.id === arguments[0]))"
                " p.resumePast(p.P.past.find(e => e.id === arguments[0])); else p.select(arguments[0]); return 1;", sid)
        app.wait("return window.__bt_page.P.state.activeId === arguments[0]", sid, what="the session selected")

    def wait_notice(self, summary):
        """The desktop notification with this title, once the service has it (None without the service)."""
        if not self.notices:
            return None
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    for line in f:
                        sent = json.loads(line)
                        if sent["summary"] == summary:
                            return sent
            time.sleep(0.15)
        raise AssertionError("no notification " + repr(summary))

    def check_usage(self):
        self.app.driver.run_async("const done = arguments[arguments.length - 1];"
                                  + PAGE + ".usageCheck().then(() => done(1), () => done(0));")

    def test_1_details_drawer_shows_tasks_agents_and_the_last_turn(self):
        app = self.app
        self.select_past()
        self.assertTrue(app.run("return document.getElementById('inspector').classList.contains('hidden')"))
        app.click("btnDetails")
        app.wait("return document.querySelector('#inspector .insp-turn') && 1", what="the turn in the drawer")
        shown = app.run(
            "const q = (s) => [...document.querySelectorAll('#inspector ' + s)];"
            "return { on: document.getElementById('btnDetails').classList.contains('on'),"
            " heads: q('.insp-head').map(h => h.textContent),"
            " tasks: q('.insp-task').map(t => [t.className, t.textContent]),"
            " agents: q('.insp-agent').map(a => a.textContent),"
            " prompt: q('.insp-prompt')[0].title,"
            " files: q('.insp-file').map(f => [f.textContent, f.title]),"
            " cmds: q('.insp-cmd').map(c => [c.className, c.textContent]),"
            " summary: q('.insp-summary').map(s => s.textContent),"
            " load: q('.insp-load').map(b => b.textContent) };")
        self.assertTrue(shown["on"])
        self.assertEqual(shown["heads"][0], "Tasks1 of 2 done")
        self.assertEqual(shown["tasks"], [["insp-task done", "Chart the harbour"], ["insp-task working", "Mooring the boats"]])
        self.assertEqual(shown["heads"][1], "Subagentsall finished")
        self.assertEqual(len(shown["agents"]), 1)
        self.assertIn("Count the gulls", shown["agents"][0])
        self.assertTrue(shown["heads"][2].startswith("Last turn"), shown["heads"])
        self.assertIn("tool calls", shown["heads"][2])
        self.assertEqual(shown["prompt"], "Moor the boats in the harbour")
        tide = os.path.join(self.project, "src", "tide.txt")
        # The tooltip names the file and the ways to open it that this build has.
        self.assertEqual(len(shown["files"]), 1)
        self.assertEqual(shown["files"][0][0], "Atide.txtsrc")
        self.assertTrue(shown["files"][0][1].startswith(tide + " - "), shown["files"])
        self.assertIn("Ctrl+click opens it in your editor", shown["files"][0][1])
        self.assertEqual(shown["cmds"], [["insp-cmd ok", "echo moored"]])
        digest = app.driver.invoke("session_digest", {"session": self.session})["ok"]
        self.assertTrue(digest["walk"]["summary"])
        self.assertEqual(shown["summary"], [digest["walk"]["summary"]])
        self.assertEqual(shown["heads"][3], "Images1 from tools")
        self.assertEqual(shown["load"], ["Show the latest"])
        # The drawer stays open across a restart of the page state.
        self.assertTrue(app.run("return " + PAGE + ".P.state.ui.inspector === true"))
        # Beside Claude Code's screen the drawer reads at every size, and it gives way before the
        # console does: at the smallest window the console keeps 24 columns beside it with the
        # side panel shown (its 300 px and the drawer's least 180 px leave about 26), and the 60
        # Claude Code needs with the side panel folded.
        try:
            app.wait_screen(self.session, "❯", timeout=60)
        except AssertionError as e:
            self.fail_with_log(e)
        faults = looked_at(app.driver, "details-drawer", DRAWER_ROOM, self.session, 24)
        app.run("document.querySelector('#rail .railbtn.on').click(); return 1;")
        app.wait("return document.getElementById('app').classList.contains('collapsed')", what="the panel folded")
        faults += looked_at(app.driver, "details-drawer-folded", DRAWER_ROOM, self.session, 60)
        app.run("document.querySelector('#rail [data-panel=\"active\"]').click(); return 1;")
        app.wait("return !document.getElementById('app').classList.contains('collapsed')", what="the panel shown")
        self.assertEqual(faults, [], "\n".join(faults))

    def test_2_pictures_load_and_enlarge(self):
        app = self.app
        app.run("document.querySelector('#inspector .insp-load').click(); return 1;")
        app.wait("return document.querySelectorAll('#inspector .insp-thumbs img').length === 1", what="the thumbnail")
        img = app.run("const i = document.querySelector('#inspector .insp-thumbs img');"
                      "return { src: i.getAttribute('src'), alt: i.alt, title: i.title, w: i.naturalWidth };")
        self.assertTrue(img["src"].startswith("data:image/png;base64,"), img["src"][:40])
        self.assertEqual(img["alt"], "Image returned by Read")
        self.assertEqual(img["title"], "Read - click to enlarge")
        app.run("document.querySelector('#inspector .insp-thumbs img').click(); return 1;")
        app.wait("return document.getElementById('dlgImage').open", what="the picture dialog")
        caption = app.run("return document.querySelector('#dlgImage .hint').textContent")
        self.assertTrue(caption.startswith("Read - "), caption)
        app.run("document.getElementById('dlgImage').close(); return 1;")
        # Still shown after the next digest read: the count is bound to the digest's.
        app.run(PAGE + ".redraw && " + PAGE + ".redraw(); return 1;")
        self.assertEqual(app.run("return document.querySelectorAll('#inspector .insp-thumbs img').length"), 1)

    def test_3_header_shows_context_and_cost_and_the_budget_is_told_once(self):
        app, sid = self.app, self.session
        row = app.driver.invoke("usage_sessions", {"ids": [sid]})["ok"][0]
        self.assertGreater(row["ctx_tokens"], 0)
        self.check_usage()
        app.wait("return !document.getElementById('barUsage').classList.contains('hidden')", what="the usage item")
        # The bar is drawn again once the check's answer is in: what it reads is waited for, and
        # a bar that never reads so fails below with what it reads.
        if row.get("unpriced_models"):
            money = dollars(row["cost"]) + " + price unknown" if row["cost"] > 0 else "price unknown"
        else:
            money = dollars(row["cost"])
        try:
            app.wait("const c = document.querySelector('#barUsage .costchip'); return !!c && c.textContent.endsWith(arguments[0]);",
                     money, timeout=10, what="the cost chip")
        except AssertionError:
            pass
        bar = app.run("const b = document.getElementById('barUsage');"
                      "return { pct: b.querySelector('.ctxpct').textContent, meter: b.querySelector('.ctxmeter').title,"
                      " cost: b.querySelector('.costchip').textContent, tip: b.querySelector('.costchip').title };")
        pct = min(100, round(row["ctx_tokens"] * 100 / row["ctx_limit"]))
        self.assertEqual(bar["pct"], f"{pct}% context")
        self.assertTrue(bar["meter"].startswith(f"Context {pct}% full: {tokens_text(row['ctx_tokens'])} of "), bar["meter"])
        if row.get("unpriced_models"):
            # A model the built-in price list does not know yet (Claude Code's own default, as
            # Claude Code moves on): its tokens are counted and its cost is said to be unknown.
            self.assertRegex(bar["cost"], r"^\d+(\.\d)?[kMB]? tokens, " + re.escape(money) + "$", row["unpriced_models"])
        else:
            self.assertEqual(bar["cost"], dollars(row["cost"]))
        if row.get("unpriced_models"):
            for model in row["unpriced_models"]:
                self.assertIn(f"No price is known for {model}", bar["tip"])
            self.assertIn("prices.json", bar["tip"])
        else:
            self.assertTrue(bar["tip"].startswith("Cost of this session so far, at API prices"), bar["tip"])

        # Today's usage passes a budget of one cent: told once, and the day remembered.
        rep = app.driver.invoke("usage_report", {"days": 1})["ok"]
        self.assertGreater(rep["today"], 0.01)
        app.run(PAGE + ".P.state.settings.dailyBudget = 0.01; return 1;")
        self.check_usage()
        day = app.wait("return " + PAGE + ".P.state.settings.budgetAlertDay", what="the alert day")
        self.assertEqual(day, rep["days"][-1]["day"])
        self.check_usage()
        app.wait("return " + PAGE + ".activity.items.some(a => a.text.startsWith(\"Today's Claude usage passed\"))", what="the alert")
        alerts = app.run("return " + PAGE + ".activity.items.filter(a => a.text.startsWith(\"Today's Claude usage passed\"))"
                         ".map(a => [a.kind, a.text, a.session]);")
        passed = f"Today's Claude usage passed $0.01: {dollars(rep['today'])} so far"
        if row.get("unpriced_models"):
            # What the alert cannot count is said with it.
            self.assertEqual([[a[0], a[2]] for a in alerts], [["needs", None]], alerts)
            self.assertTrue(alerts[0][1].startswith(passed + ". The budget alert cannot count 1 session today on "), alerts)
            for model in row["unpriced_models"]:
                self.assertIn(model, alerts[0][1])
        else:
            self.assertEqual(alerts, [["needs", passed, None]])
        sent = self.wait_notice("Today's Claude usage passed $0.01")
        if sent:
            self.assertTrue(sent["body"].startswith(f"{dollars(rep['today'])} so far today (at API prices)."), sent["body"])
            if not row.get("unpriced_models"):
                self.assertEqual(sent["body"], f"{dollars(rep['today'])} so far today (at API prices). Open Usage for the breakdown.")
        app.run("delete " + PAGE + ".P.state.settings.dailyBudget; return 1;")

    def test_4_a_quote_composed_and_sent_reaches_claude(self):
        app, sid = self.app, self.session
        # Selecting the past session resumed it in a console.
        self.select_past()
        try:
            app.wait_status(sid, ["idle"], timeout=60)
            app.wait_screen(sid, "❯", timeout=60)
        except AssertionError as e:
            self.fail_with_log(e)
        time.sleep(1.0)  # Claude Code takes keys a moment after it draws its prompt
        # A selection in the console: the pill's Quote in reply opens the box with it quoted.
        # Claude Code's screen names the folder: a word of it is selected.
        find = ("const b = " + PAGE + ".P.consoles.get(arguments[0]).term.buffer.active;"
                "for (let y = b.length - 1; y >= 0; y--) { const t = b.getLine(y).translateToString(true);"
                " const at = t.indexOf('harbour'); if (at >= 0) return [y, at]; } return null;")
        line = app.wait(find, sid, what="the folder's name on the screen")
        app.run("const t = " + PAGE + ".P.consoles.get(arguments[0]).term; t.select(arguments[2], arguments[1], 7); return 1;",
                sid, line[0], line[1])
        app.wait("return !document.getElementById('quotePill').classList.contains('hidden')", what="the selection pill")
        selected = app.run("return " + PAGE + ".P.consoles.get(arguments[0]).term.getSelection()", sid)
        app.click("pillQuote")
        app.wait("return !document.getElementById('compose').classList.contains('hidden')", what="the compose box")
        draft = app.run("return document.getElementById('composeText').value")
        self.assertEqual(draft, "> " + selected.rstrip() + "\n")
        self.assertEqual(app.run("return document.activeElement && document.activeElement.id"), "composeText")

        # Text another program copied: "Quote clipboard", clicked, adds it as a second quote.
        owner = ClipboardOwner(self.desktop.env["DISPLAY"], "Gulls over the harbour wall")
        self.addCleanup(owner.close)
        button = app.driver.s("POST", "/element", {"using": "css selector", "value": "#composeQuoteClip"})
        app.driver.s("POST", "/element/%s/click" % next(iter(button.values())), {})
        app.wait("return document.getElementById('composeText').value.includes('Gulls')"
                 " || /^(Could not read|The clipboard)/.test(document.getElementById('composeHint').textContent)",
                 what="the clipboard read")
        self.assertEqual(app.run("return document.getElementById('composeText').value"),
                         draft.rstrip() + "\n\n> Gulls over the harbour wall\n")

        # Typed words join the quote; Ctrl+Enter sends it all and Claude answers.
        self.model.script(text("Quoted and understood."))
        app.run("const t = document.getElementById('composeText'); t.value += 'Which gulls?';"
                "t.dispatchEvent(new Event('input')); return 1;")
        app.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": ENTER},
            {"type": "keyUp", "value": ENTER}, {"type": "keyUp", "value": "\ue009"}]}]})
        try:
            app.wait_screen(sid, "Quoted and understood.", timeout=60)
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertTrue(app.run("return document.getElementById('compose').classList.contains('hidden')"))
        self.assertEqual(app.run("return " + PAGE + ".compose.drafts.get(arguments[0])", sid), "")
        asked = [str(r) for r in self.model.conversation_requests()]
        self.assertTrue(any("Which gulls?" in r and selected.strip() in r and "Gulls over the harbour wall" in r for r in asked),
                        "the quotes and the words reached the model")
        app.wait_status(sid, ["idle", "done"])

    def test_5_a_turn_past_the_tool_limit_is_interrupted(self):
        app, sid = self.app, self.session
        app.run("const s = " + PAGE + ".P.state.settings; s.guardTools = 2; s.guardStop = true; return 1;")
        dot = os.path.join(self.project, "dot.png")
        tide = os.path.join(self.project, "src", "tide.txt")
        self.model.script(
            tool_use("Read", {"file_path": tide}),
            tool_use("Read", {"file_path": dot}),
            tool_use("Read", {"file_path": tide}),
            text("Read them all."),
        )
        app.type_keys(sid, "read the tide" + ENTER)
        reason = "this turn has made 2 tool calls (limit 2)"
        try:
            app.wait("return " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]).runaway === arguments[1]",
                     sid, reason, timeout=60, what="the runaway mark")
            # Claude Code's full-screen view owns every cell of its screen: the guard's line is
            # shown over the console, not written in among Claude Code's cells.
            note = app.wait("return " + NOTE_TEXT, sid, what="the guard's line over the console")
        except AssertionError as e:
            self.fail_with_log(e)
        self.assertEqual(note, f"runaway guard: {reason} - interrupted (Esc). Change the limits in Settings, Notifications.")
        # A person reads all of it at the default and the smallest size in both themes, also
        # with the find bar open over the console.
        faults = looked_at(app.driver, "console-note")
        app.run(PAGE + ".openFind(); return 1;")
        faults += looked_at(app.driver, "console-note-find")
        app.run("document.getElementById('findClose').click(); return 1;")
        self.assertEqual(faults, [], "\n".join(faults))
        entries = app.run("return " + PAGE + ".activity.items.filter(a => a.text.includes('may be running away')).map(a => [a.kind, a.text]);")
        name = app.run("const r = " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]); return r.name || r.autoTitle;", sid)
        self.assertEqual(entries, [["needs", f"{name} may be running away: {reason} - interrupted"]])
        self.sandbox.wait_logged(f"guard {sid[:8]} tripped (interrupted)")
        sent = self.wait_notice(f"{name} may be running away")
        if sent:
            self.assertEqual(sent["body"], f"{reason}. It was interrupted.")
        app.wait("return [...document.querySelectorAll('#activeList .sess .l2')].some(e => e.textContent.includes(arguments[0]))",
                 "runaway? " + reason, what="the warning in the row")
        # The interrupted turn leaves Claude Code at its prompt (no hook says so), drawn where
        # it draws it, and its screen holds none of the guard's words (a line written in among
        # its cells is drawn over only in part).
        try:
            app.ready_for_keys(sid)
        except AssertionError as e:
            self.fail_with_log(e)
        screen, words = app.run(SCREEN, sid), note.split()
        for i in range(len(words) - 2):
            self.assertNotIn(" ".join(words[i:i + 3]), screen)
        # The replies the interrupted turn did not ask for are not the next prompt's.
        self.model.clear()


    def test_6_shift_enter_gives_claude_code_a_new_line_and_enter_sends_both_lines(self):
        app, sid = self.app, self.session
        app.run("const s = " + PAGE + ".P.state.settings; s.guardTools = 0; s.guardStop = false; return 1;")
        try:
            app.ready_for_keys(sid)
        except AssertionError as e:
            self.fail_with_log(e)
        app.type_keys(sid, "first line")
        # The guard's line over the console goes once the person types there.
        app.wait("return " + NOTE_TEXT + " === null", sid, what="the guard's line gone")
        app.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue008"}, {"type": "keyDown", "value": ENTER},
            {"type": "keyUp", "value": ENTER}, {"type": "keyUp", "value": "\ue008"}]}]})
        # A new line at the prompt, nothing sent: the second line goes on the prompt's next row.
        app.type_keys(sid, "second line")
        app.wait_screen(sid, "second line")
        self.assertFalse(any("second line" in str(r) for r in self.model.conversation_requests()))
        app.type_keys(sid, ENTER)
        deadline = time.time() + 60
        while time.time() < deadline:
            asked = [str(r) for r in self.model.conversation_requests()]
            if any("first line\\nsecond line" in r or "first line\nsecond line" in r for r in asked):
                break
            time.sleep(0.2)
        else:
            self.fail_with_log(AssertionError("one prompt of two lines did not reach the model\n" + app.screen_tail(sid)))


    def test_7_manual_mode_reads_as_the_default_mode_in_the_header(self):
        app, sid = self.app, self.session
        try:
            app.ready_for_keys(sid)
        except AssertionError as e:
            self.fail_with_log(e)
        mode = "return " + PAGE + ".P.state.sessions.find(s => s.id === arguments[0]).permMode"
        pill = "return document.getElementById('barState').textContent"
        # Shift+Tab cycles Claude Code's modes: to plan mode first (the pill names it), then on to manual.
        for want, footer in (("plan", "plan mode on"), ("default", "manual mode on")):
            for _ in range(4):
                if app.run(mode, sid) == want:
                    break
                app.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
                    {"type": "keyDown", "value": "\ue008"}, {"type": "keyDown", "value": "\ue004"},
                    {"type": "keyUp", "value": "\ue004"}, {"type": "keyUp", "value": "\ue008"}]}]})
                try:
                    app.wait("return " + mode.replace("return ", "") + " === arguments[1]", sid, want, timeout=5,
                             what="the mode " + want)
                except AssertionError:
                    pass
            app.wait_screen(sid, footer)
            self.assertEqual(app.run(mode, sid), want)
            if want == "plan":
                app.wait(pill + ".endsWith(', plan')", what="the pill naming plan mode")
        app.wait("return !" + pill.replace("return ", "") + ".includes(',')", what="the pill without a mode word")
        self.assertEqual(app.run(pill), "ready")


if __name__ == "__main__":
    unittest.main()
