"""The code viewer in the real window (WebKitGTK under Xvfb): a repository's tree with git
state, a file opened with syntax colouring and change marks, go to file, find in files with
the matches marked, a change on disk noticed while the file shows, a 50,000-line file that
opens and scrolls, and tabs that come back when the place opens again."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btwindow import PAGE, WindowTest  # noqa: E402
from model_server import ModelServer  # noqa: E402

VIEW = PAGE + ".codeView"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=A", "-c", "user.email=a@x", *args], check=True, capture_output=True)


class CodeWindow(WindowTest):
    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        cls.repo = os.path.realpath(os.path.join(cls.sandbox.root, "ws", "kestrel"))
        write(os.path.join(cls.repo, "src", "main.py"), "def hover():\n    return 1\n\nprint(hover())\n")
        write(os.path.join(cls.repo, "README.md"), "# Kestrel\n\nA small bird.\n")
        write(os.path.join(cls.repo, "web", "big.js"), "".join(f"const line{i} = {i}; // kestrel {i}\n" if i == 1 else f"const line{i} = {i};\n"
                                                               for i in range(1, 50001)))
        git(cls.repo, "init", "-q")
        git(cls.repo, "add", ".")
        git(cls.repo, "commit", "-qm", "first")
        write(os.path.join(cls.repo, "src", "main.py"), "def hover():\n    return 'KESTREL'\n\nprint(hover())\n")
        write(os.path.join(cls.repo, "src", "fresh.py"), "kestrel = 1\n")

    def row(self, path):
        return f"document.querySelector('#codeview .cvrow[data-path=\"{path}\"]')"

    def type_query(self, text, enter=False):
        self.app.run("const q = document.getElementById('cvQuery'); q.value = arguments[0]; q.dispatchEvent(new Event('input'));"
                     + ("q.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));" if enter else "") + "return 1;", text)

    def test_browse_search_marks_and_tabs(self):
        app = self.app
        app.run(PAGE + ".openCode({path: arguments[0], name: 'kestrel', git: true}); return 1;", self.repo)
        app.wait("const s = document.querySelector('#codeview .cvsummary'); return s && s.textContent === '4 files in git'", what="the tree summary")
        self.assertFalse(app.run("return document.getElementById('codeview').classList.contains('hidden')"))
        self.assertIn("st-M", app.run("return " + self.row("src") + ".className"))
        app.run(self.row("src") + ".click(); return 1;")
        app.wait("return !!" + self.row("src/fresh.py"), what="the src folder opened")
        self.assertIn("st-A", app.run("return " + self.row("src/fresh.py") + ".className"))
        self.assertEqual(app.run("return " + self.row("src/main.py") + ".title"), "src/main.py - changed")

        # A changed file: coloured text, and its changed line marked as changed.
        app.run(self.row("src/main.py") + ".click(); return 1;")
        app.wait("const c = document.querySelector('#codeview .cm-content'); return c && c.textContent.includes('KESTREL')", what="the file's text")
        app.wait("return document.querySelectorAll('#codeview .cm-content .cm-line span').length > 2", what="syntax colouring")
        app.wait("return [...document.querySelectorAll('#codeview .cm-chg-mark')].map(m => m.dataset.kind + ':' + m.title).join('|')"
                 " === 'M:Changed since the last commit'", what="the change mark")
        self.assertEqual(app.run("return document.querySelector('#codeview .cvstatus').textContent"), "4 lines  ·  50 B  ·  changed")
        # Ctrl+F opens the editor's own find bar; Escape there closes the bar, not the viewer.
        app.run("document.querySelector('#codeview .cm-content').dispatchEvent(new KeyboardEvent('keydown', "
                "{key: 'f', code: 'KeyF', keyCode: 70, ctrlKey: true, bubbles: true, cancelable: true})); return 1;")
        app.wait("return !!document.querySelector('#codeview .cm-search input')", what="the editor's find bar")
        app.run("document.querySelector('#codeview .cm-search input').dispatchEvent(new KeyboardEvent('keydown', "
                "{key: 'Escape', code: 'Escape', keyCode: 27, bubbles: true, cancelable: true})); return 1;")
        app.wait("return !document.querySelector('#codeview .cm-search')", what="the find bar closed")
        self.assertFalse(app.run("return document.getElementById('codeview').classList.contains('hidden')"))
        # A file git does not track is marked as added throughout.
        app.run(self.row("src/fresh.py") + ".click(); return 1;")
        app.wait("const m = document.querySelectorAll('#codeview .cm-chg-mark[data-kind=\"A\"]'); return m.length === 1 && "
                 "document.querySelector('#codeview .cm-content').textContent.includes('kestrel = 1')", what="the new file marked added")
        self.assertEqual(app.run("return [...document.querySelectorAll('#codeview .cvtab')].map(t => t.dataset.path).join(',')"),
                         "src/main.py,src/fresh.py")

        # The file changes on disk while it shows: the viewer reads it again.
        write(os.path.join(self.repo, "src", "fresh.py"), "kestrel = 2\nsecond = 3\n")
        app.wait("return document.querySelector('#codeview .cm-content').textContent.includes('second = 3')", what="the changed file")

        # Go to file: letters in order pick the big file; Enter opens it; it scrolls to its end.
        self.type_query("bigjs")
        app.wait("const r = document.querySelector('#codeview .cvrow'); return r && r.dataset.path === 'web/big.js' && [...r.querySelectorAll('mark')].map((m) => m.textContent).join('|') === 'big|js'",
                 what="the go-to-file row")
        app.run("document.getElementById('cvQuery').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return 1;")
        app.wait("return " + VIEW + ".current === 'web/big.js' && " + VIEW + ".editor.lineCount() === 50001", what="the big file")
        app.run(VIEW + ".editor.goTo(49990); return 1;")
        app.wait("return document.querySelector('#codeview .cm-content').textContent.includes('const line49990 = 49990;')", what="the big file's end")

        # Find in files: hits grouped by file, the matched words marked; a hit opens its line.
        app.run("document.getElementById('cvTextMode').click(); return 1;")
        self.type_query("kestrel", enter=True)
        app.wait("return document.querySelector('#codeview .cvcount').textContent === '4 in 4 files'", what="the found count")
        marks = app.run("return [...document.querySelectorAll('#codeview .cvhit mark')].map(m => m.textContent).sort().join(',')")
        self.assertEqual(marks, "KESTREL,Kestrel,kestrel,kestrel")
        app.run("document.querySelector('#codeview .cvhit[data-path=\"README.md\"]').click(); return 1;")
        app.wait("return " + VIEW + ".current === 'README.md' && document.querySelector('#codeview .cm-content').textContent.includes('small bird')",
                 what="the hit's file")
        # A pattern that would backtrack without end still lists its hits, unmarked, and the window stays live.
        app.run("document.querySelector('#codeview .cvopt[data-opt=\"regex\"]').click(); return 1;")
        app.run("document.querySelector('#codeview .cvopt[data-opt=\"case\"]').click(); return 1;")
        self.type_query("(K+)+E", enter=True)
        app.wait("return document.querySelectorAll('#codeview .cvhit').length === 1", what="the pattern's hit")
        self.assertEqual(app.run("return document.querySelectorAll('#codeview .cvhit mark').length"), 0)

        # Annotate puts who changed each line beside it, and takes it away again.
        app.run("document.getElementById('cvAnnotate').click(); return 1;")
        # (The gutter's sizing element carries no title.)
        lines = "[...document.querySelectorAll('#codeview .cm-blame-line')].filter(e => e.title)"
        app.wait("return " + lines + ".length > 0", what="the blame gutter")
        got = app.run("return " + lines + ".map(e => [e.textContent, e.title])")
        self.assertEqual(len(got), 3, got)
        self.assertRegex(got[0][0], r"^A \d{4}-\d\d-\d\d$")
        self.assertTrue(got[0][1].endswith("\nfirst"), got)
        self.assertEqual([g[0] for g in got[1:]], ["", ""])
        app.run("document.getElementById('cvAnnotate').click(); return 1;")
        app.wait("return !document.querySelector('#codeview .cm-blame')", what="the blame gutter gone")
        # Escape in the tree closes the view; the tabs come back with the place.
        app.run("document.querySelector('#codeview .cvtree').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;")
        app.wait("return document.getElementById('codeview').classList.contains('hidden')", what="the view closed")
        self.assertEqual(app.run("return " + PAGE + ".P.state.ui.codeTabs[arguments[0]].current", self.repo), "README.md")
        app.run(PAGE + ".openCode({path: arguments[0] + '/src', name: 'src', git: true}); return 1;", self.repo)
        app.wait("return " + VIEW + ".root.endsWith('/src') && !document.querySelector('#codeview .cvtab')", what="another place")
        app.run(PAGE + ".openCode({path: arguments[0], name: 'kestrel', git: true}); return 1;", self.repo)
        app.wait("return [...document.querySelectorAll('#codeview .cvtab')].map(t => t.dataset.path).join(',') === "
                 "'src/main.py,src/fresh.py,web/big.js,README.md' && " + VIEW + ".current === 'README.md'", what="the remembered tabs")
        app.run("document.getElementById('cvClose').click(); return 1;")
        app.wait("return document.getElementById('codeview').classList.contains('hidden')", what="closed again")

    def test_header_code_button_lists_the_places(self):
        app = self.app
        ws = os.path.dirname(self.repo)
        # The session's folder holds a repository and loose files: the button offers both.
        app.run(PAGE + ".P.state.sessions.push({id: 'codebtn', cwd: arguments[0], name: 'birds', status: 'idle', running: false});"
                "return 1;", ws)
        app.run(PAGE + ".P.state.activeId = 'codebtn'; document.getElementById('btnCode').click(); return 1;")
        app.wait("return [...document.querySelectorAll('#codeMenu button')].map(b => b.textContent).join('|') === 'kestrel|ws the whole folder'",
                 what="the places menu")
        app.run("document.querySelector('#codeMenu button').click(); return 1;")
        app.wait("return !document.getElementById('codeview').classList.contains('hidden') && " + VIEW + ".root === arguments[0]", self.repo,
                 what="the viewer on the repository")
        app.run("document.getElementById('cvClose').click(); return 1;")
        app.wait("return document.getElementById('codeview').classList.contains('hidden')", what="closed")


if __name__ == "__main__":
    unittest.main()
