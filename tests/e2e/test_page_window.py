"""The main page's fit and finish in the real window (the real program under Xvfb, driven
through WebKitGTK's WebDriver), with a stand-in claude in its consoles: keys the page takes
never reach the console, everything fits at the smallest window, native controls follow the
dark themes, label glyphs are drawn by the page, controls of parts not built are hidden; a
hidden console kept small comes back whole; a console that floods loses only its own output."""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import BUFFER, PAGE, STANDIN, WindowTest, start_program, wait  # noqa: E402,F401


class PageWindow(WindowTest):
    """One program for the file; the tests run in name order on its state."""

    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("project")

    def run_js(self, script, *args):
        return self.app.run(script, *args)

    def start_session(self, name):
        self.run_js(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", self.project, name)
        sid = wait(self.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;",
                   name)
        self.wait_text(sid, "standin ready")
        return sid

    def wait_text(self, sid, needle, timeout=30):
        return wait(self.app, "return (" + "(() => {" + BUFFER + "})()).includes(arguments[1])", sid, needle,
                    timeout=timeout, what="console text " + repr(needle))

    def keys(self, actions):
        self.app.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def press(self, *chord):
        """Presses the keys of a chord together (modifiers first), then lets them go."""
        down = [{"type": "keyDown", "value": k} for k in chord]
        up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.keys(down + up)

    # ---- keys the page takes ------------------------------------------------------------

    def test_1_a_key_the_page_takes_never_reaches_the_console(self):
        sid = self.start_session("keys")
        self.run_js(PAGE + ".select(arguments[0]); " + PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;", sid)
        # Ctrl+F opens the find bar; the program sees nothing of it.
        self.press("\ue009", "f")
        wait(self.app, "return !document.getElementById('findBar').classList.contains('hidden')", what="the find bar")
        self.press("\ue00c")  # Escape closes the bar and focuses the console again
        wait(self.app, "return document.getElementById('findBar').classList.contains('hidden')")
        # A key that is not the page's reaches the program: Ctrl+E is 05.
        self.run_js(PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;", sid)
        self.press("\ue009", "e")
        self.wait_text(sid, "got: 05")
        self.assertNotIn("06", self.run_js("return (() => {" + BUFFER + "})()", sid).split("standin ready")[1])

    # ---- the smallest window -------------------------------------------------------------

    def test_2_everything_fits_at_the_smallest_window(self):
        sid = self.run_js("return " + PAGE + ".P.state.activeId")
        self.assertTrue(sid)
        before = self.app.s("GET", "/window/rect")
        try:
            self.app.s("POST", "/window/rect", {"width": 760, "height": 480})
            wait(self.app, "return window.innerWidth <= 760 && window.innerHeight <= 480", what="the small window")
            # The console refits to the smaller area; its last row is inside the window.
            wait(self.app, "const t = " + PAGE + ".P.consoles.get(arguments[0]).term;"
                 "const rows = t.element.querySelector('.xterm-rows');"
                 "return rows && rows.lastElementChild && rows.lastElementChild.getBoundingClientRect().bottom <= window.innerHeight",
                 sid, what="the console's last row inside the window")
            inside = self.run_js(
                "const r = (id) => document.getElementById(id).getBoundingClientRect();"
                "const h = window.innerHeight, w = window.innerWidth;"
                "const ok = (b) => b.width > 0 && b.top >= 0 && b.bottom <= h && b.left >= 0 && b.right <= w;"
                "return { new: ok(r('btnNew')), settings: ok(r('btnSettings')),"
                " rail: [...document.querySelectorAll('#rail [data-panel]')].every(b => ok(b.getBoundingClientRect())),"
                " scrolled: document.scrollingElement.scrollTop };")
            self.assertEqual(inside, {"new": True, "settings": True, "rail": True, "scrolled": 0})
        finally:
            self.app.s("POST", "/window/rect", {"width": before["width"], "height": before["height"]})

    # ---- native controls in the dark themes -------------------------------------------------

    def test_3_drop_downs_and_fields_are_readable_in_every_dark_theme(self):
        # WCAG contrast of a control's text against the ground it is drawn on.
        contrast = (
            "const rgb = (c) => (c.match(/[\\d.]+/g) || []).map(Number);"
            "const lum = ([r, g, b]) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };"
            " return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };"
            "const ground = (el) => { for (let e = el; e; e = e.parentElement) { const c = rgb(getComputedStyle(e).backgroundColor);"
            " if (c.length < 4 || c[3] > 0) return c; } return [255, 255, 255]; };"
            "const ratio = (el) => { const a = lum(rgb(getComputedStyle(el).color)), b = lum(ground(el));"
            " return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); };")
        themes = self.run_js("return " + PAGE + ".P.state.settings.theme || null")
        try:
            ids = ["signal-dark", "signal-cb", "signal-hc", "catppuccin-mocha", "tokyo-night", "gruvbox-dark",
                   "one-dark", "dracula", "github-dark"]
            for theme in ids:
                with self.subTest(theme=theme):
                    seen = self.run_js(
                        contrast + PAGE + ".P.state.settings.theme = arguments[0]; " + PAGE + ".applyTheme();"
                        "const out = { kind: document.documentElement.dataset.kind,"
                        " scheme: getComputedStyle(document.documentElement).colorScheme };"
                        "for (const id of ['newRoot', 'newMode', 'newName', 'search']) {"
                        " const el = document.getElementById(id);"
                        " out[id] = { ratio: Math.round(ratio(el) * 10) / 10, look: getComputedStyle(el).appearance }; }"
                        "const opt = document.querySelector('#newMode option');"
                        "out.option = Math.round(ratio(opt) * 10) / 10; return out;", theme)
                    self.assertEqual(seen["kind"], "dark")
                    self.assertEqual(seen["scheme"], "dark")
                    for field in ("newRoot", "newMode", "newName", "search"):
                        self.assertGreaterEqual(seen[field]["ratio"], 4.5, (field, seen))
                    # A drop-down drawn by the system would not take the theme's colours.
                    self.assertEqual(seen["newMode"]["look"], "none", seen)
                    self.assertGreaterEqual(seen["option"], 4.5, seen)
        finally:
            self.run_js(PAGE + ".P.state.settings.theme = arguments[0]; " + PAGE + ".applyTheme(); return 1;", themes)

    # ---- label symbols ---------------------------------------------------------------------

    def test_4_label_symbols_are_drawn_by_the_page(self):
        self.run_js(PAGE + ".P.state.ui.panel = 'all'; document.querySelector('#rail [data-panel=\"all\"]').click(); return 1;")
        wait(self.app, "return document.querySelector('#groups .ghead .plus svg.ic')", what="the group's new-session button")
        seen = self.run_js(
            "const risky = /[\uFF0B\u27F2\u2715\u2191\u2193\u22EF\u25B8\u25BE]/u;"
            "const typed = [...document.querySelectorAll('button, .caret, .pin')].filter(b => risky.test(b.textContent)).map(b => b.id || b.className);"
            "const shown = (id) => { const s = document.querySelector('#' + id + ' svg.ic'); const r = s && s.getBoundingClientRect(); return !!r && r.width >= 10 && r.height >= 10; };"
            "return { typed, btnNew: shown('btnNew'), btnMore: shown('btnMore'), label: document.getElementById('btnNew').textContent.trim() };")
        self.assertEqual(seen, {"typed": [], "btnNew": True, "btnMore": True, "label": "New session Ctrl+Shift+N"})
        self.run_js("document.querySelector('#rail [data-panel=\"active\"]').click(); return 1;")

    # ---- controls of parts not built --------------------------------------------------------

    def test_5_controls_of_parts_not_built_are_hidden_and_their_commands_not_asked(self):
        # Every command the page asks from here on is recorded.
        self.run_js("window.__asked = []; window.__bt_tap = (cmd) => window.__asked.push(cmd); return 1;")
        sid = self.run_js("return " + PAGE + ".P.state.activeId")
        self.run_js(PAGE + ".select(arguments[0]); document.getElementById('btnMore').click(); return 1;", sid)
        wait(self.app, "return !document.getElementById('moreMenu').classList.contains('hidden')", what="the More menu")
        unbuilt = self.run_js("return " + PAGE + ".unbuiltControls()")
        self.assertNotIn("pillRemember", unbuilt, "reminders are built")
        # Open Settings too, so its controls are laid out and can be looked at.
        self.run_js(PAGE + ".openSettings(); return 1;")
        wait(self.app, "return document.getElementById('dlgSettings').open")
        seen = self.run_js(
            "const node = (k) => k.startsWith('more:') ? document.querySelector('[data-more=\"' + k.slice(5) + '\"]') : document.getElementById(k);"
            "const visible = (k) => { const n = node(k); return !!n && getComputedStyle(n).display !== 'none'; };"
            "const more = [...document.querySelectorAll('#moreMenu [data-more]')].filter(b => b.offsetParent !== null).map(b => b.dataset.more);"
            "return { shownUnbuilt: arguments[0].filter(visible), close: visible('btnClose'), more };", unbuilt)
        self.assertEqual(seen["shownUnbuilt"], [], "no control of a part not built is shown")
        self.assertTrue(seen["close"])
        for item in ("unread", "pin", "rename"):
            self.assertIn(item, seen["more"])
        self.run_js("document.getElementById('dlgSettings').close(); document.body.click(); return 1;")
        asked = self.run_js("return window.__asked")
        self.assertIn("app_info", asked, "the tap sees the page's commands")
        not_built = self.run_js("return arguments[0].filter(c => !" + PAGE + ".commandBuilt(c))", sorted(set(asked)))
        self.assertEqual(not_built, [], "no command of a part not built is asked")
        self.assertNotIn("is not known", self.sandbox.log_text())
        self.assertNotIn("past sessions:", self.sandbox.log_text())


class StandinLines(WindowTest):
    """A project folder, and a stand-in claude that prints LINES numbered lines."""

    LINES = 0

    @classmethod
    def prepare(cls):
        cls.project = cls.make_folder("project")

    @classmethod
    def program_env(cls):
        return {"STANDIN_LINES": str(cls.LINES)}

    def session(self, name):
        """Starts a console in the project, named name; answers its id."""
        self.app.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", self.project, name)
        return wait(self.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;",
                    name)


class HiddenConsole(StandinLines):
    """A console with more output than a hidden console keeps live, hidden and shown again."""

    LINES = 1500

    def test_early_lines_come_back_searchable_after_the_console_was_hidden(self):
        first = self.session("first")
        wait(self.app, "return (() => {" + BUFFER + "})().includes('standin ready')", first, what="the first console's output")
        self.session("second")
        # Hidden, the first console keeps only its screen and recent lines live...
        lines = "const c = " + PAGE + ".P.consoles.get(arguments[0]); return c.term.buffer.active.length;"
        wait(self.app, "const c = " + PAGE + ".P.consoles.get(arguments[0]);"
             "return !c.visible && c.term.buffer.active.length < 400;", first, what="the hidden console to be small")
        # Its screen comes over once what was written before the swap is parsed.
        wait(self.app, "return (() => {" + BUFFER + "})().includes('standin ready')", first, what="the hidden console's screen")
        text = self.app.run("return (() => {" + BUFFER + "})()", first)
        self.assertNotIn("line 00003 ", text)
        self.assertIn("standin ready", text)
        # ...and shown again it has every line back: in its scrollback, for find, for typing.
        self.app.run(PAGE + ".select(arguments[0]); return 1;", first)
        wait(self.app, "return (() => {" + BUFFER + "})().includes('line 00003 ')", first, what="the early lines back")
        self.assertGreater(self.app.run(lines, first), self.LINES)
        text = self.app.run("return (() => {" + BUFFER + "})()", first)
        for i in (0, 3, 700, self.LINES - 1):
            self.assertEqual(text.count(f"line {i:05d} of the stand-in"), 1, i)
        self.assertTrue(self.app.run("return " + PAGE + ".P.consoles.get(arguments[0]).find('line 00002 of');", first))
        self.assertEqual(self.app.run(
            "const c = " + PAGE + ".P.consoles.get(arguments[0]); const s = c.term.getSelectionPosition();"
            "return s && c.term.buffer.active.getLine(s.start.y).translateToString(true);", first)[:10], "line 00002")
        self.app.run(PAGE + ".P.consoles.get(arguments[0]).clearFind(); " + PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;",
                     first)
        self.app.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "e"}, {"type": "keyUp", "value": "e"}]}]})
        wait(self.app, "return (() => {" + BUFFER + "})().includes('got: 65')", first, what="a key typed after the rebuild")
        self.assertIn("got: 65", "\n".join(self.app.run(
            "return " + PAGE + ".P.consoles.get(arguments[0]).screenLines();", first)))

    def test_a_console_switched_past_is_not_rebuilt_and_one_stayed_on_keeps_the_place_scrolled_to(self):
        past = self.session("past")
        wait(self.app, "return (() => {" + BUFFER + "})().includes('standin ready')", past, what="the console's output")
        other = self.session("other")
        console = "const c = " + PAGE + ".P.consoles.get(arguments[0]);"
        wait(self.app, console + "return !c.visible && c.small;", past, what="the console hidden")
        self.app.run(console + "window.__rebuilt = 0; const r = c.rebuild.bind(c);"
                     "c.rebuild = (turn) => { window.__rebuilt++; return r(turn); }; return 1;", past)
        # Shown for a frame on the way to another: once its turn is over, nothing was rebuilt.
        self.app.run_async("const done = arguments[arguments.length - 1];" + console + PAGE + ".select(arguments[0]);"
                           "requestAnimationFrame(() => { const turn = c.ready; " + PAGE + ".select(arguments[1]);"
                           " turn.then(() => done(1)); });", past, other)
        self.assertEqual(self.app.run("return window.__rebuilt"), 0)
        self.assertTrue(self.app.run(console + "return c.small;", past))
        # Stayed on, and scrolled up before its scrollback is back: the rebuilt console shows
        # the same line at the top, with every line above it.
        top = ("const b = c.term.buffer.active; return b.getLine(b.viewportY).translateToString(true);")
        seen = self.app.run_async("const done = arguments[arguments.length - 1];" + console + PAGE + ".select(arguments[0]);"
                                  "requestAnimationFrame(() => { c.term.scrollLines(-40); done((() => {" + top + "})()); });",
                                  past)
        self.assertIn("of the stand-in", seen)
        wait(self.app, console + "return c.visible && !c.small;", past, what="the console rebuilt")
        self.assertEqual(self.app.run("return window.__rebuilt"), 1)
        self.assertEqual(self.app.run(console + top, past), seen)
        self.assertIn("line 00000 ", self.app.run("return (() => {" + BUFFER + "})()", past))
        # Left scrolled up, hidden and shown again: the same place, past the lines kept live.
        seen = self.app.run(console + "c.term.scrollLines(-600); " + top, past)
        self.app.run(PAGE + ".select(arguments[0]); return 1;", other)
        wait(self.app, console + "return !c.visible && c.small;", past, what="the console hidden again")
        self.app.run(PAGE + ".select(arguments[0]); return 1;", past)
        wait(self.app, console + "return c.visible && !c.small;", past, what="the console rebuilt again")
        self.assertEqual(self.app.run(console + top, past), seen)

    def test_a_screen_drawn_for_the_window_comes_back_as_it_was_left(self):
        drawn = self.session("drawn")
        text = "return (() => {" + BUFFER + "})().includes(arguments[1])"
        wait(self.app, text, drawn, "standin ready", what="the drawn console's output")
        console = "const c = " + PAGE + ".P.consoles.get(arguments[0]);"
        cols = self.app.run(console + "return c.term.cols;", drawn)
        self.assertNotEqual(cols, 80, "the console is fitted to the window, not left at its first size")
        # The stand-in draws against the right edge of the size it is told, as Claude Code draws.
        self.app.invoke("session_write", {"id": drawn, "data": "EDGE!"})
        wait(self.app, text, drawn, "edge mark", what="the mark at the right edge")
        before = self.app.run(console + "return c.screenLines();", drawn)
        self.session("elsewhere")
        wait(self.app, console + "return !c.visible && c.small;", drawn, what="the drawn console hidden")
        self.app.run(PAGE + ".select(arguments[0]); return 1;", drawn)
        wait(self.app, console + "return c.visible && !c.small;", drawn, what="the drawn console rebuilt")
        after = self.app.run(console + "return c.screenLines();", drawn)
        self.assertEqual(after, before)
        mark = [line for line in after if "edge mark" in line]
        self.assertEqual([line.index("edge mark") for line in mark], [cols - 9], mark)

    def test_a_hidden_console_draws_nothing_and_comes_back_drawn_at_the_fonts_widths(self):
        # Every letter-spacing the terminal put on its rows, in px: characters drawn at the
        # font's own width need none, so any left over is a cell's worth of gap between them.
        spacing = ("const c = " + PAGE + ".P.consoles.get(arguments[0]); const rows = c.term.element.querySelector('.xterm-rows');"
                   "return [rows, ...rows.querySelectorAll('span')].map(e => Math.abs(parseFloat(e.style.letterSpacing) || 0))"
                   ".filter(v => v >= 1);")
        drawn = "return " + PAGE + ".P.consoles.get(arguments[0]).el.querySelectorAll('.xterm').length;"
        spaced = self.session("spaced")
        wait(self.app, "return (() => {" + BUFFER + "})().includes('standin ready')", spaced, what="the console's output")
        self.assertEqual(self.app.run(spacing, spaced), [])
        self.session("over it")
        console = "const c = " + PAGE + ".P.consoles.get(arguments[0]);"
        wait(self.app, console + "return !c.visible && c.small;", spaced, what="the console hidden")
        # Hidden, it keeps no terminal in the page, and still takes output and reads its screen.
        wait(self.app, drawn.replace("return ", "return 0 === ", 1), spaced, what="the hidden console's terminal gone")
        self.app.invoke("session_write", {"id": spaced, "data": "while hidden"})
        wait(self.app, "return (() => {" + BUFFER + "})().includes('got: 77 68')", spaced, what="output while hidden")
        self.app.run(PAGE + ".applyTheme(); " + PAGE + ".P.consoles.get(arguments[0]).paste('pasted'); return 1;", spaced)
        wait(self.app, "return (() => {" + BUFFER + "})().includes('got: 70 61')", spaced, what="a paste while hidden")
        wait(self.app, drawn.replace("return ", "return 0 === ", 1), spaced, what="the terminal gone again after the paste")
        # The first frame after it is shown is drawn from rows the person can read, its last output on them.
        first = self.app.run_async(
            "const done = arguments[arguments.length - 1];" + PAGE + ".select(arguments[0]);"
            "requestAnimationFrame(() => { " + spacing.replace("return ", "done(", 1).rstrip(";") + "); });", spaced)
        self.assertEqual(first, [], "rows on the first frame after showing")
        self.assertIn("got: 77 68", "\n".join(self.app.run(console + "return c.screenLines();", spaced)))
        wait(self.app, console + "return c.visible && !c.small;", spaced, what="the console rebuilt")
        self.assertEqual(self.app.run(spacing, spaced), [])
        self.assertEqual(self.app.run(drawn, spaced), 1)


