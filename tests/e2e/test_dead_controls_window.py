"""No control on the main page is dead (the real program under Xvfb, driven through WebKitGTK's
WebDriver, with a stand-in claude in a console): every visible button and menu item of the rail,
the header bar, the More menu, the Run menu and each side panel is clicked in turn, and each must
change something the person can see or ask the core for something; a control that does nothing
must be hidden. Every action of Find Action is run the same way."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btdesktop import x_press  # noqa: E402
from btwindow import PAGE, WindowTest, wait  # noqa: E402

# What the person could notice: open dialogs, what shows and where, the banner, the focus, the
# stored state, the rail, and every command or shell operation the page asked for. The consoles'
# own drawing is left out (a cursor blinks by itself).
INSTALL = r"""
window.__asked = window.__asked || [];
window.__bt_tap = (cmd) => window.__asked.push(cmd);
window.__bt_shell_tap = (op, args, real) => {
  window.__asked.push('shell:' + op);
  // A native file dialog or an outside program cannot be driven from here: answer for them.
  if (op === 'dialog:open') return Promise.resolve(null);
  if (op === 'opener:open_url') return Promise.resolve(null);
  return real();
};
window.__sig = () => {
  const P = window.__bt_page.P;
  const parts = ['#panel', '#bar', '#rail', '#inspector', '#compose', '#findBar', '#shelldock', '#browserpane', '#quotePill',
    '#banner', '#empty', '#moreMenu', '#runMenu', '#codeMenu'].map((s) => { const n = document.querySelector(s); return n ? n.outerHTML : ''; });
  for (const v of document.querySelectorAll('main > .view')) parts.push(v.id + ':' + v.className + ':' + v.innerHTML.length);
  parts.push([...document.querySelectorAll('dialog[open]')].map((d) => d.id).join(','));
  parts.push(String(window.__asked.length));
  parts.push(JSON.stringify(P.state));
  parts.push(document.activeElement ? (document.activeElement.id || document.activeElement.tagName) : '');
  parts.push(document.getElementById('app').className);
  return parts.join('\u0001');
};
return 1;
"""

# Candidates in a scope: visible, enabled controls, each with a key that finds it again after a redraw.
CANDIDATES = r"""
const scope = document.querySelector(arguments[0]);
if (!scope) return [];
const shown = (n) => { for (let e = n; e && e !== document.body; e = e.parentElement) {
  const s = getComputedStyle(e); if (s.display === 'none' || s.visibility === 'hidden') return false; } return n.getClientRects().length > 0; };
const nodes = [...scope.querySelectorAll('button, [role=button], summary')].filter((n) => !n.closest('dialog') && shown(n) && !n.disabled);
const seen = {};
return nodes.map((n) => {
  const base = n.id ? '#' + n.id : (n.dataset.more ? 'more:' + n.dataset.more : (n.textContent.trim() || n.title || n.getAttribute('aria-label') || n.className));
  seen[base] = (seen[base] || 0) + 1;
  return base + '|' + seen[base];
});
"""

CLICK = r"""
const want = arguments[1];
const scope = document.querySelector(arguments[0]);
const shown = (n) => { for (let e = n; e && e !== document.body; e = e.parentElement) {
  const s = getComputedStyle(e); if (s.display === 'none' || s.visibility === 'hidden') return false; } return n.getClientRects().length > 0; };
