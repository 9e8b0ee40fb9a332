"""The Docs panel, the document view and the Roadmaps panel in the real window (WebKitGTK under
Xvfb): a folder added by hand lists its Markdown files; the injection corpus opens in the
document view with no script run, its local picture loaded through the core and its web
pictures left unloaded; links are handled by the page; a roadmap shows as a card."""

import base64
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

from btharness import wait_for_text  # noqa: E402
from btwindow import PAGE, WindowTest  # noqa: E402
from model_server import ModelServer  # noqa: E402
from test_looks_window import looked_at  # noqa: E402

# Scrolls the long document until its part of the given number starts near the view's top (the
# parts laid out on the way change their heights), and answers once the part and the one before
# it are laid out (null before): the blocks either side of the boundary, and a fault when the
# gap between them differs from the same blocks laid out in one flow.
BOUNDARY_GAPS = r"""
const body = document.querySelector('#docview .docbody');
const part = body.querySelectorAll(':scope > .docpart')[arguments[0]];
const off = part.getBoundingClientRect().top - body.getBoundingClientRect().top;
if (Math.abs(off - 60) > 20) { body.scrollTop += off - 60; return null; }
const near = [part.previousElementSibling, part];
if (near.some((p) => !p.firstElementChild)) return null;
const gaps = () => { const a = near[0].lastElementChild, b = near[1].firstElementChild;
  return [a.tagName + ' then ' + b.tagName, Math.round(b.getBoundingClientRect().top - a.getBoundingClientRect().bottom)]; };
const long = gaps();
body.classList.remove('long');
const flow = gaps();
body.classList.add('long');
return { faults: long[1] === flow[1] ? [] : [`${long[0]}: ${long[1]}px apart, ${flow[1]}px in one flow`], seen: long };
"""

CORPUS = os.path.join(HERE, "..", "fixtures", "docs", "injection.md")
DOT_PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