class ShortConsole(StandinLines):
    """A console that has written less than a hidden console keeps live, hidden and shown again."""

    LINES = 40

    def test_a_short_console_shown_again_is_whole_at_once_and_keeps_its_full_scrollback(self):
        few = self.session("few")
        text = "return (() => {" + BUFFER + "})()"
        wait(self.app, text + ".includes('standin ready')", few, what="the console's output")
        console = "const c = " + PAGE + ".P.consoles.get(arguments[0]);"
        before = self.app.run(console + "return c.screenLines();", few)
        self.session("other")
        # Hidden, it has given way to a terminal that keeps only its screen and recent lines.
        wait(self.app, console + "return !c.visible && c.small && !c.opened;", few, what="the console hidden")
        self.app.run(console + "window.__rebuilt = 0; const r = c.rebuild.bind(c);"
                     "c.rebuild = (turn) => { window.__rebuilt++; return r(turn); }; return 1;", few)
        self.app.run(PAGE + ".select(arguments[0]); return 1;", few)
        # Those were all its lines: it is whole as soon as it is shown, with nothing parsed again.
        wait(self.app, console + "return c.visible && !c.small;", few, what="the console whole again")
        self.assertEqual(self.app.run("return window.__rebuilt"), 0)
        self.assertEqual(self.app.run(console + "return c.screenLines();", few), before)
        shown = self.app.run(text, few)
        for i in range(self.LINES):
            self.assertEqual(shown.count(f"line {i:05d} of the stand-in"), 1, i)
        # Its scrollback is the person's again, not the few lines a hidden console keeps.
        self.app.invoke("session_write", {"id": few, "data": "MORE!"})
        wait(self.app, text + ".includes('more 00599 ')", few, what="600 more lines")
        shown = self.app.run(text, few)
        for line in ("line 00000 ", "more 00000 ", "more 00599 "):
            self.assertEqual(shown.count(line), 1, line)
        self.assertEqual(self.app.run("return window.__rebuilt"), 0)


