"""Search Everywhere, the shortcuts, the session tools, reminders, the Activity timeline and the
feature guide in the real window (the real program under Xvfb, driven through WebKitGTK's
WebDriver), with a stand-in claude in the console: the palette ranks and runs actions and opens on
a double Shift; a shortcut changed in Settings works and the old one does not; a reminder typed
with a date lands in its group, is stored, handed to the calendar and announced when due; the
timeline keeps what happened; the guide fills in the current keys; the rules dialog, README,
snapshot and copied reply answer as they should."""

import datetime
import json
import os
import subprocess
import sys
import time
import unittest
import zoneinfo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btharness import clock_date, test_clock  # noqa: E402
from btwindow import PAGE, WindowTest, wait  # noqa: E402

CTRL, SHIFT, ALT, ESC, ENTER = "\ue009", "\ue008", "\ue00a", "\ue00c", "\ue007"
OPEN = "return document.getElementById(arguments[0]).open"


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.org", *args], cwd=cwd, check=True, capture_output=True)


class PaletteWindow(WindowTest):
    """One program for the file; the tests run in name order on its state."""

    # The program and its page on one clock, a Sunday morning just after Berlin's clocks went
    # back: "Friday 10:00" is the coming Friday whenever the test runs.
    CLOCK = ("2027-10-31 09:30:00", "Europe/Berlin", "en_US.UTF-8")

    @classmethod
    def program_env(cls):
        return cls.clock

    @classmethod
    def prepare(cls):
        cls.clock = test_clock(*cls.CLOCK) or {}
        cls.project = cls.make_folder("harbour")
        with open(os.path.join(cls.project, "README.MD"), "w") as f:
            f.write("# Harbour\n\nWhere the boats sleep.\n")
        with open(os.path.join(cls.project, "CLAUDE.md"), "w") as f:
            f.write("Be brief.\nUse tabs.\nNo emoji.\n")
        git(cls.project, "init", "-q", "-b", "main")
        git(cls.project, "add", ".")
        git(cls.project, "commit", "-qm", "first")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.run_js = staticmethod(cls.app.run)
        cls.app.run("window.__asked = []; window.__bt_tap = (cmd, args) => window.__asked.push([cmd, args]); return 1;")
        cls.app.run(PAGE + ".createSessions({folder: arguments[0], name: 'harbour'}); return 1;", cls.project)
        cls.sid = wait(cls.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'harbour'); return r && r.running && r.id;",
                       what="the session")

    def press(self, *chord):
        down = [{"type": "keyDown", "value": k} for k in chord]
        up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.app.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})

    def focus_console(self):
        self.run_js(PAGE + ".select(arguments[0]); " + PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;", self.sid)

    def close_dialogs(self):
        self.run_js("for (const d of document.querySelectorAll('dialog[open]')) d.close(); return 1;")

    def banner(self, text):
        return wait(self.app, "const b = document.getElementById('banner'); return !b.classList.contains('hidden') && b.textContent.includes(arguments[0]) && b.textContent;",
                    text, what="the banner " + repr(text))

    def type_into(self, node_id, text):
        self.run_js("const i = document.getElementById(arguments[0]); i.value = arguments[1]; i.dispatchEvent(new Event('input')); i.focus(); return 1;",
                    node_id, text)

    def kv(self, name):
        answer = self.app.invoke("kv_load", {"name": name})
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def until(self, get, check, what, timeout=30):
        """Polls get() until check(value) holds; answers the value."""
        deadline = time.time() + timeout
        value = get()
        while not check(value):
            if time.time() > deadline:
                raise AssertionError("timed out waiting for %s; last: %r" % (what, value))
            time.sleep(0.1)
            value = get()
        return value

    # ---- Search Everywhere -------------------------------------------------------------

    def test_1_the_palette_ranks_runs_and_keeps_its_shortcuts_to_itself(self):
        self.focus_console()
        self.press(CTRL, SHIFT, "p")
        wait(self.app, OPEN, "dlgPalette", what="Search Everywhere")
        heads = self.run_js("return [...document.querySelectorAll('#palList .palhead')].map(h => h.textContent)")
        self.assertEqual(heads[0], "Sessions")
        self.assertNotIn("Actions", heads, "no actions without a query")
        self.type_into("palInput", "> git log")
        first = wait(self.app, "const r = document.querySelector('#palList .palrow.sel'); return r && [r.querySelector('.nm').textContent, r.querySelector('kbd') && r.querySelector('kbd').textContent]")
        self.assertEqual(first, ["Git log of this repository", "Ctrl+Shift+L"])
        # Another shortcut does nothing while the palette is open; Find Action switches it.
        self.press(CTRL, SHIFT, "n")
        self.press(CTRL, SHIFT, "a")
        wait(self.app, "return document.getElementById('palInput').value === '> '", what="Find Action")
        self.assertFalse(self.run_js(OPEN, "dlgNew"))
        # Two characters start no conversation search; three do.
        self.run_js("window.__asked = []; return 1;")
        self.type_into("palInput", "ha")
        self.type_into("palInput", "har")
        wait(self.app, "return window.__asked.some(([c, a]) => c === 'transcript_search' && a.query === 'har' && a.limit === 8)",
             what="the conversation search")
        self.assertEqual([a for a in self.run_js("return window.__asked") if a[0] == "transcript_search" and a[1]["query"] == "ha"], [])
        # Enter runs the selected action: the Activity panel shows.
        self.type_into("palInput", "> show activity")
        wait(self.app, "const r = document.querySelector('#palList .palrow.sel .nm'); return r && r.textContent === 'Show Activity'")
        self.press(ENTER)
        wait(self.app, "return !document.getElementById('dlgPalette').open && " + PAGE + ".P.state.ui.panel === 'activity'",
             what="the Activity panel")
        # Shift twice opens it too; Esc closes it.
        self.focus_console()
        self.app.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": SHIFT}, {"type": "keyUp", "value": SHIFT},
            {"type": "keyDown", "value": SHIFT}, {"type": "keyUp", "value": SHIFT}]}]})
        wait(self.app, OPEN, "dlgPalette", what="Search Everywhere after Shift, Shift")
        self.press(ESC)
        wait(self.app, "return !document.getElementById('dlgPalette').open")

    def test_2_a_session_chosen_in_the_palette_is_selected(self):
        self.run_js(PAGE + ".palette.open(false); return 1;")
        self.type_into("palInput", "harbour")
        wait(self.app, "const r = document.querySelector('#palList .palrow.sel'); return r && r.dataset.kind === 'session'")
        self.run_js("document.querySelector('#palList .palrow.sel').click(); return 1;")
        wait(self.app, "return !document.getElementById('dlgPalette').open && " + PAGE + ".P.state.activeId === arguments[0]", self.sid)

    # ---- shortcuts ----------------------------------------------------------------------

    def keyrow(self, action):
        return self.run_js(
            "const r = document.querySelector('#keymapList [data-action=\"' + arguments[0] + '\"]');"
            "return r && { keys: r.querySelector('kbd').textContent, changed: !!r.querySelector('.tag'),"
            " second: r.querySelector('[data-k=second]').textContent, capturing: r.classList.contains('capturing') };", action)

    def click_key(self, action, which):
        self.run_js("document.querySelector('#keymapList [data-action=\"' + arguments[0] + '\"] [data-k=' + arguments[1] + ']').click(); return 1;",
                    action, which)

    def test_3_a_shortcut_changed_in_settings_works_and_the_old_one_does_not(self):
        self.run_js(PAGE + ".runAction('keymap'); return 1;")
        wait(self.app, "return document.getElementById('dlgSettings').open && document.querySelector('#setTabs [aria-selected=true]').dataset.tab === 'shortcuts'",
             what="Settings at Shortcuts")
        self.assertEqual(self.keyrow("new"), {"keys": "Ctrl+Shift+N", "changed": False, "second": "Remove", "capturing": False})
        self.click_key("new", "change")
        wait(self.app, "return document.querySelector('#keymapList .capturing kbd').textContent === 'press the keys...'")
        self.press(CTRL, "k")
        wait(self.app, "return document.getElementById('keymapErr').textContent.startsWith('Use Ctrl+Shift, Alt or a function key')")
        self.press(CTRL, SHIFT, "p")
        wait(self.app, "return document.getElementById('keymapErr').textContent === arguments[0]",
             'Ctrl+Shift+P is already used by "Search Everywhere". Change or remove that one first.')
        self.press(ALT, "n")
        wait(self.app, "const r = document.querySelector('#keymapList [data-action=new] kbd'); return r && r.textContent === 'Alt+N'")
        self.assertEqual(self.keyrow("new"), {"keys": "Alt+N", "changed": True, "second": "Reset", "capturing": False})
        self.assertEqual(self.run_js("return " + PAGE + ".P.state.settings.keymap"), {"new": "Alt+N"})
        self.assertEqual(self.run_js("return document.getElementById('newKeys').textContent"), "Alt+N")
        # Escape while capturing cancels the capture and keeps the dialog.
        self.click_key("snapshot", "change")
        self.press(ESC)
        wait(self.app, "return !document.querySelector('#keymapList .capturing')")
        self.assertTrue(self.run_js(OPEN, "dlgSettings"))
        self.close_dialogs()
        # The new keys open the dialog; the old ones no longer do (History after them proves they were seen).
        self.focus_console()
        self.press(CTRL, SHIFT, "n")
        self.press(CTRL, SHIFT, "h")
        wait(self.app, OPEN, "dlgHistory", what="History")
        self.assertFalse(self.run_js(OPEN, "dlgNew"))
        self.close_dialogs()
        self.focus_console()
        self.press(ALT, "n")
        wait(self.app, OPEN, "dlgNew", what="New session by Alt+N")
        self.close_dialogs()
        # Removing, then the default again, drops the override.
        self.run_js(PAGE + ".openSettings('shortcuts'); return 1;")
        wait(self.app, "return !!document.querySelector('#keymapList [data-action=new]')")
        self.click_key("new", "second")  # Reset
        wait(self.app, "return document.querySelector('#keymapList [data-action=new] kbd').textContent === 'Ctrl+Shift+N'")
        self.click_key("new", "second")  # Remove
        wait(self.app, "return document.querySelector('#keymapList [data-action=new] kbd').textContent === 'none'")
        self.assertEqual(self.run_js("return " + PAGE + ".P.state.settings.keymap"), {"new": ""})
        self.click_key("new", "change")
        self.press(CTRL, SHIFT, "n")
        wait(self.app, "return document.querySelector('#keymapList [data-action=new] kbd').textContent === 'Ctrl+Shift+N'")
        self.assertIsNone(self.run_js("return " + PAGE + ".P.state.settings.keymap || null"))
        # The History button's tooltip names History's keys as they stand.
        title = "return document.getElementById('btnHistory').title === arguments[0]"
        self.assertTrue(self.run_js(title, "History - resume a past session (Ctrl+Shift+H)"))
        self.click_key("history", "second")  # Remove
        wait(self.app, title, "History - resume a past session", what="History's tooltip without keys")
        self.click_key("history", "change")
        self.press(ALT, "h")
        wait(self.app, title, "History - resume a past session (Alt+H)", what="History's tooltip with Alt+H")
        self.click_key("history", "second")  # Reset
        wait(self.app, title, "History - resume a past session (Ctrl+Shift+H)", what="History's tooltip back")
        self.assertIsNone(self.run_js("return " + PAGE + ".P.state.settings.keymap || null"))
        self.type_into("keymapFilter", "zzz")
        self.assertEqual(self.run_js("return document.getElementById('keymapList').textContent"), "No command matches.")
        self.type_into("keymapFilter", "")
        self.close_dialogs()

    # ---- session tools -------------------------------------------------------------------

    def test_4_rules_readme_snapshot_and_the_last_reply(self):
        self.run_js(PAGE + ".select(arguments[0]); " + PAGE + ".runAction('rules'); return 1;", self.sid)
        info = wait(self.app, "const i = document.getElementById('rulesInfo'); return i && i.textContent")
        self.assertEqual(info, "Claude loads these for sessions in %s. Open one to read or edit it." % self.project)
        rows = self.run_js("return [...document.querySelectorAll('#rulesList .rulerow')].map(r => [r.querySelector('.nm').textContent, r.querySelector('.hint').textContent, r.title])")
        self.assertIn(os.path.join(self.project, "CLAUDE.md"), [r[2] for r in rows])
        self.assertIn("3 lines", [r[1] for r in rows if r[2].endswith("harbour/CLAUDE.md")])
        self.run_js("document.querySelector('#dlgRules [data-tab=skills]').click(); return 1;")
        wait(self.app, "return document.getElementById('rulesInfo').textContent === arguments[0]",
             "No skills, commands or agents are set up for %s." % self.project)
        self.close_dialogs()
        self.run_js(PAGE + ".runAction('copyReply'); return 1;")
        self.banner("Claude has not replied in this session yet.")
        self.run_js(PAGE + ".runAction('readme'); return 1;")
        wait(self.app, "const v = document.getElementById('docview'); return !v.classList.contains('hidden') && v.textContent.includes('Where the boats sleep')",
             what="the README in the document view")
        self.run_js(PAGE + ".select(arguments[0]); " + PAGE + ".runAction('snapshot'); return 1;", self.sid)
        wait(self.app, OPEN, "dlgText", what="the snapshot's name")
        self.assertEqual(self.run_js("return document.getElementById('textTitle').textContent"), "Save a snapshot")
        self.run_js("document.getElementById('textInput').value = 'before the storm'; document.querySelector('#dlgText button[value=ok]').click(); return 1;")
        self.banner('Saved the snapshot "before the storm". Find it under Local history.')

    def test_5_the_repository_of_the_moment_says_why_not(self):
        elsewhere = os.path.realpath(os.path.join(self.sandbox.root, "loose"))
        os.makedirs(elsewhere, exist_ok=True)
        self.run_js(PAGE + ".P.state.sessions.find(s => s.id === arguments[0]).cwd = arguments[1]; " + PAGE + ".runAction('gitlog'); return 1;",
                    self.sid, elsewhere)
        self.banner("%s is not inside a git repository." % elsewhere)
        self.run_js(PAGE + ".P.state.sessions.find(s => s.id === arguments[0]).cwd = arguments[1]; return 1;", self.sid, self.project)
        # Show in code: outside any repository and the session's folder, it says so; inside, the code view opens there.
        self.run_js(PAGE + ".showInCode(arguments[0]); return 1;", os.path.join(elsewhere, "notes.txt"))
        self.banner("That file is not inside a repository or the session's folder.")
        self.run_js(PAGE + ".showInCode(arguments[0]); return 1;", os.path.join(self.project, "CLAUDE.md"))
        wait(self.app, "return !document.getElementById('codeview').classList.contains('hidden') && " + PAGE + ".codeView.currentRoot() === arguments[0]",
             self.project, what="the code view at the repository")
        self.run_js(PAGE + ".closeAllViews(); return 1;")

    # ---- reminders -------------------------------------------------------------------------

    def test_6_a_reminder_with_a_date_is_grouped_stored_handed_to_the_calendar_and_announced(self):
        self.run_js(PAGE + ".runAction('panel-reminders'); return 1;")
        self.type_into("remQuick", "call the dentist Friday 10:00")
        hint = wait(self.app, "return document.getElementById('remQuickHint').textContent")
        self.assertIn("from \u201cFriday \u2026 10:00\u201d", hint)
        self.press(ENTER)
        wait(self.app, "return [...document.querySelectorAll('#remList .remtext')].some(t => t.textContent === 'call the dentist Friday 10:00')",
             what="the reminder in the list")
        self.assertEqual(self.run_js("return document.getElementById('remQuick').value"), "")
        group = self.run_js("const r = [...document.querySelectorAll('#remList > *')]; let head = '';"
                            "for (const n of r) { if (n.classList.contains('head')) head = n.firstChild.textContent.trim();"
                            " if (n.querySelector && n.querySelector('.remtext')) return head; } return null;")
        self.assertEqual(group, "Coming up")
        stored = self.until(lambda: self.kv("reminders"), lambda v: bool(v and v.get("items")), "the stored reminders")
        self.assertEqual(stored["version"], 1)
        item = stored["items"][0]
        today = datetime.date.fromisoformat(clock_date(self.clock))
        friday = today + datetime.timedelta(days=((4 - today.weekday()) % 7) or 7)
        due = datetime.datetime.fromtimestamp(item["due"] / 1000, zoneinfo.ZoneInfo(self.clock["TZ"]) if self.clock else None)
        self.assertEqual((due.date(), due.hour, due.minute, item["timed"]), (friday, 10, 0, True))
        # The calendar gets an iCalendar file in the data folder.
        self.run_js("document.querySelector('#remList [data-ra=calendar]').click(); return 1;")
        ics = os.path.join(self.sandbox.data, "calendar", item["id"] + ".ics")
        def read_ics():
            try:
                with open(ics, newline="") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        text = self.until(read_ics, lambda t: t.endswith("END:VCALENDAR\r\n"), "the calendar file")
        self.assertIn("\r\nSUMMARY:call the dentist Friday 10:00\r\n", text)
        self.assertIn("\r\nDTSTART:%s100000\r\n" % friday.strftime("%Y%m%dT"), text)
        # A reminder that came due is announced once.
        past = {"version": 1, "items": [{"id": "rpast1", "text": "feed the gulls", "due": 1000, "timed": True, "done": False, "created": 5}]}
        self.assertIn("ok", self.app.invoke("kv_save", {"name": "reminders", "value": past}))
        self.run_js(PAGE + ".reminders.reload(); return 1;")
        got = self.until(lambda: self.kv("reminders")["items"], lambda v: bool(v and v[0].get("fired")), "the notice given")
        self.assertTrue(got[0].get("fired"))
        self.sandbox.wait_logged("reminders: 1 due")
        badge = self.run_js("const b = document.getElementById('badge-reminders'); return [b.textContent, b.className]")
        self.assertEqual(badge, ["1", "badge needs"])
        # Done, then undone through Delete's Undo.
        self.run_js("document.querySelector('#remList .remcheck').click(); return 1;")
        wait(self.app, "return document.getElementById('remCount').textContent === 'none open'")
        self.run_js("document.querySelector('#remList [data-bucket=done]').click(); return 1;")
        self.run_js("document.querySelector('#remList [data-ra=delete]').click(); return 1;")
        wait(self.app, "const u = document.querySelector('#remList .remundo'); return u && u.textContent.includes('feed the gulls')")
        self.run_js("document.querySelector('#remList .remundo button').click(); return 1;")
        wait(self.app, "return [...document.querySelectorAll('#remList .remtext')].some(t => t.textContent === 'feed the gulls')")

    def test_7_the_remember_dialog_keeps_a_selection_with_its_session(self):
        self.run_js(PAGE + ".remember('  \u25cf Renew the mooring\\n   on 3 May', {id: arguments[0], name: 'harbour'}); return 1;", self.sid)
        wait(self.app, OPEN, "dlgRemember")
        seen = self.run_js("return { text: document.getElementById('remText').value, date: document.getElementById('remDate').value,"
                           " time: document.getElementById('remTime').value, help: document.getElementById('remHelp').textContent };")
        self.assertEqual(seen["text"], "Renew the mooring\n on 3 May")  # the common indent and the bullet go
        self.assertTrue(seen["date"].endswith("-05-03"), seen)
        self.assertEqual(seen["time"], "")
        self.assertTrue(seen["help"].startswith("No time: you are reminded at 09:00. In "), seen)
        self.run_js("document.getElementById('remSave').click(); return 1;")
        self.banner("Reminder set: ")
        row = wait(self.app, "const r = [...document.querySelectorAll('#remList .rem')].find(n => n.querySelector('.remtext').textContent.startsWith('Renew'));"
                   "return r && r.querySelector('.remfrom') && r.querySelector('.remfrom').textContent")
        self.assertEqual(row, "harbour")

    # ---- activity ---------------------------------------------------------------------------

    def test_8_the_timeline_keeps_what_happened(self):
        self.run_js(PAGE + ".runAction('panel-active'); " + PAGE + ".activity.clear(); return 1;")
        self.run_js(PAGE + ".activity.add('needs', 'api needs you: allow Bash?', '/w/api', ''); return 1;")
        wait(self.app, "return document.getElementById('badge-activity').textContent === '1'", what="the Activity badge")
        self.run_js(PAGE + ".runAction('panel-activity'); return 1;")
        rows = wait(self.app, "const r = [...document.querySelectorAll('#activityList .act')]; return r.length && r.map(n => [n.className, n.querySelector('.tx').textContent, n.title])")
        self.assertEqual(rows[0], ["act k-needs new", "api needs you: allow Bash?", "/w/api"])
        wait(self.app, "return document.getElementById('badge-activity').classList.contains('hidden')", what="the badge gone once seen")
        # An earlier save (made before the clear) may still be the stored one: wait for this content.
        stored = self.until(lambda: self.kv("activity"),
                            lambda v: bool(v and [e.get("text") for e in v.get("items", [])] == ["api needs you: allow Bash?"]),
                            "the stored timeline")
        self.assertEqual([e["text"] for e in stored["items"]], ["api needs you: allow Bash?"])
        self.run_js("[...document.querySelectorAll('#panelActions button')].find(b => b.textContent === 'Clear').click(); return 1;")
        wait(self.app, "return document.getElementById('activityList').textContent.startsWith('Nothing yet.')")

    # ---- guide and what's new -----------------------------------------------------------------

    def test_9_the_guide_fills_in_keys_and_panels_and_whats_new_opens_it(self):
        self.run_js(PAGE + ".runAction('guide'); return 1;")
        wait(self.app, "return document.querySelectorAll('#guideList h4').length === 18", what="the guide's areas")
        heads = self.run_js("return [...document.querySelectorAll('#guideList h4')].map(h => h.textContent)")
        self.assertEqual(heads[6], "Git panel (Alt+3)")
        self.type_into("guideFilter", "search everywhere")
        first = wait(self.app, "const e = document.querySelector('#guideList .guideentry'); return e && e.textContent")
        self.assertTrue(first.startswith("Search Everywhere - Search panel (Alt+7) and Search Everywhere"), first)
        self.assertIn("Press Shift twice, or Ctrl+Shift+P.", first)
        self.type_into("guideFilter", "zebra")
        wait(self.app, "return document.getElementById('guideList').textContent === arguments[0]",
             'Nothing in the guide matches "zebra". Try one word, like revert, shelve or budget.')
        self.run_js("document.querySelector('#setTabs [data-tab=general]').click(); document.getElementById('setWhatsNew').click(); return 1;")
        title = wait(self.app, "return document.getElementById('dlgWhatsNew').open && document.getElementById('wnTitle').textContent")
        self.assertTrue(title.startswith("What's new in Brambletide "), title)
        self.run_js("document.getElementById('wnGuide').click(); return 1;")
        wait(self.app, "return !document.getElementById('dlgWhatsNew').open && document.querySelector('#setTabs [aria-selected=true]').dataset.tab === 'guide'")
        self.close_dialogs()
        self.assertEqual(self.run_js("return " + PAGE + ".P.state.settings.seenVersion"), self.run_js("return " + PAGE + ".P.info.version"))

    # ---- the first moments of the page -------------------------------------------------------

    def as_soon_as_loaded(self, script, timeout=30):
        """The script's first truthy answer on the page being loaded; it is asked again at once
        while the window is between pages."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                value = self.run_js(script)
            except RuntimeError:
                value = None
            if value:
                return value
            time.sleep(0.002)
        raise AssertionError("the page did not load again")

    def test_9b_a_click_and_an_action_made_as_the_page_loads_are_not_lost(self):
        """The views come in after the first screen is drawn; a person quicker than that still
        gets the view they asked for."""
        early = []
        for start, shown in (
            ("document.getElementById('btnCode').click();",
             "return !document.getElementById('codeview').classList.contains('hidden') && " + PAGE + ".codeView.currentRoot() === arguments[0]"),
            (PAGE + ".runAction('gitlog');",
             "return !document.getElementById('gitview').classList.contains('hidden') && " + PAGE + ".gitView.repo === arguments[0]"),
        ):
            with self.subTest(start=start):
                self.run_js(PAGE + ".closeAllViews(); " + PAGE + ".select(arguments[0]); return " + PAGE + ".saveNow().then(() => 1);", self.sid)
                self.run_js("window.__before_reload = 1; setTimeout(() => location.reload(), 0); return 1;")
                # As soon as the new page has its controls: the views may not be bound yet.
                early.append(self.as_soon_as_loaded("if (window.__before_reload || !document.getElementById('btnCode') || !" + PAGE + ".runAction) return null;"
                                                    " const bound = !!" + PAGE + ".codeView; " + start + " return bound ? 'bound' : 'early';"))
                wait(self.app, shown, self.project, what="the view asked for as the page loaded")
        # The new page has no tap: give it back for whatever runs after.
        self.run_js(PAGE + ".closeAllViews(); window.__asked = []; window.__bt_tap = (cmd, args) => window.__asked.push([cmd, args]); return 1;")
        print("  (asked before the views were bound: %s)" % early, file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