class DocsWindow(WindowTest):
    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        cls.folder = os.path.realpath(os.path.join(cls.sandbox.root, "notes"))
        os.makedirs(os.path.join(cls.folder, "sub"))
        with open(CORPUS, encoding="utf-8") as f:
            corpus = f.read()
        # The local picture goes first: once it shows, the page has handled every picture.
        with open(os.path.join(cls.folder, "injection.md"), "w", encoding="utf-8") as f:
            f.write("![local dot](dot.png)\n\n[the guide](sub/guide.md#Setup)\n\n" + corpus)
        with open(os.path.join(cls.folder, "dot.png"), "wb") as f:
            f.write(DOT_PNG)
        with open(os.path.join(cls.folder, "sub", "guide.md"), "w", encoding="utf-8") as f:
            f.write("# Guide\n\n" + "filler\n\n" * 200 + "## Setup\n\nSteps.\n\nSee https://example.org/setup, not `https://example.org/code`.\n")
        with open(os.path.join(cls.folder, "roadmap.yaml"), "w", encoding="utf-8") as f:
            f.write("project: Notebook\nphases:\n  - tasks:\n      - {id: a, title: Alpha, status: done}\n      - {id: b, title: Beta}\n")
        cls.record = os.path.join(cls.sandbox.root, "editor-args")
        cls.editor = os.path.join(cls.sandbox.root, "my-editor")
        with open(cls.editor, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + cls.record + ".tmp'\n/bin/mv '" + cls.record + ".tmp' '" + cls.record + "'\n")
        os.chmod(cls.editor, 0o700)

    def test_docs_panel_and_document_view(self):
        app = self.app
        app.run(PAGE + ".P.state.ui.docsAdded = [arguments[0]]; document.querySelector('.railbtn[data-panel=\"docs\"]').click(); return 1;", self.folder)
        app.run(PAGE + ".docs.load(true); return 1;")
        app.wait("return [...document.querySelectorAll('#docList .docfile')].map(e => e.textContent).join('|').includes('injection.md')",
                 what="the file list")
        app.run("[...document.querySelectorAll('#docList .docfile')].find(e => e.textContent.includes('injection.md')).click(); return 1;")
        app.wait("const b = document.querySelector('#docview .docbody'); return b && b.textContent.includes('Injection corpus')", what="the document")
        app.wait("const i = document.querySelector('#docview .docbody img[alt=\"local dot\"]'); return i && i.src.startsWith('data:image/png') && i.complete",
                 what="the local picture")
        self.assertIn(app.run("return window.__pwned === undefined ? 'clean' : String(window.__pwned)"), ("clean",))
        # Web pictures wait for the person; nothing that runs survived.
        self.assertGreater(app.run("return document.querySelectorAll('#docview .picph[data-url]').length"), 0)
        self.assertEqual(app.run("return document.querySelectorAll('#docview script, #docview iframe, #docview object, #docview embed, #docview svg, #docview math').length"), 0)
        self.assertEqual(app.run("return [...document.querySelectorAll('#docview *')].filter(e => [...e.attributes].some(a => a.name.startsWith('on') || a.name === 'style')).length"), 0)
        # Clicks on every link stay in the page; none runs anything.
        app.run("for (const a of document.querySelectorAll('#docview .docbody a')) if (!a.textContent.includes('the guide')) a.click(); return 1;")
        self.assertEqual(app.run("return window.__pwned === undefined ? 'clean' : String(window.__pwned)"), "clean")
        # A link to another document opens it in the view, at its heading.
        app.run("[...document.querySelectorAll('#docview .docbody a')].find(a => a.textContent === 'the guide').click(); return 1;")
        app.wait("const b = document.querySelector('#docview .docbody'); return b && b.textContent.includes('Steps.') && b.scrollTop > 0",
                 what="the guide at its Setup heading")
        # A bare address in running text is a link without its trailing comma; one in code is not.
        bare = ("return [...document.querySelectorAll('#docview .docbody a')].filter(a => a.textContent.includes('example.org'))"
                ".map(a => a.getAttribute('href') + '|' + a.textContent + '|' + a.nextSibling.nodeValue)")
        app.wait(bare + ".length > 0", what="the bare address made a link")
        self.assertEqual(app.run(bare), ["https://example.org/setup|https://example.org/setup|, not "])
        self.assertFalse(app.run("return document.getElementById('docBack').disabled"))
        app.run("document.getElementById('docBack').click(); return 1;")
        app.wait("const b = document.querySelector('#docview .docbody'); return b && b.textContent.includes('Injection corpus')", what="back")
        # "Open in editor" starts the editor chosen in Settings, here a command of the person's own.
        app.run(PAGE + ".P.state.settings.editor = 'custom'; " + PAGE + ".P.state.settings.editorCustom = arguments[0] + ' --at {file}:{line}'; return 1;",
                self.editor)
        app.run("document.getElementById('docEditor').click(); return 1;")
        got = wait_for_text(self.record, lambda t: t.endswith("\n"))
        self.assertEqual(got.splitlines(), ["--at", os.path.join(self.folder, "injection.md") + ":1"])
        app.run("document.getElementById('docClose').click(); return 1;")
        app.wait("return document.getElementById('docview').classList.contains('hidden')", what="the view closed")

    def test_open_document_is_read_again_only_when_changed(self):
        # The page's timers (a periodic store_save and the like) may ask between the taps:
        # only the commands that read a document count here.
        VIEW_CALLS = "return window.__calls.filter((c) => c.startsWith('code_') || c.startsWith('docs_'));"
        app = self.app
        path = os.path.join(self.folder, "changing.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# First version\n\n" + "Some text.\n\n" * 2000)
        # The view says it is loading until the document is there.
        loading = app.run(PAGE + ".docView.open(arguments[0], 'changing.md');"
                          " return document.querySelector('#docview .docbody').textContent;", self.folder)
        self.assertEqual(loading, "Loading…")
        app.wait("const b = document.querySelector('#docview .docbody'); return b && b.textContent.includes('First version')",
                 what="the first version")
        check = ("window.__calls = []; window.__bt_tap = (cmd) => window.__calls.push(cmd); window.__checked = false;"
                 + PAGE + ".docView.reloadIfChanged().then(() => { window.__checked = true; }); return 1;")
        # A Stop while the file is unchanged looks at the file's time and size only.
        app.run(check)
        app.wait("return window.__checked", what="the first check")
        self.assertEqual(app.run(VIEW_CALLS), ["code_stat"])
        with open(path, "w", encoding="utf-8") as f:
            f.write("# Second version\n")
        later = os.stat(path).st_mtime + 5
        os.utime(path, (later, later))
        app.run(check)
        app.wait("return window.__checked", what="the second check")
        self.assertEqual(app.run(VIEW_CALLS), ["code_stat", "docs_render"])
        app.wait("return document.querySelector('#docview .docbody').textContent.includes('Second version')", what="the second version")
        app.run("window.__bt_tap = null; document.getElementById('docClose').click(); return 1;")

    def test_long_document_fills_in_slices_and_a_change_replaces_it_whole(self):
        app = self.app
        path = os.path.join(self.folder, "long.md")

        def long_text(word, sections):
            return "".join(f"## Notes\n\n{word} text {i} with *emphasis* and `code`.\n\n- {word} item\n- another\n\n"
                           for i in range(sections)) + "## The end\n\nLast words.\n"

        with open(path, "w", encoding="utf-8") as f:
            f.write(long_text("Old", 12000))
        app.run(PAGE + ".docView.open(arguments[0], 'long.md'); return 1;", self.folder)
        app.wait("return !!document.querySelector('#docview .docbody h2')", what="the first part of the old version", timeout=60)
        with open(path, "w", encoding="utf-8") as f:
            f.write(long_text("New", 3000))
        later = os.stat(path).st_mtime + 5
        os.utime(path, (later, later))
        # The file changes while the old version is still going in: what goes on filling is the
        # new version alone, in the page and in the outline.
        outline_then = app.run("const n = " + PAGE + ".docView.outline.length; " + PAGE + ".docView.reloadIfChanged(); return n;")
        self.assertLess(outline_then, 12001, "the change came while the old version was still going in")
        app.wait("const o = " + PAGE + ".docView.outline; return o.length && o[o.length - 1].text === 'The end'", what="the new version whole", timeout=90)
        view = app.run("const v = " + PAGE + ".docView; const b = document.querySelector('#docview .docbody');"
                       " return { ids: v.outline.map(o => o.id), text: b.textContent + [...(v.dry ? v.dry.html.values() : [])].join(''),"
                       " heads: b.querySelectorAll('h2').length };")
        self.assertEqual(len(view["ids"]), 3001)
        self.assertEqual(len(set(view["ids"])), 3001, "every heading has an id of its own")
        self.assertEqual(view["ids"][:3], ["user-content-notes", "user-content-notes-1", "user-content-notes-2"])
        self.assertEqual(view["ids"][2999], "user-content-notes-2999")
        self.assertNotIn("Old text", view["text"])
        self.assertIn("New text 2999", view["text"])
        self.assertLess(view["heads"], 3001, "only the parts near the view are in the page")
        # A heading far down, by its anchor: the part that holds it comes back and is shown.
        app.run(PAGE + ".docView.open(arguments[0], 'long.md', 'notes-2500'); return 1;", self.folder)
        app.wait("const b = document.querySelector('#docview .docbody'); const h = document.getElementById('user-content-notes-2500');"
                 " if (!h) return false; const r = h.getBoundingClientRect(), v = b.getBoundingClientRect();"
                 " return r.top >= v.top - 2 && r.top < v.bottom && h.nextElementSibling.textContent.includes('New text 2500');",
                 what="the heading of the anchor in view", timeout=90)
        # Closed while it may still be going in, then a document of a few parts (not long
        # enough to leave any part out): the view answers and shows all of it.
        app.run("document.getElementById('docClose').click(); return 1;")
        with open(os.path.join(self.folder, "middle.md"), "w", encoding="utf-8") as f:
            f.write(long_text("Middle", 600))
        app.run(PAGE + ".docView.open(arguments[0], 'middle.md'); return 1;", self.folder)
        app.wait("const b = document.querySelector('#docview .docbody');"
                 " return b.querySelectorAll('.docpart').length > 1 && b.textContent.includes('Last words.') && b.querySelectorAll('h2').length === 601",
                 what="the middle-sized document whole", timeout=60)
        app.run("document.getElementById('docClose').click(); return 1;")

    def test_long_document_reads_as_one_at_both_sizes_in_both_themes(self):
        # Headings, text, lists, code, tables and quotes in turn, long enough to be laid out a
        # part at a time: where one part ends and the next begins looks as anywhere else.
        section = ("## Step {i}\n\nText of step {i}, long enough to wrap at the smallest window: " + "words " * 30 + "\n\n"
                   "- first\n- second\n\n```\ncode {i}\n```\n\n| a | b |\n|---|---|\n| {i} | x |\n\n> quoted {i}\n\n")
        with open(os.path.join(self.folder, "steps.md"), "w", encoding="utf-8") as f:
            f.write("".join(section.format(i=i) for i in range(900)) + "## The end\n\nLast words.\n")
        app = self.app
        app.run(PAGE + ".docView.open(arguments[0], 'steps.md'); return 1;", self.folder)
        app.wait("const b = document.querySelector('#docview .docbody');"
                 " return b.classList.contains('long') && b.querySelectorAll('.docpart').length > 4 && " + PAGE + ".docView.outline.length === 901",
                 what="the long document whole", timeout=90)
        # Every boundary, since where the parts end depends on how fast the runs went in.
        faults = []
        for i in range(1, app.run("return document.querySelectorAll('#docview .docbody > .docpart').length;")):
            faults += [f"part {i}: {g}" for g in app.wait(BOUNDARY_GAPS, i, what=f"the parts either side of boundary {i}")["faults"]]
        app.wait(BOUNDARY_GAPS, 2, what="the parts either side of boundary 2")
        faults += looked_at(app.driver, "long-document")
        app.run("document.getElementById('docClose').click(); return 1;")
        self.assertEqual(faults, [], "\n".join(faults))

    def test_roadmaps_panel(self):
        app = self.app
        app.run(PAGE + ".P.state.roots = [arguments[0]]; document.querySelector('.railbtn[data-panel=\"roadmaps\"]').click(); return 1;", self.folder)
        app.run(PAGE + ".roadmaps.load(true); return 1;")
        app.wait("const c = document.querySelector('#roadmapList .rmcard'); return c && c.textContent.includes('Notebook') && c.textContent.includes('50%')",
                 what="the roadmap card")
        app.run("document.querySelector('#roadmapList .rmhead').click(); return 1;")
        app.wait("return document.querySelector('#roadmapList .rmcard').textContent.includes('Beta')", what="the unfolded card")


if __name__ == "__main__":
    unittest.main()