class HeldConsole(StandinLines):
    """A hidden console that goes on writing past what it keeps as raw output, shown again while
    it still writes: every line that reached the window is back, in order, once, and the notice
    stands where lines were let go."""

    LINES = 200000

    def test_a_console_shown_while_it_writes_hidden_has_every_line_once(self):
        # Two tries of one task: the second is hidden from its start, so the window takes its
        # output at the pace of a hidden console, for several seconds.
        self.app.run(PAGE + ".createSessions({folder: arguments[0], name: 'held', tries: 2}); return 1;", self.project)
        held = wait(self.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.tryNo === 2); return r && r.id;")
        wait(self.app, "const c = " + PAGE + ".P.consoles.get(arguments[0]); return !!c && !c.visible && c.log.held();",
             held, what="the hidden console holding its output")
        self.assertFalse(self.app.run("return (() => {" + BUFFER + "})().includes('standin ready')", held),
                         "the console was shown only after it had finished")
        self.app.run(PAGE + ".select(arguments[0]); return 1;", held)
        wait(self.app, "return (() => {" + BUFFER + "})().includes('standin ready')", held, timeout=90,
             what="the console's last line")
        # Its painting was held while it flooded: once the output stops, the screen is drawn.
        wait(self.app, "const c = " + PAGE + ".P.consoles.get(arguments[0]); const rows = c.term.element &&"
             " c.term.element.querySelector('.xterm-rows'); return !!rows && rows.textContent.includes('standin ready');",
             held, timeout=30, what="the console's last line drawn on screen")
        wait(self.app, "const c = " + PAGE + ".P.consoles.get(arguments[0]); return !c.small && !c.log.held();", held,
             timeout=60, what="the whole scrollback back")
        text = self.app.run("return (() => {" + BUFFER + "})()", held)
        # Hidden, the program ran at its own speed: what the window could not take as it came
        # was let go, and the notice says so where it was.
        numbers = []
        for line in text.split("\n"):
            m = re.search(r"line (\d+) of the stand-in", line)
            if m:
                numbers.append(int(m.group(1)))
            elif "output skipped" in line:
                numbers.append(None)
        kept = [n for n in numbers if n is not None]
        summary = "kept {} lines, from {} to {}, {} notices".format(
            len(kept), kept[0] if kept else None, kept[-1] if kept else None, numbers.count(None))
        self.assertGreater(len(kept), 4000, summary)
        self.assertEqual(kept[-1], self.LINES - 1, summary)
        for i, (a, b) in enumerate(zip(numbers, numbers[1:])):
            if a is not None and b is not None:
                self.assertEqual(b, a + 1, "lines lost or repeated with no notice: {} ({})".format(
                    numbers[max(0, i - 3):i + 5], summary))