const nodes = [...scope.querySelectorAll('button, [role=button], summary')].filter((n) => !n.closest('dialog') && shown(n) && !n.disabled);
const seen = {};
for (const n of nodes) {
  const base = n.id ? '#' + n.id : (n.dataset.more ? 'more:' + n.dataset.more : (n.textContent.trim() || n.title || n.getAttribute('aria-label') || n.className));
  seen[base] = (seen[base] || 0) + 1;
  if (base + '|' + seen[base] === want) { window.__before = window.__sig(); n.click(); return true; }
}
return false;
"""

RESTORE = r"""
for (const d of document.querySelectorAll('dialog[open]')) d.close();
for (const m of document.querySelectorAll('.menu')) m.classList.add('hidden');
document.getElementById('findBar').classList.add('hidden');
window.__bt_page.closeAllViews();
const id = arguments[0];
if (window.__bt_page.P.state.sessions.some((s) => s.id === id)) window.__bt_page.select(id);
return 1;
"""


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.org", *args], cwd=cwd, check=True, capture_output=True)


class NoDeadControl(WindowTest):
    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("quay")
        with open(os.path.join(cls.project, "README.md"), "w") as f:
            f.write("# Quay\n")
        git(cls.project, "init", "-q", "-b", "main")
        git(cls.project, "add", ".")
        git(cls.project, "commit", "-qm", "first")
        with open(os.path.join(cls.project, "notes.md"), "w") as f:
            f.write("changed\n")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.run("window.__bt_page.P.state.roots = [arguments[0]]; return 1;", cls.project)
        cls.app.run(PAGE + ".createSessions({folder: arguments[0], name: 'quay'}); return 1;", cls.project)
        cls.sid = wait(cls.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'quay'); return r && r.running && r.id;",
                       what="the session")
        # The stand-in sends no hook events; the session is taken as waiting for a prompt.
        cls.app.run(PAGE + ".P.state.sessions.find(s => s.id === arguments[0]).status = 'idle'; " + PAGE + ".redraw(); return 1;", cls.sid)
        cls.app.run(INSTALL)

    def reacts(self, timeout=4):
        """Whether the page changed since the click, waiting for the change up to the timeout."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.app.run("return window.__sig() !== window.__before"):
                return True
            time.sleep(0.05)
        return False

    def settle(self, timeout=5):
        """Waits until what was set going before the click has finished: the page unchanged over three looks."""
        deadline = time.time() + timeout
        last, same = None, 0
        while time.time() < deadline and same < 3:
            sig = self.app.run("return window.__sig()")
            same = same + 1 if sig == last else 0
            last = sig
            time.sleep(0.1)

    def walk(self, scope, prepare, skip=()):
        """Clicks every control of a scope; answers the keys of those that did nothing."""
        self.app.run(RESTORE, self.sid)
        self.settle()
        prepare()
        keys = [k for k in self.app.run(CANDIDATES, scope) if k.split("|")[0] not in skip]
        dead = []
        for key in keys:
            # Whatever the last click and the restoring set going ends first; a menu is opened
            # only then, so no late redraw closes it before its item is clicked.
            self.app.run(RESTORE, self.sid)
            self.settle()
            prepare()
            if not self.app.run(CLICK, scope, key):
                continue  # gone after the redraw that preparing made: nothing to click
            if not self.reacts():
                dead.append(key)
        self.app.run(RESTORE, self.sid)
        return keys, dead

    def show_panel(self, panel):
        def prepare():
            # Through the rail's own button: not every panel has a Show action.
            shown = ("return !document.getElementById('pane-' + arguments[0]).classList.contains('hidden')"
                     " && !document.getElementById('app').classList.contains('collapsed')")
            if not self.app.run(shown, panel):
                self.app.run("document.querySelector('#rail [data-panel=\"' + arguments[0] + '\"]').click(); return 1;", panel)
            wait(self.app, shown, panel, what="the panel " + panel)
            self.settle()  # what showing the panel loads
        return prepare

    def test_every_default_shortcut_runs_its_action(self):
        self.app.run("window.__ran = []; document.addEventListener('bt-action', (e) => window.__ran.push(e.detail)); return 1;")
        table = self.app.run("return window.__bt_page.actionKeys()")
        self.assertGreaterEqual(len(table), 15)
        names = {"Ctrl": "\ue009", "Shift": "\ue008", "Alt": "\ue00a"}
        wrong = []
        for action, keys in table:
            with self.subTest(action=action, keys=keys):
                self.app.run(RESTORE, self.sid)
                # GTK's input method takes Ctrl+Shift+U in an editable element (the console's input)
                # for typing a character by its code: that one is pressed with the page focused.
                focus = ("document.getElementById('btnNew').focus();" if keys == "Ctrl+Shift+U"
                         else "window.__bt_page.P.consoles.get(arguments[0]).focus();")
                self.app.run(focus + " window.__ran = []; return 1;", self.sid)
                chord = [names.get(k, k.lower()) for k in keys.split("+")]
                down = [{"type": "keyDown", "value": k} for k in chord]
                up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
                self.app.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
                # A chord the window's input method took for itself must not swallow the next ones.
                self.app.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
                    {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
                try:
                    wait(self.app, "return window.__ran.length && window.__ran", timeout=10, what=keys)
                except AssertionError:
                    wrong.append((keys, action, None))
                    continue
                ran = self.app.run("return window.__ran")
                if ran[0] != action:
                    wrong.append((keys, action, ran))
        self.app.run(RESTORE, self.sid)
        self.assertEqual(wrong, [], "shortcuts that did not run their action")

    def test_ctrl_shift_u_typed_in_a_console_passes_the_input_method(self):
        # Pressed through the X server, so GTK's input method sees the chord first, as it does
        # for a person typing in the console.
        table = dict((keys, action) for action, keys in self.app.run("return window.__bt_page.actionKeys()"))
        action = table.get("Ctrl+Shift+U")
        if not action:
            self.skipTest("no action has Ctrl+Shift+U")
        self.app.run(RESTORE, self.sid)
        self.app.run("window.__ran = window.__ran || []; if (!window.__ranHooked) { window.__ranHooked = 1;"
                     " document.addEventListener('bt-action', (e) => window.__ran.push(e.detail)); }"
                     " window.__ran.length = 0; window.__bt_page.P.consoles.get(arguments[0]).focus(); return 1;", self.sid)
        if not x_press(self.desktop.env["DISPLAY"], ("Control_L", "Shift_L", "u")):
            self.skipTest("XTest cannot be loaded here")
        ran = wait(self.app, "return window.__ran.length && window.__ran", timeout=10, what="the chord's action")
        self.assertEqual(ran[0], action)
        self.app.run(RESTORE, self.sid)

    def test_every_button_and_menu_item_of_the_main_page_does_something_or_is_hidden(self):
        walked = {}
        dead = {}
        nothing = lambda: None  # noqa: E731

        def open_more():
            self.app.run("document.getElementById('btnMore').click(); return 1;")
            wait(self.app, "return !document.getElementById('moreMenu').classList.contains('hidden')")

        def open_run():
            self.app.run("document.getElementById('btnRun').click(); return 1;")
            wait(self.app, "return !document.getElementById('runMenu').classList.contains('hidden')")

        # The session's own Close ends it: it is walked last, on its own.
        scopes = [("#bar", nothing, ("#btnClose",)), ("#moreMenu", open_more, ()), ("#runMenu", open_run, ())]
        panels = self.app.run("return [...document.querySelectorAll('#rail [data-panel]')].filter(b => !b.classList.contains('unbuilt')).map(b => b.dataset.panel)")
        self.assertIn("reminders", panels)
        self.assertIn("activity", panels)
        for p in panels:
            scopes.append(("#panel", self.show_panel(p), ()))
        scopes.append(("#rail", nothing, ()))
        for scope, prepare, skip in scopes:
            with self.subTest(scope=scope):
                keys, d = self.walk(scope, prepare, skip)
                walked[scope] = walked.get(scope, 0) + len(keys)
                if d:
                    dead.setdefault(scope, []).extend(d)
        self.assertEqual(dead, {}, "controls that did nothing")
        self.assertGreater(walked["#moreMenu"], 4)
        self.assertGreater(walked["#panel"], 10)

    def test_the_more_menu_stays_open_while_its_session_is_drawn_again(self):
        menu_open = "return !document.getElementById('moreMenu').classList.contains('hidden')"
        self.app.run(RESTORE, self.sid)
        self.settle()
        self.app.run("document.getElementById('btnMore').click(); return 1;")
        wait(self.app, menu_open, what="the More menu")
        # Selecting the session shown draws the page again, as any console's new state does.
        self.app.run("window.__bt_page.select(arguments[0]); return 1;", self.sid)
        self.assertTrue(self.app.run(menu_open), "a redraw for the same session closed its menu")
        self.app.run(RESTORE, self.sid)

    def test_every_action_of_find_action_runs(self):
        ids = self.app.run("return window.__bt_page.actionIds()")
        self.assertIn("palette", ids)
        self.assertIn("remember", ids)
        # Actions that rightly do nothing here: no other session needs the person, the session
        # runs already and is not one of a group of tries.
        idle_here = {"next", "resume", "tries"}
        dead = []
        for action in ids:
            if action in idle_here or action in ("close", "delete", "quit"):
                continue  # the last three are walked below on their own
            with self.subTest(action=action):
                self.app.run(RESTORE, self.sid)
                self.settle()
                self.app.run("window.__before = window.__sig(); window.__bt_page.runAction(arguments[0]); return 1;", action)
                if not self.reacts():
                    dead.append(action)
        self.assertEqual(dead, [], "actions that did nothing")
        for action in ("quit", "delete"):
            self.app.run(RESTORE, self.sid)
            self.app.run("window.__bt_page.runAction(arguments[0]); return 1;", action)
            wait(self.app, "return document.getElementById('dlgConfirm').open", what=action + " asks first")
        self.app.run(RESTORE, self.sid)


    def test_zz_close_ends_the_session_last(self):
        self.app.run(RESTORE, self.sid)
        self.settle()
        self.assertTrue(self.app.run(CLICK, "#bar", "#btnClose|1"))
        wait(self.app, "return !window.__bt_page.P.state.sessions.some(s => s.id === arguments[0])", self.sid, what="the session gone")


if __name__ == "__main__":
    unittest.main()
