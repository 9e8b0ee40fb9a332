"""The window as a person sees it: the real program under Xvfb with the real Claude Code in a
console, talking to the scripted model server.

Folding the side panel: every full view, and the working area with its console, fills the width
right of the rail when the panel is folded, and the width right of the panel when it is shown;
the console's columns are what fitting gives for that width.

Every view and dialog at the default size and at the smallest window, in a dark and a light
theme: nothing overflows its dialog, panel or view sideways, and no text field is squeezed to
nothing. A picture of each is saved under the build folder (screenshots/looks/); BT_DOCS=<folder> also writes
the README's pictures there."""

import json
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
from btwindow import ENTER, PAGE, WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, text, tool_use  # noqa: E402
from test_jobs import job_input  # noqa: E402
from test_turns import git, make_repo  # noqa: E402

BUILD = os.environ.get("BT_BUILD", os.path.join(HERE, "..", "..", "build"))
LOOKS = os.path.join(BUILD, "screenshots", "looks")
SIZES = [(1320, 840), (760, 480)]
THEMES = ["signal-dark", "signal-light"]

# The boxes of the main area's parts, in CSS pixels.
BOXES = r"""
const w = (s) => { const n = document.querySelector(s); if (!n) return 0; const r = n.getBoundingClientRect(); return r.width; };
const view = arguments[0] ? document.getElementById(arguments[0]) : document.getElementById('work');
const shown = view && !view.classList.contains('hidden') && view.getClientRects().length > 0;
return { window: window.innerWidth, rail: w('#rail'), panel: w('#panel'), splitter: w('#splitter'),
         view: shown ? view.getBoundingClientRect().width : -1,
         folded: document.getElementById('app').classList.contains('collapsed') };
"""

# The active console's columns, and what its fitting gives for the box it has now.
COLUMNS = r"""
const c = window.__bt_page.P.consoles.get(arguments[0]);
if (!c || !c.term || !c.fit) return null;
const want = c.fit.proposeDimensions();
if (!want) return null;
return { cols: c.term.cols, fits: want.cols, width: c.term.element.parentElement.clientWidth };
"""