class FloodingConsole(WindowTest):
    """One console writes as fast as it can, hidden, while a person types into another: the
    window takes the flood at a hidden console's pace, and every key typed echoes, whole."""

    TYPED = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"

    @classmethod
    def prepare(cls):
        cls.quiet_folder = cls.make_folder("quiet")
        cls.flood_folder = cls.make_folder("flood")
        open(os.path.join(cls.flood_folder, ".standin-flood"), "w").close()

    def session(self, folder, name):
        self.app.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", folder, name)
        return wait(self.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;",
                    name)

    def echoes(self, sid):
        """The bytes the stand-in reported reading, in order, as hex."""
        text = self.app.run("return (() => {" + BUFFER + "})()", sid)
        return [h for line in re.findall(r"got: ([0-9a-f ]+)", text) for h in line.split()]

    def test_every_key_typed_into_a_quiet_console_echoes_while_another_floods(self):
        quiet = self.session(self.quiet_folder, "quiet")
        wait(self.app, "return (() => {" + BUFFER + "})().includes('standin ready')", quiet, what="the quiet console")
        # What the page's own poll hands over: bytes by console, and any skip notice.
        self.app.run("const p = " + PAGE + ".poller; const deliver = p.deliver; window.__got = {}; window.__skips = [];"
                     "p.deliver = (id, data) => { window.__got[id] = (window.__got[id] || 0) + data.byteLength;"
                     " if (new TextDecoder().decode(data).includes('output skipped')) window.__skips.push(id);"
                     " return deliver(id, data); }; return 1;")
        flood = self.session(self.flood_folder, "flood")
        self.addCleanup(lambda: self.app.invoke("session_kill", {"id": flood}))
        self.app.run(PAGE + ".select(arguments[0]); return 1;", quiet)
        # The flood has been going a while: far more than the window can draw as it comes.
        wait(self.app, "return (window.__got[arguments[0]] || 0) > 8e6", flood, timeout=120,
             what="8 MB of the flooding console")

        self.app.run(PAGE + ".select(arguments[0]); " + PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;", quiet)
        actions = []
        for ch in self.TYPED:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.app.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        want = [f"{ord(ch):02x}" for ch in self.TYPED]
        deadline = time.time() + 60
        while self.echoes(quiet) != want and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.echoes(quiet), want)
        self.assertNotIn("output skipped", self.app.run("return (() => {" + BUFFER + "})()", quiet))
        # Only the hidden flood had output let go (it is not slowed for the window's sake).
        self.assertNotIn(quiet, self.app.run("return window.__skips"))


