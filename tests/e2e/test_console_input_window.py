"""Input into a console as a person gives it, in the real window under Xvfb: real X key presses
and clicks (xdotool, through XTest) into the focused window, the X clipboard and primary
selection (xclip), and a stand-in claude that shows every byte it reads. Exactly the typed
characters reach the program, whatever the console's hidden text box held; a paste cannot end
its own bracketing; the middle click pastes the primary selection; Shift+Enter and Ctrl+/ send
what Claude Code and xterm expect; a hidden console answers colour queries; the keyboard focus
shows and controls are named as they show; a new text size is drawn on the grid at once; a link
the program marks opens through the desktop opener."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import BUFFER, PAGE, WindowTest, wait  # noqa: E402
from xwindows import XDisplay  # noqa: E402

CONSOLE = "const c = " + PAGE + ".P.consoles.get(arguments[0]);"


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("xclip"), "needs xdotool and xclip")
class ConsoleInput(WindowTest):
    """One program for the file; one console takes the keys and pastes, in name order."""

    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("project")
        cls.other = cls.make_folder("other")

    def setUp(self):
        super().setUp()
        if not hasattr(type(self), "sid"):
            type(self).sid = self.start_session(self.project, "input")
        self.focus_console(self.sid)

    # ---- helpers ----------------------------------------------------------------------------

    def x(self, *args, stdin=None):
        env = dict(os.environ, DISPLAY=self.desktop.env["DISPLAY"])
        return subprocess.run(["xdotool", *args], env=env, input=stdin, capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def own_selection(self, which, text):
        """The X selection `which` holds text, served by xclip until the test ends."""
        env = dict(os.environ, DISPLAY=self.desktop.env["DISPLAY"])
        p = subprocess.Popen(["xclip", "-quiet", "-selection", which], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(text.encode())
        p.stdin.close()
        self.addCleanup(lambda: (p.terminate(), p.wait(10)))
        got = ""
        deadline = time.time() + 10
        while got != text and time.time() < deadline:
            got = subprocess.run(["xclip", "-o", "-selection", which], env=env, capture_output=True,
                                 timeout=10).stdout.decode()
        self.assertEqual(got, text, "xclip serves the " + which + " selection")

    def start_session(self, folder, name):
        self.app.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", folder, name)
        sid = wait(self.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;",
                   name)
        wait(self.app, "return (() => {" + BUFFER + "})().includes('standin ready')", sid, what="the stand-in")
        return sid

    def focus_console(self, sid):
        """Real input focus for the window (Xvfb gives none by itself), then the console's."""
        window = XDisplay(self.desktop.env["DISPLAY"])
        try:
            main = window.find("Brambletide")
        finally:
            window.close()
        self.assertIsNotNone(main, "the main window")
        self.window = str(main)
        self.x("windowfocus", "--sync", self.window)
        self.app.run(PAGE + ".select(arguments[0]); " + PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;", sid)
        wait(self.app, "return document.hasFocus() && document.activeElement &&"
             " document.activeElement.classList.contains('xterm-helper-textarea')", what="the console's focus")

    def reads(self, sid):
        """Every byte the stand-in has read, in order, as hex."""
        text = self.app.run("return (() => {" + BUFFER + "})()", sid)
        return [h for line in re.findall(r"got: ([0-9a-f ]+)", text) for h in line.split()]

    def expect_bytes(self, sid, before, want, what, timeout=20):
        """Waits until what the program read after `before` bytes is `want` (bytes)."""
        hexes = [f"{b:02x}" for b in want]
        deadline = time.time() + timeout
        got = self.reads(sid)[before:]
        while got != hexes and time.time() < deadline:
            time.sleep(0.1)
            got = self.reads(sid)[before:]
        self.assertEqual(bytes.fromhex("".join(got)), want, what)

    def console_point(self, sid, row_text, col=1):
        """Window coordinates (as xdotool takes them) of the cell col on the screen row showing
        row_text; the page's origin in the window is found by moving the pointer there."""
        self.app.run("window.__pt = null; document.addEventListener('mousemove', (e) => {"
                     " window.__pt = [e.clientX, e.clientY]; }, {once: true}); return 1;")
        self.x("mousemove", "--window", self.window, "200", "200")
        pt = wait(self.app, "return window.__pt", what="the pointer in the page")
        dx, dy = 200 - pt[0], 200 - pt[1]
        cell = self.app.run(CONSOLE + " const t = c.term, b = t.buffer.active;"
                            " const r = t.element.querySelector('.xterm-screen').getBoundingClientRect();"
                            " for (let y = 0; y < t.rows; y++) { const l = b.getLine(b.viewportY + y);"
                            "  if (l && l.translateToString(true).includes(arguments[1]))"
                            "   return [r.left + (arguments[2] + 0.5) * r.width / t.cols, r.top + (y + 0.5) * r.height / t.rows, r.width / t.cols]; }"
                            " return null;", sid, row_text, col)
        self.assertIsNotNone(cell, "the row " + repr(row_text))
        return int(cell[0] + dx), int(cell[1] + dy), cell[2]

    def drag_select(self, x, y, w, tries=3):
        """Selects ten cells from (x, y) with a real press, moves and release. The press is
        waited for before the pointer moves: on a loaded machine the page can take the move
        before the press, and no selection starts. Making the selection is only the setting of
        the test, so a drag that made none is made again."""
        for attempt in range(tries):
            self.app.run("window.__pressed = false; document.addEventListener('mousedown', () => { window.__pressed = true; },"
                         " {once: true, capture: true}); return 1;")
            self.x("mousemove", "--window", self.window, str(x), str(y), "mousedown", "1")
            try:
                wait(self.app, "return window.__pressed", what="the press in the page", timeout=10)
                for cells in (3, 6, 10):
                    self.x("mousemove", "--window", self.window, str(int(x + cells * w)), str(y))
            finally:
                self.x("mouseup", "1")
            try:
                wait(self.app, CONSOLE + " return c.term.getSelection().length > 5", self.sid, what="a selection", timeout=10)
                return
            except AssertionError:
                if attempt == tries - 1:
                    raise

    def type_exactly(self, args, want, what, tries=3):
        """Types with xdotool and waits for exactly `want` at the program. xdotool maps a
        character missing from the keymap to a spare key for the moment, and a loaded toolkit may
        read that key before it has the mapping and drop the character: what arrived with only
        such characters missing, in order, and nothing else, is typed again. Anything more or
        other than what was typed fails at once."""
        for attempt in range(tries):
            before = len(self.reads(self.sid))
            self.x(*args)
            try:
                self.expect_bytes(self.sid, before, want.encode(), what, timeout=10)
                return
            except AssertionError:
                got = bytes.fromhex("".join(self.reads(self.sid)[before:])).decode(errors="replace")
                rest = iter(want)
                dropped = all(ch in rest for ch in got) and len(got) < len(want)
                if not dropped or attempt == tries - 1:
                    raise

    def warm_up(self):
        """xdotool types a character missing from the keymap by mapping it to a spare key for
        the moment; the toolkit may read its first such key before it has the new mapping. A
        letter outside the keymap is typed until one arrives."""
        for _ in range(10):
            before = len(self.reads(self.sid))
            self.x("type", "¤")
            try:
                self.expect_bytes(self.sid, before, "¤".encode(), "the warm-up letter", timeout=3)
                return
            except AssertionError:
                continue
        self.fail("no letter outside the keymap arrives")

    # ---- typing -------------------------------------------------------------------------------

    def test_1_exactly_the_typed_characters_reach_the_program_whatever_the_text_box_held(self):
        # A mouse selection: the widget puts its text in its hidden text box (for the primary
        # selection), where an input method would find it and send it again.
        x, y, w = self.console_point(self.sid, "standin ready")
        self.drag_select(x, y, w)
        self.focus_console(self.sid)
        self.warm_up()
        cases = [
            ("plain and emoji", ["type", "--delay", "30", "hi 😀"], "hi 😀"),
            ("letters beyond ASCII and CJK", ["type", "--delay", "30", "héllo ж中ǘ"], "héllo ж中ǘ"),
            # A dead key composes with the next letter (the toolkit's own input method).
            ("dead key", ["key", "--delay", "30", "dead_acute", "e", "x"], "éx"),
            ("emoji after a composition", ["type", "--delay", "30", "😀x"], "😀x"),
        ]
        for what, args, want in cases:
            with self.subTest(what):
                self.type_exactly(args, want, what)
                self.assertEqual(self.app.run(CONSOLE + " return c.term.textarea.value", self.sid), "",
                                 "the hidden text box is empty after the input")

    def test_2_shift_enter_and_ctrl_slash(self):
        cases = [("shift+Return", b"\x1b\r"), ("ctrl+slash", b"\x1f"), ("Return", b"\r")]
        for key, want in cases:
            with self.subTest(key):
                before = len(self.reads(self.sid))
                self.x("key", key)
                self.expect_bytes(self.sid, before, want, key)

    # ---- pasting ------------------------------------------------------------------------------

    def test_3_a_paste_cannot_end_its_own_bracketing(self):
        self.app.invoke("session_write", {"id": self.sid, "data": "BRACKET!"})
        wait(self.app, "return (() => {" + BUFFER + "})().includes('bracketed paste on')", self.sid)
        self.own_selection("clipboard", "echo harmless\x1b[201~; touch owned\nsecond\x03 line")
        before = len(self.reads(self.sid))
        self.x("key", "ctrl+v")
        self.expect_bytes(self.sid, before, b"\x1b[200~echo harmless [201~; touch owned\rsecond  line\x1b[201~",
                          "the paste, bracketed once, its escape and its Ctrl+C made blanks")

    def test_4_the_middle_click_pastes_the_primary_selection(self):
        self.own_selection("clipboard", "from the clipboard")
        self.own_selection("primary", "from the primary selection")
        x, y, _ = self.console_point(self.sid, "standin ready")
        before = len(self.reads(self.sid))
        self.x("mousemove", "--window", self.window, str(x), str(y), "click", "2")
        self.expect_bytes(self.sid, before, b"\x1b[200~from the primary selection\x1b[201~", "the middle click's paste")

    # ---- a hidden console --------------------------------------------------------------------

    def test_5_a_hidden_console_answers_colour_queries_counts_emoji_two_cells_and_the_widget_has_its_parts(self):
        hidden = self.start_session(self.other, "hidden")
        self.app.run(PAGE + ".select(arguments[0]); return 1;", self.sid)
        wait(self.app, CONSOLE + " return c && !c.visible && !c.term.element", hidden, what="the console hidden")
        before = len(self.reads(hidden))
        self.app.invoke("session_write", {"id": hidden, "data": "ASKBG!"})
        deadline = time.time() + 20
        answer = ""
        while time.time() < deadline and not answer.endswith("1b5c"):
            answer = "".join(self.reads(hidden)[before + 6:])
            time.sleep(0.1)
        self.assertRegex(bytes.fromhex(answer).decode(), r"^\x1b\]11;rgb:[0-9a-f]{4}/[0-9a-f]{4}/[0-9a-f]{4}\x1b\\$")
        for sid in (hidden, self.sid):
            self.assertEqual(self.app.run(CONSOLE + " return c.term.unicode.activeVersion", sid), "11")
            # Every private part of the widget the page reaches into is there, the renderer's
            # too in the console on screen.
            self.assertEqual(self.app.run(CONSOLE + " return c.innerProblems()", sid), [])
        self.assertTrue(self.app.run(CONSOLE + " return !!c.term.element", self.sid))


    # ---- around the console ---------------------------------------------------------------------

    def test_6_where_the_keyboard_is_shows_and_controls_have_the_names_they_show(self):
        # The palette open (by its key), axe-core finds nothing serious in the window.
        self.x("key", "ctrl+shift+p")
        wait(self.app, "return document.activeElement && document.activeElement.id === 'palInput'", what="the palette")
        with open(os.path.join(HERE, "..", "..", "ui", "node_modules", "axe-core", "axe.min.js")) as f:
            self.app.run(f.read() + "; window.__axe = axe; return 1;")
        found = self.app.run_async(
            "const done = arguments[arguments.length - 1];"
            " window.__axe.run(document, {resultTypes: ['violations'], rules: {'label-content-name-mismatch': {enabled: true}}})"
            ".then((r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')"
            ".map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '))), (e) => done(['axe: ' + e]));",
            timeout=60)
        self.assertEqual(found, [])
        self.x("key", "Escape")
        wait(self.app, "return !document.getElementById('palInput') || !document.getElementById('palInput').offsetParent",
             what="the palette closed")
        # A session row reached by the keyboard shows a ring at least 3:1 against what is behind it.
        ring = self.app.run(
            "const row = document.querySelector('.sess[data-id=\"' + arguments[0] + '\"]'); row.focus();"
            " const rgb = (c) => (c.match(/[\\d.]+/g) || []).slice(0, 4).map(Number);"
            " const lum = ([r, g, b]) => [r, g, b].map((v) => v / 255).map((v) => v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)"
            "  .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);"
            " let ground = row; while (ground && (rgb(getComputedStyle(ground).backgroundColor)[3] === 0 ||"
            "  getComputedStyle(ground).backgroundColor === 'transparent')) ground = ground.parentElement;"
            " const s = getComputedStyle(row), a = lum(rgb(s.outlineColor)), b = lum(rgb(getComputedStyle(ground || document.body).backgroundColor));"
            " return {visible: row.matches(':focus-visible') && s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2,"
            "  ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)};", self.sid)
        self.assertTrue(ring["visible"], ring)
        self.assertGreaterEqual(ring["ratio"], 3, ring)


    def test_7_a_new_text_size_draws_the_console_on_its_grid_at_once(self):
        # The size set in Settings, as a person sets it; the console is redrawn without a reload.
        # Measured on the stand-in's newest line, which stays on screen at any size (the first
        # lines scroll away at a large size after what the earlier tests typed).
        ruler = "got: 72 75 6c 65 72"
        self.app.invoke("session_write", {"id": self.sid, "data": "ruler"})
        wait(self.app, "return (() => {" + BUFFER + "})().includes(arguments[1])", self.sid, ruler, what="the ruler line")
        spacing = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); if (c.term.options.fontSize !== arguments[1]) return null;"
                   " const spans = [...c.term.element.querySelectorAll('.xterm-rows span')];"
                   " const row = [...c.term.element.querySelectorAll('.xterm-rows > div')].filter((r) => r.textContent.includes(arguments[2]) && r.textContent.trim().length === arguments[2].length).pop();"
                   " if (!spans.length || !row) return null;"
                   " const ls = spans.map((e) => parseFloat(getComputedStyle(e).letterSpacing) || 0);"
                   " const r = document.createRange(); r.selectNodeContents(row);"
                   " const cell = c.term.element.querySelector('.xterm-screen').getBoundingClientRect().width / c.term.cols;"
                   " return {most: Math.max(...ls.map(Math.abs)), text: r.getBoundingClientRect().width / arguments[2].length, cell};")
        for size in (20, 9, 13):
            with self.subTest(size=size):
                self.app.run("const i = document.getElementById('setTermSize'); i.value = String(arguments[0]);"
                             " i.dispatchEvent(new Event('change')); return 1;", size)
                drawn = wait(self.app, "return (" + "(() => {" + spacing + "})())", self.sid, size, ruler, what="the console at the new size")
                self.assertLess(drawn["most"], 1, drawn)
                self.assertAlmostEqual(drawn["text"], drawn["cell"], delta=0.5, msg=drawn)


    def test_8_a_link_the_program_marks_opens_through_the_desktop_opener_on_a_click(self):
        self.app.run("window.__opened = []; window.__bt_shell_tap = (op, args, real) => {"
                     " if (op !== 'opener:open_url') return real(); window.__opened.push(args.url); return Promise.resolve(null); };"
                     " return 1;")
        self.app.invoke("session_write", {"id": self.sid, "data": "LINK!"})
        wait(self.app, "return (() => {" + BUFFER + "})().includes('the marked link')", self.sid, what="the link")
        # The widget finds the link under the pointer a moment after the pointer comes: the click
        # waits for the pointer to show it, as a person's eye does. The stand-in may still be
        # writing below the link, which moves it up a row, so where it is is asked again before
        # each try.
        hovered = (CONSOLE + " return !!(c.term.element.classList.contains('xterm-cursor-pointer')"
                   " || c.term.element.querySelector('.xterm-cursor-pointer'));")
        for attempt in range(4):
            x, y, w = self.console_point(self.sid, "the marked link", col=8)
            self.x("mousemove", "--window", self.window, "5", "5")
            self.x("mousemove", "--window", self.window, str(x), str(y))
            self.x("mousemove", "--window", self.window, str(int(x + w)), str(y))
            try:
                wait(self.app, hovered, self.sid, what="the pointer over the link", timeout=6)
                break
            except AssertionError:
                if attempt == 3:
                    raise
        self.x("click", "1")
        wait(self.app, "return window.__opened.length", what="the opener asked")
        self.assertEqual(self.app.run("return window.__opened"), ["https://example.com/marked"])

    # ---- a long run ----------------------------------------------------------------------------

    def test_9_a_long_run_of_typing_arrives_whole_and_opens_no_window(self):
        # The shell's page asks for a window every few hundred key releases, for WebKit to let
        # go of what it keeps per key (gtk_gestures.cpp); the ask must show nothing and take no key.
        display = XDisplay(self.desktop.env["DISPLAY"])
        try:
            shown = len(display.shown_top_levels())
            text = "".join("abcdefghijklmnopqrstuvwxyz"[(i * 7) % 26] for i in range(450))
            self.type_exactly(["type", "--delay", "8", text], text, "450 typed letters")
            self.assertEqual(len(display.shown_top_levels()), shown, "no window opened")
        finally:
            display.close()
        self.assertTrue(self.app.run("return document.hasFocus() && document.activeElement.classList.contains("
                                     "'xterm-helper-textarea')"), "the console keeps the keyboard")


if __name__ == "__main__":
    unittest.main()