# What does not fit sideways in the open dialogs, the shown panel and the shown view: a box
# whose content is wider than itself, a horizontal scroll bar, a text field cut to nothing.
OVERFLOW = r"""
const shown = (n) => { for (let e = n; e && e !== document.body; e = e.parentElement) {
  const s = getComputedStyle(e); if (s.display === 'none' || s.visibility === 'hidden') return false; } return n.getClientRects().length > 0; };
const name = (n) => n.id ? '#' + n.id : n.tagName.toLowerCase() + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '');
const where = (n) => { const out = []; for (let e = n; e && e !== document.body && out.length < 3; e = e.parentElement) out.unshift(name(e)); return out.join(' > '); };
// Text that may scroll sideways on purpose: code, terminals, diffs and the code editor.
const own = (n) => n.closest('pre, code, textarea, .xterm, .cm-editor, .dg, .dgwrap, .gvgraph, .cvcode, .cvblame, .vbDetail, .hvdiff, .gvdiff, .diffbox');
const roots = [...document.querySelectorAll('dialog[open]')];
if (!roots.length) {
  roots.push(...[...document.querySelectorAll('#panel .pane')].filter(shown));
  roots.push(...[...document.querySelectorAll('main > .view')].filter(shown));
}
const faults = [];
for (const root of roots) {
  if (root.scrollWidth > root.clientWidth + 1) faults.push(`${where(root)} is ${root.scrollWidth - root.clientWidth}px wider than its box`);
  for (const n of root.querySelectorAll('*')) {
    if (!shown(n) || own(n)) continue;
    const s = getComputedStyle(n);
    if ((s.overflowX === 'auto' || s.overflowX === 'scroll') && n.scrollWidth > n.clientWidth + 1)
      faults.push(`${where(n)} scrolls sideways by ${n.scrollWidth - n.clientWidth}px`);
    const field = n.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=hidden]), select, textarea');
    if (field && n.getBoundingClientRect().width < 28) faults.push(`${where(n)} is cut to ${Math.round(n.getBoundingClientRect().width)}px`);
  }
}
return faults;
"""


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class TheWindowAsSeen(WindowTest):
    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        cls.repo = os.path.realpath(os.path.join(cls.sandbox.root, "work", "recipes"))
        make_repo(cls.repo)
        with open(os.path.join(cls.repo, "README.md"), "w") as f:
            f.write("# Recipes\n\nA small box of recipes, kept as text files.\n\n- one file per dish\n- plain words\n")
        git(cls.repo, "add", "README.md")
        git(cls.repo, "commit", "-q", "-m", "Say what the project is")
        claude_on_path(cls.sandbox.home, [cls.repo])
        with open(os.path.join(cls.sandbox.home, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash", "Write", "Edit"], "defaultMode": "acceptEdits"}}, f)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.makedirs(LOOKS, exist_ok=True)
        app = cls.app
        app.driver.s("POST", "/window/rect", {"width": 1320, "height": 840})
        app.run(PAGE + ".P.state.roots = [arguments[0]]; return 1;", os.path.dirname(cls.repo))
        cls.sid = app.start_session(cls.repo, "recipes", timeout=90)
        # One real turn: a file written, a file changed, a reply with a summary in Markdown.
        cls.model.script(
            tool_use("Write", {"file_path": os.path.join(cls.repo, "soup.txt"), "content": "Leek soup\n\nleeks, potatoes, stock\n"}),
            tool_use("Edit", {"file_path": os.path.join(cls.repo, "b.txt"), "old_string": "beta", "new_string": "beta and gamma"}),
            text("Added **soup.txt** with a first recipe and named a third step in `b.txt`.\n\n- soup.txt: new\n- b.txt: one line changed"))
        app.type_keys(cls.sid, "add a recipe for leek soup" + ENTER)
        app.wait_screen(cls.sid, "one line changed", timeout=180)
        app.wait_status(cls.sid, ["idle", "done"], timeout=60)
        job = app.driver.invoke("job_save", {"input": job_input(cls.repo, name="Nightly check")})
        cls.job = job.get("ok")
        app.run(PAGE + ".jobs && " + PAGE + ".jobs.load(); return 1;")

    # ---- helpers ----------------------------------------------------------------------------

    def run_js(self, script, *args):
        return self.app.run(script, *args)

    def shot(self, path):
        png = self.app.driver.screenshot_png()
        with open(path, "wb") as f:
            f.write(png)
        return path

    def settle(self):
        """Two frames drawn after the last change, so boxes and pictures show it."""
        self.app.driver.run_async("const done = arguments[arguments.length - 1];"
                                  "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")

    def close_everything(self):
        self.run_js("for (const d of document.querySelectorAll('dialog[open]')) d.close();"
                    "for (const m of document.querySelectorAll('.menu')) m.classList.add('hidden');"
                    "if (" + PAGE + ".shellDock && " + PAGE + ".shellDock.isOpen()) " + PAGE + ".shellDock.close();"
                    + PAGE + ".closeAllViews(); " + PAGE + ".select(arguments[0]); return 1;", self.sid)

    def set_folded(self, folded):
        """Folds or unfolds the side panel the way a person does: the shown panel's rail icon."""
        if self.run_js("return document.getElementById('app').classList.contains('collapsed');") != folded:
            self.run_js("const p = document.querySelector('#rail .railbtn.on') ? document.querySelector('#rail .railbtn.on').dataset.panel"
                        " : (JSON.parse(localStorage.getItem('bt.rail') || 'null') || {}).panel || 'active';"
                        "document.querySelector(`#rail [data-panel=\"${p}\"]`).click(); return 1;")
        self.app.wait("return document.getElementById('app').classList.contains('collapsed') === arguments[0];", folded,
                      what="the panel " + ("folded" if folded else "shown"))
        self.settle()

    def set_theme(self, theme):
        self.run_js(PAGE + ".openSettings('appearance'); return 1;")
        self.app.wait("return document.getElementById('setTheme').options.length > 1", what="the theme list")
        self.run_js("const s = document.getElementById('setTheme'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('change', {bubbles: true})); document.getElementById('dlgSettings').close(); return 1;", theme)
        self.app.wait("return document.documentElement.dataset.theme === arguments[0]", theme, what="the theme " + theme)

    def set_size(self, width, height):
        self.app.driver.s("POST", "/window/rect", {"width": width, "height": height})
        # The window may not go below its smallest size: what counts is the size it took.
        self.app.wait("return Math.abs(window.outerWidth - arguments[0]) <= 40 && Math.abs(window.outerHeight - arguments[1]) <= 60",
                      width, height, what=f"the window at {width}x{height}")
        self.settle()

    # The full views, each with how a person opens it.
    VIEWS = [
        ("gitview", "git log", PAGE + ".openLog(arguments[0])"),
        ("codeview", "code", PAGE + ".openCode(arguments[0])"),
        ("commitview", "commit window", PAGE + ".openCommit(arguments[0])"),
        ("histview", "local history", PAGE + ".runAction('localHistory')"),
        ("docview", "document", PAGE + ".runAction('readme')"),
        ("jobview", "job report", PAGE + ".openJob(arguments[1])"),
        ("tryview", "tries", PAGE + ".openTries({group: 'recipes-tries'})"),
        ("turnview", "turns", PAGE + ".runAction('changes')"),
        ("planview", "plan", PAGE + ".runAction('plan')"),
        ("vornview", "project board", "document.getElementById('btnBoard').click()"),
    ]

    def open_view(self, section, opener):
        self.run_js(opener + "; return 1;", self.repo, self.job, self.sid)
        self.app.wait("const v = document.getElementById(arguments[0]); return v && !v.classList.contains('hidden')"
                      " && v.getBoundingClientRect().height > 0", section, what="the view " + section)

    # ---- folding the side panel ------------------------------------------------------------

    def test_1_folding_the_panel_keeps_every_view_and_the_console_wide(self):
        self.set_size(1320, 840)
        self.close_everything()
        faults = []
        for section, words, opener in [("work", "working area", None)] + self.VIEWS:
            if opener:
                self.open_view(section, opener)
                # An open view takes the main area: the working area and its bar hide.
                self.settle()
                left = self.run_js("return ['work', 'bar'].filter((id) => document.getElementById(id).getClientRects().length > 0);")
                if left:
                    faults.append(f"{words} opened beside {' and '.join(left)}")
            for folded in (True, False, True):
                self.set_folded(folded)
                b = self.run_js(BOXES, None if section == "work" else section)
                room = b["window"] - b["rail"] - (0 if folded else b["panel"] + b["splitter"])
                state = "folded" if folded else "shown"
                if abs(b["view"] - room) > 10:
                    faults.append(f"{words} with the panel {state}: {b['view']:.0f}px wide, {room:.0f}px to fill")
                # Each picture must complete: a view that has its width draws.
                self.shot(os.path.join(LOOKS, f"fold-{section}-{state}.png"))
                if section == "work":
                    # The console refits once its box has changed: wait for it, then judge.
                    deadline = time.time() + 20
                    cols = self.run_js(COLUMNS, self.sid)
                    while time.time() < deadline and not (cols and abs(cols["cols"] - cols["fits"]) <= 1):
                        time.sleep(0.2)
                        cols = self.run_js(COLUMNS, self.sid)
                    if not cols or abs(cols["cols"] - cols["fits"]) > 1 or cols["width"] < room * 0.4:
                        faults.append(f"the console with the panel {state}: {cols}")
            self.close_everything()
        self.set_folded(False)
        self.assertEqual(faults, [])

    # ---- every view and dialog ---------------------------------------------------------------

    # What a person opens, each by name: a script that opens it and a script whose truthy answer
    # says it has drawn its content.
    SETTINGS_TABS = ["general", "appearance", "notifications", "phone", "editor", "models", "workspaces", "shortcuts",
                     "guide", "troubleshooting"]
    RAIL = ["active", "all", "git", "roadmaps", "activity", "jobs", "search", "usage", "docs", "phone", "reminders"]

    def things(self):
        show_panel = ("const b = document.querySelector(`#rail [data-panel=\"${arguments[3]}\"]`);"
                      "if (!b.classList.contains('on')) b.click();")
        out = [("panel-" + p, show_panel, f"return document.querySelector('#rail [data-panel=\"{p}\"]').classList.contains('on')", p)
               for p in self.RAIL]
        out.append(("panel-git-repository", show_panel + "const r = document.querySelector('#gitList .gitrepo');"
                    " if (r && !r.parentElement.classList.contains('gitopen')) r.click();",
                    "return !!document.querySelector('#gitList textarea') && !!document.querySelector('#gitList .gitcommitrow')", "git"))
        out += [("settings-" + t, PAGE + f".openSettings('{t}');",
                 f"return document.getElementById('dlgSettings').open && !document.querySelector('.setpane[data-tab=\"{t}\"]').classList.contains('hidden')", None)
                for t in self.SETTINGS_TABS]
        out += [
            ("new-session", "document.getElementById('btnNew').click();", "return document.getElementById('dlgNew').open", None),
            ("job-dialog", PAGE + ".runAction('newJob');", "return document.getElementById('dlgJob').open && !!document.getElementById('jobName')", None),
            ("palette", PAGE + ".runAction('palette');",
             "return document.getElementById('dlgPalette').open && document.querySelectorAll('#palList .palrow').length > 0", None),
            ("whats-new", PAGE + ".runAction('whatsNew');", "return document.getElementById('dlgWhatsNew').open", None),
            ("remember", PAGE + ".runAction('remember');", "return document.getElementById('dlgRemember').open", None),
            ("rules", PAGE + ".runAction('rules');", "return document.getElementById('dlgRules').open", None),
            ("phone-pairing", "document.querySelector('#rail [data-panel=\"phone\"]').classList.contains('on') ||"
             " document.querySelector('#rail [data-panel=\"phone\"]').click(); document.getElementById('phPair').click();",
             "return !!document.getElementById('phPairBox') && document.getElementById('phPairBox').getClientRects().length > 0"
             " || !!document.querySelector('#pane-phone .error')", None),
            ("shells", PAGE + ".select(arguments[2]); " + PAGE + ".shellDock.open(arguments[2]);",
             "return !!document.querySelector('#shelldock:not(.hidden)')", None),
            ("new-project", "document.getElementById('btnNew').click(); document.getElementById('newVorn').click();",
             "return document.getElementById('dlgVorn').open", None),
        ]
        out += [("view-" + section, opener + ";",
                 f"const v = document.getElementById('{section}'); return v && !v.classList.contains('hidden') && v.innerText.trim().length > 0", None)
                for section, _, opener in self.VIEWS]
        return out

    def test_2_every_view_and_dialog_fits_at_both_sizes_in_both_themes(self):
        faults = []
        for theme in THEMES:
            self.set_theme(theme)
            for width, height in SIZES:
                self.set_size(width, height)
                self.close_everything()
                self.shot(os.path.join(LOOKS, f"{theme}-{width}x{height}-main.png"))
                for name, opener, ready, arg in self.things():
                    self.close_everything()
                    self.run_js(opener + " return 1;", self.repo, self.job, self.sid, arg)
                    try:
                        self.app.wait(ready, timeout=30, what=name)
                    except AssertionError as e:
                        faults.append(f"{theme} {width}x{height} {name}: did not open ({e})")
                        continue
                    self.settle()
                    for fault in self.run_js(OVERFLOW):
                        faults.append(f"{theme} {width}x{height} {name}: {fault}")
                    self.shot(os.path.join(LOOKS, f"{theme}-{width}x{height}-{name}.png"))
                self.close_everything()
        self.set_theme(THEMES[0])
        self.set_size(1320, 840)
        self.assertEqual(faults, [], "\n".join(faults))

    # ---- the README's pictures ----------------------------------------------------------------

    def test_3_the_readmes_pictures(self):
        """The main window with the real session, the history viewer, the code viewer and the
        main window in the light theme, at the default size."""
        docs = os.environ.get("BT_DOCS")
        self.set_size(1320, 840)
        self.close_everything()
        self.set_folded(False)
        self.run_js("document.querySelector('#rail [data-panel=\"active\"]').click(); return 1;")
        if self.run_js("return document.getElementById('inspector').classList.contains('hidden');"):
            self.run_js("document.getElementById('btnDetails').click(); return 1;")
        self.app.wait("return document.querySelector('#inspector .insp-summary b') && 1", what="the summary's Markdown")
        # Each picture: how it opens, and what shows once it has drawn.
        pictures = [
            ("main-window", None, None),
            ("history-viewer", PAGE + ".openLog(arguments[0])",
             "return document.querySelectorAll('#gitview .gvrow').length >= 2 && !!document.querySelector('#gitview .gvtree.file')"),
            # The code viewer with the README open: its row is clicked once the tree has it.
            ("code-viewer", PAGE + ".openCode(arguments[0])",
             "const r = document.querySelector('#codeview .cvrow[data-path=\"README.md\"]');"
             " if (r && !r.classList.contains('current')) r.click();"
             " return document.getElementById('codeview').innerText.includes('A small box of recipes')"),
        ]
        for name, opener, drawn in pictures:
            if opener:
                self.close_everything()
                self.run_js(opener + "; return 1;", self.repo)
                self.app.wait(drawn, what=name, timeout=60)
            self.settle()
            path = self.shot(os.path.join(LOOKS, f"readme-{name}.png"))
            if docs:
                shutil.copy(path, os.path.join(docs, name + ".png"))
        self.close_everything()
        self.set_theme("signal-light")
        self.settle()
        path = self.shot(os.path.join(LOOKS, "readme-light-theme.png"))
        if docs:
            shutil.copy(path, os.path.join(docs, "light-theme.png"))
        self.set_theme(THEMES[0])

    # ---- the console's glyphs and colours ----------------------------------------------------

    def test_4_the_consoles_symbols_are_drawn_and_white_shows_on_light(self):
        # Each symbol Claude Code and the pages draw, in the console's own font, against a code
        # point no font has: a symbol drawn as that same box is missing.
        drawn = self.run_js(r"""
            const c = window.__bt_page.P.consoles.get(arguments[0]);
            const font = `${c.term.options.fontSize}px ${c.term.options.fontFamily}`;
            const pixels = (ch) => {
              const cv = document.createElement('canvas'); cv.width = 48; cv.height = 48;
              const g = cv.getContext('2d'); g.font = font; g.fillStyle = '#000'; g.textBaseline = 'top'; g.fillText(ch, 4, 4);
              return [g.measureText(ch).width, Array.from(g.getImageData(0, 0, 48, 48).data).join(',')];
            };
            const missing = pixels('\u{10FFFD}');
            return arguments[1].map((cp) => { const [w, p] = pixels(String.fromCodePoint(cp));
              return [cp.toString(16), w !== missing[0] || p !== missing[1], p !== pixels(' ')[1]]; });
        """, self.sid, [0x23BF, 0x23F1, 0x23F5, 0x23F8, 0x23FA, 0x273B, 0x276F])
        self.assertEqual([d for d in drawn if not (d[1] and d[2])], [], "symbols drawn as the missing box or not at all")

        # White in 24-bit colour on the light theme reaches 3:1 against the console's background.
        self.set_theme("signal-light")
        self.close_everything()
        ratio = self.app.wait(r"""
            const c = window.__bt_page.P.consoles.get(arguments[0]);
            if (!c.__probe) { c.__probe = 1; c.term.write('\r\n\x1b[38;2;255;255;255m\u25cf PROBE\x1b[0m\r\n'); }
            const span = [...c.term.element.querySelectorAll('.xterm-rows span')].find((s) => s.textContent.includes('\u25cf PROBE'))
              || [...c.term.element.querySelectorAll('.xterm-rows span')].find((s) => s.textContent.includes('\u25cf'));
            if (!span) return null;
            const rgb = (s) => s.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
            const lum = ([r, g, b]) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
              return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };
            const fg = lum(rgb(getComputedStyle(span).color));
            const bg = lum(rgb(c.term.options.theme.background.startsWith('#')
              ? [1, 3, 5].map((i) => parseInt(c.term.options.theme.background.slice(i, i + 2), 16)).join(',') : c.term.options.theme.background));
            return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
        """, self.sid, what="the white probe drawn")
        self.set_theme(THEMES[0])
        self.assertGreaterEqual(ratio, 3.0)


if __name__ == "__main__":
    unittest.main()