# What the page's own poll hands over, checked as it comes: for each console, its numbered lines
# (a line that is only a number) and every jump between them, with whether the notice came in
# between; and its other lines as text. Set up before the consoles start, so that nothing they
# write comes before it.
WATCH = """
const p = window.__bt_page.poller, deliver = p.deliver;
const seen = window.__seen = {};
p.deliver = (id, data) => {
  const s = seen[id] || (seen[id] = {rest: '', last: null, noticed: false, gaps: [], lines: 0, text: ''});
  const text = s.rest + new TextDecoder().decode(data);
  const lines = text.split('\\n');
  s.rest = lines.pop();
  for (const raw of lines) {
    const line = raw.replace(/\\r/g, '');
    if (!/^[0-9]+$/.test(line)) s.text += line + '\\n';
    // The line after the notice may be the end of one cut where the output went.
    if (line.includes('output skipped')) { s.noticed = true; s.cut = true; continue; }
    if (s.cut) { s.cut = false; continue; }
    if (!/^[0-9]+$/.test(line)) continue;
    const n = Number(line);
    s.lines++;
    if (s.last !== null && n !== s.last + 1) s.gaps.push([s.last, n, s.noticed]);
    s.last = n;
    s.noticed = false;
  }
  return deliver(id, data);
};
return 1;
"""


class PageHeldDuringAFlood(WindowTest):
    """The page's thread is held for 20 s while one console floods and another writes a line
    every 10 ms: output the core let go meanwhile is marked where it went, in the flooding
    console, and the quiet console has every line."""

    @classmethod
    def prepare(cls):
        cls.quiet_folder = cls.make_folder("ticks")
        open(os.path.join(cls.quiet_folder, ".standin-ticks"), "w").close()
        cls.flood_folder = cls.make_folder("numbered")
        open(os.path.join(cls.flood_folder, ".standin-numbered"), "w").close()

    def session(self, folder, name):
        self.app.run(PAGE + ".createSessions({folder: arguments[0], name: arguments[1]}); return 1;", folder, name)
        return wait(self.app, "const r = " + PAGE + ".P.state.sessions.find(s => s.name === arguments[0]); return r && r.id;",
                    name)

    def test_output_let_go_while_the_page_is_held_is_marked_where_it_went(self):
        self.app.run(WATCH)
        quiet = self.session(self.quiet_folder, "quiet")
        flood = self.session(self.flood_folder, "flood")
        self.addCleanup(lambda: self.app.invoke("session_kill", {"id": flood}))
        self.app.run(PAGE + ".select(arguments[0]); return 1;", flood)
        wait(self.app, "const s = window.__seen[arguments[0]]; return !!s && s.lines > 100000", flood, timeout=90,
             what="the flood under way")
        # The page's thread does nothing else for 20 s; the poll stops asking meanwhile. The core
        # lets output go once the page has not asked for 5 s and more than 32 MiB waits, so the
        # hold leaves a slow machine's flood 15 s to get there.
        self.app.run("setTimeout(() => { const t = performance.now(); while (performance.now() - t < 20000) {} }, 0);"
                     "return 1;")
        time.sleep(20)
        wait(self.app, "const s = window.__seen[arguments[0]]; return !!s && s.gaps.length > 0", flood, timeout=120,
             what="output let go in the flooding console")
        wait(self.app, "const s = window.__seen[arguments[0]]; return !!s && s.text.includes('ticks done')", quiet,
             timeout=120, what="the quiet console's last line")
        self.app.invoke("session_kill", {"id": flood})
        gaps = self.app.run("return window.__seen[arguments[0]].gaps", flood)
        self.assertTrue(gaps)
        self.assertEqual([g for g in gaps if not g[2]], [], "output lost with no notice where it went")
        ticks = re.findall(r"^tick (\d+)$", self.app.run("return window.__seen[arguments[0]].text", quiet), re.M)
        self.assertEqual([int(t) for t in ticks], list(range(3000)))
        self.assertNotIn("output skipped", self.app.run("return window.__seen[arguments[0]].text", quiet))


if __name__ == "__main__":
    unittest.main()
